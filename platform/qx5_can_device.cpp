/*
 * Routes each CAN line call to one of three backends by descriptor kind: a SocketCAN socket
 * (handed to the qx5_socketcan_* functions), a Unix-domain SOCK_SEQPACKET socket of the virtual
 * bus, or the can4linux character device. qx5_can_open picks the kind from the path and records it
 * in a table indexed by descriptor. Read, write, command, wait and filter calls look the kind up
 * there, and fall back to fstat for descriptors the table does not hold. qx5_can_close clears the
 * entry so that a reused descriptor number starts unknown. Notices go to one process-wide handler,
 * or to standard error when none is set.
 */
#include "qx5_can_device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "qx5_can_socketcan.h"

namespace {

// Atomic so that setting the handler and issuing a notice may happen on different threads; nullptr
// selects standard error.
std::atomic<qx5_can_notice_t> notice_handler{nullptr};

enum LineKind : unsigned char { KIND_UNKNOWN = 0, KIND_DEVICE, KIND_SOCKET, KIND_SOCKETCAN };

// What each descriptor from qx5_can_open is, so the read path needs no extra system call.
// Descriptors beyond the table (or opened elsewhere) are looked up with fstat.
constexpr int kKnownDescriptors = 1024;
// Static storage is zero-initialised, so every entry starts as KIND_UNKNOWN (0).
std::atomic<unsigned char> line_kinds[kKnownDescriptors];

// A virtual line's socket holds only a few records beyond the bus's transmit queue, so a
// full queue shows up at the writer as it does on the driver.
constexpr int kVirtualLineSendBuffer = 1;  // the kernel raises it to its minimum

// Descriptors outside 0..1023 are not stored; kind_of falls back to fstat for them.
void remember_kind(int fd, LineKind kind)
{
    if (fd >= 0 && fd < kKnownDescriptors) line_kinds[fd].store(kind, std::memory_order_relaxed);
}

// A table hit answers at once. Otherwise fstat can only tell a socket of any family from anything
// else. A failing fstat, such as on a closed descriptor, gives KIND_UNKNOWN, which the callers
// answer with EBADF.
LineKind kind_of(int fd)
{
    if (fd >= 0 && fd < kKnownDescriptors) {
        unsigned char k = line_kinds[fd].load(std::memory_order_relaxed);
        if (k != KIND_UNKNOWN) return (LineKind)k;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return KIND_UNKNOWN;
    return S_ISSOCK(st.st_mode) ? KIND_SOCKET : KIND_DEVICE;
}

// Closes a descriptor on every early return of qx5_can_open.
struct FdHolder {
    // -1 once released or when socket() failed, so the destructor then does nothing.
    int fd;
    explicit FdHolder(int f) : fd(f) {}
    ~FdHolder()
    {
        if (fd >= 0) {
            // errno is kept so the caller sees the error of the step that failed, not an error
            // from close.
            int saved = errno;
            close(fd);
            errno = saved;
        }
    }
    // Hands ownership to the caller; after this the destructor leaves the descriptor open.
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

int connect_virtual_line(const char *path)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path of sizeof(sun_path) characters or
    // more is refused before any socket is made.
    if (strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr.sun_path, path);
    // SOCK_SEQPACKET keeps record boundaries, so each send arrives as exactly one packet.
    FdHolder sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) return -1;
    // Connect blocking (the bus accepts at once), then behave like the non-blocking device.
    if (setsockopt(sock.fd, SOL_SOCKET, SO_SNDBUF, &kVirtualLineSendBuffer, sizeof kVirtualLineSendBuffer) != 0)
        return -1;
    if (connect(sock.fd, (const struct sockaddr *)&addr, sizeof addr) != 0) return -1;
    // O_NONBLOCK is set only after connect, so the connect itself blocks.
    int fl = fcntl(sock.fd, F_GETFL);
    if (fl < 0 || fcntl(sock.fd, F_SETFL, fl | O_NONBLOCK) != 0) return -1;
    return sock.release();
}

// One packet per record; a packet of another size is not a record and is skipped.
int read_socket(int fd, canmsg_t *records, int count)
{
    int got = 0;
    while (got < count) {
        // MSG_TRUNC makes recv return the packet's real length even when it is longer than
        // canmsg_t, so an oversize packet fails the size test below. Its excess is dropped.
        ssize_t n = recv(fd, &records[got], sizeof(canmsg_t), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            // When some records were already read, their count is returned and the error is left
            // for the next call to meet.
            return got > 0 ? got : -1;
        }
        if (n == 0) {  // the bus has gone
            if (got > 0) break;
            errno = ECONNRESET;
            return -1;
        }
        // A packet of the wrong size leaves got unchanged, so the next packet overwrites that
        // slot.
        if ((size_t)n == sizeof(canmsg_t)) ++got;
    }
    return got;
}

int write_socket(int fd, const canmsg_t *records, int count)
{
    int sent = 0;
    while (sent < count) {
        // MSG_NOSIGNAL turns a gone peer into an EPIPE error instead of SIGPIPE; the count
        // accepted before the buffer filled is returned.
        ssize_t n = send(fd, &records[sent], sizeof(canmsg_t), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // full, as the driver answers
            return sent > 0 ? sent : -1;
        }
        ++sent;
    }
    return sent;
}

// Reset and clear-buffers of a virtual line: drop what is waiting to be read.
int discard_socket_input(int fd)
{
    // Reads one record at a time until read_socket answers 0 (empty) or -1 (for example
    // ECONNRESET).
    canmsg_t scratch;
    for (;;) {
        int n = read_socket(fd, &scratch, 1);
        if (n < 0) return -1;
        if (n == 0) return 0;
    }
}

}  // namespace

int qx5_can_open(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The SocketCAN mapping is tried before the path is looked at, so for example "/dev/can1" on a
    // mapped line opens the interface even if no such file exists.
    const int line = qx5_can_line_of_path(path);
    if (line >= 0) {
        const std::string interface = qx5_socketcan_interface((unsigned)line);
        // An empty name means the line is unmapped, so the path is opened as a file below.
        if (!interface.empty()) {
            const int fd = qx5_socketcan_open(interface.c_str(), qx5_socketcan_bitrate_kbit((unsigned)line));
            if (fd >= 0) remember_kind(fd, KIND_SOCKETCAN);
            // A failing SocketCAN open returns -1 at once; the path is not tried instead.
            return fd;
        }
    }
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    int fd;
    LineKind kind;
    if (S_ISSOCK(st.st_mode)) {
        fd = connect_virtual_line(path);
        kind = KIND_SOCKET;
    } else if (S_ISCHR(st.st_mode)) {
        // O_NONBLOCK makes the driver answer EAGAIN rather than wait.
        fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        kind = KIND_DEVICE;
    } else {
        errno = ENODEV;
        return -1;
    }
    if (fd >= 0) remember_kind(fd, kind);
    return fd;
}

int qx5_can_close(int fd)
{
    // The kind is read before the entry is cleared; otherwise a SocketCAN descriptor would go to
    // plain close and its qx5_socketcan entry would stay behind.
    const LineKind kind = kind_of(fd);
    remember_kind(fd, KIND_UNKNOWN);
    return kind == KIND_SOCKETCAN ? qx5_socketcan_close(fd) : close(fd);
}

int qx5_can_read(int fd, canmsg_t *records, int count)
{
    if (records == nullptr || count < 0) {
        errno = EINVAL;
        return -1;
    }
    switch (kind_of(fd)) {
    case KIND_SOCKETCAN:
        return qx5_socketcan_read(fd, records, count);
    case KIND_SOCKET:
        return read_socket(fd, records, count);
    case KIND_DEVICE: {
        // can4linux counts records, not bytes, and answers -1/EAGAIN when it has none.
        ssize_t n = read(fd, records, (size_t)count);
        // Mapped to 0 so that "nothing waiting" reads the same on every backend.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return (int)n;
    }
    default:
        errno = EBADF;
        return -1;
    }
}

int qx5_can_write(int fd, const canmsg_t *records, int count)
{
    if (records == nullptr || count < 0) {
        errno = EINVAL;
        return -1;
    }
    switch (kind_of(fd)) {
    case KIND_SOCKETCAN:
        return qx5_socketcan_write(fd, records, count);
    case KIND_SOCKET:
        return write_socket(fd, records, count);
    case KIND_DEVICE: {
        ssize_t n = write(fd, records, (size_t)count);
        // A full driver queue is reported as 0 accepted, as on the other backends.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return (int)n;
    }
    default:
        errno = EBADF;
        return -1;
    }
}

int qx5_can_command(int fd, int command)
{
    switch (kind_of(fd)) {
    case KIND_SOCKETCAN:
        return qx5_socketcan_command(fd, command);
    case KIND_SOCKET:
        switch (command) {
        case CMD_RESET:
        case CMD_CLEARBUFFERS:
            return discard_socket_input(fd);
        case CMD_START:
        case CMD_STOP:
            // The virtual connection has no state to start or stop.
            return 0;
        default:
            errno = EINVAL;
            return -1;
        }
    case KIND_DEVICE: {
        Command_par_t block;
        // Zeroed so that only the command word is set in the block.
        memset(&block, 0, sizeof block);
        block.cmd = command;
        return ioctl(fd, CAN_IOCTL_COMMAND, &block) < 0 ? -1 : 0;
    }
    default:
        errno = EBADF;
        return -1;
    }
}

namespace {
int wait_for(int fd, short events, int timeout_ms)
{
    struct pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    // A negative timeout becomes 0, a single check without waiting.
    int r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (r < 0) return errno == EINTR ? 0 : -1;  // on a signal the caller recomputes its time
    // POLLNVAL means the descriptor is not open.
    if (r > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    // POLLHUP or POLLERR alone also gives 1, so the caller's next read or write reports the
    // condition.
    return r > 0 ? 1 : 0;
}
}  // namespace

int qx5_can_wait_readable(int fd, int timeout_ms) { return wait_for(fd, POLLIN, timeout_ms); }

int qx5_can_wait_writable(int fd, int timeout_ms)
{
    // SocketCAN needs its own wait because a full interface queue does not wake the socket.
    if (kind_of(fd) == KIND_SOCKETCAN) return qx5_socketcan_wait_writable(fd, timeout_ms);
    return wait_for(fd, POLLOUT, timeout_ms);
}

int qx5_can_set_filter(int fd, uint32_t mask, uint32_t value)
{
    switch (kind_of(fd)) {
    case KIND_SOCKETCAN:
        return qx5_socketcan_set_filter(fd, mask, value);
    case KIND_SOCKET:
    case KIND_DEVICE:
        return 0;
    default:
        errno = EBADF;
        return -1;
    }
}

void qx5_can_set_notice_handler(qx5_can_notice_t handler)
{
    notice_handler.store(handler);
}

void qx5_can_notice(const char *format, ...)
{
    // Text beyond 255 characters is cut off by vsnprintf.
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Loaded once, so a concurrent change cannot fall between the null test and the call.
    const qx5_can_notice_t handler = notice_handler.load();
    if (handler != nullptr) handler(text);
    else fprintf(stderr, "%s\n", text);
}
