// Small helpers shared by the test suites.
#ifndef QX5_TEST_SUPPORT_H
#define QX5_TEST_SUPPORT_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qx5test {

// A fresh directory under /tmp, removed with everything in it when the holder goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets an environment variable for the holder's lifetime and restores its previous state.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const std::string &name, const std::string &value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable &) = delete;
    ScopedEnvironmentVariable &operator=(const ScopedEnvironmentVariable &) = delete;

private:
    std::string name_;
    bool had_old_;
    std::string old_;
};

// Sets QX5_ROOT for the holder's lifetime and restores the previous value.
class ScopedTerminalRoot : public ScopedEnvironmentVariable {
public:
    explicit ScopedTerminalRoot(const std::string &root) : ScopedEnvironmentVariable("QX5_ROOT", root) {}
};

// Sets the time zone (TZ, any POSIX form such as "<+0530>-5:30") for the holder's lifetime.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string &zone);
    ~ScopedTimeZone();

private:
    std::unique_ptr<ScopedEnvironmentVariable> tz_;
};

// A locale that writes numbers with a decimal comma: one installed on this machine (locale -a),
// else de_DE compiled with localedef into a private folder that LOCPATH then names for the rest
// of the process; "" when neither is possible.
std::string DecimalCommaLocale();

// Makes name the locale of the whole process, as the application's toolkit does at start-up with
// the user's locale, and restores the previous one. ok() tells whether the locale was set.
class ScopedProcessLocale {
public:
    explicit ScopedProcessLocale(const std::string &name);
    ~ScopedProcessLocale();
    ScopedProcessLocale(const ScopedProcessLocale &) = delete;
    ScopedProcessLocale &operator=(const ScopedProcessLocale &) = delete;
    bool ok() const { return ok_; }

private:
    std::string previous_;
    bool ok_;
};

// Polls condition until it holds or timeout_ms passed; for what another thread or process does
// on its own time. Returns whether it held.
bool WaitUntil(const std::function<bool()> &condition, int timeout_ms = 20000);

// The pieces of text between separators; a separator at the end adds no empty piece.
std::vector<std::string> SplitText(const std::string &text, char separator);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &contents);
bool FileExists(const std::string &path);
long FileSize(const std::string &path);
void MakeDirs(const std::string &path);

// In a forked child: replaces the process by argv[0] with the arguments that follow, or ends it
// with status 127 when that program cannot be run. In a cross build the build's own programs run
// through the emulator: the configured one, or QX5_CROSS_EMULATOR's words where the environment
// sets it (empty: directly, as on a machine of the build's processor).
[[noreturn]] void ExecOrExit(const std::vector<std::string> &argv);
// A shell command word that runs the program, through the emulator in a cross build.
std::string ProgramCommand(const std::string &program);
// The path of the running test program, to start it again as a child process of its own where a
// forked copy will not do: qemu-user cannot start a thread in a forked copy of a process that had
// several.
std::string ThisProgram();

// The death-test style whose child is a fresh start of the test program. Under the emulator of a
// cross build the program cannot start itself again (the kernel does not run the other
// processor's programs), so there the child is forked from the test instead.
#ifdef QX5_CROSS_EMULATOR
#define QX5_FRESH_DEATH_TEST_STYLE "fast"
#else
#define QX5_FRESH_DEATH_TEST_STYLE "threadsafe"
#endif

struct CommandResult {
    int status;          // exit status, or -1 when the program did not exit normally
    std::string output;  // standard output
};
// Longer than any command of the suite takes, even under the emulator; shorter than ctest's limit.
constexpr std::chrono::seconds kCommandBound{240};
// Runs argv (no shell), feeding input on standard input; standard error goes to err when given.
// Past limit the command is killed with its group.
CommandResult RunCommand(const std::vector<std::string> &argv, const std::string &input = "",
                         std::string *err = nullptr, std::chrono::seconds limit = kCommandBound);

// What the sqlite3 program prints for query on the database at db, without the last line ends;
// "sqlite3 failed: ..." when it fails.
std::string SqliteQuery(const std::string &db, const std::string &query);

}  // namespace qx5test

#endif
