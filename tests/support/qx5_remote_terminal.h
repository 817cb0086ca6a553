// A simulated display terminal with its own root directory (file transfer and confined shell
// commands) on a virtual bench, the library's line open and its log quiet: the ground of the
// file, shell and display-update tests.
#ifndef QX5_REMOTE_TERMINAL_H
#define QX5_REMOTE_TERMINAL_H

#include <stdint.h>

#include <memory>
#include <string>

#include "qx5_terminal_sim.h"
#include "qx5_virtual_bench.h"

namespace qx5test {

class RemoteTerminal {
public:
    static constexpr unsigned kNode = 0x20;

    // bitrate_kbit 0: frames at once; disk_bytes 0: the host's df figures.
    explicit RemoteTerminal(unsigned bitrate_kbit = 0, uint64_t disk_bytes = 0);
    ~RemoteTerminal();

    // A path of the terminal (e.g. "/usr/apps/8k2/qx5_app") as it lies on this machine.
    std::string Path(const std::string &terminal_path) const { return files_root_ + terminal_path; }
    const std::string &root() const { return bench_.root(); }
    qx5sim::TerminalSim &terminal() { return *terminal_; }
    VirtualBench &bench() { return bench_; }
    // Logs the library in to the terminal; true when a level was granted.
    bool Login();

private:
    VirtualBench bench_;
    std::string files_root_;
    std::unique_ptr<qx5sim::TerminalSim> terminal_;
};

}  // namespace qx5test

#endif
