/*
 * Builds the frames, record lines and reference values that the debug-protocol tests compare
 * against, and runs a record-file playback for the length of a scope. RecordScript appends one
 * formatted line per call. PlaybackRun writes that text to a file, installs a stop handler that
 * counts deviations in a file-scope counter, starts playback and opens the L2 line. Finish closes
 * the line and stops playback only once. The destructor calls Finish, then puts the production L2
 * interface back and clears the handler.
 */
#include "qx5_debug_test_support.h"

#include <gtest/gtest.h>
#include <string.h>

#include "R8K2_L2_can4linux.h"
#include "R8K2_L3_api.h"
#include "qx5_can_test_support.h"

namespace qx5test {

namespace {

// Deviation counter shared by every PlaybackRun; each constructor resets it and Stops reads it.
int playback_stops = 0;
void count_stop(void) { ++playback_stops; }

// Formats one line through the library into a fixed buffer of R8K2_L3_RECORD_LINE_SIZE bytes; the
// returned string ends at the first NUL.
std::string line_of(const char *name, const R8K2_L2_CAN_MsgData_t &frame)
{
    char buf[R8K2_L3_RECORD_LINE_SIZE];
    R8K2_L3_FormatRecordLine(buf, sizeof buf, name, &frame);
    return buf;
}

}  // namespace

R8K2_L2_CAN_MsgData_t DebugFrame(unsigned pf, unsigned destination, unsigned source, std::vector<uint8_t> data)
{
    // Worked example: pf 0xEF, destination 18 and source 32 give 0x1B000000 + 0xEF0000 + 0x1200 +
    // 0x20 = 0x1BEF1220. Nothing masks the fields, so a value above 0xFF carries into the next
    // byte.
    return CanFrame(1, 0x1B000000u + pf * 0x10000u + destination * 0x100u + source, std::move(data));
}

canmsg_t DebugRecord(unsigned pf, unsigned destination, unsigned source, std::vector<uint8_t> data)
{
    // Same identifier as DebugFrame, but as a raw record flagged extended with MSG_EXT.
    return CanRecord(0x1B000000ul + pf * 0x10000ul + destination * 0x100ul + source, MSG_EXT, std::move(data));
}

uint16_t ReferenceCrc16(const std::vector<uint8_t> &bytes)
{
    uint16_t crc = 0x5555;
    for (uint8_t b : bytes) {
        crc ^= (uint16_t)(b << 8);
        // MSB first: when the top bit is set, the shifted value is XORed with 0x080D. An empty
        // input returns 0x5555 unchanged.
        for (int bit = 0; bit < 8; ++bit) crc = (uint16_t)((crc & 0x8000) ? (crc << 1) ^ 0x080D : crc << 1);
    }
    return crc;
}

uint16_t ReferenceLoginResponse(uint8_t challenge0, uint8_t challenge1, unsigned license, unsigned customer)
{
    // Block order: the two challenge bytes, then license and customer each low byte first, then a
    // 0xFF byte, then the key's characters without a terminator.
    std::vector<uint8_t> block = {challenge0,           challenge1, (uint8_t)license, (uint8_t)(license >> 8),
                                  (uint8_t)customer, (uint8_t)(customer >> 8), 0xFF};
    for (char c : std::string("Torvil Askan")) block.push_back((uint8_t)c);
    return ReferenceCrc16(block);
}

RecordScript &RecordScript::Tx(const R8K2_L2_CAN_MsgData_t &frame)
{
    text_ += line_of("TX", frame);
    return *this;
}

RecordScript &RecordScript::Rx(const R8K2_L2_CAN_MsgData_t &frame)
{
    text_ += line_of("RX", frame);
    return *this;
}

RecordScript &RecordScript::RxTimeout()
{
    text_ += "RX TIMEOUT\n";
    return *this;
}

PlaybackRun::PlaybackRun(const TempDir &dir, const RecordScript &script)
    : PlaybackRun((WriteFile(dir.file("playback.rec"), script.Text()), dir.file("playback.rec")))
{
}

PlaybackRun::PlaybackRun(const std::string &record_file)
{
    // Reset before the handler is installed, so Stops counts only this run.
    playback_stops = 0;
    R8K2_L3_SetStopHandler(count_stop);
    // EXPECT rather than ASSERT: a failed start or open is reported, but the object is still built
    // and the destructor still cleans up.
    EXPECT_EQ(R8K2_L3_StartPlayback(record_file.c_str()), 0);
    EXPECT_EQ(R8K2_L2_Open("0", 250), 0);
}

PlaybackRun::~PlaybackRun()
{
    Finish();
    R8K2_L2_SetInterface(&production_L2_interface);
    R8K2_L3_SetStopHandler(nullptr);
}

int PlaybackRun::Stops() const { return playback_stops; }

void PlaybackRun::Finish()
{
    // Safe to call twice, because a test may call Finish before the destructor does.
    if (finished_) return;
    finished_ = true;
    if (R8K2_L2_IsOpen()) R8K2_L2_Close();
    R8K2_L3_StopRecordAndPlayback();
}

}  // namespace qx5test
