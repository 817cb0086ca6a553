/*
 * Implements the KBT controller protocol on the layer-2 line and the shared layer-3 read deadline.
 * R8K2_L4_KBT_SendReceive checks its arguments, points the layer-2 filter at the answer
 * identifier, cleans the line, writes one request and then reads until an answer echoes it or the
 * 1500 ms deadline passes. R8K2_L4_KBT_ReceiveBootMessage follows the same order of filter, clean
 * and deadline on 0x700 + node, and reports how long the boot message took. Both use the one
 * process-wide deadline, so each starts it before its read loop.
 */
#include "R8K2_L4_KBT.h"

#include <string.h>
#include <time.h>

#include "R8K2_L2_common.h"
#include "R8K2_L3_api.h"
#include "R8K2_L4_qx5_debug.h"
#include "R8K2_log_file_lnx.h"

namespace {

constexpr unsigned kCobIdTx = 0x40;
constexpr unsigned kCobIdRx = 0x41;
constexpr unsigned kBootMessageBase = 0x700;
constexpr unsigned kAnswerTimeoutMs = 1500;
constexpr unsigned kMaxUnit = 15;

bool is_boot_message(const R8K2_L2_CAN_MsgData_t &f)
{
    static const uint8_t pattern[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    // Bytes 0..3 must be zero, byte 4 is the unit (below 16) and bytes 5..7 must be 0, 0, 1. For
    // example, [0,0,0,0,7,0,0,1] is unit 7, and [0,0,0,0,16,0,0,1] is rejected.
    return f.DLC == 8 && memcmp(f.data, pattern, 4) == 0 && f.data[4] < 16 && memcmp(f.data + 5, pattern + 5, 3) == 0;
}

}  // namespace

unsigned R8K2_L4_KBT_GetCOBID_TX(void)
{
    return kCobIdTx;
}

unsigned R8K2_L4_KBT_GetCOBID_RX(void)
{
    return kCobIdRx;
}

R8K2_ERR_t R8K2_L4_KBT_SendReceive(unsigned kbtunit, unsigned write1read0, unsigned memclass, unsigned offset,
                                   unsigned length, const uint8_t *txdata, uint8_t *rxdata)
{
    if (kbtunit > kMaxUnit) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_KBT_SendReceive - parameter kbtunit out of range - error %d\n", -64);
        return -64;
    }
    if (offset > 0xFFFF) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_KBT_SendReceive - parameter offset out of range - error %d\n", -70);
        return -70;
    }
    if (length < 1 || length > 4) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_KBT_SendReceive - parameter length out of range - error %d\n", -70);
        return -70;
    }
    if (write1read0 > 1) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_KBT_SendReceive - parameter write1read0 out of range - error %d\n",
                        -70);
        return -70;
    }
    if ((write1read0 == 1 && txdata == nullptr) || (write1read0 == 0 && rxdata == nullptr)) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_KBT_SendReceive - parameter txdata isn't valid - error %d\n", -3);
        return -3;
    }

    R8K2_ERR_t err = R8K2_L2_SetFilter(0, kCobIdRx, 0);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_KBT_SendReceive - R8K2_L2_SetFilter() error %d\n", err);
        return err;
    }
    err = R8K2_L2_Clean();
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_KBT_SendReceive - R8K2_L2_Clean() error %d\n", err);
        return err;
    }

    const unsigned own = R8K2_L4_GetSAMaster();
    R8K2_L2_CAN_MsgData_t req;
    memset(&req, 0, sizeof req);
    req.extended = 0;
    req.COB_ID = kCobIdTx;
    // The unit goes in the high nibble and the loader's own address, capped at 15, in the low
    // nibble: unit 3 with address 18 gives 0x3F.
    req.data[0] = (uint8_t)(kbtunit * 16 + (own < 15 ? own : 15));
    // Bit 7 is the direction, bits 4..6 the length (1..4) and the low nibble the memory class, cut
    // to 4 bits. A write of 2 bytes to class 5 gives 0x80 | 0x20 | 0x05 = 0xA5.
    req.data[1] = (uint8_t)((write1read0 << 7) | (length << 4) | (memclass & 0x0F));
    // The offset is sent low byte first in bytes 2 and 3.
    req.data[2] = (uint8_t)(offset & 0xFF);
    req.data[3] = (uint8_t)(offset >> 8);
    if (write1read0 == 1) {
        memcpy(req.data + 4, txdata, length);
        // A write always sends 8 bytes; the bytes past length stay zero from the memset.
        req.DLC = 8;
    } else {
        req.DLC = 4;
    }
    err = R8K2_L2_Write(&req);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_KBT_SendReceive - request error %d\n", err);
        return err;
    }

    // A write is confirmed by the echo of the whole request; a read by the echo of its head.
    const unsigned compare = write1read0 == 1 ? length + 4 : 4;
    // This also discards what was waiting, so an answer to an earlier request cannot be taken for
    // this one.
    R8K2_L3_StartReadLoopTimer(kAnswerTimeoutMs);
    R8K2_L2_CAN_MsgData_t ans;
    while ((err = R8K2_L3_ReadUntilTimeout(&ans)) != -1) {
        if (err != R8K2_SUCCESS) return err;
        // Both directions need the 4-byte head plus length bytes; shorter frames on 0x41 are
        // skipped.
        if (ans.extended != 0 || ans.COB_ID != kCobIdRx || ans.DLC < length + 4) continue;
        if (memcmp(ans.data, req.data, compare) != 0) continue;
        if (write1read0 == 0) memcpy(rxdata, ans.data + 4, length);
        return R8K2_SUCCESS;
    }
    return -1;
}

// On a successful pointer check, *kbtunit is set to -1 first, so every later failure leaves -1
// there.
R8K2_ERR_t R8K2_L4_KBT_ReceiveBootMessage(unsigned node, unsigned timeout_ms, int *kbtunit)
{
    if (kbtunit == nullptr) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_KBT_ReceiveBootMessage - parameter kbtunit isn't valid - error %d\n", -3);
        return -3;
    }
    *kbtunit = -1;
    // The node is not range-checked: node 5 listens on 0x705.
    const unsigned id = kBootMessageBase + node;
    R8K2_ERR_t err = R8K2_L2_SetFilter(0, id, 0);
    if (err == R8K2_SUCCESS) err = R8K2_L2_Clean();
    if (err == R8K2_SUCCESS) err = R8K2_L3_StartReadLoopTimer(timeout_ms);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_KBT_ReceiveBootMessage - cannot prepare the line - error %d\n", err);
        return err;
    }
    struct timespec start;
    // Taken after the deadline starts, so the measured wait covers only the read loop.
    clock_gettime(CLOCK_MONOTONIC, &start);
    R8K2_L2_CAN_MsgData_t f;
    while ((err = R8K2_L3_ReadUntilTimeout(&f)) != -1) {
        if (err != R8K2_SUCCESS) return err;
        if (f.DLC != 8 || f.extended != 0 || f.COB_ID != id) continue;
        if (is_boot_message(f)) {
            *kbtunit = f.data[4];
            // The restarted application's start-up: the device's time, which the procedure waits out.
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The elapsed time is passed on in nanoseconds: 1 s and 250 ms gives 1 250 000 000.
            const struct timespec waited = timespec_sub(&now, &start);
            R8K2_L2_NoteWait("controller: boot message after the restart",
                             (uint64_t)waited.tv_sec * 1000000000u + (uint64_t)waited.tv_nsec);
            return R8K2_SUCCESS;
        }
        // A frame on the boot identifier that does not fit the pattern is logged, and the wait
        // goes on under the same deadline.
        R8K2_LOG_printf(1, "unexpected kbt boot message received: %03lX [%02X %02X %02X %02X %02X %02X %02X %02X]\n",
                        (unsigned long)f.COB_ID, f.data[0], f.data[1], f.data[2], f.data[3], f.data[4], f.data[5],
                        f.data[6], f.data[7]);
    }
    // Reached only when the read loop returns -1, meaning the deadline passed.
    return -160;
}
