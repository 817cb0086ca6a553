#include "R8K2_L2_can4linux.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "R8K2_log_file_lnx.h"
#include "qx5_can_device.h"

namespace {

unsigned timeout_ms = 1500;
unsigned long filter_mask = 0x1FFFFFFFul;
unsigned long filter_value = 0;
int can_fd = -1;
bool is_open = false;
bool busoff_status = false;
unsigned err = 0;
R8K2_L2_ReadWait_t read_wait = R8K2_L2_READ_WAIT_DESCRIPTOR;

constexpr unsigned kMaxTimeoutMs = 10000;
constexpr unsigned kMaxLine = 1;

// Time-outs are measured on the monotonic clock: setting the terminal's clock during a job
// must neither cut a wait short nor stretch it.
uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return R8K2_timespec_to_ms(&ts);
}

// An abort while the line waits: for an answer, or for room in the transmit queue.
R8K2_ERR_t stopped_error(const char *function)
{
    R8K2_LOG_printf(1, "Error L2: %s() - stopped while waiting on the line - error %d\n", function, -144);
    return -144;
}

// The longest single wait on the device: a stop request is looked at between two.
int wait_slice(uint64_t left_ms)
{
    return (int)std::min<uint64_t>(left_ms, R8K2_STOP_SLICE_MS);
}

R8K2_ERR_t not_open_error()
{
    R8K2_LOG_printf(3, "Error L2: CAN-bus interface not open - error %d\n", -35);
    return -35;
}

// Driver error flags of a record, in the order of precedence. Returns false for bus-off,
// which ends the read.
bool note_error_flags(const canmsg_t &rec)
{
    if (rec.flags & MSG_BUSOFF) {
        R8K2_LOG_printf(1, "Error L2: read() returned error code MSG_BUSOFF\n");
        err = MSG_BUSOFF;
        busoff_status = true;
        return false;
    }
    if (rec.flags & MSG_OVR) {
        R8K2_LOG_printf(2, "Error L2: read() returned error code MSG_OVR\n");
        err = MSG_OVR;
    } else if (rec.flags & MSG_PASSIVE) {
        R8K2_LOG_printf(2, "Error L2: read() returned error code MSG_PASSIVE\n");
        err = MSG_PASSIVE;
    } else if (rec.flags & MSG_WARNING) {
        R8K2_LOG_printf(2, "Error L2: read() returned error code MSG_WARNING\n");
        err = MSG_WARNING;
    } else if (rec.flags & MSG_BOVR) {
        R8K2_LOG_printf(2, "Error L2: read() returned error code MSG_BOVR\n");
        err = MSG_BOVR;
    }
    return true;
}

bool accepted(unsigned long id) { return (id | filter_mask) == (filter_mask | filter_value); }

R8K2_ERR_t can4linux_Clean(void);

// A full transmit queue is normal while a long message goes out faster than the bus takes it:
// wait for room, up to the write time-out, before the frame counts as not sent.
// 0 sent, -41 not sent, -144 a stop request ended the wait.
R8K2_ERR_t write_with_room(const canmsg_t &rec)
{
    const uint64_t start = now_ms();
    for (;;) {
        const int n = qx5_can_write(can_fd, &rec, 1);
        if (n != 0) return n == 1 ? R8K2_SUCCESS : -41;
        const uint64_t elapsed = now_ms() - start;
        if (elapsed >= R8K2_L2_WRITE_TIMEOUT_MS) return -41;
        if (R8K2_StopRequested()) return stopped_error("R8K2_L2_Write");
        if (qx5_can_wait_writable(can_fd, wait_slice(R8K2_L2_WRITE_TIMEOUT_MS - elapsed)) < 0) return -41;
    }
}

// What the line itself has to say (a SocketCAN interface keeping its own bit rate, or gone).
void log_line_notice(const char *text)
{
    R8K2_LOG_printf(2, "CAN L2 info: %s\n", text);
}

R8K2_ERR_t can4linux_Open(const char *line_name, unsigned /*bitrate: the driver's configuration rules*/)
{
    if (is_open) {
        R8K2_LOG_printf(3, "Error L2: CAN-bus interface already opened - error %d\n", -32);
        return -32;
    }
    if (line_name == nullptr) {
        R8K2_LOG_printf(1, "Error L2: R8K2_L2_Open() - line_name parameter isn't valid - error %d\n", -3);
        return -3;
    }
    const char *name = line_name;
    if (strcmp(name, "250") == 0) name = "0";
    else if (strcmp(name, "250_1") == 0) name = "1";
    unsigned line;
    if (sscanf(name, "%u", &line) != 1) {
        R8K2_LOG_printf(3, "Error L2: cannot verify if line number %s is correct - error %d\n", name, -33);
        return -33;
    }
    if (line > kMaxLine) {
        R8K2_LOG_printf(3, "Error L2: line number %s is not correct - error %d\n", name, -33);
        return -33;
    }
    char device[16];
    snprintf(device, sizeof device, "/dev/can%u", line);
    const std::string path = R8K2_TerminalPath(device);
    qx5_can_set_notice_handler(log_line_notice);
    int fd = qx5_can_open(path.c_str());
    if (fd < 0) {
        R8K2_LOG_printf(1, "Error L2: error opening can port %s - error %d\n", path.c_str(), -34);
        return -34;
    }
    // The filter survives Close and Open: a line that filters in the kernel gets it again.
    if (qx5_can_set_filter(fd, (uint32_t)filter_mask, (uint32_t)filter_value) != 0) {
        qx5_can_close(fd);
        R8K2_LOG_printf(1, "Error L2: error opening can port %s - the line refused the filter - error %d\n",
                        path.c_str(), -34);
        return -34;
    }
    can_fd = fd;
    is_open = true;
    busoff_status = false;
    R8K2_ERR_t r = R8K2_L2_Clean();
    if (r == R8K2_SUCCESS) err = 0;
    return r;
}

R8K2_ERR_t can4linux_Close(void)
{
    if (!is_open) {
        R8K2_LOG_printf(3, "CAN L2 info: tying to close the interface but it is not open - error %d\n", -35);
        return -35;
    }
    qx5_can_close(can_fd);
    can_fd = -1;
    err = 0;
    busoff_status = false;
    is_open = false;
    return R8K2_SUCCESS;
}

// A data frame, or a remote frame of msg's identifier and DLC (its data not sent).
R8K2_ERR_t write_frame(const R8K2_L2_CAN_MsgData_t *msg, bool remote)
{
    if (!is_open) return not_open_error();
    const R8K2_ERR_t refused = R8K2_L2_CheckFrame(msg, true);
    if (refused != R8K2_SUCCESS) return refused;
    canmsg_t rec;
    memset(&rec, 0, sizeof rec);
    rec.flags = (msg->extended ? MSG_EXT : 0) | (remote ? MSG_RTR : 0);
    rec.cob = 0;
    rec.id = msg->COB_ID;
    rec.length = (short)msg->DLC;
    if (!remote) memcpy(rec.data, msg->data, msg->DLC);
    const R8K2_ERR_t sent = write_with_room(rec);
    if (sent == -41) R8K2_LOG_printf(1, "Error L2: R8K2_L2_Write() - error in sending message - error %d\n", -41);
    if (sent != R8K2_SUCCESS) return sent;
    err = 0;
    return R8K2_SUCCESS;
}

R8K2_ERR_t can4linux_Write(const R8K2_L2_CAN_MsgData_t *msg) { return write_frame(msg, false); }

// The next frame through the filter; a remote frame only where remote is given (*remote tells
// it), else it is passed over: a remote request carries no data, and taking it for an answer
// would invent one.
R8K2_ERR_t read_frame(R8K2_L2_CAN_MsgData_t *msg, bool *remote)
{
    if (!is_open) return not_open_error();
    if (msg == nullptr) {
        R8K2_LOG_printf(1, "Error L2: R8K2_L2_Read() - parameter msg isn't valid - error %d\n", -3);
        return -3;
    }
    const uint64_t start = now_ms();
    if (timeout_ms == 0) return -1;
    for (;;) {
        canmsg_t rec;
        int n = qx5_can_read(can_fd, &rec, 1);
        if (n < 0) {
            R8K2_LOG_printf(1, "Error L2: read() error in calling function - error %d\n", -37);
            return -37;
        }
        if (n == 0) {
            if (R8K2_StopRequested()) return stopped_error("R8K2_L2_Read");
            if (read_wait == R8K2_L2_READ_POLL_1MS) {
                R8K2_L2_Sleep(1);
            } else {
                const uint64_t elapsed = now_ms() - start;
                // A failed wait shows up as a read failure on the next pass.
                if (elapsed < timeout_ms) qx5_can_wait_readable(can_fd, wait_slice(timeout_ms - elapsed));
            }
        } else if ((rec.flags & MSG_RTR) && remote == nullptr) {
        } else {
            bool special = rec.id == CAN_STATUS_RECORD_ID || (rec.flags & MSG_ERR_MASK) != 0;
            if (special) {
                if (!note_error_flags(rec)) return -36;
            } else {
                err = 0;
            }
            if (rec.length < 0 || rec.length > 8) {
                // A record the driver cannot have produced; copying it would overrun the frame.
                R8K2_LOG_printf(2, "Error L2: read() returned a record with length %d\n", (int)rec.length);
            } else if (accepted(rec.id)) {
                msg->COB_ID = (uint32_t)rec.id;
                msg->extended = (rec.flags & MSG_EXT) ? 1 : 0;
                msg->DLC = (uint32_t)rec.length;
                memset(msg->data, 0, sizeof msg->data);
                if (remote != nullptr) *remote = (rec.flags & MSG_RTR) != 0;
                if ((rec.flags & MSG_RTR) == 0) memcpy(msg->data, rec.data, (size_t)rec.length);
                return R8K2_SUCCESS;
            }
        }
        if (now_ms() - start >= timeout_ms) return -1;
    }
}

R8K2_ERR_t can4linux_Read(R8K2_L2_CAN_MsgData_t *msg) { return read_frame(msg, nullptr); }

R8K2_ERR_t can4linux_GetStatus(unsigned *p_errcode)
{
    if (p_errcode == nullptr) {
        R8K2_LOG_printf(1, "Error L2: R8K2_L2_GetStatus() - parameter p_errcode isn't valid - error %d\n", -3);
        return -3;
    }
    if (!is_open) return -35;
    if (busoff_status) return -36;
    *p_errcode = err;
    return err == 0 ? R8K2_SUCCESS : -2;
}

R8K2_ERR_t can4linux_Reset(void)
{
    if (qx5_can_command(can_fd, CMD_RESET) != 0) {
        R8K2_LOG_printf(1, "Error L2: R8K2_L2_Reset() - error in resetting CAN controller - error %d\n", -42);
        return -42;
    }
    if (qx5_can_command(can_fd, CMD_CLEARBUFFERS) != 0) {
        R8K2_LOG_printf(1, "Error L2: R8K2_L2_Reset() - error in cleaning buffers - error %d\n", -43);
        return -43;
    }
    if (qx5_can_command(can_fd, CMD_START) != 0) {
        R8K2_LOG_printf(1, "Error L2: R8K2_L2_Reset() - error in starting CAN controller - error %d\n", -42);
        return -42;
    }
    busoff_status = false;
    return R8K2_SUCCESS;
}

R8K2_ERR_t can4linux_SetFilter(unsigned long mask, unsigned long value, unsigned extended)
{
    if (extended != 0) {
        // Also refuses bits above 32 where unsigned long is wider than the identifier word.
        if ((mask | value) > 0x1FFFFFFFul) {
            R8K2_LOG_printf(1, "Error L2: R8K2_L2_SetFilter() - parameters (mask or value) aren't valid, they should be "
                               "extended - error %d\n",
                            -44);
            return -44;
        }
    } else if (mask > 0x7FFul || value > 0x7FFul) {
        R8K2_LOG_printf(1, "Error L2: R8K2_L2_SetFilter() - parameters (mask or value) aren't valid, they shouldn't be "
                           "extended - error %d\n",
                        -44);
        return -44;
    }
    // A line that filters in the kernel takes it now; the acceptance test in Read stays for
    // frames that were waiting before the change and for lines that do not.
    if (is_open && qx5_can_set_filter(can_fd, (uint32_t)mask, (uint32_t)value) != 0) {
        R8K2_LOG_printf(1, "Error L2: R8K2_L2_SetFilter() - the line refused the filter - error %d\n", -44);
        return -44;
    }
    filter_mask = mask;
    filter_value = value;
    return R8K2_SUCCESS;
}

R8K2_ERR_t can4linux_SetTimeout(unsigned timeout_milliseconds)
{
    if (timeout_milliseconds > kMaxTimeoutMs) {
        R8K2_LOG_printf(1, "Error L2: R8K2_L2_SetTimeout() - parameter timeout_milliseconds out of range: %u\n",
                        timeout_milliseconds);
        return -70;
    }
    timeout_ms = timeout_milliseconds;
    return R8K2_SUCCESS;
}

R8K2_ERR_t can4linux_Flush(void) { return R8K2_SUCCESS; }

R8K2_ERR_t can4linux_Clean(void)
{
    if (!is_open) return not_open_error();
    for (;;) {
        canmsg_t rec;
        int n = qx5_can_read(can_fd, &rec, 1);
        if (n == 0) return R8K2_SUCCESS;
        if (n < 0) {
            R8K2_LOG_printf(1, "Error L2: R8K2_L2_Clean() - error in read while cleaning buffers - error %d\n", -43);
            return -43;
        }
    }
}

bool can4linux_IsOpen(void) { return is_open; }

void can4linux_Sleep(unsigned milliseconds)
{
    // nanosleep resumes after a signal; a signal must not end a job through the assertion.
    struct timespec left = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
    int r;
    while ((r = nanosleep(&left, &left)) != 0 && errno == EINTR) {
    }
    assert(0 == r);
}

unsigned can4linux_GetBitRate(void) { return 250; }

}  // namespace

const R8K2_L2_Interface_t production_L2_interface = {
    can4linux_Open,  can4linux_Close, can4linux_Read,   can4linux_Write,   can4linux_GetStatus,
    can4linux_Reset, can4linux_SetFilter, can4linux_SetTimeout, can4linux_Flush, can4linux_Clean,
    can4linux_IsOpen, can4linux_Sleep, can4linux_GetBitRate,
};

void R8K2_L2_SetReadWait(R8K2_L2_ReadWait_t mode) { read_wait = mode; }

R8K2_ERR_t R8K2_L2_ReadWithRemote(R8K2_L2_CAN_MsgData_t *msg, bool *remote)
{
    if (remote == nullptr) {
        R8K2_LOG_printf(1, "Error L2: R8K2_L2_ReadWithRemote() - parameter remote isn't valid - error %d\n", -3);
        return -3;
    }
    return read_frame(msg, remote);
}

R8K2_ERR_t R8K2_L2_WriteRemote(const R8K2_L2_CAN_MsgData_t *msg) { return write_frame(msg, true); }
