/*
 * Implements the debug-protocol requests of a node on top of the L4 single- and multi-frame
 * messages: the two-step challenge login and the broadcast login probe, small memory reads and
 * writes, event logs with their record fields, alarms, the clock, memory array commands, file
 * transfer and remote shell commands. Nearly every request first narrows the receive filter to the
 * one node's frames to this client and empties the queue, then sends at a PF and reads the answer
 * at PF + 1, checking its length and any echoed bytes before a value is taken. The login identity
 * and the upload status callback are the only state kept between calls. R8K2_L5_Scan uses this
 * file by setting the login parameters, logging in and resetting a node in that order, and by
 * reading the parallel probe's answered table. An upload whose block answer goes missing asks the
 * node, through shell commands, whether its file already holds that block.
 */
#include "R8K2_L5_qx5_debug.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "R8K2_L2_common.h"
#include "R8K2_L3_api.h"
#include "R8K2_L4_KBT.h"
#include "R8K2_L4_qx5_debug.h"
#include "R8K2_MD5.h"
#include "R8K2_log_file_lnx.h"

namespace {

// Login identity shared by Qx5Login and the probe variant that uses the login parameters.
// SetLoginParameters stores it unchecked, so a value above 0xFFFF only fails when a login is tried
// (-70). The scan's login_and_reset sets both back to the defaults before every login it makes.
uint32_t license_ID = R8K2_L5_DEFAULT_LICENSE_ID;
uint32_t customer_ID = R8K2_L5_DEFAULT_CUSTOMER_ID;

// Generator of the 16-bit CRC, applied most significant bit first. The x^16 term is implicit: it
// is the bit that the uint16_t cast drops.
constexpr uint16_t kCrcPolynomial = 0x080D;
// Both login answers must be exactly this long; any other length gives -80.
constexpr unsigned kLoginAnswerLength = 4;
// Byte 6 of the second login request, and byte 6 of the block that LoginResponse hashes. The
// parallel probe sends it in its only request.
constexpr uint8_t kLoginStep2Marker = 0xFF;
// One collection window for the whole probe, opened after every request has gone out, rather than
// one window per node.
constexpr unsigned kProbeTimeoutMs = 1500;

// The 256-entry table of the CRC, built once.
struct CrcTable {
    // entry[i] is the CRC remainder of the byte i placed in the high byte of the register.
    uint16_t entry[256];
    // Each entry takes the byte as the register's high byte and shifts it eight times, folding in
    // the polynomial whenever the top bit leaves. For i = 1, the register 0x0100 reaches 0x8000
    // after seven shifts. The eighth shift gives 0x10000 ^ 0x080D, which is cut to 0x080D, so
    // entry[1] is 0x080D.
    CrcTable()
    {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = (uint16_t)(i << 8);
            for (int bit = 0; bit < 8; ++bit) c = (uint16_t)((c & 0x8000) ? (c << 1) ^ kCrcPolynomial : c << 1);
            entry[i] = c;
        }
    }
};

// Every public entry point checks the node first and answers with node_error (-64) before any
// frame is sent.
bool node_in_range(unsigned node) { return node >= R8K2_L4_NODE_MIN && node <= R8K2_L4_NODE_MAX; }

// Memory classes that ReadArray and WriteArray hand to the KBT layer instead of the debug
// protocol, bypassing check_array_args.
bool is_controller_class(R8K2_MEM_CLASS_t c) { return (c >= 128 && c <= 136) || c == 139 || c == 143 || c == 254; }
// The only classes that the debug-protocol branch accepts; check_array_args refuses any other with
// -81.
bool is_debug_class(R8K2_MEM_CLASS_t c) { return c <= 12 || c == 32; }

// Logs the out-of-range node under the caller's name and returns -64.
R8K2_ERR_t node_error(const char *function)
{
    R8K2_LOG_printf(1, "Error L5: %s - parameter DA_slave out of range - error %d\n", function, -64);
    return -64;
}

// Sets the receive filter (extended) and empties the receive queue, logging with function.
R8K2_ERR_t set_filter_and_clean(unsigned long mask, unsigned long value, const char *function)
{
    // Sets the filter before emptying the queue, so that no frame admitted by the previous filter
    // can arrive between the two steps. Returns the first error it meets, so Clean is not called
    // when SetFilter fails.
    R8K2_ERR_t err = R8K2_L2_SetFilter(mask, value, 1);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L2_SetFilter() error %d\n", err);
    } else if ((err = R8K2_L2_Clean()) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L2_Clean() error %d\n", err);
    }
    // Logged a second time under the caller's name, so the log shows which request the filter
    // failure belongs to.
    if (err != R8K2_SUCCESS) R8K2_LOG_printf(1, "Error L5: %s problem - error %d\n", function, err);
    return err;
}

// Lets through only frames of node to this client (any PF) and empties the receive queue.
R8K2_ERR_t filter_and_clean(unsigned node, const char *function)
{
    // Called first by every exchange in this file, so a late answer from an earlier request, or
    // from another node, cannot be read as the answer to the next request.
    return set_filter_and_clean(0x00FF0000, R8K2_L4_MakeCOBID(0, R8K2_L4_GetSAMaster(), node), function);
}

// Keeps only the low 16 bits of v. For example, 0x12345 is written as 0x45, 0x23.
void put_le16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v & 0xFF);
    p[1] = (uint8_t)((v >> 8) & 0xFF);
}

// Writes a 24-bit little-endian value; offset 0x123456 becomes 0x56, 0x34, 0x12.
void put_le24(uint8_t *p, uint32_t v)
{
    put_le16(p, v);
    p[2] = (uint8_t)((v >> 16) & 0xFF);
}

// The two-step login. answer receives the final answer (8 bytes).
R8K2_ERR_t Qx5Login(unsigned node, uint8_t answer[8])
{
    // Range checks come before any traffic, because both IDs travel as 16-bit words.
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
    // Login answers from this node only; anything still queued is dropped before Login/1 is sent.
    R8K2_ERR_t err = filter_and_clean(node, "R8K2_L5_Login()");
    if (err != R8K2_SUCCESS) return err;

    // Login/1 carries license_ID little-endian in bytes 0–1, customer_ID in bytes 2–3, and zeros
    // in bytes 4–6. Login/2 reuses this buffer and fills only bytes 4–6.
    uint8_t request[7] = {0, 0, 0, 0, 0, 0, 0};
    put_le16(request, license_ID);
    put_le16(request + 2, customer_ID);
    if ((err = R8K2_L4_SendMsgSingle(node, R8K2_L5_PF_LOGIN, request, sizeof request)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/1 request error %d\n", err);
        return -80;
    }
    unsigned dlc = 0;
    memset(answer, 0, 8);
    // The answer comes at the next PF, as in every exchange of this file.
    if ((err = R8K2_L4_RcvMsgSingle(node, R8K2_L5_PF_LOGIN + 1, answer, 8, &dlc)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/1 answer error %d\n", err);
        return -80;
    }
    if (dlc != kLoginAnswerLength) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/1 data received error\n");
        return -80;
    }
    // Bytes 2–3 of the first answer are the challenge; the response is the CRC over the challenge,
    // the IDs, the marker and the key.
    const uint16_t crc = R8K2_L5_LoginResponse(answer + 2, license_ID, customer_ID);
    // Login/2 is Login/1 with the response little-endian in bytes 4–5 and the marker in byte 6.
    put_le16(request + 4, crc);
    request[6] = kLoginStep2Marker;
    if ((err = R8K2_L4_SendMsgSingle(node, R8K2_L5_PF_LOGIN, request, sizeof request)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/2 request error %d\n", err);
        return -80;
    }
    // Cleared so that the first answer's bytes cannot be mistaken for the second answer's.
    memset(answer, 0, 8);
    if ((err = R8K2_L4_RcvMsgSingle(node, R8K2_L5_PF_LOGIN + 1, answer, 8, &dlc)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/2 answer error %d\n", err);
        return -80;
    }
    // A zero first byte denies the login (-123) before the length is checked, so a denial of any
    // length is reported as a denial.
    if (answer[0] == 0) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - login denied\n");
        return -123;
    }
    // On success, byte 0 of the answer is the user level and bit 0 of byte 1 is the byte order;
    // GetEndiannessAndUserLevelFromQx5Login reads them from here.
    if (dlc != kLoginAnswerLength) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/1 data received error\n");
        return -80;
    }
    return R8K2_SUCCESS;
}

// Returns -3 for a null out-pointer and names that parameter in the log.
R8K2_ERR_t login_out_error(const char *what)
{
    R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - parameter %s isn't valid - error %d\n", what, -3);
    return -3;
}

// Sends one login request to every node and marks each node whose login answer to this client
// arrives within one window. The content of an answer is not looked at, so a denial still counts
// as answered.
R8K2_ERR_t ParallelProbe(R8K2_L5_LoginParallelProbeResult_t *result, uint32_t license, uint32_t customer)
{
    if (result == nullptr) return login_out_error("result");
    // The table is cleared before the range check, so even a -70 or -3 return leaves every node
    // marked as not answered.
    memset(result->answered, 0, sizeof result->answered);
    if (license > 0xFFFF || customer > 0xFFFF) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - parameter %s out of range - error %d\n",
                        license > 0xFFFF ? "license_ID" : "customer_ID", -70);
        return -70;
    }
    // This client's source address; answers addressed to any other client are not counted.
    const unsigned master = R8K2_L4_GetSAMaster();
    // Only login answers to this client, from any node.
    R8K2_ERR_t err =
        set_filter_and_clean(0x000000FF, R8K2_L4_MakeCOBID(R8K2_L5_PF_LOGIN + 1, master, 0), "R8K2_L5_Login()");
    if (err != R8K2_SUCCESS) return err;
    // Unlike Login/1 in Qx5Login, this request carries the marker in byte 6 and zeros in bytes
    // 4–5. No challenge is read back from it.
    uint8_t request[7] = {0, 0, 0, 0, 0, 0, kLoginStep2Marker};
    put_le16(request, license);
    put_le16(request + 2, customer);
    // All requests go out back to back. A failed send ends the probe with -80, and answered stays
    // all zero.
    for (unsigned node = R8K2_L4_NODE_MIN; node <= R8K2_L4_NODE_MAX; ++node) {
        if ((err = R8K2_L4_SendMsgSingle(node, R8K2_L5_PF_LOGIN, request, sizeof request)) != R8K2_SUCCESS) {
            R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - Login/1 request error %d\n", err);
            return -80;
        }
    }
    // The window starts after the last request, so the nodes asked first get slightly longer to
    // answer.
    R8K2_L3_StartReadLoopTimer(kProbeTimeoutMs);
    R8K2_L2_CAN_MsgData_t f;
    memset(&f, 0, sizeof f);
    // Each frame is checked again despite the filter: the ID base bits must be set, bits 8–15 must
    // be this client and bits 16–23 must be the login answer PF. The low byte, which is the
    // answering node, indexes answered, and a repeated answer just sets the same entry again.
    while (R8K2_L3_ReadUntilTimeout(&f) == R8K2_SUCCESS) {
        if ((f.COB_ID & R8K2_L4_ID_BASE) == R8K2_L4_ID_BASE && ((f.COB_ID >> 8) & 0xFF) == master &&
            ((f.COB_ID >> 16) & 0xFF) == R8K2_L5_PF_LOGIN + 1)
            result->answered[f.COB_ID & 0xFF] = 1;
    }
    // Success whatever answered; login_sweep in R8K2_L5_Scan then finds no marked node and keeps
    // its -176.
    return R8K2_SUCCESS;
}

// Checks shared by both directions of the debug-protocol branch; function names the caller.
R8K2_ERR_t check_array_args(const char *function, unsigned node, R8K2_MEM_CLASS_t memory_class, uint32_t offset,
                            unsigned length, const void *data, const char *data_name)
{
    // Checks run in the order node (-64), class (-81), offset (-70), length (-70), data (-3). The
    // offset must fit the 24-bit field, and a length of 1–4 keeps the 4-byte header plus the data
    // inside one 8-byte frame.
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
    // exchange is used by the array read and write, Logout and MemArrayCmd. Its answer is read
    // single-frame, and when echo_length is 0 no echo is compared.
    R8K2_ERR_t err = filter_and_clean(node, function);
    if (err != R8K2_SUCCESS) return err;
    if ((err = R8K2_L4_SendMsgSingle(node, pf, request, request_length)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: %s - request error %d\n", function, err);
        return err;
    }
    // Bytes the answer does not carry read as zero, so each caller checks dlc before it uses them.
    memset(answer, 0, answer_size);
    if ((err = R8K2_L4_RcvMsgSingleEcho(node, pf + 1, request, echo_length, answer, answer_size, dlc)) !=
        R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: %s - answer error %d\n", function, err);
        return err;
    }
    return R8K2_SUCCESS;
}

// The request is the class, the 24-bit offset and 1–4 data bytes. The node must echo all of it:
// for length 2, a 6-byte request needs an answer of at least 6 bytes that equals it byte for byte,
// else -82.
R8K2_ERR_t WriteArray_qx5DebugProtocol(unsigned node, R8K2_MEM_CLASS_t memory_class, uint32_t offset, unsigned length,
                                       const uint8_t *data)
{
    static const char kFunction[] = "R8K2_L5_WriteArray()";
    R8K2_ERR_t err = check_array_args(kFunction, node, memory_class, offset, length, data, "data");
    if (err != R8K2_SUCCESS) return err;
    uint8_t request[8];
    request[0] = (uint8_t)memory_class;
    put_le24(request + 1, offset);
    // Runs only after check_array_args, which bounds length to 4, so the copy stays inside the
    // 8-byte request.
    memcpy(request + 4, data, length);
    uint8_t answer[8];
    unsigned dlc = 0;
    if ((err = exchange(kFunction, node, R8K2_L5_PF_WRITE_ARRAY, request, length + 4, answer, length + 4, &dlc)) !=
        R8K2_SUCCESS)
        return err;
    // A short answer fails too, because memcmp would otherwise compare bytes the node never sent.
    if (dlc < length + 4 || memcmp(answer, request, length + 4) != 0) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_WriteArray() - answer data error %d\n", -82);
        return -82;
    }
    return R8K2_SUCCESS;
}

// Used only by MemArrayCmd, whose class set is narrower than is_debug_class.
R8K2_ERR_t unsupported_class(const char *function)
{
    R8K2_LOG_printf(1, "Error L5: %s - parameter memory_class out of range - error %d\n", function, -81);
    return -81;
}

}  // namespace

// The table is a function-local static, built on the first call and shared by every call after it.
// Each byte is folded in high byte first. Starting from 0, the byte 0x01 gives index (0 >> 8 ^ 1)
// & 0xFF = 1, so the CRC becomes 0x080D. The caller supplies the start value, so a long block can
// be fed in pieces.
uint16_t R8K2_L5_CRC16(uint16_t crc, const uint8_t *data, size_t length)
{
    static const CrcTable table;
    // The uint16_t cast drops the high byte that crc << 8 pushes out of the register.
    for (size_t i = 0; i < length; ++i) crc = (uint16_t)((crc << 8) ^ table.entry[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

// Computes the value that Qx5Login sends in Login/2, from the two challenge bytes of the first
// answer and the two IDs.
uint16_t R8K2_L5_LoginResponse(const uint8_t challenge[2], unsigned license, unsigned customer)
{
    // Seven fixed bytes followed by the key without its terminating NUL, which is why the size
    // uses sizeof minus one.
    uint8_t block[7 + sizeof R8K2_L5_LOGIN_KEY - 1];
    block[0] = challenge[0];
    block[1] = challenge[1];
    put_le16(block + 2, license);
    put_le16(block + 4, customer);
    block[6] = kLoginStep2Marker;
    memcpy(block + 7, R8K2_L5_LOGIN_KEY, sizeof R8K2_L5_LOGIN_KEY - 1);
    // Always starts from R8K2_L5_CRC16_INIT, so the response depends only on the block's bytes.
    return R8K2_L5_CRC16(R8K2_L5_CRC16_INIT, block, sizeof block);
}

// Stores without a range check and always returns success; Qx5Login rejects out-of-range values
// when it is used.
R8K2_ERR_t R8K2_L5_SetLoginParameters(uint32_t license, uint32_t customer)
{
    license_ID = license;
    customer_ID = customer;
    return R8K2_SUCCESS;
}

// Presets the outputs to 1 and -1, so a failed login leaves those values rather than anything from
// the answer.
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

// Any failure, including a denial (-123) or a bad node (-64), comes back as -80.
R8K2_ERR_t R8K2_L5_GetEndiannessFromQx5Login(unsigned node, int *byte_order)
{
    int level = -1;
    return R8K2_L5_GetEndiannessAndUserLevelFromQx5Login(node, byte_order, &level) == R8K2_SUCCESS ? R8K2_SUCCESS
                                                                                                  : -80;
}

// On success this returns the user level, byte 0 of the second answer, which is never 0 because 0
// means a denial. A success is therefore a positive value, not R8K2_SUCCESS, and every failure is
// -80. The scan's login_and_reset tests only for a negative value.
R8K2_ERR_t R8K2_L5_Login(unsigned node, int *user_level)
{
    // The byte order is read but not returned; only the user level goes back.
    int byte_order = 1;
    if (user_level == nullptr) return login_out_error("user_level");
    if (R8K2_L5_GetEndiannessAndUserLevelFromQx5Login(node, &byte_order, user_level) != R8K2_SUCCESS) return -80;
    R8K2_LOG_printf(4, "L5: user level %d\n", *user_level);
    return *user_level;
}

// The request is empty and is sent at the login PF. Any answer at the next PF is accepted, and its
// length is not checked.
R8K2_ERR_t R8K2_L5_Logout(unsigned node)
{
    static const char kFunction[] = "R8K2_L5_Logout()";
    if (!node_in_range(node)) return node_error(kFunction);
    uint8_t answer[8];
    unsigned dlc = 0;
    return exchange(kFunction, node, R8K2_L5_PF_LOGIN, nullptr, 0, answer, sizeof answer, &dlc);
}

// Always uses the default IDs, whatever SetLoginParameters stored; this is the variant that
// R8K2_L5_Scan calls.
R8K2_ERR_t R8K2_L5_LoginParallelProbe(R8K2_L5_LoginParallelProbeResult_t *result)
{
    return ParallelProbe(result, R8K2_L5_DEFAULT_LICENSE_ID, R8K2_L5_DEFAULT_CUSTOMER_ID);
}

// Uses the IDs last given to SetLoginParameters, which are range-checked inside ParallelProbe.
R8K2_ERR_t R8K2_L5_LoginParallelProbeWithLoginParams(R8K2_L5_LoginParallelProbeResult_t *result)
{
    return ParallelProbe(result, license_ID, customer_ID);
}

// Sends an empty reset request without changing the filter and waits for no answer. The scan's
// login_and_reset sets the KBT receive filter and empties the queue just before this call, so the
// boot loader's announcements that follow get through.
R8K2_ERR_t R8K2_L5_ResetDevice(unsigned node)
{
    if (!node_in_range(node)) return node_error("R8K2_L5_ResetDevice()");
    const R8K2_ERR_t err = R8K2_L4_SendMsgSingle(node, R8K2_L5_PF_RESET, nullptr, 0);
    if (err != R8K2_SUCCESS) R8K2_LOG_printf(1, "Error L5: R8K2_L5_ResetDevice() - request error %d\n", err);
    return err;
}

// Controller classes go to the KBT layer as a read (direction 0) and skip every check in this
// function.
R8K2_ERR_t R8K2_L5_ReadArray(unsigned node, R8K2_MEM_CLASS_t memory_class, uint32_t offset, unsigned length,
                             uint8_t *buffer)
{
    static const char kFunction[] = "R8K2_L5_ReadArray()";
    if (is_controller_class(memory_class))
        return R8K2_L4_KBT_SendReceive(node, 0, memory_class, offset, length, nullptr, buffer);
    R8K2_ERR_t err = check_array_args(kFunction, node, memory_class, offset, length, buffer, "buffer");
    if (err != R8K2_SUCCESS) return err;
    // The request is the class, the 24-bit offset and the byte count. The answer repeats the first
    // four bytes and then carries the data.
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
    // For length 3, a valid answer is at least 7 bytes and the value is answer[4..6].
    memcpy(buffer, answer + 4, length);
    return R8K2_SUCCESS;
}

// Controller classes go to the KBT layer as a write (direction 1); the others go to the
// debug-protocol write and its echo check.
R8K2_ERR_t R8K2_L5_WriteArray(unsigned node, R8K2_MEM_CLASS_t memory_class, uint32_t offset, unsigned length,
                              const uint8_t *data)
{
    if (is_controller_class(memory_class))
        return R8K2_L4_KBT_SendReceive(node, 1, memory_class, offset, length, data, nullptr);
    return WriteArray_qx5DebugProtocol(node, memory_class, offset, length, data);
}

// ---- event logs, alarms and clock of a display node ------------------------------------------

namespace {

// Records fetched per read while dumping. It also sizes dump_batch's stack buffer, which is why
// dump_batch clamps count to it.
constexpr unsigned kDumpBatch = 7;
// The largest log a format can ask for (its size is a 16-bit word below 0xFFFF).
constexpr uint32_t kLargestEventLog = 0xFFFE;

// Little-endian readers; get_le32 of the bytes 01 02 03 04 is 0x04030201.
uint32_t get_le16(const uint8_t *p) { return p[0] | (uint32_t)p[1] << 8; }
uint32_t get_le32(const uint8_t *p) { return get_le16(p) | get_le16(p + 2) << 16; }
// Writes v as two little-endian halves, low half first, which amounts to a 32-bit little-endian
// value.
void put_le32(uint8_t *p, uint32_t v)
{
    put_le16(p, v & 0xFFFF);
    put_le16(p + 2, v >> 16);
}

R8K2_ERR_t null_error(const char *function, const char *what)
{
    R8K2_LOG_printf(1, "Error L5: %s - parameter %s isn't valid - error %d\n", function, what, -3);
    return -3;
}

// Logs the out-of-range parameter under the caller's name and returns the code the caller chose,
// because the event-log and alarm checks use different codes.
R8K2_ERR_t range_error(const char *function, const char *what, R8K2_ERR_t code)
{
    R8K2_LOG_printf(1, "Error L5: %s - parameter %s out of range - error %d\n", function, what, code);
    return code;
}

// Every answer that is too short for the bytes a caller reads ends here with -70.
R8K2_ERR_t short_answer(const char *function, unsigned got)
{
    R8K2_LOG_printf(1, "Error L5: %s - answer length %u error %d\n", function, got, -70);
    return -70;
}

// One request and its answer, each single- or multi-frame; *length gets the answer's length.
R8K2_ERR_t transfer(const char *function, unsigned node, unsigned pf, const uint8_t *request, unsigned request_length,
                    bool multi_request, uint8_t *answer, unsigned answer_size, bool multi_answer, unsigned *length)
{
    // Same per-node filter as exchange. Unlike exchange, each direction can be single- or
    // multi-frame and no echo is compared.
    R8K2_ERR_t err = filter_and_clean(node, function);
    if (err != R8K2_SUCCESS) return err;
    err = multi_request ? R8K2_L4_SendMsgMulti(node, pf, request, request_length)
                        : R8K2_L4_SendMsgSingle(node, pf, request, request_length);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: %s - request error %d\n", function, err);
        return err;
    }
    // Both the buffer and *length are cleared before receiving, so a failed receive leaves no old
    // data.
    memset(answer, 0, answer_size);
    *length = 0;
    err = multi_answer ? R8K2_L4_RcvMsgMulti(node, pf + 1, answer, answer_size, length)
                       : R8K2_L4_RcvMsgSingle(node, pf + 1, answer, answer_size, length);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: %s - answer error %d\n", function, err);
        return err;
    }
    return R8K2_SUCCESS;
}

// Used to detect an answer whose first four bytes are all zero, which the alarm calls treat as "no
// AGUID matched".
bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Shared by both alarm calls; the message always carries ReadAlarmStatus's name.
R8K2_ERR_t no_aguid_match()
{
    R8K2_LOG_printf(1, "Error L5: R8K2_L5_ReadAlarmStatus() - no aguid match - error %d\n", -86);
    return -86;
}

// The read of ReadEventLog; *records gets the number of whole records that arrived (what the
// answer's header claims is not trusted). An answer shorter than the header or ending inside a
// record is a short answer (-70).
R8K2_ERR_t read_event_log(unsigned node, unsigned el_id, unsigned seek_mode, uint32_t position, unsigned nrec,
                          uint8_t *buffer, unsigned *records);

// Appends one batch of records to the dump; *number counts the records written.
R8K2_ERR_t dump_batch(FILE *file, unsigned node, unsigned el_id, uint32_t position, unsigned count, uint32_t *number)
{
    if (count > kDumpBatch) count = kDumpBatch;  // the buffer's bound, whatever the caller computed
    // Room for the header plus kDumpBatch records, the most that read_event_log is allowed to
    // write here.
    uint8_t buffer[R8K2_L5_EVENT_INFO_SIZE + kDumpBatch * R8K2_L5_EVENT_RECORD_SIZE];
    unsigned arrived = 0;
    // Every batch is read with seek mode 0 at the batch's position.
    R8K2_ERR_t err = read_event_log(node, el_id, 0, position, count, buffer, &arrived);
    // A node that hands back fewer records than asked must not leave stale or made-up lines in
    // the dump: the records are counted as they arrived, not as the answer's header claims.
    if (err == R8K2_SUCCESS && arrived < count) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_ReadEventLog() - %u of %u records received - error %d\n", arrived, count,
                        -70);
        err = -70;
    }
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_ReadEventLog() - can't read event log\n");
        return err;
    }
    // Each record becomes one line: its running number, a space, then its bytes in upper-case hex.
    // The lines follow the two header lines written by GetWholeEventLog.
    for (unsigned r = 0; r < count; ++r) {
        fprintf(file, "\n%u ", (*number)++);
        const uint8_t *record = buffer + R8K2_L5_EVENT_INFO_SIZE + r * R8K2_L5_EVENT_RECORD_SIZE;
        for (unsigned i = 0; i < R8K2_L5_EVENT_RECORD_SIZE; ++i) fprintf(file, "%02X", record[i]);
    }
    return R8K2_SUCCESS;
}

// The CRC covers every byte of the record but the last two; Get/SetEventLogCRC16 keep the CRC
// little-endian at bytes 30–31.
uint16_t record_crc(const uint8_t *record)
{
    return R8K2_L5_CRC16(R8K2_L5_CRC16_INIT, record, R8K2_L5_EVENT_RECORD_SIZE - 2);
}

}  // namespace

// The public read reports only success or failure; buffer must hold the header plus nrec records,
// and the number of records that arrived is not passed back.
R8K2_ERR_t R8K2_L5_ReadEventLog(unsigned node, unsigned el_id, unsigned seek_mode, uint32_t position, unsigned nrec,
                                uint8_t *buffer)
{
    unsigned records = 0;
    return read_event_log(node, el_id, seek_mode, position, nrec, buffer, &records);
}

namespace {

// Checks run in the order node (-64), el_id (-83), seek_mode (-70), nrec (-70), buffer (-3).
// *records is zeroed before any of them, so every failure reports no records.
R8K2_ERR_t read_event_log(unsigned node, unsigned el_id, unsigned seek_mode, uint32_t position, unsigned nrec,
                          uint8_t *buffer, unsigned *records)
{
    static const char kFunction[] = "R8K2_L5_ReadEventLog()";
    *records = 0;
    if (!node_in_range(node)) return node_error(kFunction);
    if (el_id > R8K2_L5_EVENT_LOG_MAX_ID) return range_error(kFunction, "el_id", -83);
    if (seek_mode > R8K2_L5_EVENT_SEEK_MAX) return range_error(kFunction, "seek_mode", -70);
    if (nrec > R8K2_L5_EVENT_READ_MAX) return range_error(kFunction, "nrec", -70);
    if (buffer == nullptr) return null_error(kFunction, "buffer");
    // The request is el_id, seek_mode, the position as a 32-bit little-endian value in bytes 2–5,
    // and nrec in byte 6.
    uint8_t request[7] = {(uint8_t)el_id, (uint8_t)seek_mode, 0, 0, 0, 0, (uint8_t)nrec};
    put_le32(request + 2, position);
    unsigned length = 0;
    // The answer is received multi-frame into at most the header plus nrec records. With nrec 0
    // only the header fits, which is how DumpEventLogToBinaryFile reads it.
    const unsigned size = R8K2_L5_EVENT_INFO_SIZE + nrec * R8K2_L5_EVENT_RECORD_SIZE;
    R8K2_ERR_t err = transfer(kFunction, node, R8K2_L5_PF_READ_EVENT_LOG, request, sizeof request, false, buffer, size,
                              true, &length);
    if (err != R8K2_SUCCESS) return err;
    // Fewer records than asked is an answer (the log holds no more); a header cut short or a
    // record cut short is not.
    if (length < R8K2_L5_EVENT_INFO_SIZE || (length - R8K2_L5_EVENT_INFO_SIZE) % R8K2_L5_EVENT_RECORD_SIZE != 0)
        return short_answer(kFunction, length);
    *records = (length - R8K2_L5_EVENT_INFO_SIZE) / R8K2_L5_EVENT_RECORD_SIZE;
    return R8K2_SUCCESS;
}

}  // namespace

// Writes a single format record, sent multi-frame with the log's ID in front, and accepts only the
// fixed 5-byte confirmation.
R8K2_ERR_t R8K2_L5_FormatEventLog(unsigned node, unsigned el_id, uint32_t argument, unsigned el_size)
{
    static const char kFunction[] = "R8K2_L5_FormatEventLog()";
    if (!node_in_range(node)) return node_error(kFunction);
    if (el_id > R8K2_L5_EVENT_LOG_MAX_ID) {
        R8K2_LOG_printf(1, "Error L5: %s - el_id parameter error - error %d\n", kFunction, -83);
        return -83;
    }
    // The largest size accepted here equals kLargestEventLog, the limit that the dump applies to a
    // header's size.
    if (el_size > 0xFFFE) {
        R8K2_LOG_printf(1, "Error L5: %s - el_size parameter error - error %d\n", kFunction, -84);
        return -84;
    }
    // The request is the log's ID followed by one zeroed event record that the next lines fill in.
    uint8_t request[1 + R8K2_L5_EVENT_RECORD_SIZE];
    memset(request, 0, sizeof request);
    request[0] = (uint8_t)el_id;
    uint8_t *record = request + 1;
    // Bytes 8 and 9 and the word at 10–11 are all ones. The size goes little-endian at 12–13 and
    // the argument at 16–19.
    record[8] = 0xFF;
    record[9] = 0xFF;
    put_le16(record + 10, 0xFFFF);
    put_le16(record + 12, el_size);
    put_le32(record + 16, argument);
    // The 10 bytes of format text fill bytes 20–29, just below the CRC.
    memcpy(record + 20, R8K2_L5_EVENT_FORMAT_TEXT, 10);
    // The CRC is set last: any byte changed after this line would no longer match it.
    R8K2_L5_SetEventLogCRC16(record);
    uint8_t answer[8];
    unsigned length = 0;
    R8K2_ERR_t err = transfer(kFunction, node, R8K2_L5_PF_FORMAT_EVENT_LOG, request, sizeof request, true, answer,
                              sizeof answer, false, &length);
    if (err != R8K2_SUCCESS) return err;
    // The node must answer with exactly the log's ID followed by four 0xFF bytes; any other answer
    // gives -85.
    const uint8_t expected[5] = {(uint8_t)el_id, 0xFF, 0xFF, 0xFF, 0xFF};
    if (length != sizeof expected || memcmp(answer, expected, sizeof expected) != 0) {
        R8K2_LOG_printf(1, "Error L5: %s - invalid response - error %d\n", kFunction, -85);
        return -85;
    }
    return R8K2_SUCCESS;
}

// Reads the log's header only, derives how many records to dump from it, and leaves the file
// writing to GetWholeEventLog.
R8K2_ERR_t R8K2_L5_DumpEventLogToBinaryFile(unsigned node, unsigned el_id, const char *path)
{
    uint8_t header[R8K2_L5_EVENT_INFO_SIZE];
    // nrec 0 fetches only the header, which holds the size and the absolute count.
    R8K2_ERR_t err = R8K2_L5_ReadEventLog(node, el_id, 0, 0, 0, header);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_ReadEventLog() - can't read info record\n");
        return err;
    }
    uint32_t last_index = 0, count = 0;
    // Cannot fail here, because all three pointers are local.
    R8K2_L5_GetSizeAndCountFromEventLogInfo(header, &last_index, &count);
    // The dump's length comes from the node: a log is never larger than a format can make it, so
    // a header claiming more would only start an endless series of reads.
    if (last_index >= kLargestEventLog) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_ReadEventLog() - log size %u out of range - error %d\n", last_index + 1,
                        -70);
        return -70;
    }
    // The number of records dumped is the smaller of count and last_index. For a size of 100
    // (last_index 99), a count of 40 dumps 40 records and a count of 250 dumps 99.
    return R8K2_L5_GetWholeEventLog(node, el_id, last_index, count, count < last_index ? count : last_index, path);
}

// Writes two header lines, then the records in batches of kDumpBatch with running numbers. It
// stops at the first failing batch.
R8K2_ERR_t R8K2_L5_GetWholeEventLog(unsigned node, unsigned el_id, uint32_t last_index, uint32_t absolute_count,
                                    uint32_t records, const char *path)
{
    static const char kFunction[] = "R8K2_L5_DumpEventLogToBinaryFile()";
    if (path == nullptr) return null_error(kFunction, "path");
    // The file is created, or emptied, before any record is read, so a failed dump leaves the
    // lines written up to that point.
    FILE *file = fopen(path, "w");
    if (file == nullptr) {
        R8K2_LOG_printf(1, "Error L5: %s - can't open %s\n", kFunction, path);
        return -112;
    }
    fprintf(file, "# event log size:  %u\n", last_index + 1);
    fprintf(file, "# absolute count:  %u", absolute_count);
    // The numbering starts at absolute_count − last_index, or at 0 when that would be negative.
    // With a count of 250 and last_index 99, the first record is numbered 151.
    uint32_t number = absolute_count >= last_index ? absolute_count - last_index : 0;
    R8K2_ERR_t err = R8K2_SUCCESS;
    uint32_t position = 0;
    // Whole batches are read while at least 7 records remain. For 20 records, batches run at
    // positions 0 and 7, and the last batch reads 6 records at position 14.
    for (; err == R8K2_SUCCESS && records - position >= kDumpBatch; position += kDumpBatch)
        err = dump_batch(file, node, el_id, position, kDumpBatch, &number);
    // The remainder may be 0; that read fetches only the header and writes no line.
    if (err == R8K2_SUCCESS) err = dump_batch(file, node, el_id, position, records - position, &number);
    // A close failure is reported only when every read succeeded, so an earlier read error keeps
    // its own code.
    if (fclose(file) != 0 && err == R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: %s - can't close %s\n", kFunction, path);
        return -112;
    }
    return err;
}

// The header holds the log's size as a 32-bit little-endian value at byte 0 and the absolute count
// at byte 4.
R8K2_ERR_t R8K2_L5_GetSizeAndCountFromEventLogInfo(const uint8_t *header, uint32_t *last_index, uint32_t *count)
{
    static const char kFunction[] = "R8K2_L5_GetSizeAndCountFromEventLogInfo()";
    if (header == nullptr) return null_error(kFunction, "info");
    if (last_index == nullptr) return null_error(kFunction, "size");
    if (count == nullptr) return null_error(kFunction, "count");
    // A size of 1 and an empty log both give last_index 0.
    const uint32_t size = get_le32(header);
    // An empty log has no last index; wrapping it would make a dump read billions of records.
    *last_index = size > 0 ? size - 1 : 0;
    *count = get_le32(header + 4);
    return R8K2_SUCCESS;
}

// *crc gets the stored CRC even when it does not match, so the caller can log both values next to
// -114.
R8K2_ERR_t R8K2_L5_GetEventLogCRC16(const uint8_t *record, uint16_t *crc)
{
    static const char kFunction[] = "R8K2_L5_GetEventLogCRC16()";
    if (record == nullptr) return null_error(kFunction, "record");
    if (crc == nullptr) return null_error(kFunction, "crc");
    *crc = (uint16_t)get_le16(record + 30);
    if (record_crc(record) != *crc) {
        R8K2_LOG_printf(1, "Error L5: %s - record crc error %d\n", kFunction, -114);
        return -114;
    }
    return R8K2_SUCCESS;
}

// Computes the CRC over the record as it stands, so it must be called after the last field is
// written, as FormatEventLog does.
R8K2_ERR_t R8K2_L5_SetEventLogCRC16(uint8_t *record)
{
    if (record == nullptr) return null_error("R8K2_L5_SetEventLogCRC16()", "record");
    put_le16(record + 30, record_crc(record));
    return R8K2_SUCCESS;
}

// Bytes 0–1 hold the date: day in bits 0–4, month in bits 5–8, and years after 2000 in bits 9–15.
// Bytes 2–3 hold the time: seconds ÷ 2 in bits 0–4, minutes in bits 5–10 and hours in bits 11–15.
// A time word of 0x6A6F gives 13 h, 19 min and 15 × 2 = 30 s.
R8K2_ERR_t R8K2_L5_GetEventLogTimeStruct(const uint8_t *record, struct tm *time)
{
    static const char kFunction[] = "R8K2_L5_GetEventLogTimeStruct()";
    if (record == nullptr) return null_error(kFunction, "record");
    if (time == nullptr) return null_error(kFunction, "time");
    const uint32_t date = get_le16(record), clock = get_le16(record + 2);
    // tm_wday, tm_yday and tm_isdst stay 0, and nothing is normalized, so a field the node sends
    // out of range arrives unchanged.
    memset(time, 0, sizeof *time);
    time->tm_sec = (int)(clock & 0x1F) * 2;
    time->tm_min = (int)((clock >> 5) & 0x3F);
    time->tm_hour = (int)(clock >> 11);
    time->tm_mday = (int)(date & 0x1F);
    // The month is stored 1–12, while tm_mon counts from 0.
    time->tm_mon = (int)((date >> 5) & 0x0F) - 1;
    // tm_year counts from 1900, so adding 100 turns the stored year after 2000 into that count.
    time->tm_year = (int)(date >> 9) + 100;
    return R8K2_SUCCESS;
}

// Splits record byte 8: bits 2–3 go to high_bits and bits 0–1 to low_bits. The upper four bits are
// not returned.
R8K2_ERR_t R8K2_L5_GetEventLogTransition(const uint8_t *record, uint8_t *high_bits, uint8_t *low_bits)
{
    static const char kFunction[] = "R8K2_L5_GetEventLogTransition()";
    if (record == nullptr) return null_error(kFunction, "record");
    if (high_bits == nullptr || low_bits == nullptr) return null_error(kFunction, "transition");
    *high_bits = (uint8_t)((record[8] >> 2) & 3);
    *low_bits = (uint8_t)(record[8] & 3);
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_L5_GetEventLogSa(const uint8_t *record, uint8_t *source_address)
{
    static const char kFunction[] = "R8K2_L5_GetEventLogSa()";
    if (record == nullptr) return null_error(kFunction, "record");
    if (source_address == nullptr) return null_error(kFunction, "sa");
    *source_address = record[9];
    return R8K2_SUCCESS;
}

// size is the byte size of words, and it must be exactly 20 for the ten words read little-endian
// from bytes 10–29; any other size gives -115.
R8K2_ERR_t R8K2_L5_GetEventLogWords(const uint8_t *record, uint16_t *words, unsigned size)
{
    static const char kFunction[] = "R8K2_L5_GetEventLogWords()";
    if (record == nullptr) return null_error(kFunction, "record");
    if (words == nullptr) return null_error(kFunction, "words");
    if (size != 20) {
        R8K2_LOG_printf(1, "Error L5: %s - parameter size out of range - error %d\n", kFunction, -115);
        return -115;
    }
    for (unsigned i = 0; i < 10; ++i) words[i] = (uint16_t)get_le16(record + 10 + 2 * i);
    return R8K2_SUCCESS;
}

// Copies bytes 4–7 as stored, without reordering them into a 32-bit value.
R8K2_ERR_t R8K2_L5_GetEventLogAGUID(const uint8_t *record, uint8_t *aguid)
{
    static const char kFunction[] = "R8K2_L5_GetEventLogAGUID()";
    if (record == nullptr) return null_error(kFunction, "record");
    if (aguid == nullptr) return null_error(kFunction, "aguid");
    memcpy(aguid, record + 4, 4);
    return R8K2_SUCCESS;
}

// Every filter is range-checked before the node is asked, and the request ID must come back in the
// answer.
R8K2_ERR_t R8K2_L5_ReadAlarmStatus(unsigned node, uint32_t AGUID, unsigned direction, unsigned filter_status,
                                   unsigned filter_priority, unsigned filter_group, unsigned request_ID,
                                   uint8_t *alarm_status)
{
    static const char kFunction[] = "R8K2_L5_ReadAlarmStatus()";
    if (!node_in_range(node)) return node_error(kFunction);
    if (direction > 2) return range_error(kFunction, "direction", -70);
    if (filter_status > 15) return range_error(kFunction, "filter_status", -70);
    if (filter_priority > 255) return range_error(kFunction, "filter_priority", -70);
    if (filter_group > 255) return range_error(kFunction, "filter_group", -70);
    if (request_ID > 255) return range_error(kFunction, "request_ID", -70);
    if (alarm_status == nullptr) return null_error(kFunction, "alarm_status");
    // Byte 4 puts the direction in bits 6–7 and the status filter in bits 0–3; direction 2 with
    // status 5 gives 133. The AGUID goes little-endian into bytes 0–3 on the next line.
    uint8_t request[8] = {0, 0, 0, 0, (uint8_t)(direction * 64 + filter_status), (uint8_t)filter_priority,
                          (uint8_t)filter_group, (uint8_t)request_ID};
    put_le32(request, AGUID);
    uint8_t answer[8];
    unsigned length = 0;
    R8K2_ERR_t err = transfer(kFunction, node, R8K2_L5_PF_READ_ALARM, request, sizeof request, false, answer,
                              sizeof answer, false, &length);
    if (err != R8K2_SUCCESS) return err;
    // Only a full 8-byte answer is read, because the request ID sits in its last byte.
    if (length < sizeof answer) return short_answer(kFunction, length);
    // An answer with four zero bytes in place of the AGUID means no alarm has that AGUID (-86).
    if (all_zero(answer, 4)) return no_aguid_match();
    // A mismatched request ID means this is not the answer to this request, and it gives -87.
    if (answer[7] != request_ID) {
        R8K2_LOG_printf(1, "Error L5: %s - received request_ID wrong - error %d\n", kFunction, -87);
        return -87;
    }
    *alarm_status = answer[4];
    return R8K2_SUCCESS;
}

// The request is only the AGUID. The answer carries the alarm's status before and after the
// acknowledgement in bytes 4 and 5.
R8K2_ERR_t R8K2_L5_AlarmAck(unsigned node, uint32_t AGUID, uint8_t *alm_sts_before, uint8_t *alm_sts_after)
{
    static const char kFunction[] = "R8K2_L5_AlarmAck()";
    if (!node_in_range(node)) return node_error(kFunction);
    if (alm_sts_before == nullptr) return null_error(kFunction, "alm_sts_before");
    if (alm_sts_after == nullptr) return null_error(kFunction, "alm_sts_after");
    uint8_t request[4];
    put_le32(request, AGUID);
    uint8_t answer[8];
    unsigned length = 0;
    R8K2_ERR_t err = transfer(kFunction, node, R8K2_L5_PF_ACK_ALARM, request, sizeof request, false, answer,
                              sizeof answer, false, &length);
    if (err != R8K2_SUCCESS) return err;
    // Six bytes are enough here, because bytes 6 and 7 are not read.
    if (length < 6) return short_answer(kFunction, length);
    if (all_zero(answer, 4)) return no_aguid_match();
    *alm_sts_before = answer[4];
    *alm_sts_after = answer[5];
    return R8K2_SUCCESS;
}

// Returns the two 32-bit little-endian words of the node's clock as they arrive, without
// interpreting them.
R8K2_ERR_t R8K2_L5_ReadDateTime(unsigned node, uint32_t result[2])
{
    static const char kFunction[] = "R8K2_L5_ReadDateTime()";
    if (!node_in_range(node)) return node_error(kFunction);
    if (result == nullptr) return null_error(kFunction, "result");
    uint8_t answer[8];
    unsigned length = 0;
    R8K2_ERR_t err =
        transfer(kFunction, node, R8K2_L5_PF_READ_CLOCK, nullptr, 0, false, answer, sizeof answer, false, &length);
    if (err != R8K2_SUCCESS) return err;
    if (length < sizeof answer) return short_answer(kFunction, length);
    result[0] = get_le32(answer);
    result[1] = get_le32(answer + 4);
    return R8K2_SUCCESS;
}

// The node must echo all eight bytes written, else -88, so a clock write is confirmed only by its
// echo.
R8K2_ERR_t R8K2_L5_WriteDateTime(unsigned node, const uint32_t date_time[2])
{
    static const char kFunction[] = "R8K2_L5_WriteDateTime()";
    if (!node_in_range(node)) return node_error(kFunction);
    if (date_time == nullptr) return null_error(kFunction, "date_time");
    uint8_t request[8];
    put_le32(request, date_time[0]);
    put_le32(request + 4, date_time[1]);
    uint8_t answer[8];
    unsigned length = 0;
    R8K2_ERR_t err = transfer(kFunction, node, R8K2_L5_PF_WRITE_CLOCK, request, sizeof request, false, answer,
                              sizeof answer, false, &length);
    if (err != R8K2_SUCCESS) return err;
    if (length != sizeof answer || memcmp(answer, request, sizeof request) != 0) {
        R8K2_LOG_printf(1, "Error L5: %s - answer data error %d\n", kFunction, -88);
        return -88;
    }
    return R8K2_SUCCESS;
}

// Only the P, R and F classes and the two commands are accepted, and the answer must repeat the
// command and class bytes.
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
    // The request is the command, the class, and the argument as a 32-bit little-endian value in
    // bytes 2–5; bytes 6–7 stay zero.
    uint8_t request[8] = {(uint8_t)command, (uint8_t)memory_class, 0, 0, 0, 0, 0, 0};
    put_le16(request + 2, argument & 0xFFFF);
    put_le16(request + 4, argument >> 16);
    uint8_t answer[8];
    unsigned dlc = 0;
    R8K2_ERR_t err = exchange(kFunction, node, R8K2_L5_PF_MEM_ARRAY_CMD, request, sizeof request, answer, sizeof answer, &dlc);
    if (err != R8K2_SUCCESS) return err;
    // The answer is eight bytes; a shorter one would pass the zeros of the buffer as its value.
    if (dlc < sizeof answer) return short_answer(kFunction, dlc);
    // The first two answer bytes must echo the request's command and class, else -82.
    if (answer[0] != request[0] || answer[1] != request[1]) {
        R8K2_LOG_printf(1, "Error L5: %s - answer data error %d\n", kFunction, -82);
        return -82;
    }
    // out may be null when only the success matters; otherwise it gets answer bytes 2–5
    // little-endian.
    if (out != nullptr)
        *out = answer[2] | (uint32_t)answer[3] << 8 | (uint32_t)answer[4] << 16 | (uint32_t)answer[5] << 24;
    return R8K2_SUCCESS;
}

// ---- files and remote shell ------------------------------------------------------------------

namespace {

// Attempts per block, counting the first one.
constexpr unsigned kWriteFileTries = 3;
constexpr unsigned kPollPauseMs = 50;

// Returns 0, which lets the upload go on; a nonzero return from any callback ends
// R8K2_L5_WriteFile with -144.
int default_write_file_callback(unsigned bytes_sent, unsigned total_bytes, const char *filename)
{
    R8K2_LOG_printf(3, "R8K2_L5_WriteFile_StatusCallback(file %s: %u bytes of %u)\n", filename, bytes_sent, total_bytes);
    return 0;
}

R8K2_L5_WriteFile_StatusCallback_t write_file_callback = default_write_file_callback;

// Closes the file on every return path. ReadFile closes it itself and sets f to null so it can
// check fclose's result without a second close.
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
    // Downloads are read by offset, so asking again for a block is harmless, unlike uploads.
    R8K2_ERR_t err = filter_and_clean(node, "ReadFileBlock()");
    if (err != R8K2_SUCCESS) return err;
    // The request is the offset as a 32-bit little-endian value (two halves) followed by the
    // largest block wanted, as 16 bits.
    uint8_t request[6];
    put_le16(request, offset & 0xFFFF);
    put_le16(request + 2, offset >> 16);
    put_le16(request + 4, R8K2_L5_FILE_BLOCK_SIZE);
    if ((err = R8K2_L4_SendMsgSingle(node, R8K2_L5_PF_READ_FILE, request, sizeof request)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: ReadFileBlock() - request error %d\n", err);
        return err;
    }
    // The answer is multi-frame and at most one block long; a length of 0 marks the end of the
    // file.
    if ((err = R8K2_L4_RcvMsgMulti(node, R8K2_L5_PF_READ_FILE + 1, block, R8K2_L5_FILE_BLOCK_SIZE, length)) !=
        R8K2_SUCCESS)
        R8K2_LOG_printf(1, "Error L5: ReadFileBlock() - answer error %d\n", err);
    return err;
}

// *maybe_stored tells a failure after the whole request went out without a refusal coming back
// (no answer in time, a bus-off, a driver error): the node may have appended the block, and as
// blocks carry no offset a second copy would be appended after it.
R8K2_ERR_t WriteFileBlock(unsigned node, const uint8_t *block, unsigned size, bool *maybe_stored)
{
    *maybe_stored = false;
    // Size must be 1 to R8K2_L5_FILE_BLOCK_SIZE; a size outside that range gives -70 before any
    // frame is sent.
    if (size == 0 || size > R8K2_L5_FILE_BLOCK_SIZE) {
        R8K2_LOG_printf(1, "Error L5: WriteFileBlock() - parameter size out of range - error %d\n", -70);
        return -70;
    }
    R8K2_ERR_t err = filter_and_clean(node, "WriteFileBlock()");
    if (err != R8K2_SUCCESS) return err;
    // A failure while sending returns with *maybe_stored still false.
    if ((err = R8K2_L4_SendMsgMulti(node, R8K2_L5_PF_WRITE_FILE, block, size)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: WriteFileBlock() - request error %d\n", err);
        return err;
    }
    uint8_t answer[8];
    unsigned dlc = 0;
    // The answer is read single-frame. Only -66, the node's refusal, counts as a failure that
    // stored nothing.
    if ((err = R8K2_L4_RcvMsgSingle(node, R8K2_L5_PF_WRITE_FILE + 1, answer, sizeof answer, &dlc)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: WriteFileBlock() - answer error %d\n", err);
        *maybe_stored = err != -66;
    }
    return err;
}

// After a refused block the node goes on refusing the block's frames that were still on their way;
// those refusals are read off until the node's frames have stopped for a while (and for two
// seconds at most), so that none of them is taken for the answer to the block sent again.
void drain_refusals()
{
    // The drain reads frames in rounds of 100 ms, ending on the first round in which no frame
    // arrives, for at most 20 rounds.
    constexpr unsigned kQuietMs = 100;
    constexpr unsigned kMaxRounds = 2000 / kQuietMs;
    R8K2_L2_CAN_MsgData_t f;
    // Refusals that keep coming for 250 ms fill rounds 1 to 3; round 4 stays silent and returns
    // after about 400 ms.
    for (unsigned round = 0; round < kMaxRounds; ++round) {
        R8K2_L3_StartReadLoopTimer(kQuietMs);
        unsigned frames = 0;
        while (R8K2_L3_ReadUntilTimeout(&f) == R8K2_SUCCESS) ++frames;
        if (frames == 0) return;
    }
}

// The time a node takes for work the station must await (a shell command): from the request's
// first frame to its answer read, less the wire time of every frame exchanged meanwhile (the
// request's frames may still be on the wire when the send returns); noted as a wait for the
// job's timeline.
class DeviceWork {
public:
    // Starts the clock and the bit count. ShellCommandFast builds it after setting the filter and
    // before sending, so filter time is not counted as the node's work.
    DeviceWork()
    {
        clock_gettime(CLOCK_MONOTONIC, &start_);
        R8K2_L2_GetTraffic(nullptr, &bits_);
    }
    // Reports the elapsed time less the wire time of the frames exchanged meanwhile, under the
    // given rule name.
    void Note(const char *rule) const
    {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const struct timespec took = timespec_sub(&now, &start_);
        int64_t ns = (int64_t)took.tv_sec * 1000000000 + took.tv_nsec;
        uint64_t bits = 0;
        R8K2_L2_GetTraffic(nullptr, &bits);
        const unsigned kbit = R8K2_L2_IsOpen() ? R8K2_L2_GetBitRate() : 0;
        // The bits are turned into nanoseconds at the bus rate in kbit/s: 2000 bits at 250 kbit/s
        // subtract 2000 × 1,000,000 / 250 = 8,000,000 ns, that is 8 ms. With the bus closed or a
        // rate of 0, nothing is subtracted.
        if (kbit > 0) ns -= (int64_t)((bits - bits_) * 1000000u / kbit);
        // When the wire time exceeds the measured time, the wait is recorded as 0 rather than as a
        // negative value.
        R8K2_L2_NoteWait(rule, ns > 0 ? (uint64_t)ns : 0);
    }

private:
    // The start time and the bit count at construction; Note compares against them.
    struct timespec start_;
    uint64_t bits_ = 0;
};

// Checks of both shell calls, in the order node, command, result.
R8K2_ERR_t check_shell_args(const char *function, unsigned node, const char *cmd, const int32_t *response)
{
    // Checks run in the order node (-64), command (-3), response (-3), before any frame is sent.
    if (!node_in_range(node)) return node_error(function);
    if (cmd == nullptr) return invalid(function, "cmd");
    if (response == nullptr) return invalid(function, "response");
    return R8K2_SUCCESS;
}

// Logs a failed inner shell call under the polling call's name and passes its code on unchanged.
R8K2_ERR_t polling_failure(R8K2_ERR_t err)
{
    R8K2_LOG_printf(1, "Error L5: R8K2_L5_ShellCommandPolling() - R8K2_L5_ShellCommandFast() problem %d\n", err);
    return err;
}

}  // namespace

// Null restores the default, so the upload always has a callback to call.
void R8K2_L5_WriteFile_SetStatusCallback(R8K2_L5_WriteFile_StatusCallback_t callback)
{
    write_file_callback = callback != nullptr ? callback : default_write_file_callback;
}

// Downloads the node's file into filename block by block, asking each time from the offset reached
// so far, until the node answers with an empty block.
R8K2_ERR_t R8K2_L5_ReadFile(unsigned node, const char *filename)
{
    static const char kFunction[] = "R8K2_L5_ReadFile()";
    if (!node_in_range(node)) return node_error(kFunction);
    if (filename == nullptr) return invalid(kFunction, "filename");
    // The local file is created or emptied before the first block, so a failed download leaves
    // whatever was written.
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
        // An empty block is the only end of the loop other than an error.
        if (length == 0) break;
        if (fwrite(block, 1, length, out.f) != length) {
            R8K2_LOG_printf(1, "Error PBIN: R8K2_L5_ReadFile() - can't write file %s - error %d\n", filename, -112);
            return -112;
        }
        // The offset advances by the bytes received, so blocks shorter than the full size are
        // fine.
        offset += length;
    }
    // An explicit close, because a failed flush at close is the last chance to see a write error.
    const int closed = fclose(out.f);
    out.f = nullptr;
    if (closed != 0) {
        R8K2_LOG_printf(1, "Error PBIN: R8K2_L5_ReadFile() - can't close file %s - error %d\n", filename, -112);
        return -112;
    }
    return R8K2_SUCCESS;
}

namespace {

// The digest of the first length bytes of the open file; its position is kept.
bool prefix_md5(FILE *f, long length, std::string *digest)
{
    // Hashes the first length bytes of the file from its start and restores the position, which
    // lets the upload continue reading where it stopped.
    const long position = ftell(f);
    if (position < 0 || fseek(f, 0, SEEK_SET) != 0) return false;
    R8K2_MD5 md5;
    unsigned char buffer[4096];
    long left = length;
    while (left > 0) {
        // Reads at most 4096 bytes at a time, and never past length.
        const size_t n = fread(buffer, 1, (size_t)std::min<long>(left, (long)sizeof buffer), f);
        // End of file or a read error stops the loop, and left stays above zero.
        if (n == 0) break;
        md5.Update(buffer, n);
        left -= (long)n;
    }
    *digest = md5.FinalHex();
    // False when the file is shorter than length or a seek fails; *digest is set even then.
    return fseek(f, position, SEEK_SET) == 0 && left == 0;
}

// Whether the node's transfer file holds exactly the first length bytes of the local file: the
// answer is the exit status of a command that compares digests on the node. False also when the
// node cannot be asked.
bool node_holds(unsigned node, FILE *f, long length)
{
    // Runs a command on the node through ShellCommandFast and takes its exit status of 0 as
    // "holds".
    std::string command;
    if (length == 0) {
        // For length 0, test ! -s succeeds when the file is missing or empty.
        command = "test ! -s /var/tmp/candaemon-filewrite";
    } else {
        std::string digest;
        if (!prefix_md5(f, length, &digest)) return false;
        // md5sum prints the digest followed by a space; grep -q exits with 0 only when the line
        // starts with the local digest and that space.
        command = "md5sum < /var/tmp/candaemon-filewrite | grep -q '^" + digest + " '";
    }
    int32_t status = -1;
    // A failed shell call counts as "does not hold", which ask_block_fate can turn into kUnknown.
    return R8K2_L5_ShellCommandFast(node, command.c_str(), &status, nullptr) == R8K2_SUCCESS && status == 0;
}

// What the node's file shows about a block whose answer did not come: already in the file, not in
// it, or neither.
enum class BlockFate { kStored, kMissing, kUnknown };

// A block whose answer did not come may or may not have been appended, and blocks carry no
// offset: sent again blindly it could stand twice in the node's file. The node's file is
// compared with the bytes sent so far, with and without the block; only a node that holds
// exactly the bytes before it gets it again. An upload into a file that was not empty when it
// began matches neither, and fails as before.
BlockFate ask_block_fate(unsigned node, FILE *f, long sent_with_block, long block)
{
    // The check with the block comes first, so a block that did arrive is never sent a second
    // time.
    if (node_holds(node, f, sent_with_block)) return BlockFate::kStored;
    if (node_holds(node, f, sent_with_block - block)) return BlockFate::kMissing;
    return BlockFate::kUnknown;
}

}  // namespace

// Uploads a local file block by block, stopping at the first block that cannot be placed. Blocks
// already appended stay on the node after a failure or an abort.
R8K2_ERR_t R8K2_L5_WriteFile(unsigned node, const char *filename)
{
    static const char kFunction[] = "R8K2_L5_WriteFile()";
    if (!node_in_range(node)) return node_error(kFunction);
    if (filename == nullptr) return invalid(kFunction, "filename");
    LocalFile in(filename, "rb");
    long size = -1;
    // When the open fails, size stays -1 and the test below returns before it reaches fseek with a
    // null file.
    if (in.f != nullptr && fseek(in.f, 0, SEEK_END) == 0) size = ftell(in.f);
    if (size < 0 || fseek(in.f, 0, SEEK_SET) != 0) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_WriteFile() - can't open file %s - error %d\n", filename, -112);
        return -112;
    }
    // Too large a file fails before any block is sent.
    if (size > R8K2_L5_WRITE_FILE_MAX_SIZE) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_WriteFile() - can't write file %s, size is too big - error %d\n",
                        filename, -112);
        return -112;
    }
    uint8_t block[R8K2_L5_FILE_BLOCK_SIZE];
    // Counts the bytes read from the file, including the current block; that is the length
    // ask_block_fate compares with the block.
    unsigned sent = 0;
    do {
        // Each block is full size except the last, which carries what remains.
        const unsigned want = (unsigned)std::min<long>(R8K2_L5_FILE_BLOCK_SIZE, size - (long)sent);
        const unsigned got = (unsigned)fread(block, 1, want, in.f);
        // A file that shrank under the upload would otherwise be reported complete.
        if (got != want) {
            R8K2_LOG_printf(1, "Error L5: R8K2_L5_WriteFile() - can't read file %s - error %d\n", filename, -112);
            return -112;
        }
        // Counted before the send, so during retries sent already includes this block.
        sent += got;
        R8K2_ERR_t err = R8K2_SUCCESS;
        bool maybe_stored = false;
        // Only a block the node has not taken is sent again: a refused one, or one whose answer
        // did not come and that the node's file shows to be missing. The late answer of a block
        // is cleared off before the next request, so it is never taken for another's.
        for (unsigned attempt = 1; attempt <= kWriteFileTries; ++attempt) {
            // A block accepted on any attempt ends the retries.
            if ((err = WriteFileBlock(node, block, got, &maybe_stored)) == R8K2_SUCCESS) break;
            if (maybe_stored) {
                const BlockFate fate = ask_block_fate(node, in.f, (long)sent, (long)got);
                // A block the node's file shows as stored is taken as written; an unknown fate
                // keeps the error and ends the attempts.
                if (fate == BlockFate::kStored) err = R8K2_SUCCESS;
                if (fate != BlockFate::kMissing) break;
            }
            // A failed send or a refusal leads to another attempt, as does a block shown to be
            // missing.
            if (attempt < kWriteFileTries) {
                R8K2_LOG_printf(2, "Error L5: R8K2_L5_WriteFile() - retry %u\n", attempt);
                // Only after a refusal are the refusals still on their way read off, so none of
                // them answers the next attempt.
                if (err == -66) drain_refusals();
            }
        }
        if (err != R8K2_SUCCESS) {
            R8K2_LOG_printf(1, "Error L5: R8K2_L5_WriteFile() - write file %s failed - error %d\n", filename, err);
            return err;
        }
        // The callback is told after every block, with the bytes sent so far and the file's size.
        if (write_file_callback(sent, (unsigned)size, filename) != 0) {
            R8K2_LOG_printf(1, "Error L5: R8K2_L5_WriteFile() - write file aborted - error %d\n", -144);
            return -144;
        }
    } while (sent < (unsigned long)size);
    R8K2_LOG_printf(2, "R8K2_L5_WriteFile() - uploading file '%s' concluded\n", filename);
    return R8K2_SUCCESS;
}

// Runs cmd on the node and returns its 32-bit result from a 4-byte little-endian answer. The time
// the node took is noted as device work.
R8K2_ERR_t R8K2_L5_ShellCommandFast(unsigned node, const char *cmd, int32_t *response, time_t *timestamp)
{
    static const char kFunction[] = "R8K2_L5_ShellCommandFast()";
    R8K2_ERR_t err = check_shell_args(kFunction, node, cmd, response);
    if (err != R8K2_SUCCESS) return err;
    if ((err = filter_and_clean(node, kFunction)) != R8K2_SUCCESS) return err;
    const DeviceWork work;
    // The command is sent multi-frame without its terminating NUL.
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
    // The work is noted once any answer has come, even one that then fails the length check.
    work.Note("display terminal: runs the shell command");
    // A short answer would pass a made-up result for the command's.
    if (dlc < sizeof answer) {
        R8K2_LOG_printf(1, "Error L5: %s - answer length error %d\n", kFunction, -70);
        return -70;
    }
    // The timestamp is the host's time in whole seconds when the answer arrived;
    // ShellCommandPolling measures its timeout with it.
    if (timestamp != nullptr) *timestamp = time(nullptr);
    *response = (int32_t)(answer[0] | (uint32_t)answer[1] << 8 | (uint32_t)answer[2] << 16 | (uint32_t)answer[3] << 24);
    return R8K2_SUCCESS;
}

// Starts cmd in the background on the node, then polls the node's process list until no matching
// line is found or the timeout passes.
R8K2_ERR_t R8K2_L5_ShellCommandPolling(unsigned node, const char *cmd, unsigned timeout_ms, int32_t *response)
{
    static const char kFunction[] = "R8K2_L5_ShellCommandPolling()";
    R8K2_ERR_t err = check_shell_args(kFunction, node, cmd, response);
    if (err != R8K2_SUCCESS) return err;
    const std::string command(cmd);
    // The trailing " &" lets the start request return without waiting for the command to finish.
    const std::string background = command + " &";
    // The watch looks for the command's first word; a command without a space is searched for
    // whole, because find returns npos and substr keeps the whole string. For "sleep 5" the watch
    // greps for sleep.
    const std::string watch = "ps -ef | grep -v grep | grep " + command.substr(0, command.find(' '));
    int32_t result = 0;
    time_t start = 0, now = 0;
    if ((err = R8K2_L5_ShellCommandFast(node, background.c_str(), &result, &start)) != R8K2_SUCCESS)
        return polling_failure(err);
    for (;;) {
        if ((err = R8K2_L5_ShellCommandFast(node, watch.c_str(), &result, &now)) != R8K2_SUCCESS)
            return polling_failure(err);
        // A nonzero status means grep found no matching line; *response gets the watch command's
        // status.
        if (result != 0) {
            *response = result;
            return R8K2_SUCCESS;
        }
        // Both times are whole seconds, so the timeout is checked in steps of one second. A
        // timeout of 1500 ms gives up only once the two timestamps are 2 s apart.
        if ((uint64_t)(now - start) * 1000 >= timeout_ms) {
            R8K2_LOG_printf(1, "Error L5: R8K2_L5_ShellCommandPolling() - timeout - error %d\n", -1);
            return -1;
        }
        // Pauses 50 ms between polls. A failed pause ends the polling with its own code.
        if ((err = R8K2_L2_Pause(kPollPauseMs, "shell command: polling pause, 50 ms")) != R8K2_SUCCESS) return err;
    }
}
