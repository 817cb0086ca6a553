#include "R8K2_log_file_lnx.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <string>

#include "R8K2_support_functions.h"
#include "qx5_clock.h"

namespace {

// Every thread that runs loader code logs; one lock keeps messages whole and rotation atomic.
std::mutex log_mutex;
R8K2_VerboseLevel_t verbose_level = 1;
bool log_path_set = false;
std::string log_path;
std::string old_log_path;
std::string mark;

// Deletes old_path and renames path to it when path has grown beyond the limit.
// A failing rename loses the rotation, never the process.
void rotate_if_needed(const std::string &path, const std::string &old_path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size <= R8K2_LOG_ROTATION_LIMIT) return;
    remove(old_path.c_str());
    rename(path.c_str(), old_path.c_str());
}

// The default path is a fixed path of the terminal, so it goes through the terminal root.
void ensure_default_path()
{
    if (log_path_set) return;
    log_path = R8K2_TerminalPath("/tmp/marlin.log");
    old_log_path = log_path + ".old";
    log_path_set = true;
}

}  // namespace

void R8K2_LOG_SetVerboseLevel(R8K2_VerboseLevel_t level)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    verbose_level = level;
}

R8K2_VerboseLevel_t R8K2_LOG_GetVerboseLevel(void)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    return verbose_level;
}

void R8K2_LOG_SetLogFilePath(const char *path)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    log_path = path;
    old_log_path = log_path + ".old";
    log_path_set = true;
}

std::string R8K2_LOG_GetLogFilePath(void)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    ensure_default_path();
    return log_path;
}

void R8K2_LOG_SetMark(const char *text)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    mark = text != nullptr ? text : "";
}

void R8K2_LOG_printf(R8K2_VerboseLevel_t level, const char *format, ...)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    if (level > verbose_level) return;
    ensure_default_path();

    FILE *f = fopen(log_path.c_str(), "a+");
    if (f == nullptr) return;
    // A line cut short by a power failure is ended first, so that this message never runs on
    // from it; the seek back to the end lets the stream write after its read.
    if (fseek(f, -1, SEEK_END) == 0 && fgetc(f) != '\n' && fseek(f, 0, SEEK_END) == 0) fputc('\n', f);
    fseek(f, 0, SEEK_END);

    char stamp[32];
    time_t now = qx5_clock_now();
    struct tm local;
    localtime_r(&now, &local);
    if (strftime(stamp, sizeof stamp, "%c: ", &local) == 0) stamp[0] = '\0';
    fputs(stamp, f);
    fputs(mark.c_str(), f);

    va_list ap;
    va_start(ap, format);
    vfprintf(f, format, ap);
    va_end(ap);
    fclose(f);

    rotate_if_needed(log_path, old_log_path);
}

int qx5_print(const char *format, ...)
{
    static std::mutex console_mutex;
    std::lock_guard<std::mutex> lock(console_mutex);

    va_list ap;
    va_start(ap, format);
    va_list ap_file;
    va_copy(ap_file, ap);
    int written_out = vprintf(format, ap);
    fflush(stdout);
    va_end(ap);

    const std::string path = R8K2_TerminalPath("/tmp/qx5.log");
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr) {
        va_end(ap_file);
        return -1;
    }
    int written_file = vfprintf(f, format, ap_file);
    va_end(ap_file);
    fclose(f);

    rotate_if_needed(path, R8K2_TerminalPath("/tmp/qx5_old.log"));
    return written_out | written_file;
}
