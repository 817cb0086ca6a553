// The loader's debug-protocol client (layer 5) against a hostile display node: a scripted device
// in the layer-2 table of this target answers every call with frames of the input. Each call runs
// on its own script and must end within it: once the script is used up every receive ends as at
// its deadline, and a call that keeps reading (or sending) beyond a bound is a finding. What a
// call reports as read must have arrived: a value, a status, a clock, a command's result or a
// dumped record that the node never sent is a finding too.
//
// Input: calls, each [operation, six argument bytes, frame count, frames]. A frame is [control,
// (identifier, 4 bytes big-endian, when the sender bits are 3), data (DLC bytes, at most 8)]:
// control bits 0..3 the DLC (0..15, as a backend might report it), bits 4..5 the sender: 0 the
// node answering the last request (its PF + 1, to the loader), 1 a NACK of the node, 2 another
// node on the same PF, 3 any identifier of the input; bit 6 clears the extended flag of a frame
// with the sender bits 3.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_L4_qx5_debug.h"
#include "R8K2_L5_qx5_debug.h"
#include "qx5_fuzz_support.h"

namespace {

constexpr unsigned kNode = 0x20;
constexpr unsigned kOtherNode = 0x21;
// Frames the client may send in one call: the longest multi-frame request (256 frames) for each
// answer the script holds, and one request more. A client that goes on beyond this would keep a
// hostile node's bus busy without end.
constexpr size_t kFramesPerRequest = 256;

struct Entry {
    R8K2_L2_CAN_MsgData_t frame;
    bool answers_last_request;  // sender 0: the PF is the last request's + 1
};

struct Script {
    std::vector<Entry> frames;
    size_t next = 0;
    size_t reads = 0, timeouts = 0, writes = 0;
    unsigned last_request_pf = 0;
    bool written = false;
    // Every frame delivered, for the checks of what a call reports.
    std::vector<R8K2_L2_CAN_MsgData_t> delivered;
};
Script script;

R8K2_ERR_t table_open(const char *, unsigned) { return R8K2_SUCCESS; }
R8K2_ERR_t table_nothing(void) { return R8K2_SUCCESS; }
R8K2_ERR_t table_status(unsigned *errcode)
{
    if (errcode != nullptr) *errcode = 0;
    return R8K2_SUCCESS;
}
R8K2_ERR_t table_filter(unsigned long, unsigned long, unsigned) { return R8K2_SUCCESS; }
R8K2_ERR_t table_timeout(unsigned) { return R8K2_SUCCESS; }
bool table_is_open(void) { return true; }
void table_sleep(unsigned) {}
unsigned table_bitrate(void) { return 250; }

unsigned pf_of(uint32_t id) { return (id >> 16) & 0xFF; }

R8K2_L2_CAN_MsgData_t frame_from(unsigned pf, unsigned destination, unsigned source)
{
    R8K2_L2_CAN_MsgData_t f;
    memset(&f, 0, sizeof f);
    f.extended = 1;
    f.COB_ID = R8K2_L4_MakeCOBID(pf, destination, source);
    return f;
}

// The script's frames in order, the answering ones addressed by what was asked last; then
// silence: -1 at once, as a receive whose deadline has passed.
R8K2_ERR_t table_read(R8K2_L2_CAN_MsgData_t *msg)
{
    ++script.reads;
    // Every receive ends at its first time-out; the reads after the script is used up are
    // bounded by the requests, or a call loops on a silent node.
    QX5_FUZZ_CHECK(script.timeouts <= 2 * (script.writes + 1) + 16);
    if (script.next >= script.frames.size()) {
        ++script.timeouts;
        return -1;
    }
    const Entry &e = script.frames[script.next++];
    R8K2_L2_CAN_MsgData_t f = e.frame;
    if (e.answers_last_request)
        f.COB_ID = R8K2_L4_MakeCOBID((script.last_request_pf + 1) & 0xFF, R8K2_L4_GetSAMaster(), kNode);
    *msg = f;
    script.delivered.push_back(f);
    return R8K2_SUCCESS;
}

R8K2_ERR_t table_write(const R8K2_L2_CAN_MsgData_t *msg)
{
    const R8K2_ERR_t refused = R8K2_L2_CheckFrame(msg, true);
    if (refused != R8K2_SUCCESS) return refused;
    ++script.writes;
    QX5_FUZZ_CHECK(script.writes <= (script.frames.size() + 2) * kFramesPerRequest);
    script.last_request_pf = pf_of(msg->COB_ID);
    script.written = true;
    return R8K2_SUCCESS;
}

const R8K2_L2_Interface_t kTable = {table_open,   table_nothing,      table_read,   table_write,    table_status,
                                    table_nothing, table_filter, table_timeout, table_nothing, table_nothing,
                                    table_is_open, table_sleep,  table_bitrate};

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
};

void read_script(Reader &in)
{
    script = Script();
    const unsigned count = in.byte();
    for (unsigned n = 0; n < count && in.more(); ++n) {
        const uint8_t control = in.byte();
        R8K2_L2_CAN_MsgData_t f;
        switch ((control >> 4) & 3) {
        case 0: f = frame_from(0, R8K2_L4_GetSAMaster(), kNode); break;
        case 1: f = frame_from(R8K2_L4_PF_NACK, R8K2_L4_GetSAMaster(), kNode); break;
        case 2: f = frame_from(0, R8K2_L4_GetSAMaster(), kOtherNode); break;
        default: {
            uint32_t id = 0;
            for (int i = 0; i < 4; ++i) id = id << 8 | in.byte();
            f = frame_from(0, 0, 0);
            f.COB_ID = id & 0x1FFFFFFFu;
            f.extended = (control & 0x40) ? 0 : 1;
            if (f.extended == 0) f.COB_ID &= 0x7FF;
            break;
        }
        }
        f.DLC = control & 0x0F;
        for (unsigned i = 0; i < f.DLC && i < 8; ++i) f.data[i] = in.byte();
        script.frames.push_back({f, ((control >> 4) & 3) == 0});
    }
}

uint32_t le32(const uint8_t *p) { return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

bool is_answer(const R8K2_L2_CAN_MsgData_t &f, unsigned pf)
{
    return f.extended == 1 && f.COB_ID == R8K2_L4_MakeCOBID(pf, R8K2_L4_GetSAMaster(), kNode);
}

// Some answer of PF pf with at least length bytes whose bytes from offset equal expected.
bool delivered(unsigned pf, unsigned length, unsigned offset, const uint8_t *expected, unsigned n)
{
    for (const R8K2_L2_CAN_MsgData_t &f : script.delivered)
        if (is_answer(f, pf) && f.DLC >= length && offset + n <= 8 &&
            memcmp(f.data + offset, expected, n) == 0)
            return true;
    return false;
}

// The data bytes the node sent on PF pf (its answers to this client).
size_t delivered_bytes(unsigned pf)
{
    size_t n = 0;
    for (const R8K2_L2_CAN_MsgData_t &f : script.delivered)
        if (is_answer(f, pf)) n += f.DLC <= 8 ? f.DLC : 8;
    return n;
}

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// The record lines of a dump: "\n<number> <64 hexadecimal digits>" each.
size_t dump_records(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    size_t lines = 0;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) lines += line[0] != '#';
    fclose(f);
    return lines;
}

void call(unsigned op, const uint8_t *a)
{
    R8K2_ERR_t err = 0;
    switch (op % 14) {
    case 0: {  // memory read: the value is what the node answered, and nothing beyond it is written
        const unsigned length = a[0] % 4 + 1;
        const uint8_t memory_class = a[1] % 13;
        const uint32_t offset = a[2] | a[3] << 8;
        uint8_t buffer[8];
        memset(buffer, 0xEE, sizeof buffer);
        err = R8K2_L5_ReadArray(kNode, memory_class, offset, length, buffer);
        for (unsigned i = length; i < sizeof buffer; ++i) QX5_FUZZ_CHECK(buffer[i] == 0xEE);
        if (err == R8K2_SUCCESS) {
            const uint8_t echo[4] = {memory_class, (uint8_t)offset, (uint8_t)(offset >> 8), 0};
            bool found = false;
            for (const R8K2_L2_CAN_MsgData_t &f : script.delivered)
                found |= is_answer(f, R8K2_L5_PF_READ_ARRAY + 1) && f.DLC >= length + 4 &&
                         memcmp(f.data, echo, 4) == 0 && memcmp(f.data + 4, buffer, length) == 0;
            QX5_FUZZ_CHECK(found);
        }
        break;
    }
    case 1: {  // memory write
        const unsigned length = a[0] % 4 + 1;
        err = R8K2_L5_WriteArray(kNode, a[1] % 13, a[2], length, a + 2);
        break;
    }
    case 2: {  // memory array command: the value is bytes 2..5 of an answer of eight bytes
        uint32_t out = 0xDEADBEEF;
        const unsigned memory_class = a[0] % 3 == 0 ? 2 : a[0] % 3 == 1 ? 3 : 9;
        err = R8K2_L5_MemArrayCmd(kNode, memory_class, a[1] & 1, le32(a + 2), &out);
        if (err == R8K2_SUCCESS) {
            uint8_t bytes[4] = {(uint8_t)out, (uint8_t)(out >> 8), (uint8_t)(out >> 16), (uint8_t)(out >> 24)};
            QX5_FUZZ_CHECK(delivered(R8K2_L5_PF_MEM_ARRAY_CMD + 1, 8, 2, bytes, 4));
        }
        break;
    }
    case 3: {  // event-log read into a buffer of exactly its size
        const unsigned nrec = a[0] % (R8K2_L5_EVENT_READ_MAX + 1);
        std::vector<uint8_t> buffer(R8K2_L5_EVENT_INFO_SIZE + nrec * R8K2_L5_EVENT_RECORD_SIZE);
        err = R8K2_L5_ReadEventLog(kNode, a[1] % 8, a[2] % 6, le32(a + 2), nrec, buffer.data());
        if (err == R8K2_SUCCESS)
            QX5_FUZZ_CHECK(delivered_bytes(R8K2_L5_PF_READ_EVENT_LOG + 1) >= R8K2_L5_EVENT_INFO_SIZE);
        break;
    }
    case 4: {  // event-log format
        err = R8K2_L5_FormatEventLog(kNode, a[0] % 8, le32(a + 1), (a[5] << 8 | a[4]) % 0xFFFF);
        if (err == R8K2_SUCCESS) {
            const uint8_t expected[5] = {(uint8_t)(a[0] % 8), 0xFF, 0xFF, 0xFF, 0xFF};
            QX5_FUZZ_CHECK(delivered(R8K2_L5_PF_FORMAT_EVENT_LOG + 1, 5, 0, expected, 5));
        }
        break;
    }
    case 5: {  // event-log dump: every record line was sent by the node, with a header per batch
        const std::string path = qx5_fuzz_path("dump.txt");
        remove(path.c_str());
        err = R8K2_L5_DumpEventLogToBinaryFile(kNode, a[0] % 8, path.c_str());
        if (err == R8K2_SUCCESS) {
            const size_t records = dump_records(path);
            const size_t batches = records / 7 + 2;  // the information read and the last batch
            QX5_FUZZ_CHECK(delivered_bytes(R8K2_L5_PF_READ_EVENT_LOG + 1) >=
                           records * R8K2_L5_EVENT_RECORD_SIZE + batches * R8K2_L5_EVENT_INFO_SIZE);
        }
        break;
    }
    case 6: {  // whole log from values of the caller
        const std::string path = qx5_fuzz_path("whole.txt");
        remove(path.c_str());
        err = R8K2_L5_GetWholeEventLog(kNode, a[0] % 8, a[1] | a[2] << 8, le32(a + 2), a[3] % 64, path.c_str());
        break;
    }
    case 7: {  // alarm status: the status came in an answer with the request's identifier
        uint8_t status = 0xEE;
        const unsigned request_id = a[5];
        err = R8K2_L5_ReadAlarmStatus(kNode, le32(a), a[4] % 3, a[4] >> 4, a[1], a[2], request_id, &status);
        if (err == R8K2_SUCCESS) {
            bool found = false;
            for (const R8K2_L2_CAN_MsgData_t &f : script.delivered)
                found |= is_answer(f, R8K2_L5_PF_READ_ALARM + 1) && f.DLC >= 8 && f.data[4] == status &&
                         f.data[7] == request_id;
            QX5_FUZZ_CHECK(found);
        }
        break;
    }
    case 8: {  // alarm acknowledge
        uint8_t before = 0xEE, after = 0xEE;
        err = R8K2_L5_AlarmAck(kNode, le32(a), &before, &after);
        if (err == R8K2_SUCCESS) {
            const uint8_t both[2] = {before, after};
            QX5_FUZZ_CHECK(delivered(R8K2_L5_PF_ACK_ALARM + 1, 6, 4, both, 2));
        }
        break;
    }
    case 9: {  // clock read: both words as the node sent them
        uint32_t words[2] = {0xDEADBEEF, 0xDEADBEEF};
        err = R8K2_L5_ReadDateTime(kNode, words);
        if (err == R8K2_SUCCESS) {
            uint8_t bytes[8];
            for (int i = 0; i < 4; ++i) {
                bytes[i] = (uint8_t)(words[0] >> (8 * i));
                bytes[4 + i] = (uint8_t)(words[1] >> (8 * i));
            }
            QX5_FUZZ_CHECK(delivered(R8K2_L5_PF_READ_CLOCK + 1, 8, 0, bytes, 8));
        }
        break;
    }
    case 10: {  // clock write
        const uint32_t words[2] = {le32(a), le32(a + 2)};
        err = R8K2_L5_WriteDateTime(kNode, words);
        break;
    }
    case 11: {  // file read: the file holds no more than the node sent
        const std::string path = qx5_fuzz_path("download.bin");
        remove(path.c_str());
        err = R8K2_L5_ReadFile(kNode, path.c_str());
        if (err == R8K2_SUCCESS) {
            const long size = file_size(path);
            QX5_FUZZ_CHECK(size >= 0 && (size_t)size <= delivered_bytes(R8K2_L5_PF_READ_FILE + 1));
        }
        break;
    }
    case 12: {  // shell command: the result is bytes 0..3 of an answer
        const char *commands[4] = {"true", "ls /var/tmp", "md5sum /var/tmp/candaemon-filewrite", ""};
        int32_t response = (int32_t)0xDEADBEEF;
        time_t stamp = 0;
        err = R8K2_L5_ShellCommandFast(kNode, commands[a[0] % 4], &response, &stamp);
        if (err == R8K2_SUCCESS) {
            const uint8_t bytes[4] = {(uint8_t)response, (uint8_t)(response >> 8), (uint8_t)(response >> 16),
                                      (uint8_t)(response >> 24)};
            QX5_FUZZ_CHECK(delivered(R8K2_L5_PF_SHELL + 1, 4, 0, bytes, 4));
        }
        break;
    }
    case 13: {  // shell command polled without waiting, and a login
        int32_t response = 0;
        if (a[0] & 1) {
            err = R8K2_L5_ShellCommandPolling(kNode, "sleep 1", 0, &response);
        } else {
            int level = 0;
            err = R8K2_L5_Login(kNode, &level);
            // A granted level is the result; it came as byte 0 of a login answer of four bytes.
            if (err > 0) {
                const uint8_t granted = (uint8_t)level;
                QX5_FUZZ_CHECK(err == level && level < 256 && delivered(R8K2_L5_PF_LOGIN + 1, 4, 0, &granted, 1));
                err = 0;
            }
        }
        break;
    }
    }
    // Every other result is a code of the library: success or negative.
    QX5_FUZZ_CHECK(err <= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qx5_fuzz_setup();
    const R8K2_L2_Interface_t *previous = R8K2_L2_GetInterface();
    R8K2_L2_SetInterface(&kTable);
    Reader in{data, size};
    // A few calls per input: each with its own script.
    for (unsigned calls = 0; calls < 8 && in.more(); ++calls) {
        const unsigned op = in.byte();
        uint8_t args[6];
        for (uint8_t &b : args) b = in.byte();
        read_script(in);
        call(op, args);
    }
    R8K2_L2_SetInterface(previous);
    script = Script();
    return 0;
}
