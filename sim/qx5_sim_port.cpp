#include "qx5_sim_port.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qx5sim {

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait for a record before pending actions are looked at again.
constexpr int kIdleWaitMs = 5;

}  // namespace

struct SimPort::Impl {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    Handler handler;
    // A port attached to another one (StartOn): the line port whose connection and thread it uses.
    Impl *line = nullptr;
    // The handlers of the ports attached to this one, by attached port, in the order attached.
    std::mutex attached_mutex;
    std::vector<std::pair<Impl *, Handler>> attached;
    std::mutex mutex;  // guards actions
    std::multimap<Clock::time_point, std::function<void()>> actions;
    Clock::time_point due;  // the next action, when it is less than a millisecond away

    // Takes the first action that is due, if any.
    bool take_due(std::function<void()> *action, int *wait_ms)
    {
        std::lock_guard<std::mutex> lock(mutex);
        *wait_ms = kIdleWaitMs;
        if (actions.empty()) return false;
        const auto now = Clock::now();
        auto first = actions.begin();
        if (first->first <= now) {
            *action = std::move(first->second);
            actions.erase(first);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first->first - now).count();
        if (left < *wait_ms) *wait_ms = (int)left;
        // Less than a millisecond to go: the poll cannot wait that little, a sleep can (the
        // records that come meanwhile wait in the connection).
        if (*wait_ms == 0) due = first->first;
        return false;
    }

    void run()
    {
        while (!stop) {
            std::function<void()> action;
            int wait_ms = kIdleWaitMs;
            if (take_due(&action, &wait_ms)) {
                action();
                continue;
            }
            if (wait_ms == 0) {
                std::this_thread::sleep_until(due);
                continue;
            }
            if (qx5_can_wait_readable(fd, wait_ms) <= 0) continue;
            canmsg_t m;
            const int n = qx5_can_read(fd, &m, 1);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return;  // the bus has gone
            }
            if (n != 1) continue;
            if (handler) handler(m);
            std::lock_guard<std::mutex> lock(attached_mutex);
            for (auto &a : attached) a.second(m);
        }
    }
};

SimPort::SimPort() : impl_(new Impl) {}

SimPort::~SimPort()
{
    Stop();
}

bool SimPort::Start(const std::string &line_path, Handler handler, std::string *error)
{
    if (impl_->fd >= 0) return true;
    impl_->fd = qx5_can_open(line_path.c_str());
    if (impl_->fd < 0) {
        if (error) *error = "cannot open " + line_path + ": " + strerror(errno);
        return false;
    }
    impl_->handler = std::move(handler);
    impl_->stop = false;
    impl_->thread = std::thread([this] { impl_->run(); });
    return true;
}

void SimPort::StartOn(SimPort &line, Handler handler)
{
    impl_->line = line.impl_.get();
    std::lock_guard<std::mutex> lock(impl_->line->attached_mutex);
    impl_->line->attached.emplace_back(impl_.get(), std::move(handler));
}

void SimPort::Stop()
{
    if (impl_->line != nullptr) {
        {
            std::lock_guard<std::mutex> lock(impl_->line->attached_mutex);
            auto &a = impl_->line->attached;
            for (auto it = a.begin(); it != a.end();)
                it = it->first == impl_.get() ? a.erase(it) : it + 1;
        }
        impl_->line = nullptr;
        return;
    }
    impl_->stop = true;
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->fd >= 0) qx5_can_close(impl_->fd);
    impl_->fd = -1;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->actions.clear();
}

bool SimPort::Send(uint32_t id, bool extended, const uint8_t *data, unsigned dlc)
{
    return SendOn(impl_->line != nullptr ? impl_->line : impl_.get(), id, extended, data, dlc);
}

bool SimPort::SendOn(Impl *port, uint32_t id, bool extended, const uint8_t *data, unsigned dlc)
{
    if (dlc > CAN_MSG_LENGTH) return false;
    canmsg_t m;
    memset(&m, 0, sizeof m);
    m.id = id;
    m.flags = extended ? MSG_EXT : 0;
    m.length = (short)dlc;
    if (dlc > 0) memcpy(m.data, data, dlc);
    for (int tries = 0; tries < 1000 && !port->stop; ++tries) {
        const int n = qx5_can_write(port->fd, &m, 1);
        if (n == 1) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void SimPort::After(unsigned delay_ms, std::function<void()> action)
{
    AfterUs((uint64_t)delay_ms * 1000u, std::move(action));
}

void SimPort::AfterUs(uint64_t delay_us, std::function<void()> action)
{
    Impl *port = impl_->line != nullptr ? impl_->line : impl_.get();
    std::lock_guard<std::mutex> lock(port->mutex);
    port->actions.emplace(Clock::now() + std::chrono::microseconds(delay_us), std::move(action));
}

}  // namespace qx5sim
