/*
 * Builds debug identifiers and little-endian words, and reassembles and splits multi-frame
 * messages. The caller keeps one slot per sender path and feeds it each received frame; the send
 * side cuts a message into the same layout.
 */
#include "qx5_debug_codec.h"

#include <string.h>

#include "qx5_can_interface.h"

uint32_t qx5_debug_id(unsigned pf, unsigned destination, unsigned source)
{
    // PF 0x12, destination 5 and source 18 give 0x1B120512.
    return QX5_DEBUG_ID_BASE | (pf & 0xFF) << 16 | (destination & 0xFF) << 8 | (source & 0xFF);
}

uint32_t qx5_le32(const uint8_t *p)
{
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void qx5_put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

qx5_debug_taken_t qx5_debug_multi_take(qx5_debug_multi_slot_t *slot, const canmsg_t *frame, uint8_t pf,
                                       uint8_t source)
{
    qx5_debug_multi_slot_t &s = *slot;
    const unsigned dlc = (unsigned)frame->length;
    if (dlc == 0) return QX5_DEBUG_DUE;
    const uint8_t *d = frame->data;
    if (d[0] == 0 && dlc >= 4) {
        s.active = true;
        s.pf = pf;
        s.source = source;
        // A frame count of 0 stands for 256.
        s.frames = d[1] == 0 ? 256 : d[1];
        s.total = d[2] | d[3] << 8;
        s.next = 1;
        s.received = dlc - 4;
        memcpy(s.data, d + 4, dlc - 4);
    } else if (!s.active || s.pf != pf || s.source != source || d[0] != s.next || d[0] == 0) {
        s.active = false;
        return QX5_DEBUG_SEQUENCE_ERROR;
    } else {
        const unsigned n = dlc - 1;
        if (s.received + n > sizeof s.data) {
            s.active = false;
            return QX5_DEBUG_TOO_LONG;
        }
        memcpy(s.data + s.received, d + 1, n);
        s.received += n;
        s.next++;
    }
    if (s.next < s.frames) return QX5_DEBUG_DUE;
    s.active = false;
    // Frames may carry more bytes than the announced length; the surplus is cut off.
    if (s.received > s.total) s.received = s.total;
    return QX5_DEBUG_COMPLETE;
}

int qx5_debug_send_frames(unsigned length, const uint8_t *data, const qx5_debug_frame_sender_t &send_frame)
{
    // One first frame of up to 4 bytes, then 7 each: 10 bytes take (10 + 9) / 7 = 2 frames, 4 then
    // 6 bytes.
    const unsigned frames = (length + 9) / 7;
    uint8_t f[8] = {0, (uint8_t)(frames & 0xFF), (uint8_t)(length & 0xFF), (uint8_t)(length >> 8)};
    unsigned n = length < 4 ? length : 4;
    if (n > 0) memcpy(f + 4, data, n);
    if (!send_frame(f, 4 + n)) return QX5_CAN_SEND_REFUSED;
    unsigned done = n;
    for (unsigned k = 1; k < frames; ++k) {
        n = length - done < 7 ? length - done : 7;
        f[0] = (uint8_t)k;
        memcpy(f + 1, data + done, n);
        if (!send_frame(f, 1 + n)) return QX5_CAN_SEND_REFUSED;
        done += n;
    }
    return 0;
}
