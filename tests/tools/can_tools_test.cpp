// can-send and can-dump on a line of the virtual bus.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "qx5_can_test_support.h"
#include "qx5_canbus_hub.h"
#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

using qx5test::CanRecord;
using qx5test::kCanGenerousMs;

const std::string kSend = std::string(QX5_TOOLS_DIR) + "/can-send";
const std::string kDump = std::string(QX5_TOOLS_DIR) + "/can-dump";

class CanTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(hub.Start({dir.path(), 0, 0, 1}, &error)) << error;
        qx5test::MakeDirs(dir.path() + "/tmp");  // the library's log
    }
    // Declaration order matters: root is built from dir.path() and the hub starts in that
    // directory, so dir must come first.
    qx5test::TempDir dir;
    qx5test::ScopedTerminalRoot root{dir.path()};
    qx5sim::CanBusHub hub;
};

TEST_F(CanTools, SendPutsEachFrameOnTheLineInOrder)
{
    int peer = qx5_can_open(hub.LinePath(1).c_str());
    ASSERT_GE(peer, 0);
    std::string err;
    // This checks the accepted spellings: "18FF1234#" has an eight-digit identifier and becomes an
    // extended frame (MSG_EXT) with no data, "123#11.22..." separates bytes with dots, and
    // "7ff#aB" mixes hex letter cases.
    auto r = qx5test::RunCommand({kSend, "1", "705#0102", "18FF1234#", "123#11.22.33.44.55.66.77.88", "7ff#aB"}, "", &err);
    EXPECT_EQ(r.status, 0) << err;
    EXPECT_EQ(r.output, "") << "quiet";
    auto got = qx5test::ReadRecords(peer, 4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].id, 0x705u);
    EXPECT_EQ(got[0].flags, 0);
    EXPECT_EQ(got[0].length, 2);
    EXPECT_EQ(got[0].data[1], 0x02);
    EXPECT_EQ(got[1].id, 0x18FF1234u);
    EXPECT_EQ(got[1].flags, MSG_EXT);
    EXPECT_EQ(got[1].length, 0);
    EXPECT_EQ(got[2].length, 8);
    EXPECT_EQ(got[2].data[7], 0x88);
    EXPECT_EQ(got[3].id, 0x7FFu);
    EXPECT_EQ(got[3].data[0], 0xAB);
    qx5_can_close(peer);
}

TEST_F(CanTools, SendRefusesWhatItCannotSend)
{
    // Status 2 is expected for a malformed command line or frame, and 1 for a bus or line that
    // cannot be reached; every refusal must also write a reason to standard error.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"0"}, 2},
        {{"0", "7050#01"}, 2},                   // four identifier digits
        {{"0", "705#012"}, 2},                   // half a byte
        {{"0", "800#"}, 2},                      // standard identifier too big
        {{"0", "20000000#"}, 2},                 // extended identifier too big
        {{"0", "705#010203040506070809"}, 2},    // nine bytes
        {{"0", "705"}, 2},                       // no '#'
        {{"0", "xyz#"}, 2},
        {{"0", "705#01", "705#zz"}, 2},          // nothing is sent when one frame is bad
        {{"0", "705#R9"}, 2},                    // a remote frame's DLC above 8
        {{"0", "705#R12"}, 2},
        {{"2", "705#01"}, 1},                    // no such line
    };
    int peer = qx5_can_open(hub.LinePath(0).c_str());
    ASSERT_GE(peer, 0);
    for (const auto &c : cases) {
        std::vector<std::string> argv = {kSend};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string err;
        auto r = qx5test::RunCommand(argv, "", &err);
        std::string what;
        for (const auto &a : c.args) what += a + " ";
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_FALSE(err.empty()) << what << ": says why on standard error";
    }
    // Neither the hub's counter nor the listener may see a frame, which also covers the case where
    // one bad frame stops the good frame before it.
    EXPECT_EQ(hub.Stats(0).frames, 0u);
    canmsg_t spare;
    EXPECT_EQ(qx5_can_read(peer, &spare, 1), 0);
    // Once the hub is stopped, a command that is otherwise valid fails with 1 because there is no
    // bus.
    hub.Stop();
    EXPECT_EQ(qx5test::RunCommand({kSend, "0", "705#01"}).status, 1) << "no bus";
    qx5_can_close(peer);
}

// Frame k of the numbered stream the dump test sends, and its line in each output format without
// the line's time stamp.
canmsg_t Numbered(unsigned k) { return CanRecord(k % 2 ? 0x18FF0000u + k : 0x100u + (k & 0xFF), k % 2 ? MSG_EXT : 0, {(unsigned char)k}); }

// This uses the same identifier scheme as Numbered. For example, k = 3 is extended 0x18FF0003 and
// prints in candump as " can0 18FF0003#03", while k = 4 is standard 0x104 and prints in the record
// format as "RX       : 0 :      104 : 1 : 04".
std::string NumberedLine(const std::string &format, unsigned k)
{
    const bool ext = k % 2 != 0;
    const unsigned id = ext ? 0x18FF0000u + k : 0x100u + (k & 0xFF);
    char line[96];
    if (format == "record") {
        snprintf(line, sizeof line, ext ? "RX       : 1 : %08X : 1 : %02X\n" : "RX       : 0 :      %03X : 1 : %02X\n", id,
                 k & 0xFF);
    } else if (format == "candump") {
        snprintf(line, sizeof line, ext ? " can0 %08X#%02X\n" : " can0 %03X#%02X\n", id, k & 0xFF);
    } else {
        char asc_id[16];
        // ASC marks an extended identifier with a trailing 'x' and pads it to 15 columns, e.g.
        // "18FF0003x" followed by six spaces.
        snprintf(asc_id, sizeof asc_id, ext ? "%Xx" : "%X", id);
        snprintf(line, sizeof line, " 1  %-15s Rx   d 1 %02X\n", asc_id, k & 0xFF);
    }
    return line;
}

// The dump's frame lines without their time stamps, each of which must be sane: a candump time
// within a minute of now, an ASC time within a minute of the dump's start.
std::string WithoutTimes(const std::string &format, const std::string &out)
{
    // Record lines carry no time stamp, so the output is compared whole.
    if (format == "record") return out;
    std::string frames;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        // For a last line with no newline, end is set to its final character, so substr still
        // takes that whole line and the loop ends.
        if (end == std::string::npos) end = out.size() - 1;
        const std::string line = out.substr(at, end + 1 - at);
        at = end + 1;
        double t = -1;
        if (format == "candump") {
            size_t close = line.find(')');
            // A candump stamp is "(" followed by ten digits, a dot, six digits and ")", which puts
            // the ')' at index 18.
            EXPECT_TRUE(line[0] == '(' && close == 18) << line;
            // A line with no ')' has already failed the check above and is skipped.
            if (close == std::string::npos) continue;
            t = atof(line.substr(1, close - 1).c_str());
            EXPECT_LT(std::abs(t - (double)time(nullptr)), 60.0) << line;
            frames += line.substr(close + 1);
        } else if (line.size() > 11 && line[4] == '.' && line.find("Start of measurement") == std::string::npos) {
            t = atof(line.substr(0, 11).c_str());
            EXPECT_LT(t, 60.0) << line;
            frames += line.substr(11);
        }
    }
    return frames;
}

TEST_F(CanTools, DumpPrintsEachFormatAndStopsAfterCount)
{
    int peer = qx5_can_open(hub.LinePath(0).c_str());
    ASSERT_GE(peer, 0);
    for (const std::string format : {"record", "candump", "asc"}) {
        SCOPED_TRACE(format);
        FILE *dump = popen((qx5test::ProgramCommand(kDump) + " 0 -n 3 --format " + format).c_str(), "r");
        ASSERT_NE(dump, nullptr);
        ASSERT_TRUE(hub.WaitForConnections(0, 2, kCanGenerousMs)) << "can-dump attached";
        // can-dump empties its line once after attaching; a numbered stream runs until it prints,
        // so whatever it dropped, it must print three consecutive frames exactly and stop.
        std::string out;
        // next counts the frames sent. One frame goes out for each 5 ms during which can-dump's
        // pipe stays silent.
        unsigned next = 0;
        const int fd = fileno(dump);
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            int ready = poll(&p, 1, 5);
            if (ready == 0) {
                // This cap stops the test from sending forever if can-dump never prints.
                ASSERT_LT(next, 5000u) << "can-dump printed nothing: " << out;
                ASSERT_TRUE(qx5test::WriteRecords(peer, {Numbered(next++)}));
                continue;
            }
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            // After printing its count of frames, can-dump exits and the pipe reaches end of file.
            if (n <= 0) break;  // can-dump has ended
            out.append(buf, (size_t)n);
        }
        int status = pclose(dump);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (format == "asc") {
            EXPECT_EQ(out.rfind("date ", 0), 0u) << out;
            EXPECT_NE(out.find("\nbase hex  timestamps absolute\ninternal events logged\nBegin Triggerblock "),
                      std::string::npos) << out;
            const std::string end = "End TriggerBlock\n";
            // std::min stops substr from running past the start when the output is shorter than
            // the trailer.
            EXPECT_EQ(out.substr(out.size() - std::min(out.size(), end.size())), end) << out;
        }
        const std::string frames = WithoutTimes(format, out);
        // Frames dropped when can-dump emptied its line come before the first one it printed, so
        // the search looks for the first numbered line the output starts with.
        unsigned first = 0;
        while (first < next && frames.compare(0, NumberedLine(format, first).size(), NumberedLine(format, first)) != 0)
            ++first;
        ASSERT_LT(first, next) << out;
        // From that first frame, exactly three consecutive frames must follow and nothing more.
        EXPECT_EQ(frames, NumberedLine(format, first) + NumberedLine(format, first + 1) + NumberedLine(format, first + 2));
    }
    qx5_can_close(peer);
}

// Remote frames go out as can-send is told ("123#R3") and are printed in each format's way: the
// candump log's "123#R3", ASC's "r 3", and for the record file, which has none, a word on
// standard error.
TEST_F(CanTools, RemoteFramesAreSentAndDumped)
{
    int peer = qx5_can_open(hub.LinePath(0).c_str());
    ASSERT_GE(peer, 0);
    std::string err;
    // "123#R3" gives a remote frame with DLC 3 and no data bytes; "18FF1234#R" gives an extended
    // remote frame with DLC 0.
    auto r = qx5test::RunCommand({kSend, "0", "123#R3", "18FF1234#R"}, "", &err);
    ASSERT_EQ(r.status, 0) << err;
    auto got = qx5test::ReadRecords(peer, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 0x123u);
    EXPECT_EQ(got[0].flags, MSG_RTR);
    EXPECT_EQ(got[0].length, 3);
    EXPECT_EQ(got[1].id, 0x18FF1234u);
    EXPECT_EQ(got[1].flags, MSG_EXT | MSG_RTR);
    EXPECT_EQ(got[1].length, 0);
    qx5_can_close(peer);

    struct Case {
        const char *format;
        const char *frame;
        const char *line;  // the dump's line after its time stamp
    } cases[] = {
        {"candump", "123#R3", " can0 123#R3\n"},
        {"asc", "18FF1234#R", " 1  18FF1234x       Rx   r 0\n"},
        {"record", "123#R3",
         "can-dump: remote frame 123#R3 not printed: the record file has no remote frames (--format candump or asc "
         "shows them)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        // Standard error is merged into the pipe so that the record format's note about the remote
        // frame is read like the other formats' lines.
        FILE *dump = popen((qx5test::ProgramCommand(kDump) + " 0 -n 1 --format " + c.format + " 2>&1").c_str(), "r");
        ASSERT_NE(dump, nullptr);
        ASSERT_TRUE(hub.WaitForConnections(0, 1, kCanGenerousMs)) << "can-dump attached";
        // can-dump empties its line once after attaching: the frame goes again until it is printed.
        std::string out;
        const int fd = fileno(dump);
        // Each idle 5 ms sends the frame again through a fresh run of can-send, with at most 500
        // tries.
        for (unsigned sent = 0;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5) == 0) {
                ASSERT_LT(sent++, 500u) << "can-dump printed nothing: " << out;
                ASSERT_EQ(qx5test::RunCommand({kSend, "0", c.frame}).status, 0);
                continue;
            }
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;  // can-dump has ended
            out.append(buf, (size_t)n);
        }
        const int status = pclose(dump);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The record case has no frame line at all, only the message, so the whole merged output
        // is compared.
        if (strcmp(c.format, "record") == 0) {
            EXPECT_EQ(out, c.line);
        } else {
            const std::string frames = WithoutTimes(c.format, out);
            EXPECT_EQ(frames, c.line) << out;
        }
    }
}

TEST_F(CanTools, DumpArgumentsAndMissingLine)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2}, {{"0", "-n"}, 2}, {{"0", "-n", "0"}, 2}, {{"0", "-n", "x"}, 2}, {{"0", "1"}, 2}, {{"2", "-n", "1"}, 1},
        {{"0", "--format"}, 2}, {{"0", "--format", "csv"}, 2}, {{"2", "--format", "asc"}, 1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {kDump};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string what;
        for (const auto &a : c.args) what += a + " ";
        EXPECT_EQ(qx5test::RunCommand(argv).status, c.status) << what;
    }
}

}  // namespace
