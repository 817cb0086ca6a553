#include "qx5_kbt_bootloader.h"

#include <string.h>

#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "qx5_can_device.h"
#include "qx5_sim_port.h"

namespace qx5sim {

namespace {

constexpr unsigned long kRequestId = 0x40;
constexpr unsigned long kAnswerId = 0x41;
// What a never-erased byte is taken to hold: the worst an earlier program can have left.
constexpr uint8_t kUnknownContent = 0x00;
// The unpaged window of S1 records, which the loader erases as internal block '0'.
constexpr uint32_t kS1Page = 0x3F;

int hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

unsigned hex_byte(const std::string &s, size_t pos)
{
    return (unsigned)(hex(s[pos]) * 16 + hex(s[pos + 1]));
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The boot loader's own judgement of a received line (never the loader's, which it must catch
// out): 'S', a type digit, then pairs of hex digits up to the line end; the byte count names
// exactly the bytes after it, and count, address, data and checksum add up to 0xFF.
bool record_is_whole(const std::string &text)
{
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    if (end < 4 || text[0] != 'S' || text[1] < '0' || text[1] > '9') return false;
    std::vector<unsigned> bytes;
    for (size_t i = 2; i < end; i += 2) {
        if (i + 1 == end || !is_hex_digit(text[i]) || !is_hex_digit(text[i + 1])) return false;
        bytes.push_back(hex_byte(text, i));
    }
    if (bytes.size() != bytes[0] + 1u) return false;
    unsigned sum = 0;
    for (unsigned b : bytes) sum += b;
    return (sum & 0xFF) == 0xFF;
}

}  // namespace

KbtTiming KbtDatasheetTiming()
{
    KbtTiming t;
    t.block_erase_us = 100000;
    t.program_ns_per_byte = 23000;
    t.answer_us = 200;
    t.receive_queue = 5;
    return t;
}

bool KbtTimingNamed(const char *name, KbtTiming *timing)
{
    if (name == nullptr) return false;
    if (strcmp(name, "datasheet") == 0) {
        *timing = KbtDatasheetTiming();
        return true;
    }
    if (strcmp(name, "zero") == 0) {
        *timing = KbtTiming();
        return true;
    }
    return false;
}

struct KbtBootLoaderSim::Impl {
    KbtBootLoaderOptions opt;
    SimPort port;  // every frame and every timed action runs on the port's one thread

    mutable std::mutex mutex;  // guards everything below
    bool in_boot = true;
    bool answered = false;
    bool dead = false;
    bool session_open = false;  // a header came and no termination since
    std::string line;           // S19 text assembled from chunks
    std::vector<std::string> lines;
    std::map<uint32_t, uint8_t> flash;  // bytes written since their block's erase
    std::set<uint32_t> known_pages;     // pages erased at least once: their content is known
    bool erased_by_itself = false;  // since entering the boot loader
    std::string erased;
    KbtBootLoaderCounters counters;
    unsigned lines_seen = 0;
    unsigned nack_line = 0, silent_line = 0, die_line = 0, reset_line = 0;
    std::map<char, unsigned> commands_seen;
    std::map<std::pair<char, unsigned>, KbtAnswer> answers;
    // The work in hand: busy until its answer is sent; frames meanwhile wait in the receive
    // FIFO. A reset ends the work unanswered (the generation tells its answer to stay silent).
    bool busy = false;
    unsigned generation = 0;
    std::deque<canmsg_t> fifo;
    uint64_t owed_us = 0;  // work done without an answer of its own (the self-erase at a header)

    void send(const uint8_t *bytes, unsigned dlc, unsigned long id = kAnswerId)
    {
        port.Send((uint32_t)id, false, bytes, dlc);
    }

    void ack(bool ok)
    {
        const uint8_t a[3] = {0x00, opt.node_byte, (uint8_t)(ok ? 0x00 : 0xFF)};
        send(a, 3);
    }

    // The acknowledgement after the work (work_us, and what earlier commands left unanswered)
    // and the answer's own latency; busy until then (mutex held by the caller). then runs on the
    // answer's heels (the restart's application start). True when it all takes no time: the
    // caller answers at once, once it has released the mutex.
    bool answer_after_locked(uint64_t work_us, bool ok, std::function<void()> then = nullptr)
    {
        work_us += owed_us;
        owed_us = 0;
        const uint64_t total_us = work_us + opt.timing.answer_us;
        counters.busy_us += total_us;
        if (total_us == 0) return true;
        busy = true;
        const unsigned work_generation = generation;
        port.AfterUs(total_us, [this, ok, then, work_generation] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (work_generation != generation) return;
                busy = false;
            }
            ack(ok);
            if (then) then();
            drain();
        });
        return false;
    }

    // The time to erase n blocks.
    uint64_t erase_us(unsigned blocks) const
    {
        return (uint64_t)blocks * ((uint64_t)opt.erase_ms * 1000u + opt.timing.block_erase_us);
    }

    // The frames that waited while the boot loader was busy, in order, until one makes it busy again.
    void drain()
    {
        for (;;) {
            canmsg_t m;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (busy || fifo.empty()) return;
                m = fifo.front();
                fifo.pop_front();
            }
            take(m);
        }
    }

    // Repeats the announcement while the boot loader waits for its answer.
    void announce_tick()
    {
        bool announcing;
        {
            std::lock_guard<std::mutex> lock(mutex);
            announcing = in_boot && !answered && !dead;
            if (announcing) counters.announcements++;
        }
        if (announcing) {
            const uint8_t a[8] = {(uint8_t)(opt.blv << 4), opt.node_byte, opt.hwver[0], opt.hwver[1],
                                  opt.hwver[2],          opt.hwver[3],   opt.cputype,  opt.hwcode};
            send(a, 8);
        }
        port.After(opt.announce_period_ms, [this] { announce_tick(); });
    }

    bool is_boot_answer(const canmsg_t &m) const
    {
        static const char upper[] = "LOADER", lower[] = "Loader";
        const char *word = opt.blv == 1 ? lower : upper;
        return m.length == 8 && m.data[0] == 0xFF && m.data[1] == opt.node_byte && memcmp(m.data + 2, word, 6) == 0;
    }

    // The pages of a block as the loader names it; empty when the device has no such block.
    std::vector<uint32_t> block_pages(bool external, uint8_t code) const
    {
        const R8K2_PMEMINI_DeviceRecord_t &d = opt.device;
        std::vector<uint32_t> pages;
        if (code < '0') return pages;
        const uint32_t first = 4u * (uint32_t)(code - '0');
        for (uint32_t i = first; i < first + 4; ++i) {
            if (external) {
                if (d.externalFlashAccess != 0 && d.externalFlashStart + i <= d.externalFlashEnd)
                    pages.push_back(d.externalFlashStart + i);
            } else if (i <= d.internalFlashEnd && d.internalFlashEnd - i >= d.internalFlashStart) {
                pages.push_back(d.internalFlashEnd - i);
            }
        }
        if (!external && code == '0') pages.push_back(kS1Page);
        return pages;
    }

    // Erases a block: false when the device has no such block.
    bool erase_block(bool external, uint8_t code)
    {
        const std::vector<uint32_t> pages = block_pages(external, code);
        if (pages.empty()) {
            counters.erases_refused++;
            return false;
        }
        for (uint32_t page : pages) {
            flash.erase(flash.lower_bound(page << 16), flash.lower_bound((page + 1) << 16));
            known_pages.insert(page);
        }
        erased += external ? 'i' : 'g';
        erased += (char)code;
        counters.erases++;
        return true;
    }

    // Erases every block; how many flash arrays (internal, external) it erased.
    unsigned erase_all()
    {
        erased_by_itself = true;
        unsigned arrays = 0;
        for (bool external : {false, true}) {
            unsigned blocks = 0;
            for (uint8_t code = '0'; !block_pages(external, code).empty(); ++code) blocks += erase_block(external, code);
            arrays += blocks > 0;
        }
        return arrays;
    }

    void write_byte(uint32_t address, uint8_t value)
    {
        const uint32_t page = address >> 16;
        auto it = flash.find(address);
        if (known_pages.count(page) == 0) {
            counters.write_faults++;
            flash[address] = kUnknownContent & value;
        } else if (it != flash.end()) {
            counters.write_faults++;
            it->second &= value;
        } else if (value != 0xFF) {  // 0xFF programs nothing: the byte stays erased
            flash[address] = value;
        }
    }

    // Writes the data bytes of a judged-good data line into the flash; how many it wrote.
    unsigned program_line(const std::string &text)
    {
        const char type = text[1];
        size_t addr_digits = type == '1' ? 4 : type == '2' ? 6 : type == '3' ? 8 : 0;
        if (addr_digits == 0) return 0;
        uint32_t address = 0;
        for (size_t i = 0; i < addr_digits; i += 2) address = (address << 8) | hex_byte(text, 4 + i);
        if (type == '1') address |= kS1Page << 16;
        const unsigned count = hex_byte(text, 2);
        if (count < addr_digits / 2 + 1) return 0;
        const unsigned data_bytes = count - (unsigned)addr_digits / 2 - 1;
        for (unsigned i = 0; i < data_bytes; ++i)
            write_byte(address + i, (uint8_t)hex_byte(text, 4 + addr_digits + 2 * i));
        return data_bytes;
    }

    // How the n-th command of its kind is to be answered.
    KbtAnswer answer_for(char command)
    {
        const unsigned n = ++commands_seen[command];
        auto it = answers.find({command, n});
        return it == answers.end() ? KbtAnswer::kAck : it->second;
    }

    // One frame addressed to this boot loader after its announcement was answered.
    void handle(const canmsg_t &m)
    {
        std::unique_lock<std::mutex> lock(mutex);
        counters.frames_received++;
        if (dead) return;
        if (m.data[0] == 'l' && m.length == 3) {
            const KbtAnswer answer = answer_for('l');
            if (answer == KbtAnswer::kSilent) return;
            if (answer == KbtAnswer::kAck) counters.fpga_loads++;
            const bool ok = answer == KbtAnswer::kAck;
            const bool now = answer_after_locked(ok ? (uint64_t)opt.fpga_ms * 1000u : 0, ok);
            lock.unlock();
            if (now) ack(ok);
            return;
        }
        if (m.data[0] != 0xFF) return;
        if (m.length == 3 && m.data[2] == 'b') {
            counters.headers++;
            // The header has no answer: the self-erase's time goes into the next one. It is a mass
            // erase of each flash array, in the time of one block's erase: block by block, a
            // controller with external flash (40 blocks) would keep the first line's answer for
            // 4 s, beyond the 1.5 s a loader gives it, so no such boot loader could work.
            if (opt.erases_itself && !erased_by_itself) owed_us += erase_us(erase_all());
            session_open = true;
            line.clear();
            return;
        }
        if (m.length == 3 && m.data[2] == 'e') {
            const KbtAnswer answer = answer_for('e');
            if (answer == KbtAnswer::kSilent) return;
            if (answer == KbtAnswer::kNack) {
                const bool now = answer_after_locked(0, false);
                lock.unlock();
                if (now) ack(false);
                return;
            }
            counters.restarts++;
            leave_boot_locked();
            const bool now = answer_after_locked(0, true, [this] { start_application(); });
            lock.unlock();
            if (now) {
                ack(true);
                start_application();
            }
            return;
        }
        if (m.length == 4 && (m.data[2] == 'g' || m.data[2] == 'i')) {
            const KbtAnswer answer = answer_for('g');
            if (answer == KbtAnswer::kSilent) return;
            const bool done = answer == KbtAnswer::kAck && erase_block(m.data[2] == 'i', m.data[3]);
            const bool now = answer_after_locked(done ? erase_us(1) : 0, done);
            lock.unlock();
            if (now) ack(done);
            return;
        }
        if (reset_line != 0 && line.empty() && lines_seen + 1 == reset_line) {
            // The first piece of the line has arrived and the controller resets under it.
            reset_line = 0;
            counters.resets_in_line++;
            reset_locked();
            return;
        }
        line.append((const char *)m.data + 2, (size_t)m.length - 2);
        if (line.empty() || line.back() != '\n') return;

        const std::string text = line;
        line.clear();
        lines.push_back(text);
        const unsigned n = ++lines_seen;
        if (die_line != 0 && n >= die_line) {
            dead = true;
            return;
        }
        if (silent_line == n) return;
        bool good = nack_line != n && record_is_whole(text);
        if (good && !session_open) {
            counters.lines_outside_session++;
            good = false;
        }
        uint64_t work_us = (uint64_t)opt.line_write_ms * 1000u;
        if (good) {
            const unsigned bytes = program_line(text);
            work_us += ((uint64_t)bytes * opt.timing.program_ns_per_byte + 999u) / 1000u;
            if (text[1] == '7' || text[1] == '8' || text[1] == '9') session_open = false;
            counters.lines_acked++;
        } else {
            counters.lines_nacked++;
        }
        const bool now = answer_after_locked(work_us, good);
        lock.unlock();
        if (now) ack(good);
    }

    // Out of the boot loader: the session is over (mutex held by the caller).
    void leave_boot_locked()
    {
        in_boot = false;
        answered = false;
        session_open = false;
    }

    // The application starts and its boot message follows.
    void start_application()
    {
        if (opt.on_restart) {
            opt.on_restart();
            return;
        }
        port.After(opt.boot_message_ms, [this] {
            const uint8_t boot_message[8] = {0, 0, 0, 0, opt.unit, 0, 0, 1};
            send(boot_message, 8, opt.boot_message_id != 0 ? opt.boot_message_id : 0x700 + (opt.node_byte & 0x7F));
        });
    }

    // A frame of the boot-loader protocol to the other CPU of the controller. Both CPUs share the
    // controller's reset: a restart of the partner restarts this CPU as well (without an
    // acknowledgement of its own), and CPU 1 stays in its boot loader for its own commands once
    // the partner, CPU 0, has been answered.
    void on_partner_frame(const canmsg_t &m)
    {
        if (m.length == 3 && m.data[2] == 'e') {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (dead) return;
                counters.partner_restarts++;
                leave_boot_locked();
            }
            start_application();
            return;
        }
        const bool boot_answer =
            m.length == 8 && (memcmp(m.data + 2, "LOADER", 6) == 0 || memcmp(m.data + 2, "Loader", 6) == 0);
        if (!boot_answer || (opt.node_byte & 0x80) == 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (in_boot && !answered && !dead) {
            answered = true;
            counters.held_by_partner++;
        }
    }

    // A debug-protocol reset addressed to this controller: 0x1B, PF 32, its address, any source.
    bool is_debug_reset(const canmsg_t &m) const
    {
        return (m.flags & MSG_EXT) && (m.id >> 24) == 0x1B && ((m.id >> 16) & 0xFF) == 32 &&
               ((m.id >> 8) & 0xFF) == (unsigned)(opt.node_byte & 0x7F);
    }

    void enter_boot_loader()
    {
        std::lock_guard<std::mutex> lock(mutex);
        reset_locked();
    }

    // Back into the boot loader as after power-on: the session, the partial line and the
    // self-erase are forgotten, and the announcement starts again (mutex held by the caller).
    void reset_locked()
    {
        busy = false;
        generation++;
        fifo.clear();
        owed_us = 0;
        in_boot = true;
        answered = false;
        dead = false;
        session_open = false;
        erased_by_itself = false;
        line.clear();
    }

    void on_record(const canmsg_t &m)
    {
        if (opt.debug_reset && is_debug_reset(m)) {
            enter_boot_loader();
            return;
        }
        if (m.id != kRequestId || (m.flags & MSG_EXT) || m.length < 2 || m.length > 8) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (busy) {
                if (fifo.size() < opt.timing.receive_queue) {
                    fifo.push_back(m);
                    counters.frames_queued++;
                } else {
                    counters.frames_lost++;
                }
                return;
            }
        }
        take(m);
    }

    // A frame on the request identifier, taken when the boot loader is free for it.
    void take(const canmsg_t &m)
    {
        if (opt.partner_node_byte >= 0 && m.data[0] == 0xFF && m.data[1] == (uint8_t)opt.partner_node_byte) {
            on_partner_frame(m);
            return;
        }
        if (m.data[1] != opt.node_byte) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!in_boot) return;
            if (!answered) {
                if (is_boot_answer(m)) {
                    answered = true;
                    counters.boot_answers++;
                }
                return;
            }
        }
        handle(m);
    }
};

KbtBootLoaderSim::KbtBootLoaderSim(const KbtBootLoaderOptions &options) : impl_(new Impl)
{
    impl_->opt = options;
    impl_->in_boot = options.start_in_boot_loader;
}

KbtBootLoaderSim::~KbtBootLoaderSim()
{
    Stop();
}

bool KbtBootLoaderSim::Start(const std::string &line_path, std::string *error)
{
    if (!impl_->port.Start(line_path, [this](const canmsg_t &m) { impl_->on_record(m); }, error)) return false;
    impl_->port.After(0, [this] { impl_->announce_tick(); });
    return true;
}

void KbtBootLoaderSim::StartOn(SimPort &line)
{
    impl_->port.StartOn(line, [this](const canmsg_t &m) { impl_->on_record(m); });
    impl_->port.After(0, [this] { impl_->announce_tick(); });
}

void KbtBootLoaderSim::Stop()
{
    impl_->port.Stop();
}

void KbtBootLoaderSim::EnterBootLoader()
{
    impl_->enter_boot_loader();
}

bool KbtBootLoaderSim::InBootLoader() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->in_boot;
}

void KbtBootLoaderSim::NackLine(unsigned n)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->nack_line = n;
}

void KbtBootLoaderSim::SilentOnLine(unsigned n)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->silent_line = n;
}

void KbtBootLoaderSim::DieAtLine(unsigned n)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->die_line = n;
}

void KbtBootLoaderSim::ResetInLine(unsigned n)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->reset_line = n;
}

void KbtBootLoaderSim::AnswerCommand(char command, unsigned n, KbtAnswer answer)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->answers[{command, n}] = answer;
}

std::map<uint32_t, uint8_t> KbtBootLoaderSim::Flash() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->flash;
}

std::set<uint32_t> KbtBootLoaderSim::ErasedPages() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->known_pages;
}

std::string KbtBootLoaderSim::ErasedBlocks() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->erased;
}

std::vector<std::string> KbtBootLoaderSim::Lines() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->lines;
}

KbtBootLoaderCounters KbtBootLoaderSim::Counters() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters;
}

}  // namespace qx5sim
