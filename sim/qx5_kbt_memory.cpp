/*
 * Serves the controller memory protocol for one unit. Each memory class gets a zero-filled byte
 * area. Frames from the port go through Impl::handle, which filters them by identifier, running
 * state, unit and the drop count, then reads or writes one to four bytes and answers, possibly
 * after a delay. The boot request either restarts the application, whose boot message follows
 * after reset_ms, or hands control to the enter_boot_loader hook with the mutex released. Read and
 * Write reach the same areas under the same mutex, so tests can inspect or preset them while
 * frames are served.
 */
#include "qx5_kbt_memory.h"

#include <string.h>

#include <map>
#include <mutex>
#include <vector>

#include "R8K2_L4_KBT.h"
#include "qx5_sim_port.h"

namespace qx5sim {

namespace {

constexpr uint32_t kBootMessageBase = 0x700;
constexpr uint8_t kBootRequest[3] = {0x89, 'L', 'B'};

// The area behind the four class bits of a request, -1 for none.
int area_of_code(unsigned code)
{
    // Codes 0..8 map straight onto classes 128..136, so code 3 gives 131; codes 9, 10, 12 and 13
    // have no area.
    if (code <= 8) return (int)(128 + code);
    if (code == 11) return 139;
    if (code == 14) return 254;
    if (code == 15) return 143;
    return -1;
}

// A class is valid only if its own low nibble maps back to it: 139 has nibble 11, which gives 139,
// so it is valid; 155 also has nibble 11, which gives 139, so it is refused.
bool is_area(unsigned memory_class) { return memory_class <= 0xFF && area_of_code(memory_class & 0x0F) == (int)memory_class; }

}  // namespace

struct KbtMemorySim::Impl {
    KbtMemoryOptions opt;
    SimPort port;

    mutable std::mutex mutex;  // guards everything below
    std::map<unsigned, std::vector<uint8_t>> memory;
    KbtMemoryCounters counters;
    unsigned drop = 0;  // requests still to leave unanswered

    explicit Impl(const KbtMemoryOptions &o) : opt(o)
    {
        for (unsigned code = 0; code < 16; ++code) {
            const int c = area_of_code(code);
            if (c < 0) continue;
            auto size = opt.area_sizes.find((unsigned)c);
            // Each mapped class gets its own vector, sized from area_sizes when the class is
            // listed there and from area_size otherwise.
            memory[(unsigned)c].assign(size != opt.area_sizes.end() ? size->second : opt.area_size, 0);
        }
    }

    void send_later(uint32_t id, std::vector<uint8_t> bytes, unsigned delay_ms)
    {
        // With no delay the answer leaves at once on the calling thread; otherwise the bytes are
        // copied into the timer callback.
        if (delay_ms == 0) {
            port.Send(id, false, bytes.data(), (unsigned)bytes.size());
            return;
        }
        port.After(delay_ms, [this, id, bytes] { port.Send(id, false, bytes.data(), (unsigned)bytes.size()); });
    }

    // The boot message of a restarted application (mutex held by the caller).
    void restart()
    {
        counters.boot_messages++;
        send_later(kBootMessageBase + opt.node, {0, 0, 0, 0, opt.unit, 0, 0, 1}, opt.reset_ms);
    }

    uint8_t *area(unsigned memory_class, uint32_t offset, size_t length)
    {
        auto it = memory.find(memory_class);
        // Comparing length with the space left after offset avoids overflowing offset + length;
        // offset may equal the size only for a zero length.
        if (it == memory.end() || offset > it->second.size() || length > it->second.size() - offset) return nullptr;
        return it->second.data() + offset;
    }

    void handle(const canmsg_t &m)
    {
        if (m.id != R8K2_L4_KBT_GetCOBID_TX() || (m.flags & MSG_EXT)) return;  // not the protocol's
        // The hook is queried before the mutex is taken; without a hook the application always
        // counts as running.
        const bool running = !opt.application_running || opt.application_running();
        std::unique_lock<std::mutex> lock(mutex);
        if (!running || m.length < 4 || m.length > 8 || (m.data[0] >> 4) != opt.unit) {
            counters.ignored++;
            return;
        }
        // Only frames that passed the unit and running checks use up the drop count.
        if (drop > 0) {
            --drop;
            counters.ignored++;
            return;
        }
        if (memcmp(m.data + 1, kBootRequest, sizeof kBootRequest) == 0) {
            counters.boot_requests++;
            // Without the hook, a boot request is a plain restart; the hook runs without the
            // mutex, so it may call Reset, which takes it.
            if (!opt.enter_boot_loader) return restart();
            lock.unlock();
            opt.enter_boot_loader();
            return;
        }
        const bool write = (m.data[1] & 0x80) != 0;
        // For byte 1 = 0xA3: write, length 2, class code 3, which is class 131.
        const unsigned length = (m.data[1] >> 4) & 0x07;
        const int memory_class = area_of_code(m.data[1] & 0x0F);
        // The offset is little-endian: byte 2 is the low byte.
        const uint32_t offset = m.data[2] | (uint32_t)m.data[3] << 8;
        uint8_t *bytes = memory_class < 0 ? nullptr : area((unsigned)memory_class, offset, length);
        // A write must carry its data in the frame: a length of 2 needs a frame of at least 6
        // bytes.
        if (length < 1 || length > 4 || bytes == nullptr || (write && (unsigned)m.length < 4 + length)) {
            counters.ignored++;
            return;
        }
        // The answer echoes the four header bytes: a write echoes the whole request, and a read
        // appends the bytes read, so a 4-byte read gives an 8-byte answer.
        std::vector<uint8_t> answer(m.data, m.data + 4);
        if (write) {
            memcpy(bytes, m.data + 4, length);
            answer.assign(m.data, m.data + m.length);
            counters.writes++;
        } else {
            answer.insert(answer.end(), bytes, bytes + length);
            counters.reads++;
        }
        send_later(R8K2_L4_KBT_GetCOBID_RX(), answer, opt.answer_delay_ms);
    }
};

KbtMemorySim::KbtMemorySim(const KbtMemoryOptions &options) : impl_(new Impl(options)) {}

KbtMemorySim::~KbtMemorySim()
{
    Stop();
}

bool KbtMemorySim::Start(const std::string &line_path, std::string *error)
{
    if (!impl_->port.Start(line_path, [this](const canmsg_t &m) { impl_->handle(m); }, error)) return false;
    // The boot message is scheduled only after the port has started, so it can be sent.
    if (impl_->opt.boot_message_at_start) Reset();
    return true;
}

void KbtMemorySim::StartOn(SimPort &line)
{
    impl_->port.StartOn(line, [this](const canmsg_t &m) { impl_->handle(m); });
    if (impl_->opt.boot_message_at_start) Reset();
}

void KbtMemorySim::Stop()
{
    impl_->port.Stop();
}

void KbtMemorySim::Reset()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->restart();
}

bool KbtMemorySim::Read(unsigned memory_class, uint32_t offset, uint8_t *data, size_t length) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const uint8_t *bytes = is_area(memory_class) ? impl_->area(memory_class, offset, length) : nullptr;
    if (bytes == nullptr) return false;
    memcpy(data, bytes, length);
    return true;
}

bool KbtMemorySim::Write(unsigned memory_class, uint32_t offset, const uint8_t *data, size_t length)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    uint8_t *bytes = is_area(memory_class) ? impl_->area(memory_class, offset, length) : nullptr;
    if (bytes == nullptr) return false;
    memcpy(bytes, data, length);
    return true;
}

void KbtMemorySim::DropNextRequests(unsigned count)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Replaces any count still pending instead of adding to it.
    impl_->drop = count;
}

KbtMemoryCounters KbtMemorySim::Counters() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters;
}

}  // namespace qx5sim
