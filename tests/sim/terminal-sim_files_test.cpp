// terminal-sim as a remote terminal with a root of its own, a process of its own: an installed
// application, updated by the loader over the virtual bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "R8K2_L5_qx5_debug.h"
#include "R8K2_VELALOADER.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_child_process.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_test_paths.h"

namespace {

// The directory that holds the simulator programs.
const std::string kBin = QX5_SIM_BIN_DIR;

TEST(TerminalSimFiles, AnInstalledApplicationIsUpdatedOverTheBus)
{
    qx5test::VirtualBench bench;
    qx5test::TempDir dir;
    // The loader writes its log into the temporary directory.
    R8K2_LOG_SetLogFilePath(dir.file("marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);
    const std::string app = "#!/bin/sh\nwhile :; do sleep 1; done\n";
    // The installed application: a script that stays up, a file the update changes and a file the
    // update must remove.
    qx5test::WriteTree(dir.file("current"), {{"qx5_app", app}, {"a.txt", "old\n"}, {"gone.txt", "x\n"}});

    std::string err;
    // --app-dir without --files is rejected with status 2.
    EXPECT_EQ(qx5test::RunCommand({kBin + "/terminal-sim", "--app-dir", dir.file("current")}, "", &err).status, 2)
        << "an application needs a root of its own";

    qx5test::ChildProcess terminal(
        {kBin + "/terminal-sim", "--node", "40", "--files", dir.file("term"), "--app-dir", dir.file("current")});
    // The program prints ready once it is up, and by then the application has been copied below
    // term.
    ASSERT_EQ(terminal.ReadLine(), "ready");
    EXPECT_EQ(qx5test::ReadFile(dir.file("term/usr/apps/8k2/a.txt")), "old\n");

    const std::string archive = qx5test::MakeArchive(dir.path(), "new", {{"qx5_app", app}, {"a.txt", "new\n"}});
    // The simulator is a separate process, so its connection to the bench may take a while.
    ASSERT_TRUE(bench.hub().WaitForConnections(0, 2, 20000));
    // The archive has no gone.txt, and afterwards gone.txt is missing, so the update replaces the
    // directory's contents rather than adding to them.
    EXPECT_EQ(R8K2_VELALOADER_ProgramVELA(40, archive.c_str()), R8K2_SUCCESS);
    EXPECT_EQ(qx5test::ReadFile(dir.file("term/usr/apps/8k2/a.txt")), "new\n");
    EXPECT_FALSE(qx5test::FileExists(dir.file("term/usr/apps/8k2/gone.txt")));
    EXPECT_EQ(terminal.Stop(SIGTERM), 0);
    bool counted = false;
    // After SIGTERM the program prints its counters. The loop reads until an empty line and looks
    // for one that starts with "shell ".
    for (std::string line = terminal.ReadLine(); !line.empty(); line = terminal.ReadLine())
        counted = counted || line.rfind("shell ", 0) == 0;
    EXPECT_TRUE(counted);
}

}  // namespace
