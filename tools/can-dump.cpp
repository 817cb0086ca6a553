// can-dump LINE [-n COUNT] [--format record|candump|asc]: prints every frame received on the CAN
// line as one line of the record file format ("RX       : 0 :      705 : 2 : 01 02"), of a candump
// log or of Vector ASC, through the library's layer 2 with no acceptance filter; remote frames
// too ("123#R3" in a candump log, "r 3" in ASC; the record file has none: said on standard error). Stops after COUNT
// frames, else runs until it is killed.
// Exit status 0 after COUNT frames (and for --help/-h), 1 when the line fails, 2 for bad arguments.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "R8K2_CAPTURE.h"
#include "R8K2_L2_can4linux.h"
#include "qx5_tool_common.h"

namespace {

const char kUsage[] = "usage: can-dump LINE [-n COUNT] [--format FORMAT]\n"
                      "  Prints each frame received on the CAN line, remote frames too, without an\n"
                      "  acceptance filter; runs until it is killed.\n"
                      "  LINE        a line name of the library: 0, 1, 250, 250_1\n"
                      "  -n COUNT    stop after COUNT frames\n"
                      "  --format FORMAT\n"
                      "              record   a line of the record file format (the default):\n"
                      "                       \"RX       : 0 :      705 : 2 : 01 02\"\n"
                      "              candump  a line of a candump log: \"(1700000000.001500) can0 705#0102\"\n"
                      "              asc      Vector ASC: a header, then \"   0.001500 1  705   Rx   d 2 01 02\"\n"
                      "  -h, --help  this text\n"
                      "  exit status: 0 after COUNT frames, 1 the line fails, 2 bad arguments\n";

bool parse_count(const char *text, unsigned long *count)
{
    char *end = nullptr;
    if (text[0] < '0' || text[0] > '9') return false;
    *count = strtoul(text, &end, 10);
    return *end == '\0' && *count > 0;
}

// The line number of a line name as the library opens it: "250" is line 0, "250_1" line 1.
unsigned LineNumber(const char *name)
{
    if (strcmp(name, "250") == 0) return 0;
    if (strcmp(name, "250_1") == 0) return 1;
    return (unsigned)strtoul(name, nullptr, 10);
}

uint64_t NowUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned long count = 0;  // 0: no limit
    const char *line = nullptr;
    R8K2_CAPTURE_Format_t format = R8K2_CAPTURE_RECORD;
    bool usage_ok = true;
    for (int i = 1; i < argc; ++i) {
        if (qx5tool::IsHelp(argv[i])) return qx5tool::Usage(kUsage, true);
        if (strcmp(argv[i], "-n") == 0) {
            if (i + 1 >= argc || !parse_count(argv[++i], &count)) usage_ok = false;
        } else if (strcmp(argv[i], "--format") == 0) {
            if (i + 1 >= argc || R8K2_CAPTURE_FormatByName(argv[++i], false, &format) != R8K2_SUCCESS) usage_ok = false;
        } else if (line == nullptr && !qx5tool::LooksLikeOption(argv[i])) {
            line = argv[i];
        } else {
            usage_ok = false;
        }
    }
    if (!usage_ok || line == nullptr) return qx5tool::Usage(kUsage, false);
    R8K2_ERR_t r = R8K2_L2_Open(line, 250);
    if (r != R8K2_SUCCESS) {
        qx5tool::Fail("can-dump", std::string("cannot open line ") + line, r);
        return 1;
    }
    R8K2_L2_SetFilter(0x1FFFFFFF, 0, 1);
    R8K2_L2_SetTimeout(10000);
    unsigned long seen = 0;
    const uint64_t start_us = NowUs();
    R8K2_CAPTURE_WriteHeader(stdout, format, start_us);
    fflush(stdout);
    while (count == 0 || seen < count) {
        R8K2_L2_CAN_MsgData_t msg;
        bool remote = false;
        r = R8K2_L2_ReadWithRemote(&msg, &remote);
        if (r == -1) continue;  // nothing for a while
        if (r == -36) {
            fprintf(stderr, "can-dump: bus-off\n");
            R8K2_L2_Reset();
            continue;
        }
        if (r != R8K2_SUCCESS) {
            qx5tool::Fail("can-dump", "reading failed", r);
            R8K2_L2_Close();
            return 1;
        }
        R8K2_CAPTURE_Entry_t entry;
        memset(&entry, 0, sizeof entry);
        entry.direction = R8K2_CAPTURE_DIR_RX;
        entry.timed = true;
        entry.time_us = NowUs();
        entry.has_line = true;
        entry.line = LineNumber(line);
        entry.frame = msg;
        entry.remote = remote;
        if (!R8K2_CAPTURE_WriteEntry(stdout, format, &entry, start_us))
            fprintf(stderr, "can-dump: remote frame %0*" PRIX32 "#R%" PRIu32 " not printed: the record file has no "
                            "remote frames (--format candump or asc shows them)\n",
                    msg.extended ? 8 : 3, msg.COB_ID, msg.DLC);
        fflush(stdout);
        ++seen;
    }
    R8K2_CAPTURE_WriteFooter(stdout, format);
    R8K2_L2_Close();
    return 0;
}
