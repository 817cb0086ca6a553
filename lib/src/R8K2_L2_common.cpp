#include "R8K2_L2_common.h"

#include <assert.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "R8K2_L2_can4linux.h"
#include "R8K2_log_file_lnx.h"

namespace {

const R8K2_L2_Interface_t *interface_L2 = &production_L2_interface;

const char kCanConfPath[] = "/usr/apps/etc/can0.conf";
// Lines of the file are at most 80 characters; room for the line end and the terminator.
constexpr size_t kConfLineSize = 80 + 2;

// The decimal number after the first '=' of a line; false when there is none.
bool value_after_equals(const char *line, unsigned *value)
{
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
R8K2_ERR_t frame_refused(bool log, R8K2_ERR_t code, const char *text)
{
    if (log) R8K2_LOG_printf(1, "%s - error %d\n", text, code);
    return code;
}
}  // namespace

R8K2_ERR_t R8K2_L2_CheckFrame(const R8K2_L2_CAN_MsgData_t *msg, bool log)
{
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
R8K2_ERR_t R8K2_L2_Read(R8K2_L2_CAN_MsgData_t *msg) { return interface_L2->Read(msg); }
R8K2_ERR_t R8K2_L2_Write(const R8K2_L2_CAN_MsgData_t *msg) { return interface_L2->Write(msg); }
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
    if (f == nullptr) return R8K2_SUCCESS;
    char line[kConfLineSize];
    while (fgets(line, sizeof line, f) != nullptr) {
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
    if (f != nullptr && fclose(f) != 0) ok = false;
    if (!ok) {
        R8K2_LOG_printf(1, "Error L2: write_can_param_to_file() - cannot write %s - error %d\n", path.c_str(), -112);
        return -112;
    }
    return R8K2_SUCCESS;
}
