#include "R8K2_WINLOADER.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <iterator>
#include <map>
#include <string>

#include "R8K2_L2_common.h"
#include "R8K2_L3_api.h"
#include "R8K2_L4_KBT.h"
#include "R8K2_PS19.h"
#include "R8K2_RECORD.h"

namespace {

// Blocks erased during the current Load run; external blocks have bit 15 set in the key.
std::map<unsigned, bool> erased_pages;
bool prgflash_cmd_executed = false;
// The held-back reset-vector line (empty text when none) and whether it went out: it is sent
// exactly once per run.
R8K2_PS19_S19LineStruct_t reset_vectors;
R8K2_PS19_REC_TYPE_t reset_vectors_type = R8K2_PS19_S2;
bool reset_vectors_sent = false;
// A termination record went out, and no data line was sent after the last one: the boot loader
// closed its session with everything written.
bool termination_sent = false;
bool data_since_termination = false;
// The data bytes this run sent, as the production record counts them.
uint64_t bytes_sent = 0;
int verbose_level = 0;
FILE *dump_file = nullptr;

constexpr unsigned kLineAckTimeoutMs = 1500;
constexpr unsigned kEraseAckTimeoutMs = 10000;
constexpr unsigned kRestartAckTimeoutMs = 1500;
constexpr unsigned kFpgaAckTimeoutMs = 2000;
constexpr uint8_t kAck = 0x00;
constexpr uint8_t kNack = 0xFF;
const char kStopPattern[] = "S804000000FB\n";
constexpr R8K2_ERR_t kBadFile = -116;

int default_status_callback(unsigned percent, int value, const char *text)
{
    R8K2_LOG_printf(3, "R8K2_WINLOADER_StatusCallback(%u, %d, \"%s\")\n", percent, value, text);
    return 0;
}

R8K2_WINLOADER_StatusCallback_t status_callback = default_status_callback;

// Reports through the status callback; true when the callback asks to stop.
bool report(unsigned percent, int value, const char *format, ...) __attribute__((format(printf, 3, 4)));
bool report(unsigned percent, int value, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const bool stop = R8K2_ReportStatusV(status_callback, 256, percent, value, format, ap);
    va_end(ap);
    return stop;
}

void dump_frame(const R8K2_L2_CAN_MsgData_t &f)
{
    if (dump_file == nullptr) dump_file = fopen("loaderdump.log", "a");
    if (dump_file == nullptr) return;
    fprintf(dump_file, "%02x %02x %02x ", (unsigned)f.COB_ID, f.data[0], f.data[1]);
    for (unsigned i = 2; i < f.DLC; ++i) fprintf(dump_file, "%02x", f.data[i]);
    fputc('\n', dump_file);
}

void close_dump()
{
    if (dump_file != nullptr) fclose(dump_file);
    dump_file = nullptr;
}

// Every frame to the boot loader goes through here: standard identifier 0x40, dumped on success.
R8K2_ERR_t write_frame(const uint8_t *bytes, unsigned dlc)
{
    R8K2_L2_CAN_MsgData_t f;
    memset(&f, 0, sizeof f);
    f.extended = 0;
    f.COB_ID = R8K2_L4_KBT_GetCOBID_TX();
    f.DLC = dlc;
    memcpy(f.data, bytes, dlc);
    R8K2_ERR_t err = R8K2_L2_Write(&f);
    if (err == R8K2_SUCCESS && verbose_level > 0) dump_frame(f);
    return err;
}

R8K2_ERR_t sends19record(const char *text, const R8K2_WINLOADER_DEV_PARAMS_t *rec)
{
    R8K2_L2_Clean();
    const size_t n = strlen(text);
    uint8_t frame[8] = {0xFF, rec->nodeid};
    for (size_t pos = 0; pos < n; pos += 6) {
        const size_t piece = n - pos < 6 ? n - pos : 6;
        memcpy(frame + 2, text + pos, piece);
        R8K2_ERR_t err = write_frame(frame, (unsigned)(2 + piece));
        if (err != R8K2_SUCCESS) {
            R8K2_LOG_printf(3, piece == 6 ? "WINLOADER ERROR: send CAN-bus message in s19 record failed (position 3)\n"
                                          : "WINLOADER ERROR: send CAN-bus message in s19 record failed (position 4)\n");
            return err;
        }
    }
    if (n == 0) return R8K2_SUCCESS;
    R8K2_ERR_t err = CheckACK(kLineAckTimeoutMs, rec->nodeid, rec->cpunum);
    if (err != R8K2_SUCCESS) R8K2_LOG_printf(3, "WINLOADER ERROR: no ACK after s19 record\n");
    return err;
}

// The S19 header frame; true when the run must stop.
bool SendProgramFlash(unsigned percent, const R8K2_WINLOADER_DEV_PARAMS_t *rec)
{
    const uint8_t frame[3] = {0xFF, rec->nodeid, 'b'};
    R8K2_ERR_t err = write_frame(frame, 3);
    if (report(percent, err, "sending S19 header")) return true;
    if (err != R8K2_SUCCESS) {
        report(percent, err, "sending S19 header has failed");
        return true;
    }
    return false;
}

// True when the data part (between address and checksum + CR LF) is non-empty and all 'F'.
bool islinedatavalue_FF(R8K2_PS19_REC_TYPE_t type, const char *text)
{
    size_t start;
    switch (type) {
    case R8K2_PS19_S1: start = 8; break;
    case R8K2_PS19_S2: start = 10; break;
    case R8K2_PS19_S3: start = 12; break;
    default: return false;
    }
    const size_t len = strlen(text);
    if (len < start + 4 + 1) return false;
    for (size_t i = start; i < len - 4; ++i) {
        if (text[i] != 'F') return false;
    }
    return true;
}

// The pages of the device's flash: the internal range, and the external one where the device
// has external flash access (without it, a device has no external range at all).
bool in_range(uint32_t page, const R8K2_PMEMINI_DeviceRecord_t &m)
{
    return (page >= m.internalFlashStart && page <= m.internalFlashEnd) ||
           (m.externalFlashAccess != 0 && page >= m.externalFlashStart && page <= m.externalFlashEnd);
}

bool is_data(R8K2_PS19_REC_TYPE_t type) { return type == R8K2_PS19_S1 || type == R8K2_PS19_S2; }
bool is_termination(R8K2_PS19_REC_TYPE_t type) { return type == R8K2_PS19_S8 || type == R8K2_PS19_S9; }

struct Block {
    unsigned char code;
    bool external;
    unsigned key() const { return external ? (code | 0x8000u) : code; }
};

Block block_of(R8K2_PS19_REC_TYPE_t type, uint32_t page, const R8K2_PMEMINI_DeviceRecord_t &m)
{
    if (type == R8K2_PS19_S1) return {'0', false};
    if (page >= m.internalFlashStart && page <= m.internalFlashEnd)
        return {(unsigned char)('0' + (m.internalFlashEnd - page) / 4), false};
    if (m.externalFlashAccess != 0 && page >= m.externalFlashStart && page <= m.externalFlashEnd)
        return {(unsigned char)('0' + (page - m.externalFlashStart) / 4), true};
    return {'0', false};
}

uint64_t full_address(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line)
{
    switch (type) {
    case R8K2_PS19_S1:
    case R8K2_PS19_S2: return ((uint64_t)line->page << 16) + line->offset;
    case R8K2_PS19_S3: return ((uint64_t)line->page << 24) + line->offset;
    default: return 0;
    }
}

// Data bytes of an S1 or S2 line: its byte count (judged by the file check) less address and
// checksum.
unsigned data_bytes(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line)
{
    const char count_digits[3] = {line->text[2], line->text[3], '\0'};
    const unsigned count = (unsigned)strtoul(count_digits, nullptr, 16);
    const unsigned overhead = type == R8K2_PS19_S1 ? 3 : 4;
    return count > overhead ? count - overhead : 0;
}

// The pages of an S1 or S2 line: from its first byte to its last.
void pages_of(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line, uint32_t *first, uint32_t *last)
{
    const uint64_t start = full_address(type, line);
    const unsigned n = data_bytes(type, line);
    *first = (uint32_t)(start >> 16);
    *last = (uint32_t)((start + (n > 0 ? n - 1 : 0)) >> 16);
}

// What failed, in words an operator can act on: which node, what it was sent, how long we waited.
void report_device_failure(unsigned percent, R8K2_ERR_t err, const R8K2_WINLOADER_DEV_PARAMS_t *rec, unsigned timeout_ms,
                           const std::string &what)
{
    char node[32];
    snprintf(node, sizeof node, rec->cpunum != 0 ? "node %u CPU 1" : "node %u", (unsigned)(rec->nodeid & 0x7F));
    char text[160];
    if (err == -161)
        snprintf(text, sizeof text, "no answer from %s after %u ms while %s", node, timeout_ms, what.c_str());
    else if (err == -66)
        snprintf(text, sizeof text, "%s refused (NACK) while %s", node, what.c_str());
    else
        snprintf(text, sizeof text, "CAN error %d while %s to %s", (int)err, what.c_str(), node);
    R8K2_LOG_printf(1, "Error WINLOADER: %s - error %d\n", text, (int)err);
    report(percent, err, "%s", text);
}

// The parse's line counter (0 for the first line) and the file line being sent (1-based), for the
// texts above; the reset-vector line keeps its own.
unsigned parse_counter = 0;
unsigned current_line = 0;
unsigned reset_vectors_line = 0;

bool send_line_or_report(unsigned percent, const char *text, const R8K2_WINLOADER_DEV_PARAMS_t *rec,
                         unsigned line = current_line)
{
    R8K2_ERR_t err = sends19record(text, rec);
    if (err == R8K2_SUCCESS) return true;
    report_device_failure(percent, err, rec, kLineAckTimeoutMs, "sending S19 line " + std::to_string(line));
    return false;
}

// Sends the S19 header unless this parse sent it already; true when the run must stop.
bool header_once(unsigned percent, const R8K2_WINLOADER_DEV_PARAMS_t *rec)
{
    if (prgflash_cmd_executed) return false;
    if (SendProgramFlash(percent, rec)) return true;
    prgflash_cmd_executed = true;
    return false;
}

// Data bytes that went out: the record's count and the run's own, which must end equal to the
// file's data bytes.
void count_sent(unsigned n)
{
    R8K2_RECORD_Count(R8K2_RECORD_DATA_BYTES, n);
    bytes_sent += n;
}

bool send_data_line(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line, unsigned percent,
                    const R8K2_WINLOADER_DEV_PARAMS_t *rec)
{
    const unsigned code = type == R8K2_PS19_S1 ? 48 : block_of(type, line->page, rec->memini).code;
    // In the operator's words: how far through the file, what was written; the flash page last.
    if (report(percent, 0, "writing flash: %u %% of the file, %" PRIu64 " bytes written (page %u)", percent,
               bytes_sent, code))
        return false;
    if (!send_line_or_report(percent, line->text, rec)) return false;
    count_sent(data_bytes(type, line));
    data_since_termination = true;
    return true;
}

bool send_termination(const char *text, unsigned percent, const R8K2_WINLOADER_DEV_PARAMS_t *rec)
{
    if (!send_line_or_report(percent, text, rec)) return false;
    termination_sent = true;
    data_since_termination = false;
    return true;
}

unsigned program(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line, unsigned percent,
                 const void *user)
{
    const auto *rec = static_cast<const R8K2_WINLOADER_DEV_PARAMS_t *>(user);
    current_line = parse_counter + 1;
    if (is_termination(type)) {
        // A termination record carries no flash address: it always goes to the boot loader.
        prgflash_cmd_executed = false;
        if (report(percent, 0, "programming")) return 1;
        return send_termination(line->text, percent, rec) ? 0 : 1;
    }
    if (!is_data(type) || !in_range(line->page, rec->memini)) return 0;
    if (header_once(percent, rec)) return 1;
    if (islinedatavalue_FF(type, line->text)) return 0;
    return send_data_line(type, line, percent, rec) ? 0 : 1;
}

// Erases one block unless this run erased it already; true when the run must stop.
bool erase_block_once(Block block, unsigned percent, const R8K2_WINLOADER_DEV_PARAMS_t *rec)
{
    if (erased_pages.count(block.key()) != 0) return false;

    R8K2_L2_Clean();
    R8K2_ERR_t err = sends19record(kStopPattern, rec);
    if (err != R8K2_SUCCESS) {
        report(percent, err, "sending stop program pattern has failed");
        return true;
    }
    R8K2_L2_Clean();
    const uint8_t erase[4] = {0xFF, rec->nodeid, (uint8_t)(block.external ? 'i' : 'g'), block.code};
    err = write_frame(erase, 4);
    if (report(percent, err, "erasing page %d", block.code)) return true;
    if (err == R8K2_SUCCESS) err = CheckACK(kEraseAckTimeoutMs, rec->nodeid, rec->cpunum);
    if (err != R8K2_SUCCESS) {
        report_device_failure(percent, err, rec, kEraseAckTimeoutMs,
                              "erasing flash block " + std::to_string(block.code - '0') +
                                  (block.external ? " (external)" : ""));
        return true;
    }
    erased_pages[block.key()] = true;
    R8K2_RECORD_Count(R8K2_RECORD_BLOCKS_ERASED, 1);
    const uint8_t header[3] = {0xFF, rec->nodeid, 'b'};
    err = write_frame(header, 3);
    if (err != R8K2_SUCCESS) {
        report(percent, err, "send message failed");
        return true;
    }
    return false;
}

// Erases every block that a data line touches, not only the block of its first byte: a line
// that runs into the next block must not be wiped by that block's later erase.
bool erase_blocks_of(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line, unsigned percent,
                     const R8K2_WINLOADER_DEV_PARAMS_t *rec)
{
    if (type == R8K2_PS19_S1) return erase_block_once(block_of(type, line->page, rec->memini), percent, rec);
    uint32_t first, last;
    pages_of(type, line, &first, &last);
    for (uint32_t page = first; page <= last; ++page) {
        if (erase_block_once(block_of(type, page, rec->memini), percent, rec)) return true;
    }
    return false;
}

// The line that carries the reset vectors: only an S1 or S2 line of the device's flash can be it.
bool is_reset_vector_line(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line,
                          const R8K2_PMEMINI_DeviceRecord_t &m)
{
    return is_data(type) && in_range(line->page, m) && !islinedatavalue_FF(type, line->text) &&
           full_address(type, line) == m.resetVectors;
}

// The held-back reset-vector line, its blocks erased first; true when the run must stop.
bool send_reset_vectors(unsigned percent, const R8K2_WINLOADER_DEV_PARAMS_t *rec)
{
    if (reset_vectors.text[0] == '\0' || reset_vectors_sent) return false;
    if (erase_blocks_of(reset_vectors_type, &reset_vectors, percent, rec)) return true;
    if (!send_line_or_report(percent, reset_vectors.text, rec, reset_vectors_line)) return true;
    count_sent(data_bytes(reset_vectors_type, &reset_vectors));
    reset_vectors_sent = true;
    return false;
}

unsigned loader(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line, unsigned percent,
                const void *user)
{
    const auto *rec = static_cast<const R8K2_WINLOADER_DEV_PARAMS_t *>(user);
    current_line = parse_counter + 1;
    if (is_termination(type)) {
        if (report(percent, 0, "programming")) return 1;
        if (send_reset_vectors(percent, rec)) return 1;
        return send_termination(line->text, percent, rec) ? 0 : 1;
    }
    if (!is_data(type) || !in_range(line->page, rec->memini)) return 0;
    if (header_once(percent, rec)) return 1;
    if (is_reset_vector_line(type, line, rec->memini)) {
        if (reset_vectors_sent) {
            // Its bytes were written already; writing them again would go into unerased flash.
            report(percent, kBadFile, "reset vectors given again after they were sent");
            return 1;
        }
        reset_vectors = *line;
        reset_vectors_type = type;
        reset_vectors_line = current_line;
        return 0;
    }
    // An all-0xFF line sends nothing, but its block must still be erased to hold 0xFF.
    if (erase_blocks_of(type, line, percent, rec)) return 1;
    if (islinedatavalue_FF(type, line->text)) return 0;
    return send_data_line(type, line, percent, rec) ? 0 : 1;
}

// ---- The file check that runs before anything is sent --------------------------------------

struct FileCheck {
    const R8K2_PMEMINI_DeviceRecord_t *device;  // null: only what holds for every device
    bool load;
    unsigned counter;          // line counter of the line being checked (0 for the first)
    unsigned bad_line;         // 1-based line of the first fault, 0 while none
    std::string fault;
    unsigned data_lines;       // S1 and S2 lines inside the device's flash
    uint64_t payload;          // their data bytes a run sends (all-0xFF lines and replaced reset vectors aside)
    uint64_t vectors_bytes;    // the data bytes of the reset-vector line that is written
    bool data_since_termination, terminated;
    bool vectors_held;
    std::map<uint64_t, uint64_t> covered;  // first byte -> one past the last, of the data lines
    uint64_t vectors_first, vectors_end;
};

void check_fault(FileCheck *c, const std::string &fault)
{
    if (c->bad_line != 0) return;
    c->bad_line = c->counter + 1;
    c->fault = fault;
}

// True when [first, end) overlaps data of an earlier line.
bool overlaps(const std::map<uint64_t, uint64_t> &covered, uint64_t first, uint64_t end)
{
    auto it = covered.upper_bound(first);
    if (it != covered.end() && it->first < end) return true;
    return it != covered.begin() && std::prev(it)->second > first;
}

// "data at 0x...", its range and the device's flash ranges, for a line outside them.
std::string outside_words(uint64_t first, unsigned n, const R8K2_PMEMINI_DeviceRecord_t &m)
{
    char text[192];
    int used = snprintf(text, sizeof text, "data at 0x%06llX..0x%06llX lies outside the device's flash (%s CPU %u: "
                        "0x%06llX..0x%06llX", (unsigned long long)first,
                        (unsigned long long)(first + (n > 0 ? n - 1 : 0)), m.deviceName, (unsigned)m.cpuNumber,
                        (unsigned long long)m.internalFlashStart << 16,
                        ((unsigned long long)m.internalFlashEnd << 16) | 0xFFFFu);
    if (used > 0 && (size_t)used < sizeof text && m.externalFlashAccess != 0)
        used += snprintf(text + used, sizeof text - (size_t)used, " and 0x%06llX..0x%06llX",
                         (unsigned long long)m.externalFlashStart << 16,
                         ((unsigned long long)m.externalFlashEnd << 16) | 0xFFFFu);
    if (used > 0 && (size_t)used < sizeof text) snprintf(text + used, sizeof text - (size_t)used, ")");
    return text;
}

unsigned check_line(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line, unsigned, const void *user)
{
    auto *c = const_cast<FileCheck *>(static_cast<const FileCheck *>(user));
    const R8K2_PMEMINI_DeviceRecord_t *m = c->device;
    if (R8K2_PS19_RecordIsValid(line->text) == 0) {
        check_fault(c, "checksum, byte count or hex digits wrong");
        return 1;
    }
    if (type == R8K2_PS19_S3) {
        // Both modes skip S3 lines: a file with them would be programmed only in part.
        check_fault(c, "S3 record (32-bit address): the boot loader takes S1 and S2 records only");
        return 1;
    }
    if (is_termination(type)) {
        c->data_since_termination = false;
        c->terminated = true;
        return 0;
    }
    if (!is_data(type)) return 0;
    if (c->terminated) {
        // The first termination closes the boot loader's session: what follows would be refused
        // halfway through the run, after the first part was written.
        check_fault(c, "data after a termination record: a file has one termination record, at its end");
        return 1;
    }
    if (m != nullptr && !in_range(line->page, *m)) {
        // Programming could only skip it: the controller would hold less than the file.
        check_fault(c, outside_words(full_address(type, line), data_bytes(type, line), *m));
        return 1;
    }
    uint32_t first_page, last_page;
    pages_of(type, line, &first_page, &last_page);
    for (uint32_t page = first_page; m != nullptr && page <= last_page && type == R8K2_PS19_S2; ++page) {
        if (!in_range(page, *m)) {
            check_fault(c, "data runs past the end of the device's flash");
            return 1;
        }
    }
    const uint64_t first = full_address(type, line);
    const uint64_t end = first + data_bytes(type, line);
    ++c->data_lines;
    c->data_since_termination = true;
    if (c->load && m != nullptr && is_reset_vector_line(type, line, *m)) {
        // A later reset-vector line replaces an earlier one: only the last is written.
        c->vectors_held = true;
        c->vectors_first = first;
        c->vectors_end = end;
        c->vectors_bytes = end - first;
        return 0;
    }
    if (!islinedatavalue_FF(type, line->text)) c->payload += end - first;
    if (first < end && overlaps(c->covered, first, end)) {
        check_fault(c, "data for addresses that an earlier line gives already");
        return 1;
    }
    if (first < end) c->covered[first] = end;
    return 0;
}

void check_unrecognised(unsigned counter, const char *, const void *user)
{
    auto *c = const_cast<FileCheck *>(static_cast<const FileCheck *>(user));
    c->counter = counter;
    check_fault(c, "line not recognised");
}

void set_verdict(R8K2_WINLOADER_FileVerdict_t *verdict, unsigned line, const std::string &text)
{
    verdict->line = line;
    R8K2_CopyText(verdict->text, sizeof verdict->text, text.c_str());
}

// Judges the whole file before the first frame: a file that can be judged beforehand must never
// leave a controller half programmed. Logs and reports the fault it finds.
R8K2_ERR_t judge_file(const char *filename, const R8K2_PMEMINI_DeviceRecord_t *device, bool load,
                      R8K2_WINLOADER_FileVerdict_t *verdict, uint64_t *payload);

R8K2_ERR_t check_file(const char *name, const char *filename, const R8K2_WINLOADER_DEV_PARAMS_t *record, bool load,
                      uint64_t *payload)
{
    R8K2_WINLOADER_FileVerdict_t verdict;
    const R8K2_ERR_t err = judge_file(filename, &record->memini, load, &verdict, payload);
    if (err != kBadFile) return err;
    if (verdict.line != 0) {
        R8K2_LOG_printf(1, "Error WINLOADER: %s() - %s refused, line %u: %s\n", name, filename, verdict.line,
                        verdict.text);
        report(0, kBadFile, "S19 file refused, line %u: %s", verdict.line, verdict.text);
    } else {
        R8K2_LOG_printf(1, "Error WINLOADER: %s() - %s refused for %s: %s\n", name, filename,
                        record->memini.deviceName, verdict.text);
        report(0, kBadFile, "%s", verdict.text);
    }
    return kBadFile;
}

R8K2_ERR_t run(const char *name, R8K2_PS19_LineCallback_t callback, const char *filename,
               const R8K2_WINLOADER_DEV_PARAMS_t *record)
{
    if (record == nullptr) {
        R8K2_LOG_printf(1, "Error WINLOADER: %s() - parameter record isn't valid\n", name);
        return -3;
    }
    // A record that no catch filled describes no device: programming by it would go nowhere, or
    // to another controller.
    if (record->memini.deviceName[0] == '\0') {
        R8K2_LOG_printf(1, "Error WINLOADER: %s() - no boot loader caught: the device record is empty - error %d\n",
                        name, -3);
        report(0, -3, "no boot loader caught: BootLoader must succeed before programming");
        return -3;
    }
    R8K2_LOG_printf(4, "%s(%s, ...\n", name, filename != nullptr ? filename : "(null)");
    R8K2_WINLOADER_DumpDeviceParam(4, record);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);

    uint64_t payload = 0;
    R8K2_ERR_t err = check_file(name, filename, record, callback == loader, &payload);
    if (err == R8K2_SUCCESS) err = R8K2_PS19_ParseFileEx(callback, filename, record, nullptr, &parse_counter);
    if (err == R8K2_SUCCESS && (!termination_sent || data_since_termination)) {
        // The boot loader takes written data as final only with the termination record.
        R8K2_LOG_printf(1, "Error WINLOADER: %s() - no termination record of %s went out after the last data\n", name,
                        filename);
        report(100, kBadFile, "termination record not sent");
        err = kBadFile;
    } else if (err == R8K2_SUCCESS && reset_vectors.text[0] != '\0' && !reset_vectors_sent) {
        R8K2_LOG_printf(1, "Error WINLOADER: %s() - reset vectors of %s not sent\n", name, filename);
        report(100, kBadFile, "reset vectors not sent: no termination record");
        err = kBadFile;
    } else if (err == R8K2_SUCCESS && bytes_sent != payload) {
        // What the controller holds must be the file: a byte count short of it is a failure.
        R8K2_LOG_printf(1, "Error WINLOADER: %s() - %" PRIu64 " of the %" PRIu64 " data bytes of %s were sent\n", name,
                        bytes_sent, payload, filename);
        report(100, kBadFile, "%" PRIu64 " of the file's %" PRIu64 " data bytes programmed", bytes_sent, payload);
        err = kBadFile;
    }
    if (err == R8K2_SUCCESS) report(100, 0, "done in %.1fs", R8K2_SecondsSince(&start));
    close_dump();
    return err;
}

constexpr int kKeepWaiting = 1;

// Reads the boot loader's frames on 0x41 until on_frame decides (returns anything but
// kKeepWaiting) or the deadline passes (-1). A read error other than the time-out ends the wait
// at once with that error: the line itself is unusable.
template <typename OnFrame>
R8K2_ERR_t wait_on_answers(unsigned timeout_ms, const char *who, OnFrame on_frame)
{
    R8K2_L2_SetFilter(0, R8K2_L4_KBT_GetCOBID_RX(), 0);
    R8K2_L3_StartReadLoopTimer(timeout_ms);
    R8K2_L2_CAN_MsgData_t f;
    R8K2_ERR_t err;
    while ((err = R8K2_L3_ReadUntilTimeout(&f)) != -1) {
        if (err != R8K2_SUCCESS) {
            R8K2_LOG_printf(1, "Error WINLOADER: %s() - read error %d\n", who, err);
            return err;
        }
        if (f.extended != 0 || f.COB_ID != R8K2_L4_KBT_GetCOBID_RX()) continue;
        const int decided = on_frame(f);
        if (decided != kKeepWaiting) return decided;
    }
    return -1;
}

}  // namespace

R8K2_ERR_t R8K2_WINLOADER_CheckFile(const char *filename, const R8K2_PMEMINI_DeviceRecord_t *device, int load,
                                    R8K2_WINLOADER_FileVerdict_t *verdict)
{
    return judge_file(filename, device, load != 0, verdict, nullptr);
}

namespace {

R8K2_ERR_t judge_file(const char *filename, const R8K2_PMEMINI_DeviceRecord_t *device, bool load,
                      R8K2_WINLOADER_FileVerdict_t *verdict, uint64_t *payload)
{
    if (verdict == nullptr) {
        R8K2_LOG_printf(1, "Error WINLOADER: R8K2_WINLOADER_CheckFile() - parameter verdict isn't valid\n");
        return -3;
    }
    set_verdict(verdict, 0, "");
    FileCheck c{};
    c.device = device;
    c.load = load;
    R8K2_ERR_t err = R8K2_PS19_ParseFileEx(check_line, filename, &c, check_unrecognised, &c.counter);
    if (err == -3 || err == -112) {
        set_verdict(verdict, 0, err == -3 ? "no file named" : "the file cannot be opened");
        return err;
    }
    if (c.bad_line == 0 && c.vectors_held && overlaps(c.covered, c.vectors_first, c.vectors_end)) {
        c.bad_line = 1;
        c.fault = "reset vectors overlap other data";
    }
    if (c.bad_line != 0) {
        set_verdict(verdict, c.bad_line, c.fault);
        return kBadFile;
    }
    if (c.data_lines == 0) {
        set_verdict(verdict, 0, device != nullptr ? "no data for this device in the S19 file" : "no data records in the S19 file");
        return kBadFile;
    }
    if (c.data_since_termination) {
        set_verdict(verdict, 0, "no termination record after the last data line");
        return kBadFile;
    }
    if (payload != nullptr) *payload = c.payload + c.vectors_bytes;
    return R8K2_SUCCESS;
}

}  // namespace

R8K2_ERR_t CheckACK(unsigned timeout_ms, unsigned node, unsigned cpunum)
{
    R8K2_L2_Flush();
    R8K2_ERR_t err = wait_on_answers(timeout_ms, "CheckACK", [&](const R8K2_L2_CAN_MsgData_t &f) {
        if (f.DLC != 3 || f.data[1] != (uint8_t)node || ((node >> 7) & 1u) != cpunum) return kKeepWaiting;
        if (f.data[2] == kNack) {
            R8K2_LOG_printf(1, "WINLOADER received NACK\n");
            return -66;
        }
        return f.data[2] == kAck ? (int)R8K2_SUCCESS : kKeepWaiting;
    });
    if (err == -1) {
        R8K2_LOG_printf(3, "WINLOADER CheckACK exiting with code %d\n", -161);
        return -161;
    }
    return err;
}

R8K2_ERR_t R8K2_WINLOADER_Prg(const char *filename, const R8K2_WINLOADER_DEV_PARAMS_t *record)
{
    return run("R8K2_WINLOADER_Prg", program, filename, record);
}

R8K2_ERR_t R8K2_WINLOADER_Load(const char *filename, const R8K2_WINLOADER_DEV_PARAMS_t *record)
{
    return run("R8K2_WINLOADER_Load", loader, filename, record);
}

namespace {

// Answers the first boot-loader announcement of node_filter (-1: any node) that fits (fits is
// given the catch and whether memory.ini describes its device); the catch goes to *record.
// -160 when none came before the deadline.
template <typename Fits>
R8K2_ERR_t catch_boot(int node_filter, unsigned timeout_ms, const char *function, R8K2_WINLOADER_DEV_PARAMS_t *record,
                      Fits fits)
{
    // The record is an output: it is dumped once it holds a catch, never before (it may be unfilled).
    if (record != nullptr) memset(record, 0, sizeof *record);
    R8K2_ERR_t err = wait_on_answers(timeout_ms, function, [&](const R8K2_L2_CAN_MsgData_t &f) {
        if (f.DLC != 8 || (node_filter != -1 && node_filter != f.data[1])) return kKeepWaiting;
        R8K2_WINLOADER_DEV_PARAMS_t rec;
        memset(&rec, 0, sizeof rec);
        rec.blv = f.data[0] >> 4;
        rec.nodeid = f.data[1];
        rec.cpunum = f.data[1] >> 7;
        rec.hwverA = f.data[2];
        rec.hwverB = f.data[3];
        rec.hwverC = f.data[4];
        rec.hwverD = f.data[5];
        rec.cputype = f.data[6];
        rec.hwcode = f.data[7];
        const bool described =
            R8K2_PMEMINI_GetDeviceProperties(&rec.memini, rec.hwcode, rec.cputype, rec.cpunum) == R8K2_SUCCESS;
        if (!described) memset(&rec.memini, 0, sizeof rec.memini);
        if (!fits(rec, described)) return kKeepWaiting;

        const bool lower = rec.blv == 1;
        const uint8_t answer[8] = {0xFF, rec.nodeid, 'L', (uint8_t)(lower ? 'o' : 'O'), (uint8_t)(lower ? 'a' : 'A'),
                                   (uint8_t)(lower ? 'd' : 'D'), (uint8_t)(lower ? 'e' : 'E'),
                                   (uint8_t)(lower ? 'r' : 'R')};
        const R8K2_ERR_t written = write_frame(answer, 8);
        if (written == R8K2_SUCCESS && record != nullptr) {
            *record = rec;
            R8K2_WINLOADER_DumpDeviceParam(4, record);
        }
        return (int)written;
    });
    return err == -1 ? -160 : err;
}

}  // namespace

R8K2_ERR_t R8K2_WINLOADER_ActivateBoot(int node_filter, unsigned cpunum, unsigned timeout_ms, const char *hwtype,
                                       R8K2_WINLOADER_DEV_PARAMS_t *record)
{
    R8K2_LOG_printf(4, "R8K2_WINLOADER_ActivateBoot(%d, %u, %u, %s, ...\n", node_filter, cpunum, timeout_ms,
                    hwtype != nullptr ? hwtype : "(null)");
    if (record != nullptr) memset(record, 0, sizeof *record);
    if (hwtype == nullptr) {
        R8K2_LOG_printf(1, "Error WINLOADER: R8K2_WINLOADER_ActivateBoot() - parameter hwtype isn't valid\n");
        return -3;
    }
    return catch_boot(node_filter, timeout_ms, "R8K2_WINLOADER_ActivateBoot", record,
                      [&](const R8K2_WINLOADER_DEV_PARAMS_t &rec, bool described) {
                          return described && rec.cpunum == cpunum && strcmp(rec.memini.deviceName, hwtype) == 0;
                      });
}

R8K2_ERR_t R8K2_WINLOADER_ReleaseBoot(int node_filter, unsigned timeout_ms, R8K2_WINLOADER_DEV_PARAMS_t *record)
{
    R8K2_LOG_printf(4, "R8K2_WINLOADER_ReleaseBoot(%d, %u, ...\n", node_filter, timeout_ms);
    if (record == nullptr) {
        R8K2_LOG_printf(1, "Error WINLOADER: R8K2_WINLOADER_ReleaseBoot() - parameter record isn't valid\n");
        return -3;
    }
    R8K2_ERR_t err = catch_boot(node_filter, timeout_ms, "R8K2_WINLOADER_ReleaseBoot", record,
                                [](const R8K2_WINLOADER_DEV_PARAMS_t &, bool) { return true; });
    if (err != R8K2_SUCCESS) return err;
    err = R8K2_WINLOADER_RestartApp(record->nodeid, record->cpunum);
    if (err != R8K2_SUCCESS)
        R8K2_LOG_printf(1, "Error WINLOADER: R8K2_WINLOADER_ReleaseBoot() - node %u left in its boot loader - error %d\n",
                        record->nodeid, err);
    return err;
}

R8K2_ERR_t R8K2_WINLOADER_RestartApp(unsigned node, unsigned cpunum)
{
    R8K2_LOG_printf(4, "R8K2_WINLOADER_RestartApp(%u, %u)\n", node, cpunum);
    R8K2_L2_SetFilter(0, R8K2_L4_KBT_GetCOBID_RX(), 0);
    R8K2_L2_Clean();
    const uint8_t frame[3] = {0xFF, (uint8_t)((node & 0x7F) | ((cpunum & 1u) << 7)), 'e'};
    R8K2_ERR_t err = write_frame(frame, 3);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(3, "Error WINLOADER: RestartApplication() problem\n");
        return err;
    }
    err = CheckACK(kRestartAckTimeoutMs, node, cpunum);
    if (err == -66)
        R8K2_LOG_printf(3, "Error WINLOADER: RestartApplication() received NACK\n");
    else if (err != R8K2_SUCCESS)
        R8K2_LOG_printf(3, "Error WINLOADER: RestartApplication() problem (err=%d)\n", err);
    return err;
}

R8K2_ERR_t R8K2_WINLOADER_LoadFPGA(unsigned node, unsigned cpunum)
{
    R8K2_LOG_printf(4, "R8K2_WINLOADER_LoadFPGA(%u, %u)\n", node, cpunum);
    // Only the command byte and the node are defined; the third byte is sent as 0.
    const uint8_t frame[3] = {'l', (uint8_t)node, 0};
    R8K2_ERR_t err = write_frame(frame, 3);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(3, "ERROR: R8K2_WINLOADER_LoadFPGA() problem (cannot send message) (err=%d)\n", err);
        return err;
    }
    err = CheckACK(kFpgaAckTimeoutMs, node, cpunum);
    if (err == -66)
        R8K2_LOG_printf(3, "ERROR: R8K2_WINLOADER_LoadFPGA() received NACK\n");
    else if (err != R8K2_SUCCESS)
        R8K2_LOG_printf(3, "ERROR: R8K2_WINLOADER_LoadFPGA() problem (reply not received) (err=%d)\n", err);
    return err;
}

void R8K2_WINLOADER_Initialise(void)
{
    R8K2_LOG_printf(4, "R8K2_WINLOADER_Initialise()\n");
    erased_pages.clear();
    prgflash_cmd_executed = false;
    memset(&reset_vectors, 0, sizeof reset_vectors);
    reset_vectors_sent = false;
    termination_sent = false;
    data_since_termination = false;
    bytes_sent = 0;
}

int R8K2_WINLOADER_ReportStatus(unsigned percent, int value, const char *text)
{
    return report(percent, value, "%s", text != nullptr ? text : "") ? 1 : 0;
}

void R8K2_WINLOADER_SetStatusCallback(R8K2_WINLOADER_StatusCallback_t callback)
{
    status_callback = callback != nullptr ? callback : default_status_callback;
}

void R8K2_WINLOADER_SetVerbosity(int level)
{
    verbose_level = level;
}

void R8K2_WINLOADER_DumpDeviceParam(R8K2_VerboseLevel_t level, const R8K2_WINLOADER_DEV_PARAMS_t *record)
{
    if (record == nullptr) return;
    const R8K2_PMEMINI_DeviceRecord_t &m = record->memini;
    R8K2_LOG_printf(level, "blv = %d\n", record->blv);
    R8K2_LOG_printf(level, "cpunum = %d\n", record->cpunum);
    R8K2_LOG_printf(level, "nodeid = %d\n", record->nodeid);
    R8K2_LOG_printf(level, "hwver = %d.%d.%d.%d\n", record->hwverA, record->hwverB, record->hwverC, record->hwverD);
    R8K2_LOG_printf(level, "cputype = %d\n", record->cputype);
    R8K2_LOG_printf(level, "hwcode = %d\n", record->hwcode);
    R8K2_LOG_printf(level, "memini.hwCode = %u\n", m.hwCode);
    R8K2_LOG_printf(level, "memini.cpuCode = %u\n", m.cpuCode);
    R8K2_LOG_printf(level, "memini.dualCPU = %u\n", m.dualCPU);
    R8K2_LOG_printf(level, "memini.cpuNumber = %u\n", m.cpuNumber);
    R8K2_LOG_printf(level, "memini.internalFlashStart = %u\n", m.internalFlashStart);
    R8K2_LOG_printf(level, "memini.internalFlashEnd = %u\n", m.internalFlashEnd);
    R8K2_LOG_printf(level, "memini.externalFlashAccess = %u\n", m.externalFlashAccess);
    R8K2_LOG_printf(level, "memini.externalFlashStart = %u\n", m.externalFlashStart);
    R8K2_LOG_printf(level, "memini.externalFlashEnd = %u\n", m.externalFlashEnd);
    R8K2_LOG_printf(level, "memini.resetVectors = %u\n", m.resetVectors);
    R8K2_LOG_printf(level, "memini.bootName = %s\n", m.bootName);
    R8K2_LOG_printf(level, "memini.isS19toPhyConversionAllowed = %u\n", m.isS19toPhyConversionAllowed);
    R8K2_LOG_printf(level, "memini.noFlashPaging = %u\n", m.noFlashPaging);
    R8K2_LOG_printf(level, "memini.deviceName = %s\n", m.deviceName);
    R8K2_LOG_printf(level, "memini.cpuName = %s\n", m.cpuName);
}
