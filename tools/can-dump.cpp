// can-dump LINE [-n COUNT]: prints every frame received on the CAN line as one line of the
// record file format ("RX       : 0 :      705 : 2 : 01 02"), through the library's layer 2
// with no acceptance filter. Stops after COUNT frames, else runs until it is killed.
// Exit status 0 after COUNT frames (and for --help/-h), 1 when the line fails, 2 for bad arguments.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "R8K2_L2_common.h"
#include "R8K2_L3_api.h"
#include "qx5_tool_common.h"

namespace {

const char kUsage[] = "usage: can-dump LINE [-n COUNT]\n"
                      "  Prints each frame received on the CAN line as a line of the record file format\n"
                      "  (\"RX       : 0 :      705 : 2 : 01 02\"), without an acceptance filter; runs until\n"
                      "  it is killed.\n"
                      "  LINE        a line name of the library: 0, 1, 250, 250_1\n"
                      "  -n COUNT    stop after COUNT frames\n"
                      "  -h, --help  this text\n"
                      "  exit status: 0 after COUNT frames, 1 the line fails, 2 bad arguments\n";

bool parse_count(const char *text, unsigned long *count)
{
    char *end = nullptr;
    if (text[0] < '0' || text[0] > '9') return false;
    *count = strtoul(text, &end, 10);
    return *end == '\0' && *count > 0;
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned long count = 0;  // 0: no limit
    const char *line = nullptr;
    bool usage_ok = true;
    for (int i = 1; i < argc; ++i) {
        if (qx5tool::IsHelp(argv[i])) return qx5tool::Usage(kUsage, true);
        if (strcmp(argv[i], "-n") == 0) {
            if (i + 1 >= argc || !parse_count(argv[++i], &count)) usage_ok = false;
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
    while (count == 0 || seen < count) {
        R8K2_L2_CAN_MsgData_t msg;
        r = R8K2_L2_Read(&msg);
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
        char text[R8K2_L3_RECORD_LINE_SIZE];
        R8K2_L3_FormatRecordLine(text, sizeof text, "RX", &msg);
        fputs(text, stdout);
        fflush(stdout);
        ++seen;
    }
    R8K2_L2_Close();
    return 0;
}
