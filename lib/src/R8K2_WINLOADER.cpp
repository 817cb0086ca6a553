#include "R8K2_WINLOADER.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <map>
#include <string>

#include "R8K2_L2_common.h"
#include "R8K2_L3_api.h"
#include "R8K2_L4_KBT.h"
#include "R8K2_PS19.h"

namespace {

// Blocks erased during the current Load run; external blocks have bit 15 set in the key.
std::map<unsigned, bool> erased_pages;
bool prgflash_cmd_executed = false;
std::string reset_vectors;
bool reset_vectors_sent = false;
int verbose_level = 0;
FILE *dump_file = nullptr;
// Data lines that went to the device (or were skipped as erased 0xFF) during the current parse.
unsigned lines_programmed = 0;

constexpr unsigned kLineAckTimeoutMs = 1500;
constexpr unsigned kEraseAckTimeoutMs = 10000;
constexpr unsigned kRestartAckTimeoutMs = 1500;
constexpr unsigned kFpgaAckTimeoutMs = 2000;
constexpr uint8_t kAck = 0x00;
constexpr uint8_t kNack = 0xFF;
const char kStopPattern[] = "S804000000FB\n";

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
    const bool stop = R8K2_ReportStatusV(status_callback, 128, percent, value, format, ap);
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

bool in_range(uint32_t page, const R8K2_PMEMINI_DeviceRecord_t &m)
{
    return (page >= m.internalFlashStart && page <= m.internalFlashEnd) ||
           (page >= m.externalFlashStart && page <= m.externalFlashEnd);
}

struct Block {
    unsigned char code;
    bool external;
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

bool send_line_or_report(unsigned percent, const char *text, const R8K2_WINLOADER_DEV_PARAMS_t *rec)
{
    R8K2_ERR_t err = sends19record(text, rec);
    if (err == R8K2_SUCCESS) return true;
    report(percent, err, "sending s19 record failed");
    return false;
}

unsigned program(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line, unsigned percent,
                 const void *user)
{
    const auto *rec = static_cast<const R8K2_WINLOADER_DEV_PARAMS_t *>(user);
    if (!in_range(line->page, rec->memini)) return 0;
    switch (type) {
    case R8K2_PS19_S1:
    case R8K2_PS19_S2: {
        if (!prgflash_cmd_executed) {
            if (SendProgramFlash(percent, rec)) return 1;
            prgflash_cmd_executed = true;
        }
        ++lines_programmed;
        if (islinedatavalue_FF(type, line->text)) return 0;
        const unsigned code = type == R8K2_PS19_S1 ? 48 : block_of(type, line->page, rec->memini).code;
        if (report(percent, 0, "programming page %d", code)) return 1;
        return send_line_or_report(percent, line->text, rec) ? 0 : 1;
    }
    case R8K2_PS19_S8:
    case R8K2_PS19_S9:
        prgflash_cmd_executed = false;
        if (report(percent, 0, "programming")) return 1;
        return send_line_or_report(percent, line->text, rec) ? 0 : 1;
    default:
        return 0;
    }
}

// Erases the block of a line unless this run erased it already; true when the run must stop.
bool erase_block_once(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line, unsigned percent,
                      const R8K2_WINLOADER_DEV_PARAMS_t *rec)
{
    const Block block = block_of(type, line->page, rec->memini);
    const unsigned key = block.external ? (block.code | 0x8000u) : block.code;
    if (erased_pages.count(key) != 0) return false;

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
        report(percent, err, "erasing page failed");
        return true;
    }
    erased_pages[key] = true;
    const uint8_t header[3] = {0xFF, rec->nodeid, 'b'};
    err = write_frame(header, 3);
    if (err != R8K2_SUCCESS) {
        report(percent, err, "send message failed");
        return true;
    }
    return false;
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

unsigned loader(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line, unsigned percent,
                const void *user)
{
    const auto *rec = static_cast<const R8K2_WINLOADER_DEV_PARAMS_t *>(user);
    const bool all_ff = islinedatavalue_FF(type, line->text);
    bool held_back = false;
    if (!all_ff && full_address(type, line) == rec->memini.resetVectors) {
        reset_vectors = line->text;
        held_back = true;
    }
    if (!in_range(line->page, rec->memini)) return 0;

    if (type == R8K2_PS19_S8 || type == R8K2_PS19_S9) {
        if (report(percent, 0, "programming")) return 1;
        if (!reset_vectors.empty()) {
            if (!send_line_or_report(percent, reset_vectors.c_str(), rec)) return 1;
            reset_vectors_sent = true;
        }
        return send_line_or_report(percent, line->text, rec) ? 0 : 1;
    }
    if (type != R8K2_PS19_S1 && type != R8K2_PS19_S2) return 0;

    if (!prgflash_cmd_executed) {
        if (SendProgramFlash(percent, rec)) return 1;
        prgflash_cmd_executed = true;
    }
    ++lines_programmed;
    if (held_back || all_ff) return 0;
    if (erase_block_once(type, line, percent, rec)) return 1;
    const unsigned code = type == R8K2_PS19_S1 ? 48 : block_of(type, line->page, rec->memini).code;
    if (report(percent, 0, "programming page %d", code)) return 1;
    return send_line_or_report(percent, line->text, rec) ? 0 : 1;
}

R8K2_ERR_t run(const char *name, R8K2_PS19_LineCallback_t callback, const char *filename,
               const R8K2_WINLOADER_DEV_PARAMS_t *record)
{
    if (record == nullptr) {
        R8K2_LOG_printf(1, "Error WINLOADER: %s() - parameter record isn't valid\n", name);
        return -3;
    }
    R8K2_LOG_printf(4, "%s(%s, ...\n", name, filename != nullptr ? filename : "(null)");
    R8K2_WINLOADER_DumpDeviceParam(4, record);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);

    lines_programmed = 0;
    reset_vectors_sent = false;
    R8K2_ERR_t err = R8K2_PS19_ParseFile(callback, filename, record);
    if (err == R8K2_SUCCESS && lines_programmed == 0) {
        // A file with no data line for this device's flash would otherwise end as a success
        // that programmed nothing.
        R8K2_LOG_printf(1, "Error WINLOADER: %s() - no data line of %s lies in the flash of %s\n", name, filename,
                        record->memini.deviceName);
        report(100, -116, "no data for this device in the S19 file");
        err = -116;
    } else if (err == R8K2_SUCCESS && !reset_vectors.empty() && !reset_vectors_sent) {
        // The held-back reset vectors go out with the termination record; without one that the
        // device takes, the controller would be left without them.
        R8K2_LOG_printf(1, "Error WINLOADER: %s() - reset vectors of %s not sent: no termination record for %s\n",
                        name, filename, record->memini.deviceName);
        report(100, -116, "reset vectors not sent: no termination record");
        err = -116;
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

R8K2_ERR_t R8K2_WINLOADER_ActivateBoot(int node_filter, unsigned cpunum, unsigned timeout_ms, const char *hwtype,
                                       R8K2_WINLOADER_DEV_PARAMS_t *record)
{
    R8K2_LOG_printf(4, "R8K2_WINLOADER_ActivateBoot(%d, %u, %u, %s, ...\n", node_filter, cpunum, timeout_ms,
                    hwtype != nullptr ? hwtype : "(null)");
    if (record != nullptr) {
        R8K2_WINLOADER_DumpDeviceParam(4, record);
        memset(record, 0, sizeof *record);
    }
    if (hwtype == nullptr) {
        R8K2_LOG_printf(1, "Error WINLOADER: R8K2_WINLOADER_ActivateBoot() - parameter hwtype isn't valid\n");
        return -3;
    }
    R8K2_ERR_t err = wait_on_answers(timeout_ms, "R8K2_WINLOADER_ActivateBoot", [&](const R8K2_L2_CAN_MsgData_t &f) {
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
        if (R8K2_PMEMINI_GetDeviceProperties(&rec.memini, rec.hwcode, rec.cputype, rec.cpunum) != R8K2_SUCCESS)
            return kKeepWaiting;
        if (rec.cpunum != cpunum || strcmp(rec.memini.deviceName, hwtype) != 0) return kKeepWaiting;

        const bool lower = rec.blv == 1;
        const uint8_t answer[8] = {0xFF, rec.nodeid, 'L', (uint8_t)(lower ? 'o' : 'O'), (uint8_t)(lower ? 'a' : 'A'),
                                   (uint8_t)(lower ? 'd' : 'D'), (uint8_t)(lower ? 'e' : 'E'),
                                   (uint8_t)(lower ? 'r' : 'R')};
        const R8K2_ERR_t written = write_frame(answer, 8);
        if (written == R8K2_SUCCESS && record != nullptr) *record = rec;
        return (int)written;
    });
    return err == -1 ? -160 : err;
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
    reset_vectors.clear();
    reset_vectors_sent = false;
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
