// The file and shell services of a simulated display terminal: uploaded blocks appended to its
// "/var/tmp/candaemon-filewrite", downloads served from its "/var/tmp/candaemon-fileread"
// (a symbolic link is followed, never out of the terminal's root), and shell command lines run
// for real by /bin/sh, confined to the terminal's own root directory.
//
// Confinement without privileges, so that it works alike for root and other users and for many
// terminals at once: the fixed paths a command line names ("/usr/apps...", "/tmp...",
// "/var/tmp...") are rewritten to lie below the root, and a line naming any other absolute path
// (except /dev/null) is refused with status 126. Commands run with the root as working
// directory and with wrapper programs first on PATH: ps and killall see and signal only the
// terminal's own processes (marked by QX5_TERMINAL_ROOT in their environment), reboot restarts
// the terminal's application state, date and hwclock record a clock setting instead of making
// it, and df reports the terminal's simulated flash size when one is given.
#ifndef QX5_TERMINAL_FILES_H
#define QX5_TERMINAL_FILES_H

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qx5sim {

struct TerminalFilesCounters {
    unsigned shell_commands = 0;    // command lines run
    unsigned refused_commands = 0;  // command lines naming a path outside the confinement
    unsigned reboots = 0;
    unsigned upload_blocks = 0;     // file-write blocks stored
    uint64_t upload_bytes = 0;
    unsigned download_blocks = 0;   // file-read answers sent, the final empty one included
    unsigned clock_settings = 0;    // date and hwclock calls that would set a clock
};

class TerminalFiles {
public:
    // root: the terminal's own root directory (absolute, no blanks or quotes). disk_bytes: the
    // size df reports for /usr/apps (0: the host's figures for the root's file system).
    TerminalFiles(const std::string &root, uint64_t disk_bytes);
    ~TerminalFiles();  // ends the terminal's processes
    TerminalFiles(const TerminalFiles &) = delete;
    TerminalFiles &operator=(const TerminalFiles &) = delete;

    // Makes the terminal's directories and wrapper programs. False with a reason on failure.
    bool Prepare(std::string *error);
    const std::string &root() const { return root_; }

    // Multi-frame request assembly per client and PF (the layer-4 format). Complete: *message
    // holds the payload. A frame out of sequence or of the wrong length drops the message.
    enum class Take { kIncomplete, kComplete, kSequenceError, kLengthError };
    Take TakeFrame(uint8_t client, uint8_t pf, const uint8_t *data, unsigned dlc, std::vector<uint8_t> *message);
    // The frames of a multi-frame answer of payload.
    static std::vector<std::vector<uint8_t>> MultiFrames(const std::vector<uint8_t> &payload);

    // Appends one uploaded block to the write transfer file.
    bool AppendUpload(const std::vector<uint8_t> &block);
    // Up to max bytes of the read transfer file from offset (empty at its end); false when the
    // file (or what its link names inside the root) cannot be read.
    bool ReadDownload(uint32_t offset, unsigned max, std::vector<uint8_t> *bytes);

    // Runs a command line through the terminal's shell and gives its exit status; *rebooted is
    // set when it asked for a reboot (then done: processes ended, the application started).
    int32_t RunShell(const std::string &command, bool *rebooted);
    // The command line as the confined shell runs it; false when it names a path outside.
    bool Confine(const std::string &command, std::string *confined) const;

    // The terminal's processes (ids), and ending them all.
    std::vector<pid_t> Processes() const;
    void KillProcesses();

    TerminalFilesCounters Counters() const { return counters_; }
    std::vector<std::string> ShellCommands() const { return commands_; }

private:
    struct Assembly {
        std::vector<uint8_t> data;
        unsigned length = 0;
        unsigned next_sequence = 0;
        unsigned last_sequence = 0;
    };
    int32_t Spawn(const std::string &confined);
    std::string Marker() const { return "QX5_TERMINAL_ROOT=" + root_; }

    std::string root_;
    uint64_t disk_bytes_;
    std::map<std::pair<uint8_t, uint8_t>, Assembly> assemblies_;
    TerminalFilesCounters counters_;
    std::vector<std::string> commands_;
};

}  // namespace qx5sim

#endif
