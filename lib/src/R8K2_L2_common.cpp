/*
 * Routes every layer-2 call through a replaceable operation table, which starts as the can4linux
 * backend. Each frame that a successful Read or Write passes is added to process-wide traffic
 * totals, together with its stuffed wire length. StuffedBits models that length by feeding the
 * frame fields through a 15-bit CRC register and a run counter, and R8K2_L2_WireBits lays out the
 * fields in wire order. Named waits are summed under a mutex, and R8K2_L2_Pause sleeps through the
 * active table in slices that a stop request can end. The configuration helpers read and rewrite
 * bitrate and SA in a file below the terminal root.
 */
#include "R8K2_L2_common.h"

#include <assert.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "R8K2_L2_can4linux.h"
#include "R8K2_log_file_lnx.h"

namespace {

// Every R8K2_L2_ wrapper dereferences this pointer, so it must never be null; SetInterface asserts
// that.
const R8K2_L2_Interface_t *interface_L2 = &production_L2_interface;

const char kCanConfPath[] = "/usr/apps/etc/can0.conf";
// Lines of the file are at most 80 characters; room for the line end and the terminator.
constexpr size_t kConfLineSize = 80 + 2;
constexpr R8K2_ERR_t kStopped = -144;

// The decimal number after the first '=' of a line; false when there is none.
bool value_after_equals(const char *line, unsigned *value)
{
    // The first '=' is used even if the key is elsewhere; after it, spaces and tabs are skipped
    // and a digit is required. "bitrate= 500" gives 500, while "bitrate=x" returns false and
    // leaves *value unchanged.
    const char *eq = strchr(line, '=');
    if (eq == nullptr) return false;
    const char *p = eq + 1;
    while (*p == ' ' || *p == '\t') ++p;
    if (!isdigit((unsigned char)*p)) return false;
    *value = (unsigned)strtoul(p, nullptr, 10);
    return true;
}

}  // namespace

namespace {

// Bits after the CRC that are never stuffed: CRC delimiter, ACK slot and delimiter, end of frame
// (7) and the intermission (3) before the next frame may start.
constexpr unsigned kUnstuffedTailBits = 1 + 1 + 1 + 7 + 3;

// The bits of a frame from start of frame to the end of its CRC, counted as they are stuffed:
// after five equal bits the transmitter inserts the opposite bit, which starts the next run.
class StuffedBits {
public:
    void push(uint32_t value, unsigned width)
    {
        // Pushes the most significant bit first: push(5, 4) adds 0, 1, 0, 1.
        for (unsigned i = width; i-- > 0;) add((value >> i) & 1u, true);
    }
    unsigned finish()
    {
        // The CRC is copied first because its own bits are stuffed and counted but not fed back
        // into the register (into_crc false).
        const uint16_t crc = crc_;
        for (unsigned i = 15; i-- > 0;) add((crc >> i) & 1u, false);
        return total_;
    }

private:
    void add(unsigned bit, bool into_crc)
    {
        if (into_crc) {
            // The bit leaving the 15-bit register, XOR the incoming bit, decides whether the
            // polynomial is applied after the shift.
            const unsigned next = bit ^ ((crc_ >> 14) & 1u);
            crc_ = (uint16_t)((crc_ << 1) & 0x7FFF);
            if (next) crc_ ^= 0x4599;
        }
        ++total_;
        // last_ starts at -1, so the first bit always opens a run of one.
        run_ = ((int)bit == last_) ? run_ + 1 : 1;
        last_ = (int)bit;
        // After five equal bits, one stuff bit of the opposite value is counted and opens a new
        // run. For example, 0,0,0,0,0 gives total_ 6 and last_ 1, so a following 1 makes a run of
        // two.
        if (run_ == 5) {
            ++total_;
            last_ = !bit;
            run_ = 1;
        }
    }
    uint16_t crc_ = 0;
    unsigned total_ = 0;
    unsigned run_ = 0;
    int last_ = -1;
};

// Only the run's thread exchanges frames through this layer.
uint64_t traffic_frames = 0;
uint64_t traffic_bits = 0;

void count_frame(const R8K2_L2_CAN_MsgData_t *msg)
{
    ++traffic_frames;
    // Frames are counted as data frames (remote false) of their own identifier, DLC and bytes.
    traffic_bits += R8K2_L2_WireBits(msg->extended != 0, msg->COB_ID, false, msg->DLC, msg->data);
}

R8K2_ERR_t frame_refused(bool log, R8K2_ERR_t code, const char *text)
{
    if (log) R8K2_LOG_printf(1, "%s - error %d\n", text, code);
    return code;
}
}  // namespace

R8K2_ERR_t R8K2_L2_CheckFrame(const R8K2_L2_CAN_MsgData_t *msg, bool log)
{
    // A null frame is checked first, so later fields are read only from a real frame. extended 2
    // gives -39 before the identifier is looked at; a standard frame with COB_ID 0x800 gives -40.
    if (msg == nullptr) return frame_refused(log, -3, "Error L2: R8K2_L2_Write() - parameter msg isn't valid");
    if (msg->DLC > 8) return frame_refused(log, -38, "Error L2: R8K2_L2_Write() - parameter msg->DLC out of range");
    if (msg->extended > 1)
        return frame_refused(log, -39, "Error L2: R8K2_L2_Write() - parameter msg->extended isn't valid");
    if (msg->extended == 1 && msg->COB_ID > 0x1FFFFFFFu)
        return frame_refused(log, -40,
                             "Error L2: R8K2_L2_Write() - parameter msg->COB_ID isn't valid, it should be extended");
    if (msg->extended == 0 && msg->COB_ID > 0x7FFu)
        return frame_refused(log, -40,
                             "Error: R8K2_L2_Write() - parameter msg->COB_ID isn't valid, it shouldn't be extended");
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_L2_Open(const char *line_name, unsigned bitrate) { return interface_L2->Open(line_name, bitrate); }
R8K2_ERR_t R8K2_L2_Close(void) { return interface_L2->Close(); }
R8K2_ERR_t R8K2_L2_Read(R8K2_L2_CAN_MsgData_t *msg)
{
    // Only a success is counted, so a time-out or a refused frame adds no traffic.
    const R8K2_ERR_t result = interface_L2->Read(msg);
    if (result == R8K2_SUCCESS) count_frame(msg);
    return result;
}

R8K2_ERR_t R8K2_L2_Write(const R8K2_L2_CAN_MsgData_t *msg)
{
    const R8K2_ERR_t result = interface_L2->Write(msg);
    if (result == R8K2_SUCCESS) count_frame(msg);
    return result;
}
R8K2_ERR_t R8K2_L2_GetStatus(unsigned *p_errcode) { return interface_L2->GetStatus(p_errcode); }
R8K2_ERR_t R8K2_L2_Reset(void) { return interface_L2->Reset(); }
R8K2_ERR_t R8K2_L2_SetFilter(unsigned long mask, unsigned long value, unsigned extended)
{
    return interface_L2->SetFilter(mask, value, extended);
}
R8K2_ERR_t R8K2_L2_SetTimeout(unsigned timeout_milliseconds) { return interface_L2->SetTimeout(timeout_milliseconds); }
R8K2_ERR_t R8K2_L2_Flush(void) { return interface_L2->Flush(); }
R8K2_ERR_t R8K2_L2_Clean(void) { return interface_L2->Clean(); }
bool R8K2_L2_IsOpen(void) { return interface_L2->IsOpen(); }
void R8K2_L2_Sleep(unsigned milliseconds) { interface_L2->Sleep(milliseconds); }
unsigned R8K2_L2_GetBitRate(void) { return interface_L2->GetBitRate(); }

unsigned R8K2_L2_WireBits(bool extended, uint32_t id, bool remote, unsigned dlc, const uint8_t *data)
{
    // The clamp keeps the data loop within the 8 bytes of data.
    if (dlc > 8) dlc = 8;
    StuffedBits b;
    b.push(0, 1);  // start of frame
    if (extended) {
        // An extended identifier is sent as its upper 11 bits, SRR and IDE set, then the lower 18
        // bits.
        b.push(id >> 18, 11);
        b.push(1, 1);  // SRR
        b.push(1, 1);  // IDE
        b.push(id & 0x3FFFF, 18);
        b.push(remote, 1);
        b.push(0, 2);  // r1, r0
    } else {
        b.push(id & 0x7FF, 11);
        b.push(remote, 1);
        b.push(0, 2);  // IDE, r0
    }
    b.push(dlc, 4);
    // A remote frame, or null data, adds no data field, although the DLC field still carries dlc.
    if (!remote && data != nullptr)
        for (unsigned i = 0; i < dlc; ++i) b.push(data[i], 8);
    // The tail is added after finish because those bits are never stuffed.
    return b.finish() + kUnstuffedTailBits;
}

void R8K2_L2_GetTraffic(uint64_t *frames, uint64_t *bits)
{
    if (frames != nullptr) *frames = traffic_frames;
    if (bits != nullptr) *bits = traffic_bits;
}

namespace {
std::mutex waits_mutex;
std::map<std::string, R8K2_L2_Wait> waits;
}  // namespace

void R8K2_L2_NoteWait(const char *rule, uint64_t ns)
{
    if (rule == nullptr) return;
    std::lock_guard<std::mutex> lock(waits_mutex);
    // operator[] creates a zeroed entry the first time a rule is noted; later notes of the same
    // rule add to it.
    R8K2_L2_Wait &w = waits[rule];
    w.count++;
    w.ns += ns;
}

std::map<std::string, R8K2_L2_Wait> R8K2_L2_GetWaits(void)
{
    std::lock_guard<std::mutex> lock(waits_mutex);
    // Returns a copy taken under the lock, so callers can iterate it without holding the mutex.
    return waits;
}

R8K2_ERR_t R8K2_L2_Pause(unsigned milliseconds, const char *rule)
{
    // In slices, so that an abort ends the pause instead of waiting it out.
    unsigned waited = 0;
    while (waited < milliseconds) {
        // The stop request is checked before each slice, so a request already set returns -144 at
        // once and notes 0 ns; only the time actually slept is noted.
        if (R8K2_StopRequested()) {
            R8K2_L2_NoteWait(rule, (uint64_t)waited * 1000000u);
            R8K2_LOG_printf(1, "Error L2: R8K2_L2_Pause() - %s: stopped after %u of %u ms - error %d\n",
                            rule != nullptr ? rule : "pause", waited, milliseconds, kStopped);
            return kStopped;
        }
        // With a slice limit of 100 ms, a 250 ms pause sleeps 100, 100 and 50 ms.
        const unsigned slice = std::min(milliseconds - waited, R8K2_STOP_SLICE_MS);
        R8K2_L2_Sleep(slice);
        waited += slice;
    }
    // A pause of 0 skips the loop but still adds one count with 0 ns under the rule.
    R8K2_L2_NoteWait(rule, (uint64_t)milliseconds * 1000000u);
    return R8K2_SUCCESS;
}

const R8K2_L2_Interface_t *R8K2_L2_GetInterface(void) { return interface_L2; }

void R8K2_L2_SetInterface(const R8K2_L2_Interface_t *table)
{
    assert(table != nullptr);
    interface_L2 = table;
}

R8K2_ERR_t get_can_conf_filename(char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        R8K2_LOG_printf(1, "Error L2: get_can_conf_filename() - parameter buffer isn't valid - error %d\n", -3);
        return -3;
    }
    // R8K2_CopyText cuts the path to fit buffer.
    R8K2_CopyText(buffer, size, R8K2_TerminalPath(kCanConfPath).c_str());
    return R8K2_SUCCESS;
}

R8K2_ERR_t read_can_param_from_file(unsigned *bitrate, unsigned *source_address)
{
    if (bitrate == nullptr || source_address == nullptr) {
        R8K2_LOG_printf(1, "Error L2: read_can_param_from_file() - parameters aren't valid - error %d\n", -3);
        return -3;
    }
    *bitrate = R8K2_L2_DEFAULT_BITRATE;
    *source_address = R8K2_L2_DEFAULT_SA;
    FILE *f = fopen(R8K2_TerminalPath(kCanConfPath).c_str(), "r");
    // Without a file, the defaults set above stand and the result is success.
    if (f == nullptr) return R8K2_SUCCESS;
    char line[kConfLineSize];
    while (fgets(line, sizeof line, f) != nullptr) {
        // Matching is by substring, so any line containing "SA" or "bitrate" sets the value, and a
        // later line overrides an earlier one. A line longer than the buffer is split by fgets,
        // and its remainder is read as a new line.
        if (strstr(line, "SA") != nullptr) value_after_equals(line, source_address);
        if (strstr(line, "bitrate") != nullptr) value_after_equals(line, bitrate);
    }
    fclose(f);
    return R8K2_SUCCESS;
}

R8K2_ERR_t write_can_param_to_file(unsigned bitrate, unsigned source_address)
{
    const std::string path = R8K2_TerminalPath(kCanConfPath);
    FILE *f = fopen(path.c_str(), "w");
    bool ok = f != nullptr && fprintf(f, "[CAN0]\nbitrate=%u\nSA=%u\n", bitrate, source_address) > 0;
    // Buffered output may fail only at fclose, so success requires the open, the print and the
    // close to succeed.
    if (f != nullptr && fclose(f) != 0) ok = false;
    if (!ok) {
        R8K2_LOG_printf(1, "Error L2: write_can_param_to_file() - cannot write %s - error %d\n", path.c_str(), -112);
        return -112;
    }
    return R8K2_SUCCESS;
}
