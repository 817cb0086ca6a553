/*
 * Maps a line number to a SocketCAN interface, taken from an environment list or from a per-line
 * configuration file below QX5_ROOT. Opening brings that interface to the line's bit rate and up,
 * then binds a non-blocking CAN_RAW socket to it. The qx5_can calls are served by converting
 * between can_frame and canmsg_t, with error frames becoming status records. Each open socket has
 * an entry in a mutex-guarded map keyed by descriptor: open creates it and close erases it. The
 * entry holds the interface name, whether the last write met ENOBUFS, and whether the interface's
 * loss was reported. The wait for writability reads that ENOBUFS flag.
 */
#include "qx5_can_socketcan.h"

#include <errno.h>
#include <libsocketcan.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace {

// The longest single wait while the transmit queue is full: the kernel does not wake a socket
// when its interface's queue drains, so the writer looks again after this.
constexpr int kQueueFullRetryMs = 1;

// Counts writes that met ENOBUFS over all lines; read through qx5_socketcan_queue_full_count.
std::atomic<uint64_t> queue_full_count{0};

struct Line {
    std::string interface;
    bool queue_full = false;     // the last write met ENOBUFS
    bool down_reported = false;  // the interface's loss has been said once
};

// Guards both lines and bitrate_kept_said.
std::mutex lines_mutex;
std::map<int, Line> lines;
std::set<std::string> bitrate_kept_said;  // interfaces whose own bit rate has been reported

std::string interface_of(int fd)
{
    std::lock_guard<std::mutex> lock(lines_mutex);
    auto it = lines.find(fd);
    // The name is copied under the lock; the result is empty for a descriptor not opened here.
    return it == lines.end() ? std::string() : it->second.interface;
}

// Says once per descriptor that its interface has gone (taken down or removed).
void note_failure(int fd, const char *operation, int error)
{
    // Only errors meaning the interface is gone are reported; any other error passes silently.
    if (error != ENETDOWN && error != ENODEV && error != ENXIO) return;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(lines_mutex);
        auto it = lines.find(fd);
        // Reported once, until note_alive rearms the flag after a successful transfer.
        if (it == lines.end() || it->second.down_reported) return;
        it->second.down_reported = true;
        name = it->second.interface;
    }
    // The notice is issued after the lock is released, so the handler runs without holding
    // lines_mutex.
    qx5_can_notice("qx5_can: %s: %s failed: %s", name.c_str(), operation, strerror(error));
    // Restored because strerror and the handler may change errno.
    errno = error;
}

void note_alive(int fd)
{
    std::lock_guard<std::mutex> lock(lines_mutex);
    auto it = lines.find(fd);
    if (it != lines.end()) it->second.down_reported = false;
}

void set_queue_full(int fd, bool full)
{
    std::lock_guard<std::mutex> lock(lines_mutex);
    auto it = lines.find(fd);
    if (it != lines.end()) it->second.queue_full = full;
}

bool queue_full(int fd)
{
    std::lock_guard<std::mutex> lock(lines_mutex);
    auto it = lines.find(fd);
    return it != lines.end() && it->second.queue_full;
}

std::string trim(const std::string &s)
{
    // A string of only whitespace gives an empty result.
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string conf_path(unsigned line)
{
    const char *root = getenv("QX5_ROOT");
    char name[48];
    snprintf(name, sizeof name, QX5_SOCKETCAN_CONF_FILE, line);
    std::string path = root != nullptr ? root : "";
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path + name;
}

bool interface_up(const char *interface, bool *up)
{
    // Any AF_INET datagram socket serves to issue SIOCGIFFLAGS for the named interface.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, interface, IFNAMSIZ - 1);
    const bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    const int saved = errno;
    close(s);
    errno = saved;
    // *up is left untouched when the flags cannot be read.
    if (ok) *up = (ifr.ifr_flags & IFF_UP) != 0;
    return ok;
}

// Brings the interface to the line's bit rate and up. false with errno set (and said) when it
// cannot; an interface without bit timing keeps its own rate (said once per interface).
bool prepare_interface(const char *interface, unsigned bitrate_kbit)
{
    // Converted to bit/s for comparison with the kernel's value; for example 250 becomes 250000.
    const uint32_t wanted = bitrate_kbit * 1000u;
    // An interface without bit timing limits (vcan) cannot take a rate; a controller has them,
    // and answers its current rate (none while it was never configured).
    struct can_bittiming_const limits;
    memset(&limits, 0, sizeof limits);
    if (can_get_bittiming_const(interface, &limits) != 0) {
        bool first;
        {
            std::lock_guard<std::mutex> lock(lines_mutex);
            first = bitrate_kept_said.insert(interface).second;
        }
        if (first)
            qx5_can_notice("qx5_can: %s cannot take a bit rate (no bit timing): it keeps its own, not %u kbit/s",
                           interface, bitrate_kbit);
    } else {
        struct can_bittiming bt;
        memset(&bt, 0, sizeof bt);
        // A rate that cannot be read counts as 0, so the rate is then always set.
        if (can_get_bittiming(interface, &bt) != 0) bt.bitrate = 0;
        if (bt.bitrate != wanted) {
            // The bit rate can only change while the interface is stopped.
            if (can_do_stop(interface) != 0 || can_set_bitrate(interface, wanted) != 0) {
                qx5_can_notice("qx5_can: %s: cannot set the bit rate to %u kbit/s (it runs at %u bit/s)", interface,
                               bitrate_kbit, (unsigned)bt.bitrate);
                errno = EIO;
                return false;
            }
            qx5_can_notice("qx5_can: %s: bit rate set to %u kbit/s", interface, bitrate_kbit);
        }
    }
    bool up = false;
    if (!interface_up(interface, &up)) {
        const int saved = errno;
        qx5_can_notice("qx5_can: %s: cannot read the interface's state: %s", interface, strerror(saved));
        errno = saved;
        return false;
    }
    // The interface is started only when it is down, so an interface that is up with the right
    // rate is left as it is.
    if (!up && can_do_start(interface) != 0) {
        qx5_can_notice("qx5_can: %s: cannot start the interface", interface);
        errno = ENETDOWN;
        return false;
    }
    return true;
}

// One kernel frame, waiting or not. 1 read, 0 none waiting, -1 failure.
int receive_frame(int fd, struct can_frame *frame, struct timespec *time, bool *has_time)
{
    for (;;) {
        struct iovec iov;
        iov.iov_base = frame;
        iov.iov_len = sizeof *frame;
        // Room for the nanosecond timestamp plus 64 bytes for any other control message the kernel
        // adds.
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct timespec)) + 64];
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return -1;
        }
        if ((size_t)n != sizeof *frame) continue;  // not a classic CAN frame
        *has_time = false;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            // Checking cmsg_len ensures the copy reads exactly one timespec.
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                c->cmsg_len == CMSG_LEN(sizeof(struct timespec))) {
                memcpy(time, CMSG_DATA(c), sizeof *time);
                *has_time = true;
            }
        }
        return 1;
    }
}

}  // namespace

int qx5_can_line_of_path(const char *path)
{
    if (path == nullptr) return -1;
    const char *base = strrchr(path, '/');
    // Accepts only a last component "can<N>" directly inside a directory named exactly "dev". For
    // example, "/root/dev/can2" gives 2 and "dev/can0" gives 0. "/mydev/can0", "/dev/can" and
    // "/dev/can1x" each give -1.
    if (base == nullptr || base - path < 3 || strncmp(base - 3, "dev", 3) != 0) return -1;
    if (base - path > 3 && base[-4] != '/') return -1;
    ++base;
    if (strncmp(base, "can", 3) != 0 || base[3] == '\0') return -1;
    unsigned line = 0;
    for (const char *p = base + 3; *p != '\0'; ++p) {
        // Stopping once line exceeds 1000 keeps the next multiply from overflowing on a long digit
        // string.
        if (*p < '0' || *p > '9' || line > 1000) return -1;
        line = line * 10 + (unsigned)(*p - '0');
    }
    return line < QX5_SOCKETCAN_LINES ? (int)line : -1;
}

std::string qx5_socketcan_from_list(const char *value, unsigned line)
{
    if (value == nullptr) return std::string();
    std::string rest(value);
    for (unsigned n = 0;; ++n) {
        const size_t comma = rest.find(',');
        const std::string name = trim(rest.substr(0, comma));
        if (n == line) return name.size() < IFNAMSIZ ? name : std::string();
        if (comma == std::string::npos) return std::string();
        rest.erase(0, comma + 1);
    }
}

std::string qx5_socketcan_conf_value(const char *path, const char *key)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr) return std::string();
    char text[256];
    std::string found;
    // Lines are key=value and the last match wins. A line without '=' is skipped, and a line over
    // 255 characters is read in pieces, each taken as its own line.
    while (fgets(text, sizeof text, f) != nullptr) {
        const std::string line(text);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (trim(line.substr(0, eq)) == key) found = trim(line.substr(eq + 1));
    }
    fclose(f);
    return found;
}

std::string qx5_socketcan_interface(unsigned line)
{
    if (line >= QX5_SOCKETCAN_LINES) return std::string();
    const char *env = getenv(QX5_SOCKETCAN_ENV);
    // A set, non-empty variable overrides the file for every line, even when its list has no entry
    // for this line.
    if (env != nullptr && env[0] != '\0') return qx5_socketcan_from_list(env, line);
    const std::string name = qx5_socketcan_conf_value(conf_path(line).c_str(), QX5_SOCKETCAN_CONF_KEY);
    return name.size() < IFNAMSIZ ? name : std::string();
}

unsigned qx5_socketcan_bitrate_kbit(unsigned line)
{
    const std::string value = qx5_socketcan_conf_value(conf_path(line).c_str(), "bitrate");
    char *end = nullptr;
    const unsigned long kbit = strtoul(value.c_str(), &end, 10);
    // The whole value must be digits giving 1..1000, else the default is used. For example, "500"
    // gives 500, while "500k" or an empty value gives QX5_SOCKETCAN_DEFAULT_KBIT.
    if (value.empty() || end == nullptr || *end != '\0' || kbit == 0 || kbit > 1000) return QX5_SOCKETCAN_DEFAULT_KBIT;
    return (unsigned)kbit;
}

bool qx5_socketcan_to_record(const struct can_frame &frame, const struct timespec *time, canmsg_t *record)
{
    memset(record, 0, sizeof *record);
    if (time != nullptr) {
        record->timestamp.tv_sec = time->tv_sec;
        // Nanoseconds are cut to microseconds; for example, 1234567 ns gives 1234 µs.
        record->timestamp.tv_usec = (suseconds_t)(time->tv_nsec / 1000);
    }
    if (frame.can_id & CAN_ERR_FLAG) {
        int flags = 0;
        if (frame.can_id & CAN_ERR_BUSOFF) flags |= MSG_BUSOFF;
        if ((frame.can_id & CAN_ERR_CRTL) && frame.can_dlc >= 2) {
            const uint8_t c = frame.data[1];
            if (c & (CAN_ERR_CRTL_RX_OVERFLOW | CAN_ERR_CRTL_TX_OVERFLOW)) flags |= MSG_OVR;
            if (c & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) flags |= MSG_PASSIVE;
            if (c & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)) flags |= MSG_WARNING;
        }
        // An error frame with no bit that maps to an MSG_* flag yields no record, and the reader
        // skips it.
        if (flags == 0) return false;
        record->flags = flags;
        record->id = CAN_STATUS_RECORD_ID;
        return true;
    }
    const bool extended = (frame.can_id & CAN_EFF_FLAG) != 0;
    record->flags = (extended ? MSG_EXT : 0) | ((frame.can_id & CAN_RTR_FLAG) ? MSG_RTR : 0);
    record->id = frame.can_id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    // The length is capped at 8; a remote frame copies no data.
    record->length = (short)std::min<unsigned>(frame.can_dlc, CAN_MSG_LENGTH);
    if (!(frame.can_id & CAN_RTR_FLAG)) memcpy(record->data, frame.data, (size_t)record->length);
    return true;
}

bool qx5_socketcan_from_record(const canmsg_t &record, struct can_frame *frame)
{
    memset(frame, 0, sizeof *frame);
    // Status records and lengths outside 0..8 cannot be sent.
    if (record.id == CAN_STATUS_RECORD_ID || record.length < 0 || record.length > CAN_MSG_LENGTH) return false;
    const bool extended = (record.flags & MSG_EXT) != 0;
    // An identifier too wide for its format is refused; for example, 0x800 without MSG_EXT fails,
    // because standard identifiers end at 0x7FF.
    if (record.id > (extended ? CAN_EFF_MASK : CAN_SFF_MASK)) return false;
    frame->can_id = (canid_t)record.id | (extended ? CAN_EFF_FLAG : 0) | ((record.flags & MSG_RTR) ? CAN_RTR_FLAG : 0);
    frame->can_dlc = (uint8_t)record.length;
    if (!(record.flags & MSG_RTR)) memcpy(frame->data, record.data, (size_t)record.length);
    return true;
}

struct can_filter qx5_socketcan_filter(uint32_t mask, uint32_t value)
{
    struct can_filter f;
    f.can_mask = ~mask & CAN_EFF_MASK;  // the bits that must match; the format flag is not one
    // For example, mask 0x0000FF00 and value 0x12345678 give can_mask 0x1FFF00FF and can_id
    // 0x12340078. With no format flag in can_mask, frames of both formats are tested.
    f.can_id = value & f.can_mask;
    return f;
}

int qx5_socketcan_open(const char *interface, unsigned bitrate_kbit)
{
    if (interface == nullptr || interface[0] == '\0' || strlen(interface) >= IFNAMSIZ) {
        errno = EINVAL;
        return -1;
    }
    const unsigned index = if_nametoindex(interface);
    if (index == 0) {
        const int saved = errno;
        qx5_can_notice("qx5_can: %s: no such interface: %s", interface, strerror(saved));
        errno = ENODEV;
        return -1;
    }
    // The interface is prepared before the socket exists, so a line that cannot reach its rate or
    // come up gets no descriptor.
    if (!prepare_interface(interface, bitrate_kbit)) return -1;
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        const int saved = errno;
        qx5_can_notice("qx5_can: %s: cannot create a CAN socket: %s", interface, strerror(saved));
        errno = saved;
        return -1;
    }
    const int off = 0, on = 1;
    const can_err_mask_t errors = QX5_SOCKETCAN_ERR_MASK;
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = (int)index;
    // Loopback is on but own messages are off, so frames sent by other sockets on this host are
    // received and this socket's own are not. SO_TIMESTAMPNS supplies the times that receive_frame
    // reads.
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &off, sizeof off) != 0 ||
        setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        const int saved = errno;
        close(fd);
        qx5_can_notice("qx5_can: %s: cannot set up the CAN socket: %s", interface, strerror(saved));
        errno = saved;
        return -1;
    }
    std::lock_guard<std::mutex> lock(lines_mutex);
    Line &line = lines[fd];
    // Assigning a fresh Line clears anything left under this descriptor number.
    line = Line();
    line.interface = interface;
    return fd;
}

int qx5_socketcan_close(int fd)
{
    {
        std::lock_guard<std::mutex> lock(lines_mutex);
        // The entry is erased before close, so a reused descriptor number finds no stale state.
        lines.erase(fd);
    }
    return close(fd);
}

int qx5_socketcan_read(int fd, canmsg_t *records, int count)
{
    int got = 0;
    while (got < count) {
        struct can_frame frame;
        struct timespec time;
        bool has_time = false;
        const int r = receive_frame(fd, &frame, &time, &has_time);
        if (r < 0) {
            const int error = errno;
            note_failure(fd, "read", error);
            // After some frames have been read, they are returned and the error is only noted;
            // with none read, the call fails.
            if (got > 0) break;
            errno = error;
            return -1;
        }
        if (r == 0) break;
        // Without a kernel timestamp, the time of reading is used.
        if (!has_time) clock_gettime(CLOCK_REALTIME, &time);
        if (qx5_socketcan_to_record(frame, &time, &records[got])) ++got;
    }
    if (got > 0) note_alive(fd);
    return got;
}

int qx5_socketcan_write(int fd, const canmsg_t *records, int count)
{
    int sent = 0;
    while (sent < count) {
        struct can_frame frame;
        // An unconvertible record fails the call only when it comes first; otherwise the count
        // sent so far is returned and the record is left unsent.
        if (!qx5_socketcan_from_record(records[sent], &frame)) {
            if (sent > 0) break;
            errno = EINVAL;
            return -1;
        }
        const ssize_t n = send(fd, &frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error == ENOBUFS || error == EAGAIN || error == EWOULDBLOCK) {
                // The interface's transmit queue (ENOBUFS) or the socket's buffer is full:
                // nothing more accepted now, as the driver answers.
                set_queue_full(fd, error == ENOBUFS);
                if (error == ENOBUFS) queue_full_count.fetch_add(1, std::memory_order_relaxed);
                break;
            }
            note_failure(fd, "write", error);
            if (sent > 0) break;
            errno = error;
            return -1;
        }
        // Any accepted frame clears the queue-full flag.
        set_queue_full(fd, false);
        ++sent;
    }
    if (sent > 0) note_alive(fd);
    return sent;
}

int qx5_socketcan_command(int fd, int command)
{
    const std::string name = interface_of(fd);
    switch (command) {
    case CMD_RESET: {
        int state = -1;
        // Restart happens only when the state is known to be bus-off; an unknown state or another
        // state goes straight to clearing.
        if (!name.empty() && can_get_state(name.c_str(), &state) == 0 && state == CAN_STATE_BUS_OFF &&
            can_do_restart(name.c_str()) != 0) {
            qx5_can_notice("qx5_can: %s: cannot restart the controller after bus-off", name.c_str());
            errno = EIO;
            return -1;
        }
        [[fallthrough]];  // a reset also drops what is waiting
    }
    case CMD_CLEARBUFFERS:
        for (;;) {
            canmsg_t scratch;
            // Drained through the normal read path, so a gone interface is also reported and its
            // error returned.
            const int n = qx5_socketcan_read(fd, &scratch, 1);
            if (n < 0) return -1;
            if (n == 0) return 0;
        }
    case CMD_START: {
        bool up = false;
        if (name.empty() || !interface_up(name.c_str(), &up)) {
            errno = ENODEV;
            return -1;
        }
        // An interface that is already up is left alone.
        if (!up && can_do_start(name.c_str()) != 0) {
            qx5_can_notice("qx5_can: %s: cannot start the interface", name.c_str());
            errno = ENETDOWN;
            return -1;
        }
        return 0;
    }
    case CMD_STOP:
        // The interface may carry other sockets: the line stops using it, it stays up.
        return 0;
    default:
        errno = EINVAL;
        return -1;
    }
}

int qx5_socketcan_wait_writable(int fd, int timeout_ms)
{
    if (timeout_ms < 0) timeout_ms = 0;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLOUT;
    p.revents = 0;
    if (queue_full(fd)) {
        // The socket shows no change when the interface's queue drains: look again shortly.
        const int r = poll(nullptr, 0, std::min(timeout_ms, kQueueFullRetryMs));
        // An interrupted sleep also answers 1.
        if (r < 0 && errno != EINTR) return -1;
        return 1;
    }
    const int r = poll(&p, 1, timeout_ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return r > 0 ? 1 : 0;
}

int qx5_socketcan_set_filter(int fd, uint32_t mask, uint32_t value)
{
    // This one filter replaces whatever filter the socket had before.
    const struct can_filter f = qx5_socketcan_filter(mask, value);
    // Frames queued before the change stay queued; the caller's own acceptance test sees them.
    return setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &f, sizeof f) != 0 ? -1 : 0;
}

uint64_t qx5_socketcan_queue_full_count(void)
{
    // The total over the whole process, with no reset.
    return queue_full_count.load(std::memory_order_relaxed);
}
