// can-send LINE FRAME...: sends each frame on the CAN line through the library's layer 2, in
// order. Frames are written as cansend writes them: "705#0102" (three hexadecimal digits for a
// standard identifier, eight for an extended one, then the data as hexadecimal pairs, optionally
// separated by dots), remote frames "123#R" or with a DLC "123#R3". LINE is a line name of the library ("0", "1", "250", "250_1").
// Quiet; exit status 0 when every frame was sent (and for --help/-h), 1 when the line fails,
// 2 for bad arguments.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx5_tool_common.h"

#include "R8K2_L2_can4linux.h"

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = (char)tolower((unsigned char)c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct Frame {
    R8K2_L2_CAN_MsgData_t msg;
    bool remote;
};

bool parse_frame(const char *text, Frame *frame)
{
    memset(frame, 0, sizeof *frame);
    R8K2_L2_CAN_MsgData_t *msg = &frame->msg;
    const char *hash = strchr(text, '#');
    if (hash == nullptr) return false;
    const size_t id_digits = (size_t)(hash - text);
    if (id_digits != 3 && id_digits != 8) return false;
    uint32_t id = 0;
    for (size_t i = 0; i < id_digits; ++i) {
        int v = hex_value(text[i]);
        if (v < 0) return false;
        id = id * 16 + (uint32_t)v;
    }
    msg->extended = id_digits == 8 ? 1 : 0;
    if (id > (msg->extended ? 0x1FFFFFFFu : 0x7FFu)) return false;
    msg->COB_ID = id;
    if (hash[1] == 'R' || hash[1] == 'r') {
        frame->remote = true;
        if (hash[2] == '\0') return true;
        if (hash[2] < '0' || hash[2] > '8' || hash[3] != '\0') return false;
        msg->DLC = (uint32_t)(hash[2] - '0');
        return true;
    }
    for (const char *p = hash + 1; *p != '\0';) {
        if (*p == '.') {
            ++p;
            continue;
        }
        int hi = hex_value(p[0]);
        int lo = hi < 0 ? -1 : hex_value(p[1]);
        if (lo < 0 || msg->DLC == 8) return false;
        msg->data[msg->DLC++] = (uint8_t)(hi * 16 + lo);
        p += 2;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    static const char kUsage[] = "usage: can-send LINE FRAME...\n"
                                 "  Sends each frame on the CAN line, in order, quietly.\n"
                                 "  LINE        a line name of the library: 0, 1, 250, 250_1\n"
                                 "  FRAME       as cansend writes it: 705#0102 (3 hex digits: standard identifier),\n"
                                 "              18FF1234#01.02 (8 digits: extended), data as hex pairs;\n"
                                 "              a remote frame 123#R, with a DLC 123#R3\n"
                                 "  -h, --help  this text\n"
                                 "  exit status: 0 every frame sent, 1 the line fails, 2 bad arguments\n";
    for (int i = 1; i < argc; ++i)
        if (qx5tool::IsHelp(argv[i])) return qx5tool::Usage(kUsage, true);
    if (argc < 3 || qx5tool::LooksLikeOption(argv[1])) return qx5tool::Usage(kUsage, false);
    std::vector<Frame> frames;
    for (int i = 2; i < argc; ++i) {
        Frame msg;
        if (!parse_frame(argv[i], &msg)) {
            fprintf(stderr, "can-send: bad frame \"%s\"\n", argv[i]);
            return qx5tool::Usage(kUsage, false);
        }
        frames.push_back(msg);
    }
    R8K2_ERR_t r = R8K2_L2_Open(argv[1], 250);
    if (r != R8K2_SUCCESS) {
        qx5tool::Fail("can-send", std::string("cannot open line ") + argv[1], r);
        return 1;
    }
    int status = 0;
    for (const auto &f : frames) {
        r = f.remote ? R8K2_L2_WriteRemote(&f.msg) : R8K2_L2_Write(&f.msg);
        if (r != R8K2_SUCCESS) {
            qx5tool::Fail("can-send", "sending failed", r);
            status = 1;
            break;
        }
    }
    R8K2_L2_Close();
    return status;
}
