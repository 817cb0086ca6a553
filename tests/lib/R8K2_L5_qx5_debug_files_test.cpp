// The debug-protocol client's file transfer and remote shell against the simulated terminal on
// the virtual bus: block sizes, the upload callback and its abort, retries of refused blocks and
// none of unanswered ones, downloads through the terminal's link, and both shell calls.
#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "R8K2_L5_qx5_debug.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_remote_terminal.h"
#include "qx5_test_support.h"

namespace {

using qx5test::ReadFile;
using qx5test::RemoteTerminal;

constexpr unsigned kNode = RemoteTerminal::kNode;

struct Progress {
    unsigned sent, total;
    std::string name;
};
std::vector<Progress> progress;
size_t stop_after = 0;                          // stop at this call (1-based); 0 never
qx5sim::TerminalSim *silence_after = nullptr;  // made silent at the first call

int RecordProgress(unsigned sent, unsigned total, const char *name)
{
    progress.push_back({sent, total, name});
    if (silence_after != nullptr) silence_after->SetSilent(true);
    return stop_after != 0 && progress.size() >= stop_after ? 1 : 0;
}

class L5Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        progress.clear();
        stop_after = 0;
        silence_after = nullptr;
        R8K2_L5_WriteFile_SetStatusCallback(RecordProgress);
        ASSERT_TRUE(remote.Login());
    }
    void TearDown() override { silence_after = nullptr; }

    std::string Local(const std::string &name) const { return remote.root() + "/" + name; }
    std::string Uploaded() { return ReadFile(remote.Path("/var/tmp/candaemon-filewrite")); }

    RemoteTerminal remote;
};

TEST_F(L5Files, UploadGoesInBlocksOfTheLongestMessage)
{
    struct Case {
        size_t size;
        std::vector<unsigned> reported;  // bytes sent at each callback
    };
    const Case cases[] = {{1, {1}}, {1789, {1789}}, {1790, {1789, 1790}}, {5000, {1789, 3578, 5000}}};
    unsigned blocks = 0;
    for (const Case &c : cases) {
        progress.clear();
        unlink(remote.Path("/var/tmp/candaemon-filewrite").c_str());
        const std::string data = qx5test::RandomBytes(c.size, (unsigned)c.size);
        qx5test::WriteFile(Local("up.bin"), data);
        ASSERT_EQ(R8K2_L5_WriteFile(kNode, Local("up.bin").c_str()), R8K2_SUCCESS) << c.size;
        EXPECT_EQ(Uploaded(), data) << c.size;
        ASSERT_EQ(progress.size(), c.reported.size()) << c.size;
        for (size_t i = 0; i < progress.size(); ++i) {
            EXPECT_EQ(progress[i].sent, c.reported[i]) << c.size;
            EXPECT_EQ(progress[i].total, c.size);
            EXPECT_EQ(progress[i].name, Local("up.bin"));
        }
        blocks += (unsigned)c.reported.size();
    }
    EXPECT_EQ(remote.terminal().FileCounters().upload_blocks, blocks);
}

TEST_F(L5Files, UploadFailures)
{
    qx5test::WriteFile(Local("empty"), "");
    EXPECT_EQ(R8K2_L5_WriteFile(kNode, Local("empty").c_str()), -70) << "an empty file has no block to send";
    EXPECT_EQ(R8K2_L5_WriteFile(kNode, Local("missing").c_str()), -112);
    EXPECT_EQ(R8K2_L5_WriteFile(0, Local("empty").c_str()), -64);
    EXPECT_EQ(R8K2_L5_WriteFile(kNode, nullptr), -3);
    EXPECT_EQ(remote.terminal().FileCounters().upload_blocks, 0u);

    qx5test::WriteFile(Local("two"), std::string(1790, 'x'));
    stop_after = 1;
    EXPECT_EQ(R8K2_L5_WriteFile(kNode, Local("two").c_str()), -144);
    EXPECT_EQ(Uploaded().size(), 1789u) << "the second block is never sent";
}

// The silent terminal still stores what arrives, so a block whose answer never came is not sent
// again: a second copy would follow the first in the terminal's file.
TEST_F(L5Files, ANodeThatStopsAnsweringMidFileFailsTheUploadWithoutABlockTwice)
{
    qx5test::WriteFile(Local("two"), std::string(3000, 'y'));
    silence_after = &remote.terminal();
    EXPECT_EQ(R8K2_L5_WriteFile(kNode, Local("two").c_str()), -1);
    EXPECT_EQ(progress.size(), 1u);
    EXPECT_EQ(remote.terminal().FileCounters().upload_blocks, 2u);
    EXPECT_EQ(Uploaded().size(), 3000u);
}

// A block the terminal refused was not stored: it is tried twice more before the upload fails.
TEST_F(L5Files, ARefusedBlockIsTriedThreeTimes)
{
    qx5test::WriteFile(Local("one"), std::string(100, 'z'));
    ASSERT_EQ(R8K2_L5_Logout(kNode), R8K2_SUCCESS);
    R8K2_LOG_SetVerboseLevel(2);
    EXPECT_EQ(R8K2_L5_WriteFile(kNode, Local("one").c_str()), -66);
    R8K2_LOG_SetVerboseLevel(1);
    const std::string log = ReadFile(remote.root() + "/marlin.log");
    EXPECT_NE(log.find("R8K2_L5_WriteFile() - retry 2\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("R8K2_L5_WriteFile() - retry 3\n"), std::string::npos) << log;
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(qx5test::FileExists(remote.Path("/var/tmp/candaemon-filewrite")));
}

// A frame lost inside a block: the terminal refuses that frame and every later one of the block.
// The refusals still on their way are read off before the block goes again, so the second try is
// judged by its own answer and the file arrives whole, with no block twice.
TEST_F(L5Files, ABlockRefusedForALostFrameArrivesWholeOnTheNextTry)
{
    const std::string data = qx5test::RandomBytes(3000, 5);
    qx5test::WriteFile(Local("two"), data);
    remote.bench().hub().BusOffAt(10);  // a frame in the middle of the first block
    R8K2_LOG_SetVerboseLevel(2);
    EXPECT_EQ(R8K2_L5_WriteFile(kNode, Local("two").c_str()), R8K2_SUCCESS);
    R8K2_LOG_SetVerboseLevel(1);
    EXPECT_NE(ReadFile(remote.root() + "/marlin.log").find("R8K2_L5_WriteFile() - retry 1\n"), std::string::npos);
    EXPECT_EQ(Uploaded(), data);
}

// The PF of a frame's identifier.
unsigned Pf(const canmsg_t &frame)
{
    return ((uint32_t)frame.id >> 16) & 0xFF;
}

// One frame of a three-block upload lost on the wire: the answer to the first block, or the last
// frame of the second block's request (so that the terminal neither stores nor refuses it). The
// terminal's file tells which: the block is sent again only when it is missing there, and the
// file arrives whole, no block twice.
TEST_F(L5Files, OneLostFrameDoesNotFailAnUpload)
{
    const std::string data = qx5test::RandomBytes(5000, 11);
    qx5test::WriteFile(Local("three"), data);
    struct Case {
        const char *what;
        std::function<bool(unsigned, const canmsg_t &)> lose;
        unsigned blocks_stored;
    };
    unsigned requests = 0;
    const Case cases[] = {
        {"an answer frame", [](unsigned, const canmsg_t &f) { return Pf(f) == 15; }, 3},
        {"a request frame",
         [&requests](unsigned, const canmsg_t &f) { return Pf(f) == 14 && ++requests == 2 * 256; }, 3},
    };
    for (const Case &c : cases) {
        unlink(remote.Path("/var/tmp/candaemon-filewrite").c_str());
        progress.clear();
        const unsigned before = remote.terminal().FileCounters().upload_blocks;
        remote.bench().hub().LoseFrame(c.lose);
        EXPECT_EQ(R8K2_L5_WriteFile(kNode, Local("three").c_str()), R8K2_SUCCESS) << c.what;
        EXPECT_EQ(remote.bench().hub().Stats(0).dropped, &c == &cases[0] ? 1u : 2u) << c.what;
        EXPECT_EQ(Uploaded(), data) << c.what;
        EXPECT_EQ(qx5test::Md5Tool(remote.Path("/var/tmp/candaemon-filewrite")), qx5test::Md5Tool(Local("three")));
        EXPECT_EQ(remote.terminal().FileCounters().upload_blocks - before, c.blocks_stored) << c.what;
        ASSERT_EQ(progress.size(), 3u) << c.what;
        EXPECT_EQ(progress.back().sent, 5000u) << c.what;
    }
}

// A lost answer in an upload into a file that was not empty: the terminal's file matches
// neither what was sent with the block nor without it, so the block is not sent again.
TEST_F(L5Files, ALostAnswerIntoAStaleFileFailsWithoutABlockTwice)
{
    qx5test::WriteFile(remote.Path("/var/tmp/candaemon-filewrite"), "stale");
    const std::string data = qx5test::RandomBytes(3000, 12);
    qx5test::WriteFile(Local("two"), data);
    remote.bench().hub().LoseFrame([](unsigned, const canmsg_t &f) { return Pf(f) == 15; });
    EXPECT_EQ(R8K2_L5_WriteFile(kNode, Local("two").c_str()), -1);
    EXPECT_EQ(Uploaded(), "stale" + data.substr(0, 1789));
    EXPECT_TRUE(progress.empty());
}

TEST_F(L5Files, DownloadFollowsTheTerminalsLink)
{
    for (size_t size : {0u, 1u, 1789u, 1790u, 4000u}) {
        const std::string data = qx5test::RandomBytes(size, 77);
        qx5test::WriteFile(remote.Path("/tmp/source"), data);
        unlink(remote.Path("/var/tmp/candaemon-fileread").c_str());
        int32_t status = -1;
        ASSERT_EQ(R8K2_L5_ShellCommandFast(kNode, "ln -s /tmp/source /var/tmp/candaemon-fileread", &status, nullptr),
                  R8K2_SUCCESS);
        ASSERT_EQ(status, 0);
        qx5test::WriteFile(Local("down.bin"), "old contents");
        ASSERT_EQ(R8K2_L5_ReadFile(kNode, Local("down.bin").c_str()), R8K2_SUCCESS) << size;
        EXPECT_EQ(ReadFile(Local("down.bin")), data) << size;
    }
    // A missing file is refused by the terminal; a link out of its root is never followed.
    unlink(remote.Path("/var/tmp/candaemon-fileread").c_str());
    EXPECT_EQ(R8K2_L5_ReadFile(kNode, Local("down.bin").c_str()), -66);
    ASSERT_EQ(symlink("/etc/hostname", remote.Path("/var/tmp/candaemon-fileread").c_str()), 0);
    EXPECT_EQ(R8K2_L5_ReadFile(kNode, Local("down.bin").c_str()), -66);
    EXPECT_EQ(R8K2_L5_ReadFile(kNode, (remote.root() + "/no/such/dir/f").c_str()), -112);
}

// A terminal that sends a frame of a block twice fails the download: the block's bytes are never
// taken with the repeated frame's twice.
TEST_F(L5Files, ARepeatedFrameOfABlockFailsTheDownload)
{
    for (size_t size : {100u, 4000u}) {
        qx5test::WriteFile(remote.Path("/tmp/source"), qx5test::RandomBytes(size, 78));
        unlink(remote.Path("/var/tmp/candaemon-fileread").c_str());
        int32_t status = -1;
        ASSERT_EQ(R8K2_L5_ShellCommandFast(kNode, "ln -s /tmp/source /var/tmp/candaemon-fileread", &status, nullptr),
                  R8K2_SUCCESS);
        ASSERT_EQ(status, 0);
        remote.terminal().RepeatAnswerFrame(2);
        EXPECT_EQ(R8K2_L5_ReadFile(kNode, Local("down.bin").c_str()), -69) << size;
        EXPECT_NE(ReadFile(remote.root() + "/marlin.log").find("R8K2_L4_RcvMsgMulti() - received out of sequence message"),
                  std::string::npos);
    }
}

TEST_F(L5Files, ShellCommandsRunBelowTheTerminalRoot)
{
    const std::string name = "/tmp/qx5_shell_probe_" + std::to_string(getpid());
    int32_t status = -1;
    time_t stamp = 0;
    const time_t before = time(nullptr);
    ASSERT_EQ(R8K2_L5_ShellCommandFast(kNode, ("echo hello > " + name + "; exit 3").c_str(), &status, &stamp),
              R8K2_SUCCESS);
    EXPECT_EQ(status, 3);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, time(nullptr));
    EXPECT_EQ(ReadFile(remote.Path(name)), "hello\n");
    EXPECT_FALSE(qx5test::FileExists(name)) << "the host's /tmp is untouched";

    EXPECT_EQ(R8K2_L5_ShellCommandFast(kNode, "cat /etc/hostname", &status, nullptr), R8K2_SUCCESS);
    EXPECT_EQ(status, 126) << "paths outside the terminal are refused";
    EXPECT_EQ(R8K2_L5_ShellCommandFast(254, "true", &status, nullptr), -64);
    EXPECT_EQ(R8K2_L5_ShellCommandFast(kNode, nullptr, &status, nullptr), -3);
    EXPECT_EQ(R8K2_L5_ShellCommandFast(kNode, "true", nullptr, nullptr), -3);
    EXPECT_EQ(R8K2_L5_ShellCommandFast(kNode, std::string(1790, 'x').c_str(), &status, nullptr), -70);
}

TEST_F(L5Files, PollingWaitsForTheCommandInTheBackground)
{
    int32_t status = 0;
    ASSERT_EQ(R8K2_L5_ShellCommandPolling(kNode, "sleep 3", 10000, &status), R8K2_SUCCESS);
    EXPECT_NE(status, 0) << "the watch found no sleep left";
    const auto commands = remote.terminal().ShellCommands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], "sleep 3 &");
    EXPECT_EQ(commands[1], "ps -ef | grep -v grep | grep sleep");
    EXPECT_EQ(commands.back(), commands[1]);
    EXPECT_GT(commands.size(), 3u) << "polled while the sleep ran";

    // The time-out from the other side: a command that outlasts it by far.
    EXPECT_EQ(R8K2_L5_ShellCommandPolling(kNode, "sleep 60", 2000, &status), -1);
}

TEST_F(L5Files, WithoutLoginTheTerminalRefuses)
{
    qx5test::WriteFile(Local("f"), "x");
    ASSERT_EQ(R8K2_L5_Logout(kNode), R8K2_SUCCESS);
    int32_t status = 0;
    EXPECT_EQ(R8K2_L5_ShellCommandFast(kNode, "true", &status, nullptr), -66);
    EXPECT_EQ(R8K2_L5_WriteFile(kNode, Local("f").c_str()), -66);
    EXPECT_EQ(R8K2_L5_ReadFile(kNode, Local("g").c_str()), -66);
    EXPECT_EQ(remote.terminal().FileCounters().shell_commands, 0u);
}

}  // namespace
