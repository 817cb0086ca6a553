// Helpers for tests of the debug protocol and its transport: layer-4 frames, record files written
// frame by frame, and playback runs that hold the library to such a file.
#ifndef QX5_DEBUG_TEST_SUPPORT_H
#define QX5_DEBUG_TEST_SUPPORT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "R8K2_L2_common.h"
#include "qx5_can_device.h"
#include "qx5_test_support.h"

namespace qx5test {

// The loader's address in every test: the default of the CAN configuration file.
constexpr unsigned kMaster = 18;

// A layer-4 frame: 0x1B000000 + pf x 0x10000 + destination x 0x100 + source.
R8K2_L2_CAN_MsgData_t DebugFrame(unsigned pf, unsigned destination, unsigned source, std::vector<uint8_t> data);
canmsg_t DebugRecord(unsigned pf, unsigned destination, unsigned source, std::vector<uint8_t> data);

// CRC-16 with polynomial 0x080D and initial value 0x5555, bit by bit: the reference the
// library's table-driven CRC is compared with.
uint16_t ReferenceCrc16(const std::vector<uint8_t> &bytes);
// The login response computed from the protocol's definition with the reference CRC.
uint16_t ReferenceLoginResponse(uint8_t challenge0, uint8_t challenge1, unsigned license, unsigned customer);

// The text of a record file, line by line.
class RecordScript {
public:
    RecordScript &Tx(const R8K2_L2_CAN_MsgData_t &frame);
    RecordScript &Rx(const R8K2_L2_CAN_MsgData_t &frame);
    RecordScript &RxTimeout();
    const std::string &Text() const { return text_; }

private:
    std::string text_;
};

// Holds the library's CAN line to a synchronous playback of script for its lifetime: every write
// must match the next "TX" line, every read returns the next "RX" line. A deviation counts as a
// stop (and fails the operation) instead of ending the test program.
class PlaybackRun {
public:
    PlaybackRun(const TempDir &dir, const RecordScript &script);
    // The same with a record file as it is.
    explicit PlaybackRun(const std::string &record_file);
    ~PlaybackRun();  // closes the line, ends playback, restores the live table
    // Deviations so far, including lines left unread once Finish has run.
    int Stops() const;
    // Ends the playback now (the file must have been used up).
    void Finish();

private:
    bool finished_ = false;
};

}  // namespace qx5test

#endif
