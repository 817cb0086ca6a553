/*
 * Implements layer-4 messaging between this loader and single nodes on 29-bit extended
 * identifiers, built by R8K2_L4_MakeCOBID from PF, destination and the loader's source address.
 * Sends check the node and an even PF, then write frames. Receives check an odd PF, start the
 * shared layer-3 deadline and read through receive_from, which skips frames not from the named
 * node to this loader. A NACK ends any receive. Multi-frame messages split data into a header
 * frame and numbered continuation frames, and the receiver checks the numbering. The parallel read
 * sends every request first and then settles answers against pending items. SA_master caches the
 * loader's address for all of these.
 */
#include "R8K2_L4_qx5_debug.h"

#include <assert.h>
#include <string.h>

#include "R8K2_L2_common.h"
#include "R8K2_L3_api.h"
#include "R8K2_log_file_lnx.h"

namespace {

// The loader's own source address; -1 until read from the configuration file or set.
int SA_master = -1;

// The largest even PF a send accepts, since 0xFF is reserved for NACK on receive.
constexpr unsigned kPfMax = 0xFE;
constexpr unsigned kPfReadArray = 4;
constexpr unsigned kPfReadArrayAnswer = 5;
constexpr unsigned kParallelGroup = 10;
// After every 10 requests the pause is 2500 / bit rate ms in integer division: 250 kbit/s gives 10
// ms, 1000 gives 2, and anything above 2500 gives 0.
constexpr unsigned kParallelPauseFactor = 2500;  // ms x kbit/s: 10 ms at 250 kbit/s

bool node_in_range(unsigned node) { return node >= R8K2_L4_NODE_MIN && node <= R8K2_L4_NODE_MAX; }

// The first checks of every send (even PF up to 0xFE) and receive (odd PF up to 0xFF).
R8K2_ERR_t check_node_and_pf(const char *function, const char *node_name, unsigned node, unsigned pf, bool receive)
{
    if (!node_in_range(node)) {
        R8K2_LOG_printf(1, "Error L4: %s - parameter %s out of range - error %d\n", function, node_name, -64);
        return -64;
    }
    // A send needs an even PF up to 0xFE and a receive an odd one up to 0xFF. For example, PF 4 on
    // a receive, or PF 5 on a send, gives -65.
    if ((pf & 1) != (receive ? 1u : 0u) || pf > (receive ? R8K2_L4_PF_NACK : kPfMax)) {
        R8K2_LOG_printf(1, "Error L4: %s - parameter pf out of range - error %d\n", function, -65);
        return -65;
    }
    return R8K2_SUCCESS;
}

// The identifier holds PF in bits 16..23, destination in bits 8..15 and source in bits 0..7.
// 0x1B051203 is PF 5 from node 3 to node 18.
unsigned frame_pf(uint32_t id) { return (id >> 16) & 0xFF; }
unsigned frame_destination(uint32_t id) { return (id >> 8) & 0xFF; }
unsigned frame_source(uint32_t id) { return id & 0xFF; }

// A layer-4 frame addressed to this loader.
bool is_for_master(const R8K2_L2_CAN_MsgData_t &f)
{
    // Every bit of the 0x1B000000 base must be set, and the destination byte must be the loader's
    // address.
    return (f.COB_ID & R8K2_L4_ID_BASE) == R8K2_L4_ID_BASE && frame_destination(f.COB_ID) == R8K2_L4_GetSAMaster();
}

// A 24-bit offset, low byte first.
uint32_t offset_of(const uint8_t *bytes) { return bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16; }

R8K2_ERR_t start_receive_deadline()
{
    const R8K2_ERR_t err = R8K2_L3_StartReadLoopTimer(R8K2_L4_RECEIVE_TIMEOUT_MS);
    // Under NDEBUG the assert disappears, and the result is only returned.
    assert(R8K2_SUCCESS == err && "R8K2_SUCCESS == R8K2_L3_StartReadLoopTimer(1500)");
    return err;
}

// The next frame of SA_slave with pf (starting with the echo bytes, when given) or a NACK,
// before the deadline already started.
R8K2_ERR_t receive_from(unsigned SA_slave, unsigned pf, R8K2_L2_CAN_MsgData_t *frame, const uint8_t *echo = nullptr,
                        unsigned echo_length = 0)
{
    R8K2_ERR_t err;
    // The loop runs while reads succeed. A deadline (-1) or a layer-2 error leaves it and is
    // returned.
    while ((err = R8K2_L3_ReadUntilTimeout(frame)) == R8K2_SUCCESS) {
        if (!is_for_master(*frame) || frame_source(frame->COB_ID) != SA_slave) continue;
        const unsigned got = frame_pf(frame->COB_ID);
        // A NACK from the node ends the wait whatever pf was asked for and without the echo check.
        // take_single tells it apart by its PF.
        if (got == R8K2_L4_PF_NACK) return R8K2_SUCCESS;
        if (got != pf) continue;
        // With an echo, a frame shorter than the echo or with different leading bytes is skipped
        // as a late answer.
        if (echo_length == 0 || (frame->DLC >= echo_length && memcmp(frame->data, echo, echo_length) == 0))
            return R8K2_SUCCESS;
    }
    return err;
}

// Finds the transaction an answer settles: the first pending one that matches.
R8K2_L4_CAN_transaction *pending_match(unsigned count, R8K2_L4_CAN_transaction *t, const R8K2_L2_CAN_MsgData_t &f)
{
    const unsigned node = frame_source(f.COB_ID);
    for (unsigned i = 0; i < count; ++i) {
        // Only pending items of the answering node qualify. A repeated answer finds its item
        // settled and matches nothing.
        if (t[i].result != -1 || t[i].node != node) continue;
        // A NACK settles the first pending item of that node, without checking which request it
        // refused.
        if (frame_pf(f.COB_ID) == R8K2_L4_PF_NACK) return &t[i];
        // An answer head is [memory class, 24-bit offset], followed by the data, so it needs
        // length + 4 bytes.
        if (f.DLC >= 4 && t[i].memory_class == f.data[0] && t[i].offset == offset_of(f.data + 1) &&
            f.DLC >= t[i].length + 4)
            return &t[i];
    }
    return nullptr;
}

R8K2_ERR_t check_transactions(unsigned count, const R8K2_L4_CAN_transaction *t)
{
    // A null array with count 0 is accepted and leaves nothing to do.
    if (t == nullptr && count > 0) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_SendReceiveParallel() - parameter transactions isn't valid - error %d\n", -3);
        return -3;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (!node_in_range(t[i].node)) {
            R8K2_LOG_printf(1, "Error L4: R8K2_L4_SendReceiveParallel() - item %u node out of range - error %d\n", i, -64);
            return -64;
        }
        // The memory class and offset are sent as one and three bytes, so larger values are
        // refused rather than cut.
        if (t[i].memory_class > 0xFF) {
            R8K2_LOG_printf(1, "Error L4: R8K2_L4_SendReceiveParallel() - item %u memory class out of range - error %d\n", i,
                            -81);
            return -81;
        }
        if (t[i].offset > 0xFFFFFF || t[i].length < 1 || t[i].length > 4) {
            R8K2_LOG_printf(1, "Error L4: R8K2_L4_SendReceiveParallel() - item %u offset or length out of range - error %d\n",
                            i, -70);
            return -70;
        }
    }
    return R8K2_SUCCESS;
}

// One frame of SA_slave with pf (or a NACK) under the deadline already started, copied out as
// RcvMsgSingle does.
R8K2_ERR_t take_single(unsigned SA_slave, unsigned pf, uint8_t *buffer, unsigned buflen, unsigned *dlc,
                       const uint8_t *echo = nullptr, unsigned echo_length = 0)
{
    R8K2_L2_CAN_MsgData_t frame;
    memset(&frame, 0, sizeof frame);
    const R8K2_ERR_t err = receive_from(SA_slave, pf, &frame, echo, echo_length);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_RcvMsgSingle() - error %d\n", err);
        return err;
    }
    *dlc = frame.DLC;
    // Never more than the frame holds, whatever length a backend reports.
    unsigned n = frame.DLC < sizeof frame.data ? frame.DLC : (unsigned)sizeof frame.data;
    if (n > buflen) n = buflen;
    memcpy(buffer, frame.data, n);
    // The NACK bytes are copied before -66 is returned, so the caller can inspect them. Asking for
    // PF 0xFF itself makes a NACK a success.
    if (frame_pf(frame.COB_ID) == R8K2_L4_PF_NACK && pf != R8K2_L4_PF_NACK) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_RcvMsgSingle() - received NACK message - error %d\n", -66);
        return -66;
    }
    return R8K2_SUCCESS;
}

}  // namespace

uint32_t R8K2_L4_MakeCOBID(unsigned pf, unsigned destination, unsigned source)
{
    // PF 4 to node 5 from address 18 gives 0x1B000000 + 0x40000 + 0x500 + 0x12 = 0x1B040512.
    return R8K2_L4_ID_BASE + (pf & 0xFF) * 0x10000u + (destination & 0xFF) * 0x100u + (source & 0xFF);
}

unsigned R8K2_L4_GetSAMaster(void)
{
    // The address is read from the configuration once. Later calls return the cached value until
    // R8K2_L4_SetSAMaster changes it.
    if (SA_master < 0) {
        unsigned bitrate = 0, source_address = R8K2_L2_DEFAULT_SA;
        read_can_param_from_file(&bitrate, &source_address);
        // Frames carry the address in one byte and nodes use 1..253: anything else would
        // address another node or none, so it is reported and the default taken.
        if (!node_in_range(source_address)) {
            R8K2_LOG_printf(1,
                            "Error L4: R8K2_L4_GetSAMaster() - source address in the configuration file out of range, "
                            "default %u used - error %d\n",
                            R8K2_L2_DEFAULT_SA, -64);
            source_address = R8K2_L2_DEFAULT_SA;
        }
        SA_master = (int)source_address;
    }
    return (unsigned)SA_master;
}

R8K2_ERR_t R8K2_L4_SetSAMaster(unsigned source_address)
{
    if (!node_in_range(source_address)) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_SetSAMaster() - parameter source_address out of range - error %d\n", -64);
        return -64;
    }
    // The file is read only to keep its bit rate when the new address is written beside it.
    unsigned bitrate = 0, old_address = 0;
    read_can_param_from_file(&bitrate, &old_address);
    const R8K2_ERR_t err = write_can_param_to_file(bitrate, source_address);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_SetSAMaster() - configuration file not written - error %d\n", err);
        return err;
    }
    // The cache changes only after the file was written, so on failure both keep the old address.
    SA_master = (int)source_address;
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_L4_SendMsgSingle(unsigned DA_slave, unsigned pf, const uint8_t *data, unsigned dlc)
{
    R8K2_ERR_t err = check_node_and_pf("R8K2_L4_SendMsgSingle()", "DA_slave", DA_slave, pf, false);
    if (err != R8K2_SUCCESS) return err;
    if (dlc > 8) {
        R8K2_LOG_printf(2, "Error L4: R8K2_L4_SendMsgSingle() - parameter dlc out of range - error %d\n", -70);
        return -70;
    }
    if (data == nullptr && dlc != 0) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_SendMsgSingle() - parameter data isn't valid - error %d\n", -3);
        return -3;
    }
    R8K2_L2_CAN_MsgData_t frame;
    memset(&frame, 0, sizeof frame);
    // Layer-4 frames always use the 29-bit identifier.
    frame.extended = 1;
    frame.COB_ID = R8K2_L4_MakeCOBID(pf, DA_slave, R8K2_L4_GetSAMaster());
    frame.DLC = dlc;
    if (dlc > 0) memcpy(frame.data, data, dlc);
    err = R8K2_L2_Write(&frame);
    if (err != R8K2_SUCCESS) R8K2_LOG_printf(3, "Error L4: R8K2_L2_Write() problem %d\n", err);
    return err;
}

R8K2_ERR_t R8K2_L4_RcvMsgSingle(unsigned SA_slave, unsigned pf, uint8_t *buffer, unsigned buflen, unsigned *dlc)
{
    R8K2_ERR_t err = check_node_and_pf("R8K2_L4_RcvMsgSingle()", "SA_slave", SA_slave, pf, true);
    if (err != R8K2_SUCCESS) return err;
    if (buffer == nullptr) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_RcvMsgSingle() - parameter buffer isn't valid - error %d\n", -3);
        return -3;
    }
    if (dlc == nullptr) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_RcvMsgSingle() - parameter dlc isn't valid - error %d\n", -3);
        return -3;
    }
    // Each call starts a new 1500 ms deadline, which is shared with nothing else that reads.
    start_receive_deadline();
    return take_single(SA_slave, pf, buffer, buflen, dlc);
}

R8K2_ERR_t R8K2_L4_RcvMsgSingleEcho(unsigned SA_slave, unsigned pf, const uint8_t *echo, unsigned echo_length,
                                    uint8_t *buffer, unsigned buflen, unsigned *dlc)
{
    R8K2_ERR_t err = check_node_and_pf("R8K2_L4_RcvMsgSingleEcho()", "SA_slave", SA_slave, pf, true);
    if (err != R8K2_SUCCESS) return err;
    // An echo can compare at most the 8 bytes of one frame.
    if (buffer == nullptr || dlc == nullptr || (echo == nullptr && echo_length > 0) || echo_length > 8) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_RcvMsgSingleEcho() - parameter buffer, dlc or echo isn't valid - error %d\n",
                        -3);
        return -3;
    }
    start_receive_deadline();
    return take_single(SA_slave, pf, buffer, buflen, dlc, echo, echo_length);
}

R8K2_ERR_t R8K2_L4_SendMsgMulti(unsigned DA_slave, unsigned pf, const uint8_t *data, unsigned length)
{
    R8K2_ERR_t err = check_node_and_pf("R8K2_L4_SendMsgMulti()", "DA_slave", DA_slave, pf, false);
    if (err != R8K2_SUCCESS) return err;
    if (length > R8K2_L4_MULTI_MAX_LENGTH) {
        R8K2_LOG_printf(2, "Error L4: R8K2_L4_SendMsgMulti() - parameter dlc out of range - error %d\n", -70);
        return -70;
    }
    if (data == nullptr && length != 0) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_SendMsgMulti() - parameter data isn't valid - error %d\n", -3);
        return -3;
    }
    // The first frame carries up to 4 bytes and each further frame 7, giving (length + 9) / 7. For
    // example, 20 bytes give 29 / 7 = 4 frames of 4, 7, 7 and 2 bytes. 0 bytes give one
    // header-only frame, and 1789 give 256.
    const unsigned frames = (length + 9) / 7;
    uint8_t frame[8];
    unsigned sent = length < 4 ? length : 4;
    frame[0] = 0;
    frame[1] = (uint8_t)frames;  // 256 frames are announced as 0
    frame[2] = (uint8_t)(length & 0xFF);
    frame[3] = (uint8_t)(length >> 8);
    if (sent > 0) memcpy(frame + 4, data, sent);
    err = R8K2_L4_SendMsgSingle(DA_slave, pf, frame, 4 + sent);
    // Sending stops at the first failed frame, and that error is returned.
    for (unsigned k = 1; err == R8K2_SUCCESS && k < frames; ++k) {
        // Only the last frame can be shorter than 7 bytes.
        const unsigned n = length - sent < 7 ? length - sent : 7;
        frame[0] = (uint8_t)k;
        memcpy(frame + 1, data + sent, n);
        sent += n;
        err = R8K2_L4_SendMsgSingle(DA_slave, pf, frame, 1 + n);
    }
    if (err != R8K2_SUCCESS) R8K2_LOG_printf(3, "Error L4: R8K2_L4_SendMsgSingle() problem %d\n", err);
    return err;
}

R8K2_ERR_t R8K2_L4_RcvMsgMulti(unsigned SA_slave, unsigned pf, uint8_t *buffer, unsigned buflen, unsigned *length)
{
    R8K2_ERR_t err = check_node_and_pf("R8K2_L4_RcvMsgMulti()", "SA_slave", SA_slave, pf, true);
    if (err != R8K2_SUCCESS) return err;
    if (buflen > R8K2_L4_MULTI_MAX_LENGTH) {
        R8K2_LOG_printf(2, "Error L4: R8K2_L4_RcvMsgMulti() - parameter buflen out of range - error %d\n", -70);
        return -70;
    }
    if (buffer == nullptr) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_RcvMsgMulti() - parameter buffer isn't valid - error %d\n", -3);
        return -3;
    }
    if (length == nullptr) {
        R8K2_LOG_printf(1, "Error L4: R8K2_L4_RcvMsgMulti() - parameter dlc isn't valid - error %d\n", -3);
        return -3;
    }
    *length = 0;
    unsigned expected = 0, last = 0;
    for (;;) {
        uint8_t frame[8];
        unsigned dlc = 0;
        // Each frame has its own deadline. An empty frame carries nothing and does not restart it,
        // so a node that keeps sending them cannot hold the receive forever.
        start_receive_deadline();
        do {
            err = take_single(SA_slave, pf, frame, sizeof frame, &dlc);
        } while (err == R8K2_SUCCESS && dlc == 0);
        if (err != R8K2_SUCCESS) {
            R8K2_LOG_printf(3, "Error L4: R8K2_L4_RcvMsgSingle() problem %d\n", err);
            return err;
        }
        // take_single reports the frame's own DLC, which may exceed the 8 bytes copied.
        if (dlc > sizeof frame) dlc = sizeof frame;
        // A first frame too short for its header cannot belong to this message either.
        if (frame[0] != expected || (expected == 0 && dlc < 4)) {
            R8K2_LOG_printf(1, "Error L4: R8K2_L4_RcvMsgMulti() - received out of sequence message - error %d\n", -69);
            return -69;
        }
        unsigned first = 1;
        if (expected == 0) {
            // The count byte becomes the last sequence number: 4 frames end at 3, and 0 stands for
            // 256 frames, ending at 255.
            last = frame[1] == 0 ? 255u : frame[1] - 1u;
            // The first frame's data starts after the 4-byte header. The announced length in bytes
            // 2 and 3 is not read; the byte count comes from the frames.
            first = 4;
        }
        for (unsigned i = first; i < dlc; ++i) {
            // Checked before each store, so with buflen 10 the eleventh byte returns -71 and
            // nothing lands past the buffer.
            if (*length >= buflen) {
                R8K2_LOG_printf(1, "Error L4: R8K2_L4_RcvMsgMulti() - received data buffer overflow - error %d\n", -71);
                return -71;
            }
            buffer[(*length)++] = frame[i];
        }
        // A one-frame message (count 1, last 0) ends with its header frame.
        if (frame[0] == last) return R8K2_SUCCESS;
        ++expected;
    }
}

R8K2_ERR_t R8K2_L4_SendReceiveParallel(unsigned count, R8K2_L4_CAN_transaction *transactions)
{
    R8K2_ERR_t err = check_transactions(count, transactions);
    if (err != R8K2_SUCCESS) return err;
    const unsigned master = R8K2_L4_GetSAMaster();
    // Only the 0x1B top byte and the destination byte are tested: answers and NACKs of every node.
    err = R8K2_L2_SetFilter(0x00FF00FF, R8K2_L4_MakeCOBID(kPfReadArrayAnswer, master, 0), 1);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L2_SetFilter() error %d\n", err);
        return err;
    }
    err = R8K2_L2_Clean();
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L2_Clean() error %d\n", err);
        return err;
    }
    // A bit rate of 0 falls back to the default so that the pause division below has a divisor.
    unsigned bitrate = R8K2_L2_GetBitRate();
    if (bitrate == 0) bitrate = R8K2_L2_DEFAULT_BITRATE;
    for (unsigned i = 0; i < count; ++i) {
        R8K2_L4_CAN_transaction &t = transactions[i];
        // Set before sending, so pending_match sees the item as open.
        t.result = -1;
        // The request is [memory class, offset low, middle, high, length], always 5 bytes.
        const uint8_t request[5] = {(uint8_t)t.memory_class, (uint8_t)(t.offset & 0xFF), (uint8_t)((t.offset >> 8) & 0xFF),
                                    (uint8_t)((t.offset >> 16) & 0xFF), (uint8_t)t.length};
        err = R8K2_L4_SendMsgSingle(t.node, kPfReadArray, request, sizeof request);
        if (err != R8K2_SUCCESS) return err;
        // The pause comes after requests 10, 20 and so on (i = 9, 19, ...).
        if ((i + 1) % kParallelGroup == 0) R8K2_L2_Pause(kParallelPauseFactor / bitrate, "login probe: pacing for the transmit queue");
    }

    // One deadline covers the collection of all answers, not one per item.
    start_receive_deadline();
    unsigned answers = 0;
    R8K2_L2_CAN_MsgData_t f;
    memset(&f, 0, sizeof f);
    // The loop ends when every item is settled, or at the first read that does not succeed. That
    // result is not returned.
    while (answers < count && R8K2_L3_ReadUntilTimeout(&f) == R8K2_SUCCESS) {
        if (!is_for_master(f)) continue;
        const unsigned pf = frame_pf(f.COB_ID);
        // A NACK counts only when its first byte names PF 4 and its second is 6. Other NACKs are
        // skipped.
        const bool nack = pf == R8K2_L4_PF_NACK && f.DLC >= 2 && f.data[0] == kPfReadArray && f.data[1] == 6;
        if (pf != kPfReadArrayAnswer && !nack) continue;
        R8K2_L4_CAN_transaction *t = pending_match(count, transactions, f);
        if (t == nullptr) continue;  // a repeated or foreign answer settles nothing
        // Zeroed first, so bytes beyond length read as 0, and a NACKed item's value is all zero.
        memset(t->value, 0, sizeof t->value);
        if (nack) {
            t->result = -66;
        } else {
            // The data follows the 4-byte head of class and offset.
            memcpy(t->value, f.data + 4, t->length);
            t->result = R8K2_SUCCESS;
        }
        ++answers;
    }
    // Success means only that the collection phase ended. Unanswered items keep result -1.
    return R8K2_SUCCESS;
}
