/*
 * Carries out the terminal's file and shell services on the host. Prepare builds the directories
 * and wrapper scripts below the root. TakeFrame and MultiFrames join and split layer-4 payloads,
 * and AppendUpload and ReadDownload move blocks through the two transfer files. RunShell rewrites
 * a command line with Confine and runs it with Spawn, then reads the clock log and reboot request
 * that the wrappers leave in the sim directory. Processes and KillProcesses find the terminal's
 * processes by the root marker that Spawn puts into every child's environment.
 */
#include "qx5_terminal_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

extern char **environ;

namespace qx5sim {

namespace {

const char kWriteFile[] = "/var/tmp/candaemon-filewrite";
const char kReadFile[] = "/var/tmp/candaemon-fileread";
const char kSimDir[] = "/.qx5sim";  // wrappers, the shell's output, the reboot request
// The largest payload TakeFrame accepts, and the most bytes ReadDownload returns.
constexpr unsigned kMultiMax = 1789;

// Paths a command line may name: the fixed paths of the terminal land below its root.
const char *const kConfinedPrefixes[] = {"/usr/apps", "/var/tmp", "/tmp"};
const char kDevNull[] = "/dev/null";

// The terminal's own processes: those whose environment carries the marker. Shared by the
// wrappers below; $M is the marker.
const char kListProcesses[] =
    "M=\"QX5_TERMINAL_ROOT=$QX5_TERMINAL_ROOT\"\n"
    "terminal_pids() {\n"
    "  for f in $(grep -lzx -- \"$M\" /proc/[0-9]*/environ 2>/dev/null); do\n"
    "    p=${f#/proc/}; echo \"${p%/environ}\"\n"
    "  done\n"
    "}\n";

struct Wrapper {
    const char *name;
    const char *body;
};

// Each wrapper is written as a shebang line, then kListProcesses, then its body. The date and df
// wrappers fall back to the host command by dropping the first PATH entry, which is their own
// directory.
const Wrapper kWrappers[] = {
    {"ps",
     "echo 'UID          PID    PPID  C STIME TTY          TIME CMD'\n"
     "for p in $(terminal_pids); do\n"
     "  cmd=$(tr '\\0' ' ' 2>/dev/null < /proc/$p/cmdline)\n"
     "  [ -n \"$cmd\" ] || continue\n"
     "  ppid=$(awk '/^PPid:/ { print $2 }' /proc/$p/status 2>/dev/null)\n"
     "  echo \"root $p $ppid 0 00:00 ? 00:00:00 $cmd\"\n"
     "done\n"},
    {"killall",
     "sig=TERM\n"
     "case \"$1\" in -[0-9A-Z]*) sig=${1#-}; shift ;; esac\n"
     "[ $# -ge 1 ] || { echo 'killall: no process name' >&2; exit 1; }\n"
     "found=1\n"
     "for p in $(terminal_pids); do\n"
     "  [ \"$p\" = \"$$\" ] && continue\n"
     "  if [ \"$(cat /proc/$p/comm 2>/dev/null)\" = \"$1\" ]; then kill -s \"$sig\" \"$p\" 2>/dev/null && found=0; fi\n"
     "done\n"
     "[ $found = 0 ] || echo \"$1: no process found\" >&2\n"
     "exit $found\n"},
    {"reboot", ": > \"$QX5_TERMINAL_ROOT/.qx5sim/reboot\"\n"},
    {"date",
     "case \"$*\" in\n"
     "  -s*|*--set*|[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]*)\n"
     "    echo \"date $*\" >> \"$QX5_TERMINAL_ROOT/.qx5sim/clock\"; exit 0 ;;\n"
     "esac\n"
     "PATH=${PATH#*:} exec date \"$@\"\n"},
    {"hwclock", "echo \"hwclock $*\" >> \"$QX5_TERMINAL_ROOT/.qx5sim/clock\"\n"},
    {"df",
     "size=$(cat \"$QX5_TERMINAL_ROOT/.qx5sim/disk_bytes\" 2>/dev/null)\n"
     "[ -n \"$size\" ] || PATH=${PATH#*:} exec df \"$@\"\n"
     "used=$(du -sk \"$QX5_TERMINAL_ROOT/usr/apps\" | awk '{ print $1 }')\n"
     "total=$((size / 1024)); avail=$((total - used)); [ $avail -ge 0 ] || avail=0\n"
     "echo 'Filesystem     1K-blocks    Used Available Use% Mounted on'\n"
     "echo \"simflash $total $used $avail 0% /usr/apps\"\n"},
};

// A slash starts an absolute path only at the start of the line or after one of these characters,
// so "./tmp" and "a/usr" are left alone.
bool is_delimiter(char c) { return c == '\0' || strchr(" \t\n'\"<>=|;&(`", c) != nullptr; }
// A prefix matches only as a whole path component: "/tmp/x", "/tmp" and "/tmp;" match "/tmp", but
// "/tmpfoo" does not and is refused.
bool ends_path_prefix(char c) { return c == '\0' || strchr("/ \t\n'\"<>|;&)`", c) != nullptr; }

// Succeeds only when the stream stays good through the close and chmod succeeds.
bool write_text(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return out.good() && chmod(path.c_str(), mode) == 0;
}

// The bytes of a file the process may read, up to limit.
std::string read_small(const std::string &path, size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    std::string text(limit, '\0');
    in.read(&text[0], (std::streamsize)limit);
    text.resize((size_t)in.gcount());
    return text;
}

}  // namespace

// Trailing slashes are dropped so that root_ + "/usr/apps" gives one slash; a root of "/" alone is
// kept.
TerminalFiles::TerminalFiles(const std::string &root, uint64_t disk_bytes) : root_(root), disk_bytes_(disk_bytes)
{
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

TerminalFiles::~TerminalFiles()
{
    KillProcesses();
}

bool TerminalFiles::Prepare(std::string *error)
{
    auto failed = [error](const std::string &why) {
        if (error != nullptr) *error = why;
        return false;
    };
    // The root goes into environment values and, unquoted, into the command line that restarts the
    // application, so characters the shell would interpret are refused.
    if (root_.empty() || root_[0] != '/' || root_.find_first_of(" \t\n'\"\\$`") != std::string::npos)
        return failed("terminal root must be an absolute path without blanks or quotes: " + root_);
    std::error_code ec;
    for (const char *dir : {"/usr/apps/8k2", "/usr/apps/can_daemon", "/tmp", "/var/tmp", "/.qx5sim/bin"}) {
        std::filesystem::create_directories(root_ + dir, ec);
        if (ec) return failed("cannot create " + root_ + dir + ": " + ec.message());
    }
    const std::string bin = root_ + kSimDir + "/bin/";
    for (const Wrapper &w : kWrappers) {
        const std::string text = std::string("#!/bin/sh\n# The simulated terminal's ") + w.name + ".\n" +
                                 kListProcesses + w.body;
        if (!write_text(bin + w.name, text, 0755)) return failed("cannot write " + bin + w.name);
    }
    const std::string disk = root_ + kSimDir + "/disk_bytes";
    // Without a simulated size the file is removed, so the df wrapper reads nothing and runs the
    // host df.
    if (disk_bytes_ != 0) {
        if (!write_text(disk, std::to_string(disk_bytes_) + "\n", 0644)) return failed("cannot write " + disk);
    } else {
        unlink(disk.c_str());
    }
    return true;
}

// A first frame is 0, the frame count, the length low and high, then up to four payload bytes;
// each later frame is its sequence number and up to seven bytes. For 10 bytes, frames = (10+9)/7 =
// 2: the first frame carries 4 bytes (dlc 8) and frame 1 carries 6 (dlc 7). A frame count of 0
// stands for 256.
TerminalFiles::Take TerminalFiles::TakeFrame(uint8_t client, uint8_t pf, const uint8_t *data, unsigned dlc,
                                             std::vector<uint8_t> *message)
{
    const auto key = std::make_pair(client, pf);
    if (dlc >= 1 && data[0] == 0) {
        // A first frame starts a new message, also in the middle of one (the client retried).
        if (dlc < 4) {
            assemblies_.erase(key);
            return Take::kLengthError;
        }
        Assembly a;
        a.length = data[2] | (unsigned)data[3] << 8;
        const unsigned frames = data[1] == 0 ? 256u : data[1];
        if (a.length > kMultiMax || frames != (a.length + 9) / 7 || dlc != 4 + std::min(a.length, 4u)) {
            assemblies_.erase(key);
            return Take::kLengthError;
        }
        a.data.assign(data + 4, data + dlc);
        a.next_sequence = 1;
        a.last_sequence = frames - 1;
        assemblies_[key] = a;
    } else {
        auto it = assemblies_.find(key);
        // A continuation with no first frame, or with an unexpected sequence number, drops the
        // assembly, so the client must start again.
        if (it == assemblies_.end() || dlc < 1 || data[0] != it->second.next_sequence) {
            assemblies_.erase(key);
            return Take::kSequenceError;
        }
        Assembly &a = it->second;
        if (dlc - 1 != std::min(a.length - (unsigned)a.data.size(), 7u)) {
            assemblies_.erase(it);
            return Take::kLengthError;
        }
        a.data.insert(a.data.end(), data + 1, data + dlc);
        a.next_sequence++;
    }
    // A payload of up to 4 bytes takes one frame, so last_sequence is 0 and the first frame alone
    // completes it.
    Assembly &a = assemblies_[key];
    if (a.next_sequence - 1 != a.last_sequence) return Take::kIncomplete;
    *message = std::move(a.data);
    assemblies_.erase(key);
    return Take::kComplete;
}

// Builds the layout that TakeFrame expects. The count byte keeps only the low eight bits, so 256
// frames are written as 0. An empty payload gives one four-byte frame.
std::vector<std::vector<uint8_t>> TerminalFiles::MultiFrames(const std::vector<uint8_t> &payload)
{
    const unsigned length = (unsigned)payload.size();
    const unsigned frames = (length + 9) / 7;
    std::vector<std::vector<uint8_t>> out;
    const unsigned first = std::min(length, 4u);
    out.push_back({0, (uint8_t)(frames & 0xFF), (uint8_t)(length & 0xFF), (uint8_t)(length >> 8)});
    out.back().insert(out.back().end(), payload.begin(), payload.begin() + first);
    for (unsigned k = 1, at = first; k < frames; ++k) {
        const unsigned n = std::min(length - at, 7u);
        out.push_back({(uint8_t)k});
        out.back().insert(out.back().end(), payload.begin() + at, payload.begin() + at + n);
        at += n;
    }
    return out;
}

bool TerminalFiles::AppendUpload(const std::vector<uint8_t> &block)
{
    const std::string path = root_ + kWriteFile;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write or a failed close returns false without counting the block, though part of it
    // may already be in the file.
    const bool ok = write(fd, block.data(), block.size()) == (ssize_t)block.size();
    if (close(fd) != 0 || !ok) return false;
    counters_.upload_blocks++;
    counters_.upload_bytes += block.size();
    return true;
}

bool TerminalFiles::ReadDownload(uint32_t offset, unsigned max, std::vector<uint8_t> *bytes)
{
    // Follow the link, but never to a file outside the terminal.
    char resolved[PATH_MAX];
    const std::string path = root_ + kReadFile;
    if (realpath(path.c_str(), resolved) == nullptr) return false;
    // The resolved path must start with the root followed by a slash, so a root of /a/b does not
    // admit /a/bc.
    if (strncmp(resolved, (root_ + "/").c_str(), root_.size() + 1) != 0) return false;
    const int fd = open(resolved, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // At most kMultiMax bytes are read whatever max asks. A read at or past the end gives an empty
    // block and still counts as a download.
    bytes->assign(std::min(max, kMultiMax), 0);
    const ssize_t n = pread(fd, bytes->data(), bytes->size(), (off_t)offset);
    close(fd);
    if (n < 0) return false;
    bytes->resize((size_t)n);
    counters_.download_blocks++;
    return true;
}

// Copies the line one character at a time. At each slash that starts a path, it puts the root
// before a confined prefix, lets /dev/null through, or refuses the whole line. With root /r, "cat
// /tmp/a > /dev/null" becomes "cat /r/tmp/a > /dev/null", while "cat /etc/passwd" returns false.
bool TerminalFiles::Confine(const std::string &command, std::string *confined) const
{
    confined->clear();
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '/' && (i == 0 || is_delimiter(command[i - 1]))) {
            bool known = false;
            for (const char *prefix : kConfinedPrefixes) {
                const size_t n = strlen(prefix);
                if (command.compare(i, n, prefix) == 0 && ends_path_prefix(i + n < command.size() ? command[i + n] : '\0')) {
                    *confined += root_;
                    known = true;
                    break;
                }
            }
            const size_t n = strlen(kDevNull);
            if (!known && !(command.compare(i, n, kDevNull) == 0 &&
                            ends_path_prefix(i + n < command.size() ? command[i + n] : '\0')))
                return false;
        }
        *confined += c;
    }
    return true;
}

// Runs the line with /bin/sh -c in the root, with stdin from /dev/null and both outputs appended
// to shell.log. The result is the exit status, 128 plus the signal number for a killed shell, or
// 127 when the fork fails or the child cannot change directory or exec.
int32_t TerminalFiles::Spawn(const std::string &confined)
{
    // Everything the child needs is built before the fork.
    const std::string marker = Marker();
    const std::string path = "PATH=" + root_ + kSimDir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    const std::string home = "HOME=" + root_;
    std::vector<std::string> env_text = {marker, path, home};
    // Inherited PATH, HOME and QX5_ entries are dropped, so the child sees only the marker, PATH
    // and HOME set above.
    for (char **e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "PATH=", 5) == 0 || strncmp(*e, "HOME=", 5) == 0 || strncmp(*e, "QX5_", 4) == 0) continue;
        env_text.push_back(*e);
    }
    std::vector<char *> envp;
    for (std::string &s : env_text) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    const char *argv[] = {"/bin/sh", "-c", confined.c_str(), nullptr};
    const std::string log = root_ + kSimDir + "/shell.log";
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(root_.c_str()) != 0) _exit(127);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execve(argv[0], (char *const *)argv, envp.data());
        _exit(127);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (pid < 0) return 127;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 127;
}

// Every command is recorded, even a refused one, which returns 126 without running. Clock settings
// are counted as the lines the date and hwclock wrappers appended to the clock log during this
// command.
int32_t TerminalFiles::RunShell(const std::string &command, bool *rebooted)
{
    *rebooted = false;
    commands_.push_back(command);
    std::string confined;
    if (!Confine(command, &confined)) {
        counters_.refused_commands++;
        return 126;
    }
    counters_.shell_commands++;
    const std::string clock_log = root_ + kSimDir + "/clock";
    const size_t clock_before = read_small(clock_log, 1 << 20).size();
    const int32_t status = Spawn(confined);
    const std::string clock_after = read_small(clock_log, 1 << 20);
    if (clock_after.size() > clock_before)
        counters_.clock_settings += (unsigned)std::count(clock_after.begin() + (long)clock_before, clock_after.end(), '\n');
    const std::string request = root_ + kSimDir + "/reboot";
    // The reboot wrapper only creates the request file; removing it here both detects and consumes
    // the request, so it is acted on once.
    if (unlink(request.c_str()) == 0) {
        // The terminal goes down with everything it ran and comes up with its application.
        *rebooted = true;
        counters_.reboots++;
        KillProcesses();
        const std::string app = root_ + "/usr/apps/8k2/qx5_app";
        // Started in the background through Spawn, so the application carries the marker and a
        // later reboot or the destructor ends it. The returned status stays that of the command.
        if (access(app.c_str(), X_OK) == 0) Spawn(app + " &");
    }
    return status;
}

// Reads the NUL-separated environment of every numeric /proc entry and keeps the ids with an exact
// marker entry. An environment that cannot be read counts as empty and is skipped.
std::vector<pid_t> TerminalFiles::Processes() const
{
    std::vector<pid_t> pids;
    const std::string marker = Marker();
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (const struct dirent *e = readdir(proc)) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string env = read_small(std::string("/proc/") + e->d_name + "/environ", 1 << 20);
        size_t at = 0;
        while (at < env.size()) {
            const size_t stop = env.find('\0', at);
            const size_t len = (stop == std::string::npos ? env.size() : stop) - at;
            if (env.compare(at, len, marker) == 0) {
                pids.push_back((pid_t)pid);
                break;
            }
            at += len + 1;
        }
    }
    closedir(proc);
    return pids;
}

void TerminalFiles::KillProcesses()
{
    // Background jobs may start others while they are being ended: repeat until none is left.
    for (int round = 0; round < 20; ++round) {
        const std::vector<pid_t> pids = Processes();
        if (pids.empty()) return;
        for (pid_t p : pids) kill(p, SIGKILL);
        usleep(10000);
    }
}

}  // namespace qx5sim
