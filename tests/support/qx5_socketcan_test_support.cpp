#include "qx5_socketcan_test_support.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "R8K2_L2_can4linux.h"
#include "R8K2_L2_common.h"
#include "qx5_can_socketcan.h"
#include "qx5_test_paths.h"

namespace qx5sockettest {

namespace {

constexpr uint32_t kProbeId = 0x7FE;
// 200 tries, each ending when a 100 ms read comes back empty, give candump about 20 seconds or
// more to start printing.
constexpr int kProbeTries = 200;
constexpr int kProbeWaitMs = 100;

// A single file-level pointer, so only one CaptureNotices can collect at a time.
std::vector<std::string> *notice_sink = nullptr;
void keep_notice(const char *text)
{
    // Notices that arrive while no collector is set are dropped.
    if (notice_sink != nullptr) notice_sink->push_back(text);
}

std::string hex_bytes(const uint8_t *data, unsigned n, bool upper)
{
    std::string s;
    char b[3];
    for (unsigned k = 0; k < n; ++k) {
        snprintf(b, sizeof b, upper ? "%02X" : "%02x", data[k]);
        s += b;
    }
    return s;
}

// The python-can peers; frames travel as the PythonText fields.
const char kPythonReceiver[] = R"(import can, sys
bus = can.Bus(interface='socketcan', channel=sys.argv[1])
print('ready', flush=True)
for _ in range(int(sys.argv[2])):
    m = bus.recv(timeout=30)
    if m is None:
        print('timeout', flush=True)
        sys.exit(1)
    data = '' if m.is_remote_frame else m.data.hex()
    print('%s %x %d %d %s' % ('x' if m.is_extended_id else 's', m.arbitration_id, int(m.is_remote_frame), m.dlc, data), flush=True)
bus.shutdown()
)";

// Padding the split with an empty field gives the unpacking five values even when the data field
// is missing. A data frame's DLC comes from its data length; only remote frames send the dlc
// field.
const char kPythonSender[] = R"(import can, sys
bus = can.Bus(interface='socketcan', channel=sys.argv[1])
for spec in sys.argv[2:]:
    kind, ident, remote, dlc, data = (spec.split(' ') + [''])[:5]
    if remote == '1':
        m = can.Message(arbitration_id=int(ident, 16), is_extended_id=kind == 'x', is_remote_frame=True, dlc=int(dlc))
    else:
        m = can.Message(arbitration_id=int(ident, 16), is_extended_id=kind == 'x', data=bytes.fromhex(data))
    bus.send(m, timeout=10)
bus.shutdown()
)";

}  // namespace

std::string Frame::CanUtilsText() const
{
    char id_text[16];
    // Extended ids are padded to 8 digits and standard ids to 3, so 0x5 extended prints
    // "00000005#".
    snprintf(id_text, sizeof id_text, extended ? "%08X#" : "%03X#", (unsigned)id);
    // A remote frame carries no data, only its DLC after R, and that only when it is nonzero:
    // 0x321 remote with DLC 2 gives "321#R2".
    if (remote) return std::string(id_text) + "R" + (dlc > 0 ? std::to_string(dlc) : std::string());
    return std::string(id_text) + hex_bytes(data.data(), dlc, true);
}

std::string Frame::PythonText() const
{
    char head[48];
    // The id is lowercase and unpadded, matching the receiver's '%x': {true, 0x1FFFFFFF, false, 1,
    // {0xA5}} gives "x 1fffffff 0 1 a5".
    snprintf(head, sizeof head, "%s %x %d %u ", extended ? "x" : "s", (unsigned)id, remote ? 1 : 0, dlc);
    return std::string(head) + (remote ? std::string() : hex_bytes(data.data(), dlc, false));
}

bool Frame::operator==(const Frame &o) const
{
    if (extended != o.extended || id != o.id || remote != o.remote || dlc != o.dlc) return false;
    // Remote frames match on the header alone, and bytes past the DLC are ignored, so unused data
    // slots may differ.
    return remote || std::equal(data.begin(), data.begin() + dlc, o.data.begin());
}

// The set covers both id limits (0x7FF, 0x1FFFFFFF), a small extended id that needs zero padding,
// an empty data frame, a full 8-byte one, and remote frames in both formats, one with DLC 0.
const std::vector<Frame> kFrames = {
    {false, 0x123, false, 4, {0x11, 0x22, 0x33, 0x44}},
    {true, 0x18EF1200, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
    {false, 0x7FF, false, 0, {}},
    {true, 0x1FFFFFFF, false, 1, {0xA5}},
    {true, 0x00000005, false, 2, {0xFF, 0x00}},
    {false, 0x321, true, 2, {}},
    {true, 0x1ABCDEF0, true, 0, {}},
    {false, 0x000, false, 8, {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3}},
};

StationLine::StationLine(const std::string &interface, unsigned timeout_ms)
    : terminal_(root_.path()), mapped_(interface)
{
    EXPECT_EQ(R8K2_L2_SetTimeout(timeout_ms), 0);
    // Timeout and filter are set before the line is opened.
    EXPECT_EQ(R8K2_L2_SetFilter(0x1FFFFFFF, 0, 1), 0);
    EXPECT_EQ(R8K2_L2_Open("0", 250), 0) << "station line on " << interface;
}

StationLine::~StationLine()
{
    R8K2_L2_Close();
}

int StationLine::Read(Frame *frame)
{
    R8K2_L2_CAN_MsgData_t msg;
    bool remote = false;
    const R8K2_ERR_t r = R8K2_L2_ReadWithRemote(&msg, &remote);
    // Library errors pass through unchanged and leave frame untouched.
    if (r != 0) return r;
    frame->extended = msg.extended != 0;
    frame->id = msg.COB_ID;
    frame->remote = remote;
    frame->dlc = msg.DLC;
    // Data is zeroed first, so a remote frame, or one shorter than 8 bytes, has no stale bytes;
    // the copy is capped at 8 even when DLC claims more.
    frame->data.fill(0);
    if (!remote) std::copy(msg.data, msg.data + std::min<unsigned>(msg.DLC, 8), frame->data.begin());
    return 0;
}

int StationLine::Write(const Frame &frame)
{
    R8K2_L2_CAN_MsgData_t msg;
    // Zeroing leaves every field not set here at 0.
    memset(&msg, 0, sizeof msg);
    msg.extended = frame.extended ? 1 : 0;
    msg.COB_ID = frame.id;
    msg.DLC = frame.dlc;
    // All 8 bytes are copied; the DLC alone tells the library how many to send.
    std::copy(frame.data.begin(), frame.data.end(), msg.data);
    return frame.remote ? R8K2_L2_WriteRemote(&msg) : R8K2_L2_Write(&msg);
}

int ReadRecord(int fd, canmsg_t *record)
{
    // 200 waits of up to 100 ms each bound the call to about 20 seconds; a read that returns
    // nonzero (1, or -1 on error) ends it at once.
    for (int waited = 0; waited < 200; ++waited) {
        const int n = qx5_can_read(fd, record, 1);
        if (n != 0) return n;
        // A failed wait counts as a read error.
        if (qx5_can_wait_readable(fd, 100) < 0) return -1;
    }
    return 0;
}

bool ProbeUntilSeen(StationLine &station, qx5test::ChildProcess &candump, const std::string &interface)
{
    Frame probe;
    probe.id = kProbeId;
    probe.dlc = 1;
    probe.data[0] = 0xAA;
    // The expected line is the interface, a space and "7FE#AA", the probe in candump notation.
    const std::string seen = interface + " " + probe.CandumpText();
    for (int k = 0; k < kProbeTries; ++k) {
        // A failing write ends probing at once instead of using up the remaining tries.
        if (station.Write(probe) != 0) return false;
        // Each try drains every line candump has printed until a 100 ms read comes back empty, so
        // lines printed before the probe are consumed.
        for (std::string line = candump.ReadLine(kProbeWaitMs); !line.empty(); line = candump.ReadLine(kProbeWaitMs))
            if (CandumpFrameText(line) == seen) {
                // Later copies of the probe may still be on their way: NextFrameLine passes them over.
                return true;
            }
    }
    return false;
}

std::string NextFrameLine(qx5test::ChildProcess &candump)
{
    Frame probe;
    probe.id = kProbeId;
    probe.dlc = 1;
    probe.data[0] = 0xAA;
    for (;;) {
        const std::string line = candump.ReadLine();
        if (line.empty()) return line;
        const std::string text = CandumpFrameText(line);
        // A line is skipped only when its frame text ends with a space followed by the probe text,
        // that is, the probe on any interface; any other line, including an empty one, is
        // returned.
        if (text.size() < probe.CandumpText().size() ||
            text.compare(text.size() - probe.CandumpText().size(), std::string::npos, probe.CandumpText()) != 0 ||
            text[text.size() - probe.CandumpText().size() - 1] != ' ')
            return line;
    }
}

std::string CandumpFrameText(const std::string &line)
{
    const size_t close = line.find(") ");
    // Lines without the ") " of a timestamp are returned whole.
    return close == std::string::npos ? line : line.substr(close + 2);
}

std::vector<std::string> PythonReceiver(const std::string &interface, size_t count)
{
    // The script is passed inline with -c, and the interface and frame count become its
    // sys.argv[1] and sys.argv[2].
    return {"/usr/bin/python3", "-c", kPythonReceiver, interface, std::to_string(count)};
}

std::vector<std::string> PythonSender(const std::string &interface, const std::vector<Frame> &frames)
{
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kPythonSender, interface};
    // Each frame becomes one argument, which the sender's loop splits on spaces.
    for (const Frame &f : frames) argv.push_back(f.PythonText());
    return argv;
}

CaptureNotices::CaptureNotices(std::vector<std::string> *into)
{
    notice_sink = into;
    // The sink is set before the handler, so the first notice already has somewhere to go.
    qx5_can_set_notice_handler(keep_notice);
}

CaptureNotices::~CaptureNotices()
{
    // The handler is removed before the sink is cleared, so no notice arrives at a vector that is
    // going away.
    qx5_can_set_notice_handler(nullptr);
    notice_sink = nullptr;
}

ScratchVcan::~ScratchVcan()
{
    // Only an interface this holder created is deleted; a name that already existed is left alone.
    if (made_) qx5test::RunCommand({"/usr/sbin/ip", "link", "del", name_});
}

bool ScratchVcan::Up()
{
    // made_ records that the add succeeded, so the link is deleted even when bringing it up fails.
    made_ = qx5test::RunCommand({"/usr/sbin/ip", "link", "add", "dev", name_, "type", "vcan"}).status == 0;
    return made_ && qx5test::RunCommand({"/usr/sbin/ip", "link", "set", name_, "up"}).status == 0;
}

void ExpectSocketCanBench(const std::vector<std::string> &expected)
{
    // The bench with the sample archive's making takes a minute in the x86-64 machine and three
    // to five in the ARM one (every program an ARM one under software emulation): a bound of its
    // own, under the ARM machine's bound of a test program (scripts/arm-vm-suite.sh).
    constexpr std::chrono::seconds kBenchBound{840};
    // stderr is collected separately and printed along with stdout when a check fails.
    std::string err;
    // The build root is QX5_TOOLS_DIR's parent, and stdin is empty.
    const auto r = qx5test::RunCommand({"/bin/bash", QX5_TEST_DATA_DIR "/../../scripts/bench.sh", "--build",
                                        QX5_TOOLS_DIR "/..", "--socketcan", "--runner", "eol-run"},
                                       "", &err, kBenchBound);
    EXPECT_EQ(r.status, 0) << r.output << err;
    // Each expected line only has to appear somewhere in stdout, in any order.
    for (const std::string &line : expected)
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output << err;
}

}  // namespace qx5sockettest
