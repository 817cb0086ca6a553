// Helpers for the tests of SocketCAN lines inside the virtual machine: the station's line on an
// interface, frames in the peers' notations (can-utils, python-can), python-can peers.
#ifndef QX5_SOCKETCAN_TEST_SUPPORT_H
#define QX5_SOCKETCAN_TEST_SUPPORT_H

#include <stdint.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "R8K2_support_functions.h"
#include "qx5_can_device.h"
#include "qx5_child_process.h"
#include "qx5_test_support.h"

// Maps the station's lines to interfaces (QX5_SOCKETCAN) for the holder's lifetime.
class ScopedSocketCan : public qx5test::ScopedEnvironmentVariable {
public:
    explicit ScopedSocketCan(const std::string &interfaces) : ScopedEnvironmentVariable("QX5_SOCKETCAN", interfaces) {}
};

namespace qx5sockettest {

struct Frame {
    bool extended = false;
    uint32_t id = 0;
    bool remote = false;
    unsigned dlc = 0;
    std::array<uint8_t, 8> data{};

    // cansend's and candump -L's notation: "123#11223344", "18EF1200#01", "123#R", "00000123#R3".
    std::string CanUtilsText() const;
    std::string CandumpText() const { return CanUtilsText(); }
    // The python-can peer's line: "<s|x> <id hex> <remote 0|1> <dlc> <data hex>".
    std::string PythonText() const;
    bool operator==(const Frame &o) const;
};

// 11- and 29-bit data frames (DLC 0 to 8) and remote frames of both formats.
extern const std::vector<Frame> kFrames;

// The station's line 0 through the library's layer 2, mapped to interface, below a fresh
// terminal root. Read returns remote frames too.
class StationLine {
public:
    explicit StationLine(const std::string &interface, unsigned timeout_ms = 5000);
    ~StationLine();
    int Read(Frame *frame);
    int Write(const Frame &frame);

private:
    qx5test::TempDir root_;
    qx5test::ScopedTerminalRoot terminal_;
    ScopedSocketCan mapped_;
};

// The next record on a device-layer descriptor, waiting up to 20 s: 1, or 0 / -1 as qx5_can_read.
int ReadRecord(int fd, canmsg_t *record);

// Writes a probe frame on the station's line until candump prints it (candump gives no sign that
// it listens); its lines up to the probe are consumed.
bool ProbeUntilSeen(StationLine &station, qx5test::ChildProcess &candump, const std::string &interface);
// The next line candump printed that is not the probe.
std::string NextFrameLine(qx5test::ChildProcess &candump);
// "vcan0 123#11" of candump -L's "(1700000000.123456) vcan0 123#11".
std::string CandumpFrameText(const std::string &line);

// How long a python-can peer may take to start (importing python-can in an emulated machine is slow).
constexpr int kPythonStartMs = 180000;

// python-can peers (/usr/bin/python3 with python3-can): a receiver that prints "ready" once its
// socket listens and then one line per frame (Frame::PythonText) for count frames; a sender of
// frames that ends when they are sent.
std::vector<std::string> PythonReceiver(const std::string &interface, size_t count);
std::vector<std::string> PythonSender(const std::string &interface, const std::vector<Frame> &frames);

// Collects what the CAN lines say (qx5_can_notice) for the holder's lifetime.
class CaptureNotices {
public:
    explicit CaptureNotices(std::vector<std::string> *into);
    ~CaptureNotices();
};

// A vcan interface of the test's own, removed with the holder.
class ScratchVcan {
public:
    explicit ScratchVcan(const std::string &name) : name_(name) {}
    ~ScratchVcan();
    bool Up();

private:
    std::string name_;
    bool made_ = false;
};

// The demo's job on the machine's kernel bus (scripts/bench.sh --socketcan --runner eol-run, with
// the build's programs): it must end with status 0 and print every line of expected.
void ExpectSocketCanBench(const std::vector<std::string> &expected);

}  // namespace qx5sockettest

#endif
