/*
 * Tests the rotating log writers. R8K2_LOG_printf appends a message only when its level is at or
 * below the verbose threshold, to the path last set by R8K2_LOG_SetLogFilePath. Once a write takes
 * the file past 1,000,000 bytes, the file is renamed to its name plus ".old". Each message arrives
 * as one whole, prefixed line, even from several threads or after a cut file. qx5_print echoes to
 * stdout and keeps an unprefixed copy in tmp/qx5.log under the terminal root, rotating to
 * qx5_old.log.
 */
#include "R8K2_log_file_lnx.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qx5_test_support.h"

using qx5test::FileExists;
using qx5test::FileSize;
using qx5test::ReadFile;
using qx5test::TempDir;

namespace {

class LogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test logs into its own fresh temporary directory, so no file from another test is
        // seen.
        log_ = dir_.file("marlin.log");
        R8K2_LOG_SetLogFilePath(log_.c_str());
        R8K2_LOG_SetVerboseLevel(1);
    }
    // The verbose level is shared global state, so the level 4 set by a test must not leak into
    // the next one.
    void TearDown() override { R8K2_LOG_SetVerboseLevel(1); }
    TempDir dir_;
    std::string log_;
};

TEST_F(LogFile, ThresholdDecidesWhatIsWritten)
{
    R8K2_LOG_printf(3, "info %d\n", 3);
    EXPECT_FALSE(FileExists(log_)) << "a message above the threshold must not create the file";
    R8K2_LOG_printf(1, "Error X: f() - reason - error %d\n", -3);
    // Raising the threshold to 4 lets level 4 through while level 5 is still dropped.
    R8K2_LOG_SetVerboseLevel(4);
    R8K2_LOG_printf(4, "trace\n");
    R8K2_LOG_printf(5, "never\n");
    std::string text = ReadFile(log_);
    EXPECT_NE(text.find(": Error X: f() - reason - error -3\n"), std::string::npos);
    EXPECT_NE(text.find(": trace\n"), std::string::npos);
    EXPECT_EQ(text.find("never"), std::string::npos);
}

TEST_F(LogFile, MissingDirectoryDropsMessages)
{
    R8K2_LOG_SetLogFilePath(dir_.file("no/such/dir/marlin.log").c_str());
    R8K2_LOG_printf(1, "lost\n");
    // The writer does not create missing directories, so the message is lost rather than written.
    EXPECT_FALSE(FileExists(dir_.file("no")));
}

TEST_F(LogFile, RotationWritesTheCrossingMessageWholeThenRenames)
{
    // Fill the file to just below the limit, then cross it with one message.
    qx5test::WriteFile(log_, std::string(999990, 'a'));
    // A stale ".old" is present beforehand to show that rotation replaces it.
    qx5test::WriteFile(log_ + ".old", "previous generation");
    const std::string crossing(60, 'b');
    R8K2_LOG_printf(1, "%s\n", crossing.c_str());
    EXPECT_FALSE(FileExists(log_));
    std::string old = ReadFile(log_ + ".old");
    // 999,990 bytes plus the prefixed 61-byte line exceed the limit, so the crossing line went
    // into the file before it was renamed.
    ASSERT_GT(old.size(), 1000000u);
    EXPECT_EQ(old.substr(old.size() - crossing.size() - 1), crossing + "\n");
    EXPECT_EQ(old.find("previous generation"), std::string::npos) << "old file must be replaced";

    R8K2_LOG_printf(1, "fresh\n");
    // After rotation the next message starts a new file holding just one short line.
    EXPECT_LT(FileSize(log_), 100);
    EXPECT_NE(ReadFile(log_).find(": fresh\n"), std::string::npos);
}

TEST_F(LogFile, FileExactlyAtLimitIsNotRotated)
{
    R8K2_LOG_printf(1, "x\n");
    // One prefixed "x\n" line is measured so the filler can make the next message end exactly at
    // the limit. For example, a 30-byte message gives 999,969 'a' plus "\n", and 999,970 + 30 =
    // 1,000,000.
    const long one_message = FileSize(log_);
    ASSERT_GT(one_message, 2);
    // Earlier lines, ending with a line feed as the log's lines do.
    qx5test::WriteFile(log_, std::string(1000000 - one_message - 1, 'a') + "\n");
    R8K2_LOG_printf(1, "x\n");
    EXPECT_EQ(FileSize(log_), 1000000);
    EXPECT_FALSE(FileExists(log_ + ".old"));
    // This third message takes the file past 1,000,000, so it rotates.
    R8K2_LOG_printf(1, "x\n");
    EXPECT_FALSE(FileExists(log_));
    EXPECT_TRUE(FileExists(log_ + ".old"));
}

TEST_F(LogFile, OldNameAppendsDotOld)
{
    R8K2_LOG_SetLogFilePath(dir_.file("station.log").c_str());
    // The file is already over the limit, and ".old" is appended to the whole name, keeping
    // ".log".
    qx5test::WriteFile(dir_.file("station.log"), std::string(1000001, 'a'));
    R8K2_LOG_printf(1, "x\n");
    EXPECT_TRUE(FileExists(dir_.file("station.log.old")));
}

TEST_F(LogFile, ConcurrentMessagesNeverInterleave)
{
    const int threads = 4, per_thread = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            const std::string body(100, (char)('A' + t));
            for (int i = 0; i < per_thread; ++i) R8K2_LOG_printf(1, "%s\n", body.c_str());
        });
    for (auto &th : pool) th.join();
    std::string text = ReadFile(log_);
    size_t lines = 0, pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(pos, end - pos);
        // The body holds only letters, so the last ": " is the separator after the prefix.
        size_t colon = line.rfind(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        std::string body = line.substr(colon + 2);
        ASSERT_EQ(body.size(), 100u) << line;
        EXPECT_EQ(body, std::string(100, body[0])) << "interleaved line: " << line;
        ++lines;
        pos = end + 1;
    }
    EXPECT_EQ(lines, (size_t)(threads * per_thread));
}

// The log only appends, so a power cut in the middle of a message leaves the file cut at some
// byte. Whole means: every line the file held before stays as it was, the message being written
// may be cut short (only the last line), and the first message after the restart starts on a
// line of its own.
TEST_F(LogFile, CutAtAnyByteLosesOnlyTheLastLine)
{
    std::string written;
    for (int i = 0; i < 4; ++i) {
        R8K2_LOG_printf(1, "message %d of the station\n", i);
        const std::string now = ReadFile(log_);
        // A new message may only append, never rewrite earlier bytes.
        ASSERT_EQ(now.compare(0, written.size(), written), 0) << "a message changed the lines before it";
        written = now;
    }
    // k runs up to the full length inclusive, so a cut at every byte, and no cut at all, are both
    // tried.
    for (size_t k = 0; k <= written.size(); ++k) {
        qx5test::WriteFile(log_, written.substr(0, k));
        R8K2_LOG_printf(1, "after the restart\n");
        const std::string text = ReadFile(log_);
        // A cut inside a line must be closed with a line feed before the new message. A cut after
        // "mess" keeps "...mess\n".
        const std::string kept = written.substr(0, k) + (k == 0 || written[k - 1] == '\n' ? "" : "\n");
        ASSERT_EQ(text.compare(0, kept.size(), kept), 0) << "cut after " << k;
        const std::string added = text.substr(kept.size());
        // The added text is exactly one line: its only line feed is its last byte.
        EXPECT_EQ(added.find('\n'), added.size() - 1) << "cut after " << k << ": " << added;
        EXPECT_NE(added.find(": after the restart\n"), std::string::npos) << "cut after " << k << ": " << added;
    }
}

TEST(ConsoleLog, WritesStdoutAndFileAndRotates)
{
    TempDir root;
    qx5test::MakeDirs(root.file("tmp"));
    qx5test::ScopedTerminalRoot scoped(root.path());
    testing::internal::CaptureStdout();
    int n = qx5_print("hello %d\n", 42);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "hello 42\n");
    // The return value counts the characters printed, 9 for "hello 42\n".
    EXPECT_EQ(n, 9);
    EXPECT_EQ(ReadFile(root.file("tmp/qx5.log")), "hello 42\n");

    qx5test::WriteFile(root.file("tmp/qx5.log"), std::string(1000000, 'a'));
    testing::internal::CaptureStdout();
    qx5_print("x\n");
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(FileExists(root.file("tmp/qx5.log")));
    // 1,000,000 + 2 bytes: the console copy adds no prefix, and the crossing text is appended
    // before the rename.
    EXPECT_EQ(FileSize(root.file("tmp/qx5_old.log")), 1000002);
}

TEST(ConsoleLog, UnopenableFileReturnsMinusOne)
{
    TempDir root;  // no tmp/ below it
    qx5test::ScopedTerminalRoot scoped(root.path());
    testing::internal::CaptureStdout();
    // The text still reaches stdout, but failing to open the file makes the call return -1.
    EXPECT_EQ(qx5_print("lost\n"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lost\n");
}

}  // namespace
