// Helpers for tests that put records on a line of the virtual bus.
#ifndef QX5_CAN_TEST_SUPPORT_H
#define QX5_CAN_TEST_SUPPORT_H

#include <poll.h>
#include <string.h>

#include <vector>

#include "R8K2_L2_common.h"
#include "qx5_can_device.h"

namespace qx5test {

// Longest wait of a CAN test for something that must happen; reached only when it is broken.
constexpr int kCanGenerousMs = 20000;

inline canmsg_t CanRecord(unsigned long id, int flags, std::vector<unsigned char> data)
{
    canmsg_t r;
    memset(&r, 0, sizeof r);
    r.id = id;
    r.flags = flags;
    r.length = (short)data.size();
    for (size_t i = 0; i < data.size() && i < CAN_MSG_LENGTH; ++i) r.data[i] = data[i];
    return r;
}

// The library's frame record.
inline R8K2_L2_CAN_MsgData_t CanFrame(uint32_t extended, uint32_t id, std::vector<uint8_t> data)
{
    R8K2_L2_CAN_MsgData_t m;
    memset(&m, 0, sizeof m);
    m.extended = extended;
    m.COB_ID = id;
    m.DLC = (uint32_t)data.size();
    for (size_t i = 0; i < data.size() && i < 8; ++i) m.data[i] = data[i];
    return m;
}

// Writes every record, waiting while the line is full. False when the line fails.
inline bool WriteRecords(int fd, const std::vector<canmsg_t> &records)
{
    size_t done = 0;
    while (done < records.size()) {
        int n = qx5_can_write(fd, &records[done], (int)(records.size() - done));
        if (n < 0) return false;
        done += (size_t)n;
        if (n == 0) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, kCanGenerousMs) != 1) return false;
        }
    }
    return true;
}

// Reads until count records arrived, or nothing came for wait_ms.
inline std::vector<canmsg_t> ReadRecords(int fd, size_t count, int wait_ms = kCanGenerousMs)
{
    std::vector<canmsg_t> got;
    while (got.size() < count) {
        if (qx5_can_wait_readable(fd, wait_ms) != 1) break;
        canmsg_t buf[16];
        int n = qx5_can_read(fd, buf, 16);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

}  // namespace qx5test

#endif
