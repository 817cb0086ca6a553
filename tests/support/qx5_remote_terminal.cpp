/*
 * Starts a simulated terminal on a virtual bench for tests. The constructor sends the library's
 * log into the bench root, sets the master and login parameters, then starts a TerminalSim on the
 * bench line with its files under root()/terminal. It then waits for the hub to see the
 * connections before any test runs.
 */
#include "qx5_remote_terminal.h"

#include <gtest/gtest.h>

#include "R8K2_L4_qx5_debug.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_can_test_support.h"
#include "qx5_debug_test_support.h"

namespace qx5test {

RemoteTerminal::RemoteTerminal(unsigned bitrate_kbit, uint64_t disk_bytes)
    : bench_(bitrate_kbit), files_root_(bench_.root() + "/terminal")
{
    // The log goes inside the bench root, so each fixture keeps its own log.
    R8K2_LOG_SetLogFilePath((bench_.root() + "/marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);
    EXPECT_EQ(R8K2_L4_SetSAMaster(kMaster), 0);
    R8K2_L5_SetLoginParameters(R8K2_L5_DEFAULT_LICENSE_ID, R8K2_L5_DEFAULT_CUSTOMER_ID);
    qx5sim::TerminalSimOptions options;
    options.node = (uint8_t)kNode;
    options.files_root = files_root_;
    options.disk_bytes = disk_bytes;
    terminal_.reset(new qx5sim::TerminalSim(options));
    std::string error;
    EXPECT_TRUE(terminal_->Start(bench_.LinePath(), &error)) << error;
    EXPECT_TRUE(bench_.hub().WaitForConnections(0, 2, kCanGenerousMs));
}

RemoteTerminal::~RemoteTerminal()
{
    terminal_->Stop();
    // Clears the global callback, so a callback a test installed does not stay set for the next
    // fixture.
    R8K2_L5_WriteFile_SetStatusCallback(nullptr);
}

bool RemoteTerminal::Login()
{
    int level = 0;
    // Both the return value and the granted level must be positive; a call that succeeds but
    // grants level 0 counts as a failed login.
    return R8K2_L5_Login(kNode, &level) > 0 && level > 0;
}

}  // namespace qx5test
