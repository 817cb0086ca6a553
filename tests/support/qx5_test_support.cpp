#include "qx5_test_support.h"

#include "qx5_process_report.h"
#include "qx5_test_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qx5test {

TempDir::TempDir()
{
    char tmpl[] = "/tmp/qx5test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const std::string &name, const std::string &value)
    : name_(name)
{
    const char *old = getenv(name.c_str());
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (had_old_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedTimeZone::ScopedTimeZone(const std::string &zone) : tz_(new ScopedEnvironmentVariable("TZ", zone))
{
    tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    tz_.reset();
    tzset();
}

namespace {

// glibc keeps what it allocates while loading a locale from LOCPATH for the life of the process
// and LeakSanitizer cannot see where; those allocations are not this project's leaks.
class LocaleLoading {
public:
#if defined(__SANITIZE_ADDRESS__)
    LocaleLoading() { __lsan_disable(); }
    ~LocaleLoading() { __lsan_enable(); }
#else
    LocaleLoading() = default;
#endif
    LocaleLoading(const LocaleLoading &) = delete;
    LocaleLoading &operator=(const LocaleLoading &) = delete;
};

bool HasDecimalComma(const std::string &name)
{
    [[maybe_unused]] LocaleLoading loading;
    locale_t l = newlocale(LC_NUMERIC_MASK, name.c_str(), (locale_t)0);
    if (l == (locale_t)0) return false;
    const bool comma = std::string(nl_langinfo_l(RADIXCHAR, l)) == ",";
    freelocale(l);
    return comma;
}

// Compiles de_DE into a folder of this user's and points LOCPATH at it, so that a machine
// without a generated decimal-comma locale (and without root to generate one) still runs the
// locale tests. Tests running side by side each build into their own folder and rename it into
// place; the first one wins.
std::string PrivateDecimalCommaLocale()
{
    const char *tmp = getenv("TMPDIR");
    const std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qx5-test-locales-" +
                            std::to_string(getuid());
    const std::string name = "de_DE.utf8";
    std::error_code ec;
    if (!std::filesystem::exists(dir + "/" + name + "/LC_NUMERIC", ec)) {
        const std::string scratch = dir + "/build." + std::to_string(getpid());
        std::filesystem::create_directories(scratch, ec);
        std::string diagnostics;
        if (RunCommand({"/usr/bin/env", "localedef", "-i", "de_DE", "-f", "UTF-8", scratch + "/" + name}, "",
                       &diagnostics)
                .status == 0)
            std::filesystem::rename(scratch + "/" + name, dir + "/" + name, ec);
        std::filesystem::remove_all(scratch, ec);
    }
    setenv("LOCPATH", dir.c_str(), 1);
    if (HasDecimalComma(name)) return name;
    unsetenv("LOCPATH");
    return "";
}

}  // namespace

std::string DecimalCommaLocale()
{
    std::istringstream names(RunCommand({"/usr/bin/env", "locale", "-a"}).output);
    std::string name;
    while (std::getline(names, name))
        if (HasDecimalComma(name)) return name;
    return PrivateDecimalCommaLocale();
}

ScopedProcessLocale::ScopedProcessLocale(const std::string &name)
{
    const char *previous = setlocale(LC_ALL, nullptr);
    previous_ = previous != nullptr ? previous : "C";
    [[maybe_unused]] LocaleLoading loading;
    ok_ = setlocale(LC_ALL, name.c_str()) != nullptr;
}

ScopedProcessLocale::~ScopedProcessLocale()
{
    setlocale(LC_ALL, previous_.c_str());
}

bool WaitUntil(const std::function<bool()> &condition, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::string> SplitText(const std::string &text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

bool FileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

long FileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

void MakeDirs(const std::string &path)
{
    std::filesystem::create_directories(path);
}

namespace {
std::string DrainFd(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    return out;
}
}  // namespace

#ifdef QX5_CROSS_EMULATOR
namespace {
// The emulator's command words for a program of this build: the configured one, or the
// environment's QX5_CROSS_EMULATOR where set (empty on a machine of the build's own processor,
// such as the ARM virtual machine of scripts/vm.sh, where the programs run directly).
std::string CrossEmulator()
{
    const char *chosen = getenv("QX5_CROSS_EMULATOR");
    return chosen != nullptr ? chosen : QX5_CROSS_EMULATOR;
}
}  // namespace
#endif

std::string ProgramCommand(const std::string &program)
{
#ifdef QX5_CROSS_EMULATOR
    // A program of this build is made for another processor: it runs through the emulator.
    const std::string emulator = CrossEmulator();
    if (!emulator.empty() && program.compare(0, strlen(QX5_BUILD_DIR), QX5_BUILD_DIR) == 0)
        return emulator + " " + program;
#endif
    return program;
}

std::string ThisProgram()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    return path;
}

void ExecOrExit(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
#ifdef QX5_CROSS_EMULATOR
    // The same rule as ProgramCommand, for an argument vector: the emulator's words go first.
    std::vector<std::string> emulator;
    if (!argv.empty() && argv[0].compare(0, strlen(QX5_BUILD_DIR), QX5_BUILD_DIR) == 0) {
        const std::string words = CrossEmulator();
        for (size_t at = 0; at < words.size();) {
            size_t end = words.find(' ', at);
            if (end == std::string::npos) end = words.size();
            if (end > at) emulator.push_back(words.substr(at, end - at));
            at = end + 1;
        }
        // execv does not search PATH: the emulator is named by its full path at configure time.
        for (auto &w : emulator) args.push_back(const_cast<char *>(w.c_str()));
    }
#endif
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

CommandResult RunCommand(const std::vector<std::string> &argv, const std::string &input, std::string *err,
                         std::chrono::seconds limit)
{
    signal(SIGPIPE, SIG_IGN);  // a program that stops reading must not kill the test
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so that a bound that is hit ends whatever the command started too.
        setpgid(0, 0);
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        ExecOrExit(argv);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    std::thread writer([&] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += (size_t)n;
        }
        close(in_pipe[1]);
    });
    // A command that never ends would hold the test until ctest's own limit, which names no
    // command: past its bound it is killed with its group, and the test is told which it was.
    std::mutex bound_mutex;
    std::condition_variable bound_cv;
    bool ended = false, killed = false;
    std::string what_it_did;
    std::thread bound([&] {
        std::unique_lock<std::mutex> lock(bound_mutex);
        if (bound_cv.wait_for(lock, limit, [&] { return ended; })) return;
        killed = true;
        what_it_did = DescribeProcessTree(pid);
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    });
    std::string err_text;
    std::thread err_reader([&] { err_text = DrainFd(err_pipe[0]); });
    CommandResult r;
    r.output = DrainFd(out_pipe[0]);
    writer.join();
    err_reader.join();
    close(out_pipe[0]);
    close(err_pipe[0]);
    // Awaited without reaping it first: its pid stays its own until the bound can no longer fire.
    siginfo_t info;
    while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> lock(bound_mutex);
        ended = true;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    bound_cv.notify_all();
    bound.join();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (killed) {
        const std::string said = "test support: " + argv[0] + " did not end within " +
                                 std::to_string(limit.count()) + " s and was killed; what it was doing:\n" +
                                 what_it_did;
        fputs(said.c_str(), stderr);
        err_text += said;
        r.output += said;
    }
    if (err) *err = err_text;
    return r;
}

std::string SqliteQuery(const std::string &db, const std::string &query)
{
    const auto r = RunCommand({"/usr/bin/env", "sqlite3", db, query});
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.status == 0 ? out : "sqlite3 failed: " + out;
}

}  // namespace qx5test
