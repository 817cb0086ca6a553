#include "qx5_canbus_hub.h"

#include "R8K2_L2_common.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace qx5sim {

namespace {

// A receiver that stops reading loses records beyond this many, like a full driver FIFO.
constexpr size_t kMaxQueuedPerClient = 4096;
// Packets taken from one client per pass (in one system call), so one busy sender cannot starve
// the others.
constexpr int kReadBurst = 64;
constexpr int kListenBacklog = 16;

uint64_t clock_ns(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

struct Client {
    uint64_t id;
    int fd;
    std::deque<canmsg_t> out;  // records the socket did not take yet
    bool overrun_pending = false;
    bool dead = false;
    unsigned queued_tx = 0;  // frames taken from the client that wait for the wire
    // A time at which its socket held nothing: whatever is read later was written after it.
    uint64_t drained_ns = 0;
};

// What fault injection decided for a frame.
enum Fate { FATE_DELIVER, FATE_LOST, FATE_BUSOFF };

// A receiving controller has a frame once its end-of-frame field is but for its last bit
// through; that bit and the 3-bit intermission that the wire time counts come after.
constexpr unsigned kTakenBeforeEndBits = 4;

struct WireFrame {
    uint64_t end_ns;  // 0 on a bus without a bit rate: due at once
    // When its receivers take it: a controller takes a frame at the end of its end-of-frame
    // field, the last bit and the intermission before the wire's end (kTakenBeforeEndBits).
    uint64_t due_ns;
    uint64_t sender;
    canmsg_t record;
    Fate fate;
    uint64_t pass;  // the pass of the hub's loop that read it
};

struct ReadBatch {
    canmsg_t records[kReadBurst];
    struct mmsghdr headers[kReadBurst];
    struct iovec vectors[kReadBurst];
    // The time the kernel stamped on each packet when it was sent (each row a whole number of
    // control headers, so every row stays aligned).
    alignas(struct cmsghdr) char control[kReadBurst][CMSG_SPACE(sizeof(struct timespec))];
};

// When a packet was sent, on the monotonic clock (the kernel stamps it on the wall clock); false
// when it carries no stamp.
bool sent_at(struct msghdr &m, int64_t wall_minus_monotonic, uint64_t *monotonic)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
            c->cmsg_len != CMSG_LEN(sizeof(struct timespec)))
            continue;
        struct timespec ts;
        memcpy(&ts, CMSG_DATA(c), sizeof ts);
        *monotonic = (uint64_t)((int64_t)ts.tv_sec * 1000000000ll + (int64_t)ts.tv_nsec - wall_minus_monotonic);
        return true;
    }
    return false;
}

struct Line {
    std::string path;
    int listen_fd = -1;
    std::vector<std::unique_ptr<Client>> clients;
    std::deque<WireFrame> wire;  // in order of transmission, so also in order of end time
    uint64_t wire_free_ns = 0;
    uint64_t handed_ns = 0;  // when the frame that freed the wire reached its receivers
};

bool valid_frame(const canmsg_t &r)
{
    if (r.length < 0 || r.length > CAN_MSG_LENGTH) return false;
    unsigned long limit = (r.flags & MSG_EXT) ? 0x1FFFFFFFul : 0x7FFul;
    return r.id <= limit;
}

}  // namespace

unsigned CanFrameBits(const canmsg_t &frame)
{
    const unsigned length = frame.length < 0 ? 0u : (unsigned)frame.length;
    return R8K2_L2_WireBits((frame.flags & MSG_EXT) != 0, (uint32_t)frame.id, (frame.flags & MSG_RTR) != 0, length,
                            frame.data);
}

uint64_t CanFrameTimeNs(const canmsg_t &frame, unsigned bitrate_kbit)
{
    if (bitrate_kbit == 0) return 0;
    return (uint64_t)CanFrameBits(frame) * 1000000ull / bitrate_kbit;
}

struct CanBusHub::Impl {
    CanBusOptions options;
    Line lines[kCanBusLines];
    int wake_fd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    uint64_t next_client_id = 1;
    uint64_t pass = 0;  // passes of the loop so far
    ReadBatch batch;

    mutable std::mutex mutex;  // guards stats, injected and the fault settings
    unsigned drop_percent = 0, busoff_percent = 0;
    uint64_t busoff_in = 0;  // frames until the one that becomes a bus-off; 0 none
    std::function<bool(unsigned, const canmsg_t &)> lose_first;  // the next frame it picks is lost
    std::mt19937 rng;
    mutable std::condition_variable changed;
    CanLineStats stats[kCanBusLines];
    std::vector<std::pair<unsigned, canmsg_t>> injected;

    bool open_line(unsigned n, std::string *error);
    void close_everything();
    void run();
    void accept_clients(unsigned n);
    void read_client(unsigned n, Client &c, uint64_t pass_start);
    unsigned tx_room(const Client &c) const;
    void submit(unsigned n, Client &sender, const canmsg_t &record, uint64_t written);
    void deliver_due(unsigned n, uint64_t now);
    Fate decide_fate(unsigned n, const canmsg_t &record);
    void settle(unsigned n, uint64_t sender, const canmsg_t &record, Fate fate);
    void deliver(unsigned n, uint64_t sender, canmsg_t record);
    void enqueue(unsigned n, Client &c, canmsg_t record);
    void flush(Client &c);
    void take_injected();
    void remove_dead(unsigned n);
    void set_connections(unsigned n);
    template <typename F>
    void update_stats(unsigned n, F change)
    {
        std::lock_guard<std::mutex> lock(mutex);
        change(stats[n]);
        changed.notify_all();
    }
};

namespace {
void set_error(std::string *error, const std::string &text)
{
    if (error) *error = text;
}
}  // namespace

bool CanBusHub::Impl::open_line(unsigned n, std::string *error)
{
    Line &line = lines[n];
    line.path = options.root + "/dev/can" + std::to_string(n);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (line.path.size() >= sizeof addr.sun_path) {
        set_error(error, "socket path too long: " + line.path);
        return false;
    }
    strcpy(addr.sun_path, line.path.c_str());

    struct stat st;
    if (lstat(line.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            set_error(error, line.path + " exists and is not a socket");
            return false;
        }
        // A socket left by a hub that ended; one that still answers belongs to a live hub.
        int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        bool alive = probe >= 0 && connect(probe, (const struct sockaddr *)&addr, sizeof addr) == 0;
        if (probe >= 0) close(probe);
        if (alive) {
            set_error(error, line.path + " is served by another bus");
            return false;
        }
        unlink(line.path.c_str());
    }
    line.listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (line.listen_fd < 0 || bind(line.listen_fd, (const struct sockaddr *)&addr, sizeof addr) != 0 ||
        listen(line.listen_fd, kListenBacklog) != 0) {
        set_error(error, "cannot serve " + line.path + ": " + strerror(errno));
        return false;
    }
    return true;
}

void CanBusHub::Impl::close_everything()
{
    for (unsigned n = 0; n < kCanBusLines; ++n) {
        Line &line = lines[n];
        for (auto &c : line.clients) close(c->fd);
        line.clients.clear();
        line.wire.clear();
        line.wire_free_ns = 0;
        line.handed_ns = 0;
        if (line.listen_fd >= 0) {
            close(line.listen_fd);
            unlink(line.path.c_str());
            line.listen_fd = -1;
        }
    }
    if (wake_fd >= 0) close(wake_fd);
    wake_fd = -1;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto &s : stats) s.connections = 0;
    injected.clear();
    changed.notify_all();
}

void CanBusHub::Impl::set_connections(unsigned n)
{
    const unsigned count = (unsigned)lines[n].clients.size();
    update_stats(n, [&](CanLineStats &s) { s.connections = count; });
}

void CanBusHub::Impl::accept_clients(unsigned n)
{
    Line &line = lines[n];
    bool added = false;
    for (;;) {
        int fd = accept4(line.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        // The send time of each packet, so that a frame starts on the wire when it was written, not
        // when this thread got round to reading it. Without it (an emulator may refuse the
        // option) the time of the read stands in.
        const int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) { /* read times stand in */ }
        auto c = std::make_unique<Client>();
        c->id = next_client_id++;
        c->fd = fd;
        line.clients.push_back(std::move(c));
        added = true;
    }
    if (added) set_connections(n);
}

unsigned CanBusHub::Impl::tx_room(const Client &c) const
{
    const unsigned limit = options.tx_queue_frames != 0 ? options.tx_queue_frames : kDefaultTxQueueFrames;
    return c.queued_tx < limit ? limit - c.queued_tx : 0;
}

void CanBusHub::Impl::read_client(unsigned n, Client &c, uint64_t pass_start)
{
    const unsigned room = tx_room(c);
    const unsigned want = room < (unsigned)kReadBurst ? room : (unsigned)kReadBurst;
    if (want == 0 || c.dead) return;
    ReadBatch &b = batch;
    for (unsigned i = 0; i < want; ++i) {
        b.vectors[i].iov_base = &b.records[i];
        b.vectors[i].iov_len = sizeof(canmsg_t);
        memset(&b.headers[i], 0, sizeof b.headers[i]);
        b.headers[i].msg_hdr.msg_iov = &b.vectors[i];
        b.headers[i].msg_hdr.msg_iovlen = 1;
        b.headers[i].msg_hdr.msg_control = b.control[i];
        b.headers[i].msg_hdr.msg_controllen = sizeof b.control[i];
    }
    // One call takes whatever is waiting, up to the room; it stops at the first empty read.
    int got;
    do {
        got = recvmmsg(c.fd, b.headers, want, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
        else c.drained_ns = pass_start;
        return;
    }
    const uint64_t now = monotonic_ns();
    const int64_t wall_minus_monotonic = (int64_t)clock_ns(CLOCK_REALTIME) - (int64_t)now;
    // A frame was written after the socket was last found empty and before it was read; a wall
    // clock set meanwhile cannot move it outside.
    const uint64_t earliest = c.drained_ns;
    if ((unsigned)got < want) c.drained_ns = pass_start;  // the call stopped at an empty socket
    unsigned malformed = 0;
    for (int i = 0; i < got; ++i) {
        const unsigned length = b.headers[i].msg_len;
        if (length == 0) {  // the client has gone; whole records it sent before were taken
            c.dead = true;
            break;
        }
        if (length != sizeof(canmsg_t) || !valid_frame(b.records[i])) {
            ++malformed;
            continue;
        }
        uint64_t written = now;
        if (sent_at(b.headers[i].msg_hdr, wall_minus_monotonic, &written))
            written = written < earliest ? earliest : written > now ? now : written;
        submit(n, c, b.records[i], written);
    }
    if (malformed != 0) update_stats(n, [malformed](CanLineStats &s) { s.malformed += malformed; });
}

// Draws in a fixed order, so a seed always gives the same faults.
Fate CanBusHub::Impl::decide_fate(unsigned n, const canmsg_t &record)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (busoff_in > 0 && --busoff_in == 0) return FATE_BUSOFF;
    if (lose_first && lose_first(n, record)) {
        lose_first = nullptr;
        return FATE_LOST;
    }
    const bool lost = drop_percent > 0 && (rng() % 100u) < drop_percent;
    const bool busoff = busoff_percent > 0 && (rng() % 100u) < busoff_percent;
    return lost ? FATE_LOST : busoff ? FATE_BUSOFF : FATE_DELIVER;
}

// Queues a frame for the wire. Like a controller, the wire starts sending it when it was written
// (or as soon as the frame before it has ended), however late this thread read it; a gap of the
// idle wire ends at the write too. The frame reaches its receivers in a later pass of the loop,
// never in the pass that read it: the poll that starts that pass has reported every connection
// that finished before the frame was written, and those connections are accepted before it is
// handed on.
void CanBusHub::Impl::submit(unsigned n, Client &sender_client, const canmsg_t &record, uint64_t written)
{
    const uint64_t sender = sender_client.id;
    const unsigned bits = CanFrameBits(record);
    const Fate fate = decide_fate(n, record);
    Line &line = lines[n];
    if (options.bitrate_kbit == 0) {
        line.wire.push_back(WireFrame{0, 0, sender, record, fate, pass});
        update_stats(n, [&](CanLineStats &s) { s.bits += bits; });
        return;
    }
    const uint64_t duration = (uint64_t)bits * 1000000ull / options.bitrate_kbit;
    const uint64_t start = line.wire_free_ns > written ? line.wire_free_ns : written;
    // The wire has been idle since the last frame ended; the sender of this one was due. Until
    // that frame reached its receivers the wait was the bus's own, not the sender's.
    const bool idle_wire = line.wire_free_ns != 0 && written > line.wire_free_ns;
    const uint64_t handed =
        idle_wire && line.wire.empty() && line.handed_ns > line.wire_free_ns ? line.handed_ns : line.wire_free_ns;
    const uint64_t lag = idle_wire ? (handed < written ? handed : written) - line.wire_free_ns : 0;
    const uint64_t idle = idle_wire && written > handed ? written - handed : 0;
    line.wire_free_ns = start + duration;
    const uint64_t taken_before_end = (uint64_t)kTakenBeforeEndBits * 1000000ull / options.bitrate_kbit;
    line.wire.push_back(WireFrame{line.wire_free_ns, line.wire_free_ns - taken_before_end, sender, record, fate, pass});
    ++sender_client.queued_tx;
    const bool queue_full = tx_room(sender_client) == 0;
    update_stats(n, [&](CanLineStats &s) {
        s.bits += bits;
        if (queue_full) ++s.tx_queue_full;
        s.busy_ns += duration;
        s.delivery_lag_ns += lag;
        if (idle == 0) return;
        s.idle_ns += idle;
        s.idle_ns_by_connection[sender] += idle;
    });
}

void CanBusHub::Impl::deliver_due(unsigned n, uint64_t now)
{
    Line &line = lines[n];
    while (!line.wire.empty() && line.wire.front().due_ns <= now && line.wire.front().pass != pass) {
        const WireFrame f = line.wire.front();
        line.wire.pop_front();
        for (auto &c : line.clients)
            if (c->id == f.sender && c->queued_tx > 0) --c->queued_tx;
        // Taken before the frame goes out: a receiver may read it and answer at once, while this
        // thread can be held up before it looks at the clock again, which would count part of the
        // receiver's gap as the bus's.
        line.handed_ns = monotonic_ns();
        settle(n, f.sender, f.record, f.fate);
    }
}

void CanBusHub::Impl::settle(unsigned n, uint64_t sender, const canmsg_t &record, Fate fate)
{
    if (fate == FATE_DELIVER) {
        deliver(n, sender, record);
        return;
    }
    if (fate == FATE_BUSOFF) {
        // The frame is destroyed and the receivers' controllers report bus-off.
        canmsg_t status;
        memset(&status, 0, sizeof status);
        status.flags = MSG_BUSOFF;
        status.id = CAN_STATUS_RECORD_ID;
        gettimeofday(&status.timestamp, nullptr);
        for (auto &c : lines[n].clients)
            if (c->id != sender && !c->dead) enqueue(n, *c, status);
        update_stats(n, [](CanLineStats &s) { ++s.busoffs; });
        return;
    }
    update_stats(n, [](CanLineStats &s) { ++s.dropped; });
}

void CanBusHub::Impl::deliver(unsigned n, uint64_t sender, canmsg_t record)
{
    // What a receiving controller reports: the frame itself, never the sender's driver flags.
    record.flags &= MSG_EXT | MSG_RTR;
    record.cob = 0;
    gettimeofday(&record.timestamp, nullptr);
    for (auto &c : lines[n].clients)
        if (c->id != sender && !c->dead) enqueue(n, *c, record);
    // Counted once handed to every receiver, so a test that waits for the count can read.
    update_stats(n, [](CanLineStats &s) { ++s.frames; });
}

void CanBusHub::Impl::enqueue(unsigned n, Client &c, canmsg_t record)
{
    if (c.out.size() >= kMaxQueuedPerClient) {
        c.overrun_pending = true;
        update_stats(n, [](CanLineStats &s) { ++s.overruns; });
        return;
    }
    if (c.overrun_pending) {
        record.flags |= MSG_OVR;
        c.overrun_pending = false;
    }
    if (c.out.empty()) {  // the common case: straight into the socket, queued only when it is full
        ssize_t sent;
        do {
            sent = send(c.fd, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0) return;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            c.dead = true;
            return;
        }
    }
    c.out.push_back(record);
    flush(c);
}

void CanBusHub::Impl::flush(Client &c)
{
    while (!c.out.empty() && !c.dead) {
        ssize_t sent = send(c.fd, &c.out.front(), sizeof(canmsg_t), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
            return;
        }
        c.out.pop_front();
    }
}

void CanBusHub::Impl::take_injected()
{
    std::vector<std::pair<unsigned, canmsg_t>> batch;
    {
        std::lock_guard<std::mutex> lock(mutex);
        batch.swap(injected);
    }
    for (auto &item : batch)
        for (auto &c : lines[item.first].clients)
            if (!c->dead) enqueue(item.first, *c, item.second);
}

void CanBusHub::Impl::remove_dead(unsigned n)
{
    auto &clients = lines[n].clients;
    size_t before = clients.size();
    for (auto it = clients.begin(); it != clients.end();) {
        if ((*it)->dead) {
            close((*it)->fd);
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
    if (clients.size() != before) set_connections(n);
}

void CanBusHub::Impl::run()
{
    // Frames are delivered at their exact end of transmission: the default timer slack of
    // 50 us would make every delivery late by up to that much.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<struct pollfd> fds;
    std::vector<std::pair<unsigned, Client *>> polled;
    constexpr size_t kFirstClient = 1 + kCanBusLines;  // after the wake descriptor and the lines
    while (!stop.load()) {
        ++pass;
        fds.clear();
        polled.clear();
        fds.push_back({wake_fd, POLLIN, 0});
        for (unsigned n = 0; n < kCanBusLines; ++n) fds.push_back({lines[n].listen_fd, POLLIN, 0});
        for (unsigned n = 0; n < kCanBusLines; ++n)
            for (auto &c : lines[n].clients) {
                // A full transmit queue is not read, so the client's socket fills as the
                // driver's buffer would; the wire's next delivery wakes the loop.
                short events = tx_room(*c) > 0 ? POLLIN : 0;
                if (!c->out.empty()) events |= POLLOUT;
                fds.push_back({c->fd, events, 0});
                polled.emplace_back(n, c.get());
            }

        // Frames read in the pass before are due now at the latest.
        uint64_t next_due = UINT64_MAX;
        for (auto &line : lines)
            if (!line.wire.empty() && line.wire.front().due_ns < next_due) next_due = line.wire.front().due_ns;
        struct timespec wait;
        struct timespec *wait_ptr = nullptr;
        const uint64_t precise_ns = (uint64_t)options.precise_us * 1000u;
        if (next_due != UINT64_MAX) {
            uint64_t now = monotonic_ns();
            uint64_t left = next_due > now + precise_ns ? next_due - now - precise_ns : 0;
            wait.tv_sec = (time_t)(left / 1000000000ull);
            wait.tv_nsec = (long)(left % 1000000000ull);
            wait_ptr = &wait;
        }
        if (ppoll(fds.data(), fds.size(), wait_ptr, nullptr) < 0) {
            if (errno == EINTR) continue;  // nothing reported: poll again before acting
            break;
        }

        const uint64_t pass_start = monotonic_ns();
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            if (read(wake_fd, &count, sizeof count) < 0) { /* nothing to drain */ }
        }
        if (stop.load()) break;
        take_injected();
        // Accept before delivering: a client whose connect finished before another client's
        // write must see that frame. Frames are handed on only in a pass after the one that read
        // them (see submit), so the poll above has reported every such connect.
        for (unsigned n = 0; n < kCanBusLines; ++n)
            if (fds[1 + n].revents & POLLIN) accept_clients(n);
        for (size_t i = 0; i < polled.size(); ++i) {
            short ev = fds[kFirstClient + i].revents;
            Client &c = *polled[i].second;
            if (ev & (POLLIN | POLLHUP | POLLERR)) read_client(polled[i].first, c, pass_start);
            // A client gone with a full queue: what it left unsent goes with it, as on close.
            if ((ev & (POLLHUP | POLLERR)) && tx_room(c) == 0) c.dead = true;
            if (ev & POLLOUT) flush(c);
        }
        uint64_t now = monotonic_ns();
        // Woken for a frame's end (or just before it): the rest is waited out actively.
        if (precise_ns > 0 && next_due != UINT64_MAX && now < next_due && next_due - now <= precise_ns)
            while ((now = monotonic_ns()) < next_due) {
            }
        for (unsigned n = 0; n < kCanBusLines; ++n) {
            deliver_due(n, now);
            remove_dead(n);
        }
    }
}

CanBusHub::CanBusHub() : impl_(new Impl) {}

CanBusHub::~CanBusHub() { Stop(); }

bool CanBusHub::Start(const CanBusOptions &options, std::string *error)
{
    if (impl_->running.load()) {
        set_error(error, "the bus is already running");
        return false;
    }
    if (options.root.empty()) {
        set_error(error, "no terminal root given");
        return false;
    }
    if (options.drop_percent > 100 || options.busoff_percent > 100) {
        set_error(error, "drop or bus-off percentage above 100");
        return false;
    }
    impl_->options = options;
    while (impl_->options.root.size() > 1 && impl_->options.root.back() == '/') impl_->options.root.pop_back();
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->drop_percent = options.drop_percent;
        impl_->busoff_percent = options.busoff_percent;
        impl_->rng.seed(options.seed);
        for (auto &s : impl_->stats) s = CanLineStats();
    }
    std::error_code ec;
    std::filesystem::create_directories(impl_->options.root + "/dev", ec);
    if (ec) {
        set_error(error, "cannot create " + impl_->options.root + "/dev: " + ec.message());
        return false;
    }
    for (unsigned n = 0; n < kCanBusLines; ++n) {
        if (!impl_->open_line(n, error)) {
            impl_->close_everything();
            return false;
        }
    }
    impl_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->wake_fd < 0) {
        set_error(error, std::string("eventfd: ") + strerror(errno));
        impl_->close_everything();
        return false;
    }
    impl_->stop.store(false);
    impl_->running.store(true);
    impl_->thread = std::thread([this] { impl_->run(); });
    return true;
}

void CanBusHub::Stop()
{
    if (!impl_->running.load()) return;
    impl_->stop.store(true);
    uint64_t one = 1;
    if (write(impl_->wake_fd, &one, sizeof one) < 0) { /* the thread sees the flag on its next pass */ }
    impl_->thread.join();
    impl_->close_everything();
    impl_->running.store(false);
}

bool CanBusHub::Running() const { return impl_->running.load(); }

std::string CanBusHub::LinePath(unsigned line) const
{
    return line < kCanBusLines ? impl_->lines[line].path : std::string();
}

CanLineStats CanBusHub::Stats(unsigned line) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return line < kCanBusLines ? impl_->stats[line] : CanLineStats();
}

bool CanBusHub::SetFaults(unsigned drop_percent, unsigned busoff_percent, uint32_t seed)
{
    if (drop_percent > 100 || busoff_percent > 100) return false;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->drop_percent = drop_percent;
    impl_->busoff_percent = busoff_percent;
    impl_->rng.seed(seed);
    return true;
}

void CanBusHub::LoseFrame(std::function<bool(unsigned line, const canmsg_t &frame)> which)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->lose_first = std::move(which);
}

void CanBusHub::BusOffAt(uint64_t n)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->busoff_in = n;
}

bool CanBusHub::Inject(unsigned line, const canmsg_t &record)
{
    if (line >= kCanBusLines || !impl_->running.load()) return false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->injected.emplace_back(line, record);
    }
    uint64_t one = 1;
    return write(impl_->wake_fd, &one, sizeof one) == (ssize_t)sizeof one;
}

bool CanBusHub::WaitForStats(unsigned line, const std::function<bool(const CanLineStats &)> &condition,
                             int timeout_ms) const
{
    if (line >= kCanBusLines) return false;
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return condition(impl_->stats[line]); });
}

bool CanBusHub::WaitForConnections(unsigned line, unsigned count, int timeout_ms) const
{
    return WaitForStats(line, [count](const CanLineStats &s) { return s.connections >= count; }, timeout_ms);
}

}  // namespace qx5sim
