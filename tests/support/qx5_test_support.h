// Small helpers shared by the test suites.
#ifndef QX5_TEST_SUPPORT_H
#define QX5_TEST_SUPPORT_H

#include <functional>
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

// Sets QX5_ROOT for the holder's lifetime and restores the previous value.
class ScopedTerminalRoot {
public:
    explicit ScopedTerminalRoot(const std::string &root);
    ~ScopedTerminalRoot();

private:
    bool had_old_;
    std::string old_;
};

// Polls condition until it holds or timeout_ms passed; for what another thread or process does
// on its own time. Returns whether it held.
bool WaitUntil(const std::function<bool()> &condition, int timeout_ms = 20000);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &contents);
bool FileExists(const std::string &path);
long FileSize(const std::string &path);
void MakeDirs(const std::string &path);

// In a forked child: replaces the process by argv[0] with the arguments that follow, or ends it
// with status 127 when that program cannot be run.
[[noreturn]] void ExecOrExit(const std::vector<std::string> &argv);

struct CommandResult {
    int status;          // exit status, or -1 when the program did not exit normally
    std::string output;  // standard output
};
// Runs argv (no shell), feeding input on standard input; standard error goes to err when given.
CommandResult RunCommand(const std::vector<std::string> &argv, const std::string &input = "",
                         std::string *err = nullptr);

}  // namespace qx5test

#endif
