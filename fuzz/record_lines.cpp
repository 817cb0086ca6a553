// Record-file lines of the CAN playback: the input is played back as a record file, read by
// reads and by writes of a fixed frame, with a stop handler that returns so that each deviation
// fails the one operation. Every frame read back must be one a recording could have written:
// the lines the recorder formats for those frames play back as exactly those frames.
#include <string.h>

#include <string>
#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_L3_api.h"
#include "qx5_fuzz_support.h"

namespace {

unsigned stops = 0;
void count_stop(void) { ++stops; }

// Reads (or writes) once per line and once more: past the end every operation fails.
size_t operations_for(const std::string &text)
{
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    return lines + 1;
}

struct Entry {
    bool timeout;
    R8K2_L2_CAN_MsgData_t frame;
};

std::vector<Entry> read_all(const std::string &path, size_t operations)
{
    std::vector<Entry> entries;
    QX5_FUZZ_CHECK(R8K2_L3_StartPlayback(path.c_str()) == R8K2_SUCCESS);
    QX5_FUZZ_CHECK(R8K2_L2_Open("can0", 250) == R8K2_SUCCESS);
    for (size_t i = 0; i < operations; ++i) {
        R8K2_L2_CAN_MsgData_t msg;
        memset(&msg, 0, sizeof msg);
        const R8K2_ERR_t err = R8K2_L2_Read(&msg);
        QX5_FUZZ_CHECK(err == R8K2_SUCCESS || err == -1 || err == -37);
        if (err == R8K2_SUCCESS) {
            QX5_FUZZ_CHECK(R8K2_L2_CheckFrame(&msg, false) == R8K2_SUCCESS);
            entries.push_back(Entry{false, msg});
        } else if (err == -1) {
            entries.push_back(Entry{true, msg});
        }
    }
    R8K2_L2_Close();
    R8K2_L3_StopRecordAndPlayback();
    return entries;
}

void write_all(const std::string &path, size_t operations, const uint8_t *data, size_t size)
{
    QX5_FUZZ_CHECK(R8K2_L3_StartAsyncPlayback(path.c_str()) == R8K2_SUCCESS);
    QX5_FUZZ_CHECK(R8K2_L2_Open("can0", 250) == R8K2_SUCCESS);
    R8K2_L2_CAN_MsgData_t msg;
    memset(&msg, 0, sizeof msg);
    msg.extended = size > 0 ? data[0] & 1 : 0;
    msg.COB_ID = msg.extended ? 0x1B000000u : 0x705u;
    msg.DLC = size > 1 ? data[1] % 9 : 0;
    for (unsigned i = 0; i < msg.DLC && 2 + i < size; ++i) msg.data[i] = data[2 + i];
    for (size_t i = 0; i < operations; ++i) {
        const R8K2_ERR_t err = R8K2_L2_Write(&msg);
        QX5_FUZZ_CHECK(err == R8K2_SUCCESS || err == -41);
    }
    R8K2_L2_Close();
    R8K2_L3_StopRecordAndPlayback();
}

// The recorder's lines for the frames read play back as the same frames, and completely.
void replay_formatted(const std::vector<Entry> &entries)
{
    std::string file;
    for (const Entry &e : entries) {
        if (e.timeout) {
            file += "RX TIMEOUT\n";
            continue;
        }
        char line[R8K2_L3_RECORD_LINE_SIZE];
        QX5_FUZZ_CHECK(R8K2_L3_FormatRecordLine(line, sizeof line, "TX", &e.frame) < sizeof line);
        file += line;
    }
    const std::string path = qx5_fuzz_path("formatted.rec");
    qx5_fuzz_write_file(path, reinterpret_cast<const uint8_t *>(file.data()), file.size());
    const unsigned stops_before = stops;
    QX5_FUZZ_CHECK(R8K2_L3_StartPlayback(path.c_str()) == R8K2_SUCCESS);
    QX5_FUZZ_CHECK(R8K2_L2_Open("can0", 250) == R8K2_SUCCESS);
    for (const Entry &e : entries) {
        if (e.timeout) {
            R8K2_L2_CAN_MsgData_t msg;
            QX5_FUZZ_CHECK(R8K2_L2_Read(&msg) == -1);
        } else {
            QX5_FUZZ_CHECK(R8K2_L2_Write(&e.frame) == R8K2_SUCCESS);
        }
    }
    R8K2_L2_Close();
    R8K2_L3_StopRecordAndPlayback();
    QX5_FUZZ_CHECK(stops == stops_before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qx5_fuzz_setup();
    R8K2_L3_SetStopHandler(count_stop);
    const std::string path = qx5_fuzz_path("input.rec");
    qx5_fuzz_write_file(path, data, size);
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t operations = operations_for(text);
    const std::vector<Entry> entries = read_all(path, operations);
    write_all(path, operations, data, size);
    replay_formatted(entries);
    R8K2_L3_SetStopHandler(nullptr);
    return 0;
}
