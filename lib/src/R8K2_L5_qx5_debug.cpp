#include "R8K2_L5_qx5_debug.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "R8K2_L2_common.h"
#include "R8K2_L3_api.h"
#include "R8K2_L4_KBT.h"
#include "R8K2_L4_qx5_debug.h"
#include "R8K2_log_file_lnx.h"

namespace {

uint32_t license_ID = R8K2_L5_DEFAULT_LICENSE_ID;
uint32_t customer_ID = R8K2_L5_DEFAULT_CUSTOMER_ID;

constexpr uint16_t kCrcPolynomial = 0x080D;
constexpr unsigned kLoginAnswerLength = 4;
constexpr uint8_t kLoginStep2Marker = 0xFF;
constexpr unsigned kProbeTimeoutMs = 1500;

// The 256-entry table of the CRC, built once.
struct CrcTable {
    uint16_t entry[256];
    CrcTable()
    {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = (uint16_t)(i << 8);
            for (int bit = 0; bit < 8; ++bit) c = (uint16_t)((c & 0x8000) ? (c << 1) ^ kCrcPolynomial : c << 1);
            entry[i] = c;
        }
    }
};

bool node_in_range(unsigned node) { return node >= R8K2_L4_NODE_MIN && node <= R8K2_L4_NODE_MAX; }

bool is_controller_class(R8K2_MEM_CLASS_t c) { return (c >= 128 && c <= 136) || c == 139 || c == 143 || c == 254; }
bool is_debug_class(R8K2_MEM_CLASS_t c) { return c <= 12 || c == 32; }

R8K2_ERR_t node_error(const char *function)
{
    R8K2_LOG_printf(1, "Error L5: %s - parameter DA_slave out of range - error %d\n", function, -64);
    return -64;
}

// Sets the receive filter (extended) and empties the receive queue, logging with function.
R8K2_ERR_t set_filter_and_clean(unsigned long mask, unsigned long value, const char *function)
{
    R8K2_ERR_t err = R8K2_L2_SetFilter(mask, value, 1);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L2_SetFilter() error %d\n", err);
    } else if ((err = R8K2_L2_Clean()) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L2_Clean() error %d\n", err);
    }
    if (err != R8K2_SUCCESS) R8K2_LOG_printf(1, "Error L5: %s problem - error %d\n", function, err);
    return err;
}

// Lets through only frames of node to this client (any PF) and empties the receive queue.
R8K2_ERR_t filter_and_clean(unsigned node, const char *function)
{
    return set_filter_and_clean(0x00FF0000, R8K2_L4_MakeCOBID(0, R8K2_L4_GetSAMaster(), node), function);
}

void put_le16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v & 0xFF);
    p[1] = (uint8_t)((v >> 8) & 0xFF);
}

void put_le24(uint8_t *p, uint32_t v)
{
    put_le16(p, v);
    p[2] = (uint8_t)((v >> 16) & 0xFF);
}

// The two-step login. answer receives the final answer (8 bytes).
R8K2_ERR_t Qx5Login(unsigned node, uint8_t answer[8])
{
    if (!node_in_range(node)) return node_error("R8K2_L5_Login()");
    if (license_ID > 0xFFFF) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - parameter license_ID out of range - error %d\n", -70);
        return -70;
    }
    if (customer_ID > 0xFFFF) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - parameter customer_ID out of range - error %d\n", -70);
        return -70;
    }
    R8K2_LOG_printf(4, "entering Login(0x%02X, 0x%04X, 0x%04X)\n", node, license_ID, customer_ID);
    R8K2_ERR_t err = filter_and_clean(node, "R8K2_L5_Login()");
    if (err != R8K2_SUCCESS) return err;

    uint8_t request[7] = {0, 0, 0, 0, 0, 0, 0};
    put_le16(request, license_ID);
    put_le16(request + 2, customer_ID);
    if ((err = R8K2_L4_SendMsgSingle(node, R8K2_L5_PF_LOGIN, request, sizeof request)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/1 request error %d\n", err);
        return -80;
    }
    unsigned dlc = 0;
    memset(answer, 0, 8);
    if ((err = R8K2_L4_RcvMsgSingle(node, R8K2_L5_PF_LOGIN + 1, answer, 8, &dlc)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/1 answer error %d\n", err);
        return -80;
    }
    if (dlc != kLoginAnswerLength) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/1 data received error\n");
        return -80;
    }
    const uint16_t crc = R8K2_L5_LoginResponse(answer + 2, license_ID, customer_ID);
    put_le16(request + 4, crc);
    request[6] = kLoginStep2Marker;
    if ((err = R8K2_L4_SendMsgSingle(node, R8K2_L5_PF_LOGIN, request, sizeof request)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/2 request error %d\n", err);
        return -80;
    }
    memset(answer, 0, 8);
    if ((err = R8K2_L4_RcvMsgSingle(node, R8K2_L5_PF_LOGIN + 1, answer, 8, &dlc)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/2 answer error %d\n", err);
        return -80;
    }
    if (answer[0] == 0) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - login denied\n");
        return -123;
    }
    if (dlc != kLoginAnswerLength) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/1 data received error\n");
        return -80;
    }
    return R8K2_SUCCESS;
}

R8K2_ERR_t login_out_error(const char *what)
{
    R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - parameter %s isn't valid - error %d\n", what, -3);
    return -3;
}

R8K2_ERR_t ParallelProbe(R8K2_L5_LoginParallelProbeResult_t *result, uint32_t license, uint32_t customer)
{
    if (result == nullptr) return login_out_error("result");
    memset(result->answered, 0, sizeof result->answered);
    if (license > 0xFFFF || customer > 0xFFFF) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - parameter %s out of range - error %d\n",
                        license > 0xFFFF ? "license_ID" : "customer_ID", -70);
        return -70;
    }
    const unsigned master = R8K2_L4_GetSAMaster();
    // Only login answers to this client, from any node.
    R8K2_ERR_t err =
        set_filter_and_clean(0x000000FF, R8K2_L4_MakeCOBID(R8K2_L5_PF_LOGIN + 1, master, 0), "R8K2_L5_Login()");
    if (err != R8K2_SUCCESS) return err;
    uint8_t request[7] = {0, 0, 0, 0, 0, 0, kLoginStep2Marker};
    put_le16(request, license);
    put_le16(request + 2, customer);
    for (unsigned node = R8K2_L4_NODE_MIN; node <= R8K2_L4_NODE_MAX; ++node) {
        if ((err = R8K2_L4_SendMsgSingle(node, R8K2_L5_PF_LOGIN, request, sizeof request)) != R8K2_SUCCESS) {
            R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/1 request error %d\n", err);
            return -80;
        }
    }
    R8K2_L3_StartReadLoopTimer(kProbeTimeoutMs);
    R8K2_L2_CAN_MsgData_t f;
    memset(&f, 0, sizeof f);
    while (R8K2_L3_ReadUntilTimeout(&f) == R8K2_SUCCESS) {
        if ((f.COB_ID & R8K2_L4_ID_BASE) == R8K2_L4_ID_BASE && ((f.COB_ID >> 8) & 0xFF) == master &&
            ((f.COB_ID >> 16) & 0xFF) == R8K2_L5_PF_LOGIN + 1)
            result->answered[f.COB_ID & 0xFF] = 1;
    }
    return R8K2_SUCCESS;
}

// Checks shared by both directions of the debug-protocol branch; function names the caller.
R8K2_ERR_t check_array_args(const char *function, unsigned node, R8K2_MEM_CLASS_t memory_class, uint32_t offset,
                            unsigned length, const void *data, const char *data_name)
{
    if (!node_in_range(node)) return node_error(function);
    if (!is_debug_class(memory_class)) {
        R8K2_LOG_printf(1, "Error L5: %s - parameter memory_class out of range - error %d\n", function, -81);
        return -81;
    }
    if (offset > 0xFFFFFF) {
        R8K2_LOG_printf(1, "Error L5: %s - parameter offset out of range - error %d\n", function, -70);
        return -70;
    }
    if (length < 1 || length > 4) {
        R8K2_LOG_printf(1, "Error L5: %s - parameter length out of range - error %d\n", function, -70);
        return -70;
    }
    if (data == nullptr) {
        R8K2_LOG_printf(1, "Error L5: %s - parameter %s isn't valid - error %d\n", function, data_name, -3);
        return -3;
    }
    return R8K2_SUCCESS;
}

// Sends request (PF pf) to node and receives the answer (PF pf + 1) into answer; dlc gets its
// length. With echo_length, only an answer that repeats the request's first echo_length bytes is
// taken. Logs with the caller's name.
R8K2_ERR_t exchange(const char *function, unsigned node, unsigned pf, const uint8_t *request, unsigned request_length,
                    uint8_t *answer, unsigned answer_size, unsigned *dlc, unsigned echo_length = 0)
{
    R8K2_ERR_t err = filter_and_clean(node, function);
    if (err != R8K2_SUCCESS) return err;
    if ((err = R8K2_L4_SendMsgSingle(node, pf, request, request_length)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: %s - request error %d\n", function, err);
        return err;
    }
    memset(answer, 0, answer_size);
    if ((err = R8K2_L4_RcvMsgSingleEcho(node, pf + 1, request, echo_length, answer, answer_size, dlc)) !=
        R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: %s - answer error %d\n", function, err);
        return err;
    }
    return R8K2_SUCCESS;
}

R8K2_ERR_t WriteArray_qx5DebugProtocol(unsigned node, R8K2_MEM_CLASS_t memory_class, uint32_t offset, unsigned length,
                                       const uint8_t *data)
{
    static const char kFunction[] = "R8K2_L5_WriteArray()";
    R8K2_ERR_t err = check_array_args(kFunction, node, memory_class, offset, length, data, "data");
    if (err != R8K2_SUCCESS) return err;
    uint8_t request[8];
    request[0] = (uint8_t)memory_class;
    put_le24(request + 1, offset);
    memcpy(request + 4, data, length);
    uint8_t answer[8];
    unsigned dlc = 0;
    if ((err = exchange(kFunction, node, R8K2_L5_PF_WRITE_ARRAY, request, length + 4, answer, length + 4, &dlc)) !=
        R8K2_SUCCESS)
        return err;
    if (dlc < length + 4 || memcmp(answer, request, length + 4) != 0) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_WriteArray() - answer data error %d\n", -82);
        return -82;
    }
    return R8K2_SUCCESS;
}

R8K2_ERR_t unsupported_class(const char *function)
{
    R8K2_LOG_printf(1, "Error L5: %s - parameter memory_class out of range - error %d\n", function, -81);
    return -81;
}

}  // namespace

uint16_t R8K2_L5_CRC16(uint16_t crc, const uint8_t *data, size_t length)
{
    static const CrcTable table;
    for (size_t i = 0; i < length; ++i) crc = (uint16_t)((crc << 8) ^ table.entry[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

uint16_t R8K2_L5_LoginResponse(const uint8_t challenge[2], unsigned license, unsigned customer)
{
    uint8_t block[7 + sizeof R8K2_L5_LOGIN_KEY - 1];
    block[0] = challenge[0];
    block[1] = challenge[1];
    put_le16(block + 2, license);
    put_le16(block + 4, customer);
    block[6] = kLoginStep2Marker;
    memcpy(block + 7, R8K2_L5_LOGIN_KEY, sizeof R8K2_L5_LOGIN_KEY - 1);
    return R8K2_L5_CRC16(R8K2_L5_CRC16_INIT, block, sizeof block);
}

R8K2_ERR_t R8K2_L5_SetLoginParameters(uint32_t license, uint32_t customer)
{
    license_ID = license;
    customer_ID = customer;
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_L5_GetEndiannessAndUserLevelFromQx5Login(unsigned node, int *byte_order, int *user_level)
{
    if (byte_order == nullptr) return login_out_error("byte_order");
    if (user_level == nullptr) return login_out_error("user_level");
    *byte_order = 1;
    *user_level = -1;
    uint8_t answer[8];
    const R8K2_ERR_t err = Qx5Login(node, answer);
    if (err != R8K2_SUCCESS) return err;
    *byte_order = answer[1] & 1;
    *user_level = answer[0];
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_L5_GetEndiannessFromQx5Login(unsigned node, int *byte_order)
{
    int level = -1;
    return R8K2_L5_GetEndiannessAndUserLevelFromQx5Login(node, byte_order, &level) == R8K2_SUCCESS ? R8K2_SUCCESS
                                                                                                  : -80;
}

R8K2_ERR_t R8K2_L5_Login(unsigned node, int *user_level)
{
    int byte_order = 1;
    if (user_level == nullptr) return login_out_error("user_level");
    if (R8K2_L5_GetEndiannessAndUserLevelFromQx5Login(node, &byte_order, user_level) != R8K2_SUCCESS) return -80;
    R8K2_LOG_printf(4, "L5: user level %d\n", *user_level);
    return *user_level;
}

R8K2_ERR_t R8K2_L5_Logout(unsigned node)
{
    static const char kFunction[] = "R8K2_L5_Logout()";
    if (!node_in_range(node)) return node_error(kFunction);
    uint8_t answer[8];
    unsigned dlc = 0;
    return exchange(kFunction, node, R8K2_L5_PF_LOGIN, nullptr, 0, answer, sizeof answer, &dlc);
}

R8K2_ERR_t R8K2_L5_LoginParallelProbe(R8K2_L5_LoginParallelProbeResult_t *result)
{
    return ParallelProbe(result, R8K2_L5_DEFAULT_LICENSE_ID, R8K2_L5_DEFAULT_CUSTOMER_ID);
}

R8K2_ERR_t R8K2_L5_LoginParallelProbeWithLoginParams(R8K2_L5_LoginParallelProbeResult_t *result)
{
    return ParallelProbe(result, license_ID, customer_ID);
}

R8K2_ERR_t R8K2_L5_ResetDevice(unsigned node)
{
    if (!node_in_range(node)) return node_error("R8K2_L5_ResetDevice()");
    const R8K2_ERR_t err = R8K2_L4_SendMsgSingle(node, R8K2_L5_PF_RESET, nullptr, 0);
    if (err != R8K2_SUCCESS) R8K2_LOG_printf(1, "Error L5: R8K2_L5_ResetDevice() - request error %d\n", err);
    return err;
}

R8K2_ERR_t R8K2_L5_ReadArray(unsigned node, R8K2_MEM_CLASS_t memory_class, uint32_t offset, unsigned length,
                             uint8_t *buffer)
{
    static const char kFunction[] = "R8K2_L5_ReadArray()";
    if (is_controller_class(memory_class))
        return R8K2_L4_KBT_SendReceive(node, 0, memory_class, offset, length, nullptr, buffer);
    R8K2_ERR_t err = check_array_args(kFunction, node, memory_class, offset, length, buffer, "buffer");
    if (err != R8K2_SUCCESS) return err;
    uint8_t request[5];
    request[0] = (uint8_t)memory_class;
    put_le24(request + 1, offset);
    request[4] = (uint8_t)length;
    uint8_t answer[8];
    unsigned dlc = 0;
    // The answer echoes class and offset: one that names others answers an earlier request.
    if ((err = exchange(kFunction, node, R8K2_L5_PF_READ_ARRAY, request, sizeof request, answer, length + 4, &dlc,
                        4)) != R8K2_SUCCESS)
        return err;
    // A short answer would leave part of the value unread while reporting success.
    if (dlc < length + 4) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_ReadArray() - answer length error %d\n", -70);
        return -70;
    }
    memcpy(buffer, answer + 4, length);
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_L5_WriteArray(unsigned node, R8K2_MEM_CLASS_t memory_class, uint32_t offset, unsigned length,
                              const uint8_t *data)
{
    if (is_controller_class(memory_class))
        return R8K2_L4_KBT_SendReceive(node, 1, memory_class, offset, length, data, nullptr);
    return WriteArray_qx5DebugProtocol(node, memory_class, offset, length, data);
}

R8K2_ERR_t R8K2_L5_MemArrayCmd(unsigned node, R8K2_MEM_CLASS_t memory_class, unsigned command, uint32_t argument,
                               uint32_t *out)
{
    static const char kFunction[] = "R8K2_L5_MemArrayCmd()";
    if (!node_in_range(node)) return node_error(kFunction);
    if (memory_class != R8K2_MEM_CLASS_P && memory_class != R8K2_MEM_CLASS_R && memory_class != R8K2_MEM_CLASS_F)
        return unsupported_class(kFunction);
    if (command != R8K2_L5_MEM_ARRAY_INITIALISE && command != R8K2_L5_MEM_ARRAY_SAVE) {
        R8K2_LOG_printf(1, "Error L5: %s - parameter command out of range - error %d\n", kFunction, -70);
        return -70;
    }
    uint8_t request[8] = {(uint8_t)command, (uint8_t)memory_class, 0, 0, 0, 0, 0, 0};
    put_le16(request + 2, argument & 0xFFFF);
    put_le16(request + 4, argument >> 16);
    uint8_t answer[8];
    unsigned dlc = 0;
    R8K2_ERR_t err = exchange(kFunction, node, R8K2_L5_PF_MEM_ARRAY_CMD, request, sizeof request, answer, sizeof answer, &dlc);
    if (err != R8K2_SUCCESS) return err;
    if (dlc < 2 || answer[0] != request[0] || answer[1] != request[1]) {
        R8K2_LOG_printf(1, "Error L5: %s - answer data error %d\n", kFunction, -82);
        return -82;
    }
    if (out != nullptr)
        *out = answer[2] | (uint32_t)answer[3] << 8 | (uint32_t)answer[4] << 16 | (uint32_t)answer[5] << 24;
    return R8K2_SUCCESS;
}

// ---- files and remote shell ------------------------------------------------------------------

namespace {

constexpr unsigned kWriteFileTries = 3;
constexpr unsigned kPollPauseMs = 50;

int default_write_file_callback(unsigned bytes_sent, unsigned total_bytes, const char *filename)
{
    R8K2_LOG_printf(3, "R8K2_L5_WriteFile_StatusCallback(file %s: %u bytes of %u)\n", filename, bytes_sent, total_bytes);
    return 0;
}

R8K2_L5_WriteFile_StatusCallback_t write_file_callback = default_write_file_callback;

struct LocalFile {
    FILE *f;
    LocalFile(const char *path, const char *mode) : f(fopen(path, mode)) {}
    ~LocalFile()
    {
        if (f != nullptr) fclose(f);
    }
    LocalFile(const LocalFile &) = delete;
    LocalFile &operator=(const LocalFile &) = delete;
};

R8K2_ERR_t invalid(const char *function, const char *what)
{
    R8K2_LOG_printf(1, "Error L5: %s - parameter %s isn't valid - error %d\n", function, what, -3);
    return -3;
}

// One block of the download from offset; *length gets its size (0 at the end).
R8K2_ERR_t ReadFileBlock(unsigned node, uint32_t offset, uint8_t *block, unsigned *length)
{
    R8K2_ERR_t err = filter_and_clean(node, "ReadFileBlock()");
    if (err != R8K2_SUCCESS) return err;
    uint8_t request[6];
    put_le16(request, offset & 0xFFFF);
    put_le16(request + 2, offset >> 16);
    put_le16(request + 4, R8K2_L5_FILE_BLOCK_SIZE);
    if ((err = R8K2_L4_SendMsgSingle(node, R8K2_L5_PF_READ_FILE, request, sizeof request)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: ReadFileBlock() - request error %d\n", err);
        return err;
    }
    if ((err = R8K2_L4_RcvMsgMulti(node, R8K2_L5_PF_READ_FILE + 1, block, R8K2_L5_FILE_BLOCK_SIZE, length)) !=
        R8K2_SUCCESS)
        R8K2_LOG_printf(1, "Error L5: ReadFileBlock() - answer error %d\n", err);
    return err;
}

R8K2_ERR_t WriteFileBlock(unsigned node, const uint8_t *block, unsigned size)
{
    if (size == 0 || size > R8K2_L5_FILE_BLOCK_SIZE) {
        R8K2_LOG_printf(1, "Error L5: WriteFileBlock() - parameter size out of range - error %d\n", -70);
        return -70;
    }
    R8K2_ERR_t err = filter_and_clean(node, "WriteFileBlock()");
    if (err != R8K2_SUCCESS) return err;
    if ((err = R8K2_L4_SendMsgMulti(node, R8K2_L5_PF_WRITE_FILE, block, size)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: WriteFileBlock() - request error %d\n", err);
        return err;
    }
    uint8_t answer[8];
    unsigned dlc = 0;
    if ((err = R8K2_L4_RcvMsgSingle(node, R8K2_L5_PF_WRITE_FILE + 1, answer, sizeof answer, &dlc)) != R8K2_SUCCESS)
        R8K2_LOG_printf(1, "Error L5: WriteFileBlock() - answer error %d\n", err);
    return err;
}

// Checks of both shell calls, in the order node, command, result.
R8K2_ERR_t check_shell_args(const char *function, unsigned node, const char *cmd, const int32_t *response)
{
    if (!node_in_range(node)) return node_error(function);
    if (cmd == nullptr) return invalid(function, "cmd");
    if (response == nullptr) return invalid(function, "response");
    return R8K2_SUCCESS;
}

R8K2_ERR_t polling_failure(R8K2_ERR_t err)
{
    R8K2_LOG_printf(1, "Error L5: R8K2_L5_ShellCommandPolling() - R8K2_L5_ShellCommandFast() problem %d\n", err);
    return err;
}

}  // namespace

void R8K2_L5_WriteFile_SetStatusCallback(R8K2_L5_WriteFile_StatusCallback_t callback)
{
    write_file_callback = callback != nullptr ? callback : default_write_file_callback;
}

R8K2_ERR_t R8K2_L5_ReadFile(unsigned node, const char *filename)
{
    static const char kFunction[] = "R8K2_L5_ReadFile()";
    if (!node_in_range(node)) return node_error(kFunction);
    if (filename == nullptr) return invalid(kFunction, "filename");
    LocalFile out(filename, "wb");
    if (out.f == nullptr) {
        R8K2_LOG_printf(1, "Error PBIN: R8K2_L5_ReadFile() - can't open file %s - error %d\n", filename, -112);
        return -112;
    }
    uint8_t block[R8K2_L5_FILE_BLOCK_SIZE];
    uint32_t offset = 0;
    for (;;) {
        unsigned length = 0;
        const R8K2_ERR_t err = ReadFileBlock(node, offset, block, &length);
        if (err != R8K2_SUCCESS) {
            R8K2_LOG_printf(1, "Error L5: R8K2_L5_ReadFile() - ReadFileBlock() problem %d\n", err);
            return err;
        }
        if (length == 0) break;
        if (fwrite(block, 1, length, out.f) != length) {
            R8K2_LOG_printf(1, "Error PBIN: R8K2_L5_ReadFile() - can't write file %s - error %d\n", filename, -112);
            return -112;
        }
        offset += length;
    }
    const int closed = fclose(out.f);
    out.f = nullptr;
    if (closed != 0) {
        R8K2_LOG_printf(1, "Error PBIN: R8K2_L5_ReadFile() - can't close file %s - error %d\n", filename, -112);
        return -112;
    }
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_L5_WriteFile(unsigned node, const char *filename)
{
    static const char kFunction[] = "R8K2_L5_WriteFile()";
    if (!node_in_range(node)) return node_error(kFunction);
    if (filename == nullptr) return invalid(kFunction, "filename");
    LocalFile in(filename, "rb");
    long size = -1;
    if (in.f != nullptr && fseek(in.f, 0, SEEK_END) == 0) size = ftell(in.f);
    if (size < 0 || fseek(in.f, 0, SEEK_SET) != 0) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_WriteFile() - can't open file %s - error %d\n", filename, -112);
        return -112;
    }
    if (size > R8K2_L5_WRITE_FILE_MAX_SIZE) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_WriteFile() - can't write file %s, size is too big - error %d\n",
                        filename, -112);
        return -112;
    }
    uint8_t block[R8K2_L5_FILE_BLOCK_SIZE];
    unsigned sent = 0;
    do {
        const unsigned want = (unsigned)std::min<long>(R8K2_L5_FILE_BLOCK_SIZE, size - (long)sent);
        const unsigned got = (unsigned)fread(block, 1, want, in.f);
        // A file that shrank under the upload would otherwise be reported complete.
        if (got != want) {
            R8K2_LOG_printf(1, "Error L5: R8K2_L5_WriteFile() - can't read file %s - error %d\n", filename, -112);
            return -112;
        }
        sent += got;
        R8K2_ERR_t err = R8K2_SUCCESS;
        for (unsigned attempt = 1; attempt <= kWriteFileTries; ++attempt) {
            if ((err = WriteFileBlock(node, block, got)) == R8K2_SUCCESS) break;
            if (attempt < kWriteFileTries) R8K2_LOG_printf(2, "Error L5: R8K2_L5_WriteFile() - retry %u\n", attempt);
        }
        if (err != R8K2_SUCCESS) {
            R8K2_LOG_printf(1, "Error L5: R8K2_L5_WriteFile() - write file %s failed - error %d\n", filename, err);
            return err;
        }
        if (write_file_callback(sent, (unsigned)size, filename) != 0) {
            R8K2_LOG_printf(1, "Error L5: R8K2_L5_WriteFile() - write file aborted - error %d\n", -144);
            return -144;
        }
    } while (sent < (unsigned long)size);
    R8K2_LOG_printf(2, "R8K2_L5_WriteFile() - uploading file '%s' concluded\n", filename);
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_L5_ShellCommandFast(unsigned node, const char *cmd, int32_t *response, time_t *timestamp)
{
    static const char kFunction[] = "R8K2_L5_ShellCommandFast()";
    R8K2_ERR_t err = check_shell_args(kFunction, node, cmd, response);
    if (err != R8K2_SUCCESS) return err;
    if ((err = filter_and_clean(node, kFunction)) != R8K2_SUCCESS) return err;
    if ((err = R8K2_L4_SendMsgMulti(node, R8K2_L5_PF_SHELL, (const uint8_t *)cmd, (unsigned)strlen(cmd))) !=
        R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: %s - request error %d\n", kFunction, err);
        return err;
    }
    uint8_t answer[4] = {0, 0, 0, 0};
    unsigned dlc = 0;
    if ((err = R8K2_L4_RcvMsgSingle(node, R8K2_L5_PF_SHELL + 1, answer, sizeof answer, &dlc)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: %s - answer error %d\n", kFunction, err);
        return err;
    }
    // A short answer would pass a made-up result for the command's.
    if (dlc < sizeof answer) {
        R8K2_LOG_printf(1, "Error L5: %s - answer length error %d\n", kFunction, -70);
        return -70;
    }
    if (timestamp != nullptr) *timestamp = time(nullptr);
    *response = (int32_t)(answer[0] | (uint32_t)answer[1] << 8 | (uint32_t)answer[2] << 16 | (uint32_t)answer[3] << 24);
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_L5_ShellCommandPolling(unsigned node, const char *cmd, unsigned timeout_ms, int32_t *response)
{
    static const char kFunction[] = "R8K2_L5_ShellCommandPolling()";
    R8K2_ERR_t err = check_shell_args(kFunction, node, cmd, response);
    if (err != R8K2_SUCCESS) return err;
    const std::string command(cmd);
    const std::string background = command + " &";
    const std::string watch = "ps -ef | grep -v grep | grep " + command.substr(0, command.find(' '));
    int32_t result = 0;
    time_t start = 0, now = 0;
    if ((err = R8K2_L5_ShellCommandFast(node, background.c_str(), &result, &start)) != R8K2_SUCCESS)
        return polling_failure(err);
    for (;;) {
        if ((err = R8K2_L5_ShellCommandFast(node, watch.c_str(), &result, &now)) != R8K2_SUCCESS)
            return polling_failure(err);
        if (result != 0) {
            *response = result;
            return R8K2_SUCCESS;
        }
        if ((uint64_t)(now - start) * 1000 >= timeout_ms) {
            R8K2_LOG_printf(1, "Error L5: R8K2_L5_ShellCommandPolling() - timeout - error %d\n", -1);
            return -1;
        }
        const struct timespec pause = {0, (long)kPollPauseMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
}
