/*
 * Helpers shared by the loader library and the runtime: timespec arithmetic, in-place trimming of
 * C strings, bounded copying, resolution of terminal paths below QX5_ROOT, formatting for status
 * callbacks, line reading, and the texts of result codes. Two process-wide hooks live in atomics:
 * the stop check that waits poll, and the writer through which R8K2_ReplacementFile streams reach
 * the disk. A replacement file is a stdio cookie stream over a mkstemp descriptor, and Commit
 * renames it over the target. Open must come first, and the object must not move while its stream
 * is open, because the cookie points at its fd_ member.
 */
#include "R8K2_support_functions.h"

#include "R8K2_log_file_lnx.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

uint64_t R8K2_timespec_to_ms(const struct timespec *ts)
{
    // The fraction below a millisecond is dropped: {2, 345678901} gives 2000 + 345 = 2345.
    return (uint64_t)ts->tv_sec * 1000u + (uint64_t)ts->tv_nsec / 1000000u;
}

int timespec_cmp(const struct timespec *a, const struct timespec *b)
{
    if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec ? -1 : 1;
    if (a->tv_nsec != b->tv_nsec) return a->tv_nsec < b->tv_nsec ? -1 : 1;
    return 0;
}

struct timespec timespec_sub(const struct timespec *a, const struct timespec *b)
{
    struct timespec d = {0, 0};
    // An equal or later b gives {0, 0}, so the result is never a negative duration.
    if (timespec_cmp(a, b) <= 0) return d;
    d.tv_sec = a->tv_sec - b->tv_sec;
    d.tv_nsec = a->tv_nsec - b->tv_nsec;
    // This borrows one second. a = {5, 100} and b = {3, 900000000} give {2, -899999900}, which
    // becomes {1, 100000100}.
    if (d.tv_nsec < 0) {
        d.tv_nsec += 1000000000L;
        d.tv_sec -= 1;
    }
    return d;
}

void swap32BitWord(uint32_t *word)
{
    uint32_t w = *word;
    *word = (w >> 24) | ((w >> 8) & 0x0000FF00u) | ((w << 8) & 0x00FF0000u) | (w << 24);
}

void trimString(char *text)
{
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == ' ') text[--len] = '\0';
    // Trailing spaces go first, so len already excludes them and the memmove carries the
    // terminator. "  ab " gives len 4 and start 2, and 3 bytes "ab\0" are moved. An all-space
    // string ends with len 0 and start 0.
    size_t start = 0;
    while (text[start] == ' ') ++start;
    if (start > 0) memmove(text, text + start, len - start + 1);
}

void dos2unix(char *text)
{
    size_t len = strlen(text);
    // Only the very last character is checked, so "a\r\n" is left unchanged.
    if (len > 0 && text[len - 1] == '\r') text[len - 1] = '\0';
}

size_t R8K2_CopyText(char *dst, size_t size, const char *src)
{
    // A size of 0 writes nothing, not even a terminator. strnlen never reads more than size - 1
    // characters of src.
    if (size == 0) return 0;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

std::string R8K2_TerminalPath(const char *path)
{
    const char *root = getenv("QX5_ROOT");
    // An empty QX5_ROOT counts as no root.
    if (root == nullptr || root[0] == '\0') return path;
    std::string resolved(root);
    while (!resolved.empty() && resolved.back() == '/') resolved.pop_back();
    // The trailing slashes of the root are removed above, so "/r/" with "/tmp/x" gives "/r/tmp/x"
    // and not a double slash.
    if (path[0] == '/') return resolved + path;
    // Relative: from the working directory, with its ".." taken by name (the directory itself
    // need not exist below the root); ".." at "/" stays at "/", so never above the root.
    const std::filesystem::path terminal = std::filesystem::path(R8K2_TERMINAL_WORKING_DIRECTORY) / path;
    // "../qx5_data/BYTEP_0" becomes "/usr/apps/8k2/../qx5_data/BYTEP_0", which normalizes to
    // "/usr/apps/qx5_data/BYTEP_0" before the root is prefixed.
    std::string normal = terminal.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    // A path that normalizes to "/" maps to the root itself, without a trailing slash.
    return normal == "/" ? resolved : resolved + normal;
}

bool R8K2_ReportStatusV(R8K2_StatusCallback_t callback, size_t text_size, unsigned percent, int value,
                        const char *format, va_list args)
{
    char text[256];
    // A text_size of 0 or above 256 falls back to the whole buffer. vsnprintf then cuts the text
    // to text_size - 1 characters.
    if (text_size == 0 || text_size > sizeof text) text_size = sizeof text;
    vsnprintf(text, text_size, format, args);
    return callback(percent, value, text) != 0;
}

bool R8K2_ReportStatus(R8K2_StatusCallback_t callback, unsigned percent, int value, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const bool stop = R8K2_ReportStatusV(callback, 256, percent, value, format, args);
    va_end(args);
    return stop;
}

R8K2_ERR_t R8K2_CheckIndexedAccess(const char *module, const char *function, const void *object,
                                   const char *object_name, const void *out, size_t index, size_t count)
{
    // Both null checks come before the index check, so a null object with a bad index gives -3.
    // The name logged is object_name when object is null, otherwise "var_attr".
    if (object == nullptr || out == nullptr) {
        R8K2_LOG_printf(1, "Error %s: %s() - parameter %s isn't valid\n", module, function,
                        object == nullptr ? object_name : "var_attr");
        return -3;
    }
    if (index >= count) {
        R8K2_LOG_printf(1, "Error %s: %s() - parameter var_index out of range\n", module, function);
        return -115;
    }
    return R8K2_SUCCESS;
}

namespace {
std::atomic<R8K2_StopCheck_t> stop_check{nullptr};
}  // namespace

void R8K2_SetStopCheck(R8K2_StopCheck_t check)
{
    stop_check.store(check);
}

bool R8K2_StopRequested(void)
{
    // The check is loaded once, so a concurrent R8K2_SetStopCheck cannot swap it between the null
    // test and the call.
    const R8K2_StopCheck_t check = stop_check.load();
    return check != nullptr && check();
}

double R8K2_SecondsSince(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const struct timespec d = timespec_sub(&now, start);
    return (double)d.tv_sec + (double)d.tv_nsec / 1e9;
}

bool R8K2_ReadLine(FILE *f, char *buf, size_t size, bool *too_long)
{
    *too_long = false;
    if (fgets(buf, (int)size, f) == nullptr) return false;
    const size_t len = strlen(buf);
    // A line that fits ends in its line feed.
    if (len > 0 && buf[len - 1] == '\n') {
        buf[len - 1] = '\0';
        return true;
    }
    // The buffer is full: the line fits when its line feed (or the end of the file) comes next.
    int c = fgetc(f);
    // A last line without a line feed also arrives here, and fgetc then gives EOF. Otherwise c is
    // already part of the overlong rest, which the loop below discards.
    if (c == '\n' || c == EOF) return true;
    *too_long = true;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
    return true;
}

void R8K2_SkipByteOrderMark(FILE *f)
{
    static const unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};
    const long start = ftell(f);
    unsigned char got[3];
    if (fread(got, 1, sizeof got, f) == sizeof got && memcmp(got, kMark, sizeof kMark) == 0) return;
    // On a short read or a mismatch, the bytes read are given back by seeking to where reading
    // started.
    fseek(f, start, SEEK_SET);
}

namespace {

std::atomic<R8K2_FileWriter_t> replacement_writer{nullptr};

// Hands everything to the writer, as many calls as it takes; a short count only on failure.
ssize_t replacement_cookie_write(void *cookie, const char *data, size_t length)
{
    const int fd = *static_cast<const int *>(cookie);
    const R8K2_FileWriter_t writer = replacement_writer.load();
    size_t done = 0;
    while (done < length) {
        const ssize_t n = writer != nullptr ? writer(fd, data + done, length - done) : write(fd, data + done, length - done);
        // A zero or negative count from the writer ends the loop. With a length of 10, counts of 4
        // and then 0 give a return of 4, and stdio treats that as a short write.
        if (n <= 0) break;
        done += (size_t)n;
    }
    // Nothing written for a non-empty request returns -1, which stdio takes as an error.
    return done > 0 ? (ssize_t)done : (length == 0 ? 0 : -1);
}

int replacement_cookie_close(void *cookie) { return close(*static_cast<const int *>(cookie)); }

}  // namespace

R8K2_FileWriter_t R8K2_SetReplacementFileWriter(R8K2_FileWriter_t writer) { return replacement_writer.exchange(writer); }

bool R8K2_ReplacementFile::Open(const char *target)
{
    // Reopening drops the temporary file of any earlier Open.
    Discard();
    struct stat st;
    const bool exists = stat(target, &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return false;
    target_ = target;
    // mkstemp replaces the six X's in place. Keeping the temporary file beside the target keeps
    // the later rename within one file system.
    temp_ = target_ + ".XXXXXX";
    const int fd = mkstemp(&temp_[0]);
    if (fd < 0) {
        temp_.clear();
        return false;
    }
    // st is only read when the target exists; the branch below sets mode otherwise.
    mode_t mode = st.st_mode & 07777;
    if (!exists) {
        // The mode fopen would give: reading the mask means setting it, so put it straight back.
        const mode_t mask = umask(022);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // This gives the temporary file its final mode before any data is written.
    fchmod(fd, mode);
    fd_ = fd;
    cookie_io_functions_t io = {nullptr, replacement_cookie_write, nullptr, replacement_cookie_close};
    file_ = fopencookie(&fd_, "wb", io);
    if (file_ == nullptr) {
        // The stream was never made, so the descriptor is closed here. fd_ is reset first, and
        // Discard then unlinks the temporary name.
        close(fd);
        fd_ = -1;
        Discard();
        return false;
    }
    return true;
}

bool R8K2_ReplacementFile::Commit()
{
    if (file_ == nullptr) return false;
    // The flush pushes buffered data through the cookie writer, and ferror catches earlier failed
    // writes. fsync puts the bytes on disk before the rename makes them the target.
    bool ok = fflush(file_) == 0 && ferror(file_) == 0 && fsync(fd_) == 0;
    // fclose runs even after a failure, so that the cookie close releases the descriptor.
    ok = fclose(file_) == 0 && ok;
    file_ = nullptr;
    fd_ = -1;
    ok = ok && rename(temp_.c_str(), target_.c_str()) == 0;
    if (!ok) Discard();
    // After a successful rename the temporary name is gone, and clearing it keeps the destructor's
    // Discard from unlinking anything.
    temp_.clear();
    return ok;
}

void R8K2_ReplacementFile::Discard()
{
    if (file_ != nullptr) fclose(file_);
    file_ = nullptr;
    fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

const char *R8K2_ErrorText(R8K2_ERR_t code)
{
    switch (code) {
    case 0: return "success";
    case -1: return "no answer before the deadline";
    case -2: return "CAN driver error";
    case -3: return "invalid argument";
    case -66: return "negative acknowledgement";
    case -70: return "value out of range";
    case -80: return "login or queue failure";
    case -112: return "file cannot be found, opened, read or written";
    case -115: return "buffer too small";
    case -116: return "lines not recognised";
    case -117: return "unknown variable";
    case -118: return "wrong signature";
    case -123: return "login denied";
    case -128: return "unknown type";
    case -144: return "stopped";
    case -160: return "no boot loader answered";
    case -161: return "the boot loader did not acknowledge";
    case -162: return "wrong CPU number";
    case -163: return "wrong device type";
    case -176: return "no node found";
    case -177: return "script does not compile";
    case -179: return "not a controller cell";
    case -180: return "script ended with an error";
    case -194: return "archive cannot be read or is corrupt";
    case -195: return "several configuration archives";
    case -196: return "a file the run names was refused before the run";
    case -197: return "the archive's signature was refused";
    // -128 is matched above as "unknown type", so this range covers -136 to -129.
    default: return code >= -136 && code <= -128 ? "value does not parse for its type" : "failed";
    }
}
