// can-convert between record files, candump logs and Vector ASC, checked against the tools of the
// CAN world (python-can's readers, can-utils' log2asc and asc2log), and a capture of a flash
// programming run replayed through the loader's playback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "R8K2_L2_can4linux.h"
#include "R8K2_L2_common.h"
#include "R8K2_L3_api.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_WINLOADER.h"
#include "qx5_can_test_support.h"
#include "qx5_kbt_bootloader.h"
#include "qx5_s19_test_support.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_test_paths.h"

namespace {

using qx5test::RunCommand;

const std::string kConvert = std::string(QX5_TOOLS_DIR) + "/can-convert";
const std::string kDump = std::string(QX5_TOOLS_DIR) + "/can-dump";
const char kPython[] = "/usr/bin/python3";

// A record with both directions, both identifier lengths, DLC 0 to 8 and a time-out mark.
const char kRecord[] =
    "TX       : 0 :      705 : 2 : 01 02\n"
    "RX       : 1 : 18FF1234 : 0 :\n"
    "RX TIMEOUT\n"
    "TX       : 1 : 1B041212 : 8 : 00 01 02 03 04 05 06 07\n"
    "RX       : 0 :      041 : 3 : 00 01 FF\n"
    "RX       : 0 :      000 : 1 : 7F\n"
    "TX       : 0 :      7FF : 5 : AA BB CC DD EE\n";

// The same frames as a candump log numbered at 1 ms from 0 on can0.
const char kCandump[] =
    "(0000000000.000000) can0 705#0102\n"
    "(0000000000.001000) can0 18FF1234#\n"
    "(0000000000.002000) can0 1B041212#0001020304050607\n"
    "(0000000000.003000) can0 041#0001FF\n"
    "(0000000000.004000) can0 000#7F\n"
    "(0000000000.005000) can0 7FF#AABBCCDDEE\n";

// What python-can reads from a capture file: one line per frame, in order.
const char kPythonReader[] = R"(
import sys, can
path, kind = sys.argv[1], sys.argv[2]
reader = can.ASCReader(path) if kind == 'asc' else can.CanutilsLogReader(path)
for m in reader:
    print('%s %X %d %d %s %s %s %.6f' % (m.channel, m.arbitration_id, m.is_extended_id, m.dlc,
          m.data.hex().upper() if m.data else '-', 'R' if m.is_remote_frame else 'D',
          'rx' if m.is_rx else 'tx', m.timestamp))
)";

class CanConvert : public ::testing::Test {
protected:
    // The library's log of the tools goes below the terminal root, never to the machine's /tmp.
    void SetUp() override { qx5test::MakeDirs(dir.path() + "/tmp"); }
    std::string Write(const std::string &name, const std::string &text)
    {
        qx5test::WriteFile(dir.file(name), text);
        return dir.file(name);
    }
    // Runs can-convert; the status must be 0 and standard error is returned in err.
    std::string Convert(std::vector<std::string> args, std::string *err = nullptr)
    {
        args.insert(args.begin(), kConvert);
        std::string e;
        auto r = RunCommand(args, "", &e);
        EXPECT_EQ(r.status, 0) << e;
        if (err) *err = e;
        return r.output;
    }
    std::vector<std::string> PythonReads(const std::string &path, const std::string &kind)
    {
        std::string err;
        auto r = RunCommand({kPython, "-c", kPythonReader, path, kind}, "", &err);
        EXPECT_EQ(r.status, 0) << err;
        return qx5test::SplitText(r.output, '\n');
    }
    // python-can's view of a frame without its time stamp, channel and direction.
    static std::vector<std::string> Frames(const std::vector<std::string> &lines, int drop_front = 1, int drop_back = 2)
    {
        std::vector<std::string> frames;
        for (const auto &l : lines) {
            const std::vector<std::string> w = qx5test::SplitText(l, ' ');
            std::string f;
            for (size_t i = (size_t)drop_front; i + (size_t)drop_back < w.size(); ++i) f += w[i] + " ";
            frames.push_back(f);
        }
        return frames;
    }
    qx5test::TempDir dir;
    qx5test::ScopedTerminalRoot root{dir.path()};
};

TEST_F(CanConvert, RecordToEachFormatAndWhatItCannotHold)
{
    const qx5test::ScopedTimeZone zone("UTC");  // ASC's dates are local time
    const std::string rec = Write("run.rec", kRecord);
    std::string err;
    EXPECT_EQ(Convert({rec, "-", "--to", "candump"}, &err), kCandump);
    EXPECT_EQ(err, "can-convert: 3 TX directions not kept: a candump log has no direction\n"
                   "can-convert: 1 RX TIMEOUT marks not kept: a candump log has no comments\n");

    const std::string asc = Convert({"--line", "1", "--interval", "250", rec, dir.file("run.asc")}, &err);
    EXPECT_EQ(err, "") << "ASC holds everything of a record";
    const std::string text = qx5test::ReadFile(dir.file("run.asc"));
    const std::string body = text.substr(text.find("Start of measurement\n") + 21);
    EXPECT_EQ(body, "   0.000000 2  705             Tx   d 2 01 02\n"
                    "   0.250000 2  18FF1234x       Rx   d 0\n"
                    "// RX TIMEOUT\n"
                    "   0.500000 2  1B041212x       Tx   d 8 00 01 02 03 04 05 06 07\n"
                    "   0.750000 2  41              Rx   d 3 00 01 FF\n"
                    "   1.000000 2  0               Rx   d 1 7F\n"
                    "   1.250000 2  7FF             Tx   d 5 AA BB CC DD EE\n"
                    "End TriggerBlock\n");
    EXPECT_EQ(text.rfind("date Thu Jan 01 12:00:00.000 am 1970\nbase hex  timestamps absolute\n", 0), 0u) << text;
}

TEST_F(CanConvert, PythonCanReadsTheFilesTheStationWrites)
{
    const std::string rec = Write("run.rec", kRecord);
    Convert({rec, dir.file("run.asc")});
    Convert({rec, dir.file("run.log")});
    const std::vector<std::string> expected = {
        "705 0 2 0102 D tx", "18FF1234 1 0 - D rx", "1B041212 1 8 0001020304050607 D tx", "41 0 3 0001FF D rx",
        "0 0 1 7F D rx",     "7FF 0 5 AABBCCDDEE D tx",
    };
    // ASC: channel 0 (ASC's 1), the direction and the time stamps at the interval.
    const auto asc = PythonReads(dir.file("run.asc"), "asc");
    ASSERT_EQ(asc.size(), expected.size());
    for (size_t i = 0; i < asc.size(); ++i) {
        char time[16];
        snprintf(time, sizeof time, "%.6f", 0.001 * (double)i);
        EXPECT_EQ(asc[i], "0 " + expected[i] + " " + time) << i;
    }
    // candump: the direction is not in the file; python-can calls every frame received.
    const auto log = Frames(PythonReads(dir.file("run.log"), "candump"), 1, 2);
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); ++i)
        EXPECT_EQ(log[i], expected[i].substr(0, expected[i].rfind(' ') + 1)) << i;
    EXPECT_EQ(PythonReads(dir.file("run.log"), "candump")[0], "can0 705 0 2 0102 D rx 0.000000");
}

TEST_F(CanConvert, RoundTripsKeepWhatBothFormatsHold)
{
    const std::string rec = Write("run.rec", kRecord);
    Convert({rec, dir.file("run.asc")});
    Convert({dir.file("run.asc"), dir.file("back.rec")});
    EXPECT_EQ(qx5test::ReadFile(dir.file("back.rec")), kRecord) << "record -> ASC -> record";

    const std::string log = Write("run.log", kCandump);
    std::string err;
    Convert({log, dir.file("mid.rec")}, &err);
    EXPECT_EQ(err, "can-convert: 6 time stamps not kept: the record file has none\n");
    Convert({dir.file("mid.rec"), dir.file("back.log")});
    EXPECT_EQ(qx5test::ReadFile(dir.file("back.log")), kCandump) << "candump -> record -> candump";

    // A candump log at real times on two lines keeps its times and lines through ASC.
    const std::string real = "(1700000000.000001) can1 705#01\n(1700000000.500000) can0 18FF1234#R\n"
                             "(1700000001.000000) can0 18FF1234#R8\n"
                             "(1700000003.250000) can1 123#\n";
    Convert({Write("real.log", real), dir.file("real.asc")});
    EXPECT_EQ(Convert({dir.file("real.asc"), "-", "--to", "candump"}), real);
}

TEST_F(CanConvert, CanUtilsConvertersAgree)
{
    const std::string real = "(1700000000.000000) can0 705#0102\n"
                             "(1700000000.499999) can1 18FF1234#R\n"
                             "(1700000001.250000) can0 1B041212#0001020304050607\n"
                             "(1700000003.000000) can1 000#\n"
                             "(1700000003.500000) can0 7FF#R3\n";
    const std::string log = Write("real.log", real);
    // log2asc and can-convert write the same frames at the same relative times.
    std::string err;
    auto r = RunCommand({"/usr/bin/log2asc", "-I", log, "-O", dir.file("utils.asc"), "can0", "can1"}, "", &err);
    ASSERT_EQ(r.status, 0) << err;
    Convert({log, dir.file("ours.asc")});
    const auto utils = PythonReads(dir.file("utils.asc"), "asc");
    const auto ours = PythonReads(dir.file("ours.asc"), "asc");
    ASSERT_EQ(utils.size(), 5u);
    EXPECT_EQ(ours, utils);
    EXPECT_EQ(ours[1], "1 18FF1234 1 0 - R rx 0.499999");
    // asc2log and can-convert read the same frames from one ASC file (python-can's own writing).
    r = RunCommand({"/usr/bin/asc2log", "-I", dir.file("ours.asc"), "-O", dir.file("utils.log")}, "", &err);
    ASSERT_EQ(r.status, 0) << err;
    Convert({dir.file("ours.asc"), dir.file("ours.log")});
    const auto utils_log = Frames(PythonReads(dir.file("utils.log"), "candump"), 0, 2);
    const auto ours_log = Frames(PythonReads(dir.file("ours.log"), "candump"), 0, 2);
    ASSERT_EQ(utils_log.size(), 5u);
    EXPECT_EQ(ours_log, utils_log);
    // asc2log's own log reads back through can-convert to the same record as ours.
    EXPECT_EQ(Convert({dir.file("utils.log"), "-", "--to", "record"}, &err),
              Convert({dir.file("ours.log"), "-", "--to", "record"}));
}

// python-can writes the file's creation time on the "date" line and the first frame's time on
// "Begin Triggerblock", both in local time: frames of 2023 stay in 2023 whatever day the file was
// written, in a time zone away from UTC too; python-can writes the fraction of the second with as
// many digits as the time stamp has (".25").
const char kPythonAscWriter[] = R"(
import sys, can
w = can.ASCWriter(sys.argv[1])
w.on_message_received(can.Message(timestamp=1700000000.25, arbitration_id=0x705, is_extended_id=False,
                                  data=[1, 2], channel=0))
w.on_message_received(can.Message(timestamp=1700000001.5, arbitration_id=0x18FF1234, is_extended_id=True,
                                  is_remote_frame=True, dlc=3, channel=1))
w.stop()
)";

TEST_F(CanConvert, APythonCanAscKeepsItsFramesTimes)
{
    const qx5test::ScopedTimeZone zone("Europe/Berlin");
    const std::string asc = dir.file("python.asc");
    std::string err;
    auto r = RunCommand({kPython, "-c", kPythonAscWriter, asc}, "", &err);
    ASSERT_EQ(r.status, 0) << err;
    ASSERT_NE(qx5test::ReadFile(asc).find("\nBegin Triggerblock Tue Nov 14 11:13:20.25 PM 2023\n"), std::string::npos)
        << qx5test::ReadFile(asc);
    EXPECT_EQ(Convert({asc, "-", "--to", "candump"}, &err),
              "(1700000000.250000) can0 705#0102\n(1700000001.500000) can1 18FF1234#R3\n");
    EXPECT_EQ(err, "");
    // Back to ASC and through python-can's reader in absolute time: the same moments.
    Convert({asc, dir.file("again.asc")});
    const char reader[] = "import sys, can\n"
                          "for m in can.ASCReader(sys.argv[1], relative_timestamp=False): print('%.6f' % m.timestamp)\n";
    r = RunCommand({kPython, "-c", reader, dir.file("again.asc")}, "", &err);
    EXPECT_EQ(r.output, "1700000000.250000\n1700000001.500000\n") << err;
}

TEST_F(CanConvert, AnAscStartsAtItsTriggerblockElseItsDateElseSaysSo)
{
    const qx5test::ScopedTimeZone zone("UTC");
    const std::string frame = "   1.500000 1  705             Rx   d 1 01\n";
    struct Case {
        const char *name;
        std::string header;
        const char *candump;
        const char *says;
    } cases[] = {
        {"both", "date Sun Dec 13 08:00:00.000 pm 2026\nBegin Triggerblock Tue Nov 14 10:13:20.000 pm 2023\n",
         "(1700000001.500000) can0 705#01\n", ""},
        {"only the date line", "date Tue Nov 14 10:13:20.000 pm 2023\nBegin Triggerblock\n",
         "(1700000001.500000) can0 705#01\n", ""},
        {"neither", "base hex  timestamps absolute\n", "(0000000001.500000) can0 705#01\n",
         "can-convert: NAME has neither a \"Begin Triggerblock\" date nor a \"date\" line: its times count from 1970\n"},
    };
    for (const auto &c : cases) {
        const std::string in = Write("in.asc", c.header + frame + "End TriggerBlock\n");
        std::string err;
        EXPECT_EQ(Convert({in, "-", "--to", "candump"}, &err), c.candump) << c.name;
        std::string says = c.says;
        if (!says.empty()) says.replace(says.find("NAME"), 4, in);
        EXPECT_EQ(err, says) << c.name;
    }
    EXPECT_NE(qx5test::ReadFile(dir.file("tmp/marlin.log")).find("neither a \"Begin Triggerblock\" date"),
              std::string::npos);
}

TEST_F(CanConvert, RefusesWhatItCannotRead)
{
    struct Case {
        const char *name;
        std::string file;
        std::string text;
        std::vector<std::string> options;
        int status;
        const char *says;
    } cases[] = {
        {"record line", "a.rec", "TX : 0 : 705 : 2 : 01\n", {}, 1, "a.rec:1"},
        {"record name", "a.rec", "TX       : 0 :      705 : 0 :\nXX       : 0 :      705 : 0 :\n", {}, 1, "a.rec:2"},
        {"candump four digits", "a.log", "(1.000000) can0 7050#01\n", {}, 1, "a.log:1"},
        {"candump odd data", "a.log", "(1.000000) can0 705#012\n", {}, 1, "a.log:1"},
        {"candump nine bytes", "a.log", "(1.000000) can0 705#010203040506070809\n", {}, 1, "a.log:1"},
        {"candump no time", "a.log", "can0 705#01\n", {}, 1, "a.log:1"},
        {"candump big standard", "a.log", "(1.000000) can0 800#\n", {}, 1, "a.log:1"},
        {"asc big standard", "a.asc", "   0.000000 1  800             Rx   d 0\n", {}, 1, "a.asc:1"},
        {"asc short data", "a.asc", "   0.000000 1  700             Rx   d 3 01 02\n", {}, 1, "a.asc:1"},
        {"unknown extension", "a.txt", "", {}, 2, "--from"},
        {"unknown format", "a.rec", "", {"--to", "csv"}, 2, "name it with --to"},
        {"playback into asc", "a.log", "", {"--playback", "--to", "asc"}, 2, "record file"},
        {"bad tx list", "a.log", "", {"--playback", "--tx", "7050"}, 2, "usage"},
        {"missing file", "", "", {}, 1, "cannot open"},
    };
    for (const auto &c : cases) {
        const std::string in = c.file.empty() ? dir.file("missing.rec") : Write(c.file, c.text);
        std::vector<std::string> argv = {kConvert, in, dir.file("out.rec")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        if (c.options.size() >= 2 && c.options[1] == "asc") argv[2] = "-";
        std::string err;
        auto r = RunCommand(argv, "", &err);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_NE(qx5test::ReadFile(dir.file("tmp/marlin.log")).find("R8K2_CAPTURE_Read() - line 2 not recognised"),
              std::string::npos);
}

TEST_F(CanConvert, ALineCaptureBecomesAPlaybackFile)
{
    // Station: 040 and 29-bit frames from source address 18 (0x12), and 6A0 named by --tx.
    const std::string capture = "(1700000000.000000) can0 040#2F220000\n"
                                "(1700000000.000400) can0 041#2F2200001234\n"
                                "(1700000000.010000) can0 1B041212#01\n"
                                "(1700000000.020000) can0 1B121204#02\n"  // from node 4
                                "(1700000001.600000) can0 1B041212#03\n"  // after one deadline
                                "(1700000004.700000) can0 6A0#\n"         // after two
                                "(1700000004.700100) can0 18FF1234#R\n"
                                "(1700000004.800000) can0 6A1#\n";
    std::string err;
    const std::string out = Convert({"--playback", "--tx", "6A0", Write("line.log", capture), "-", "--to", "record"}, &err);
    EXPECT_EQ(out, "TX       : 0 :      040 : 4 : 2F 22 00 00\n"
                   "RX       : 0 :      041 : 6 : 2F 22 00 00 12 34\n"
                   "TX       : 1 : 1B041212 : 1 : 01\n"
                   "RX       : 1 : 1B121204 : 1 : 02\n"
                   "RX TIMEOUT\n"
                   "TX       : 1 : 1B041212 : 1 : 03\n"
                   "RX TIMEOUT\n"
                   "RX TIMEOUT\n"
                   "TX       : 0 :      6A0 : 0 :\n"
                   "RX       : 0 :      6A1 : 0 :\n");
    EXPECT_NE(err.find("1 remote frames not kept"), std::string::npos) << err;
    // Another source address and deadline.
    const std::string other = Convert({"--playback", "--sa", "4", "--deadline", "5000", dir.file("line.log"), "-",
                                       "--to", "record"});
    EXPECT_NE(other.find("TX       : 1 : 1B121204 : 1 : 02\nRX       : 1 : 1B041212 : 1 : 03\n"), std::string::npos)
        << other;
    EXPECT_EQ(other.find("RX TIMEOUT"), std::string::npos) << other;

    // A gap of 100 whole deadlines is 100 marks; a longer one is no wait of one job (the capture
    // holds more than one): refused with what to do, nothing written.
    const std::string hundred = Convert({"--playback", Write("gap.log", "(1700000000.000000) can0 040#01\n"
                                                                      "(1700000150.000000) can0 041#02\n"),
                                         "-", "--to", "record"});
    size_t marks = 0;
    for (size_t at = hundred.find("RX TIMEOUT"); at != std::string::npos; at = hundred.find("RX TIMEOUT", at + 1)) ++marks;
    EXPECT_EQ(marks, 100u) << hundred;
    std::string gap_err;
    const auto r = RunCommand({kConvert, "--playback", Write("gap.log", "(1700000000.000000) can0 040#01\n"
                                                                         "(1700000151.500000) can0 041#02\n"),
                               dir.file("gap.rec")},
                              "", &gap_err);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(gap_err.find("longer than 100 deadlines: cut the capture to the job"), std::string::npos) << gap_err;
    EXPECT_FALSE(qx5test::FileExists(dir.file("gap.rec")));
}

// A stop handler that returns: a replay that deviates is counted instead of ending the test.
int playback_stops = 0;
void count_playback_stop(void) { ++playback_stops; }

// can-dump's output file, started on line 0 of the bench.
class DumpProcess {
public:
    DumpProcess(const std::string &out, const std::vector<std::string> &args) : out_(out)
    {
        pid_ = fork();
        if (pid_ == 0) {
            FILE *f = freopen(out.c_str(), "w", stdout);
            if (f == nullptr) _exit(127);
            std::vector<std::string> argv = {kDump};
            argv.insert(argv.end(), args.begin(), args.end());
            qx5test::ExecOrExit(argv);
        }
    }
    ~DumpProcess() { Stop(); }
    void Stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Sends the marker frame from a peer until can-dump has printed it.
    bool Mark(int peer, unsigned long id, const std::string &printed)
    {
        for (int i = 0; i < 4000; ++i) {
            if (qx5test::ReadFile(out_).find(printed) != std::string::npos) return true;
            qx5test::VirtualBench::PeerSend(peer, id, false, "\x01");
            usleep(5000);
        }
        return false;
    }

private:
    std::string out_;
    pid_t pid_ = -1;
};

TEST(CanCaptureReplay, AFlashProgrammingRunCapturedByCanDumpReplaysToTheSameResult)
{
    qx5test::VirtualBench bench;
    ASSERT_EQ(R8K2_PMEMINI_ParseFile(QX5_TEST_DATA_DIR "/winloader/memory.ini"), R8K2_SUCCESS);
    qx5sim::KbtBootLoaderOptions o;
    ASSERT_EQ(R8K2_PMEMINI_GetDeviceProperties(&o.device, o.hwcode, o.cputype, 0), R8K2_SUCCESS);
    qx5sim::KbtBootLoaderSim sim(o);
    ASSERT_TRUE(sim.Start(bench.LinePath()));
    R8K2_WINLOADER_DEV_PARAMS_t dev;
    ASSERT_EQ(R8K2_WINLOADER_ActivateBoot(-1, 0, 3000, "AB-12", &dev), R8K2_SUCCESS);
    const qx5test::S19Image image = {{0xE08000, qx5test::FlashPattern(200, 7)}, {0xF01000, qx5test::FlashPattern(40, 8)}};
    const std::string s19 = qx5test::MakeS19(bench.root(), "run.s19", image, 3);

    // The capture: from a start marker to an end marker that can-dump has printed.
    const std::string dumped = bench.root() + "/line.log";
    const int peer = bench.OpenPeer();
    {
        DumpProcess dump(dumped, {"0", "--format", "candump"});
        ASSERT_TRUE(dump.Mark(peer, 0x7FF, "7FF#01")) << "can-dump printed nothing";
        ASSERT_EQ(R8K2_WINLOADER_Load(s19.c_str(), &dev), R8K2_SUCCESS);
        ASSERT_TRUE(dump.Mark(peer, 0x7FE, "7FE#01"));
    }
    sim.Stop();
    ASSERT_EQ(sim.Counters().lines_nacked, 0u);
    // Trimmed to the run, as an engineer cuts a capture to the part that matters.
    std::string capture, all = qx5test::ReadFile(dumped);
    ASSERT_EQ(all.rfind("(", 0), 0u) << all.substr(0, 200);
    const size_t from = all.find('\n', all.rfind("7FF#01")) + 1;
    capture = all.substr(from, all.find("7FE#01") - from);
    capture = capture.substr(0, capture.rfind('\n') + 1);
    ASSERT_NE(capture.find(" can0 040#FF01"), std::string::npos) << capture.substr(0, 300);
    qx5test::WriteFile(bench.root() + "/run.log", capture);

    std::string err;
    auto r = RunCommand({kConvert, "--playback", bench.root() + "/run.log", bench.root() + "/run.rec"}, "", &err);
    ASSERT_EQ(r.status, 0) << err;
    const std::string playback = qx5test::ReadFile(bench.root() + "/run.rec");
    EXPECT_EQ(playback.find("RX TIMEOUT"), std::string::npos) << "the simulated controller answers at once";
    EXPECT_EQ(playback.rfind("TX       : 0 :      040 : ", 0), 0u) << playback.substr(0, 200);

    // The same job against the playback file: the same result, the file used up, no deviation.
    R8K2_L2_Close();
    playback_stops = 0;
    R8K2_L3_SetStopHandler(count_playback_stop);
    ASSERT_EQ(R8K2_L3_StartPlayback((bench.root() + "/run.rec").c_str()), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_L2_Open("0", 250), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_WINLOADER_Load(s19.c_str(), &dev), R8K2_SUCCESS);
    R8K2_L2_Close();
    R8K2_L3_StopRecordAndPlayback();
    EXPECT_EQ(playback_stops, 0);
    // A different image does not match the capture.
    const std::string other = qx5test::MakeS19(bench.root(), "other.s19", {{0xE08000, qx5test::FlashPattern(200, 9)}}, 3);
    ASSERT_EQ(R8K2_L3_StartPlayback((bench.root() + "/run.rec").c_str()), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_L2_Open("0", 250), R8K2_SUCCESS);
    EXPECT_NE(R8K2_WINLOADER_Load(other.c_str(), &dev), R8K2_SUCCESS);
    EXPECT_GT(playback_stops, 0);
    R8K2_L2_Close();
    R8K2_L3_SetStopHandler(count_playback_stop);
    R8K2_L3_StopRecordAndPlayback();
    R8K2_L2_SetInterface(&production_L2_interface);
    R8K2_L3_SetStopHandler(nullptr);
}

}  // namespace
