/*
 * Simulates a display terminal on a CAN line. Each frame the port delivers goes through
 * Impl::handle, which keeps only debug-protocol requests addressed to this node, counts them for
 * fault injection, and dispatches them by PF through a table to a serve_ handler that answers or
 * NACKs. All state lives in Impl behind one mutex: handle takes it, and answer and nack expect it
 * already held. Memory arrays are zero-filled byte vectors keyed by memory class, and both wire
 * requests and the public Read/Write accessors reach them through area(). Start builds the file
 * service before the port starts delivering frames, so handlers see files already set.
 */
#include "qx5_terminal_sim.h"

#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "R8K2_L4_qx5_debug.h"
#include "R8K2_L5_qx5_debug.h"
#include "qx5_sim_login.h"
#include "qx5_sim_port.h"

namespace qx5sim {

namespace {

using Clock = std::chrono::steady_clock;

// Arrays that survive a reset (persistent and retentive memory).
bool survives_reset(unsigned memory_class) { return memory_class == 2 || memory_class == 3; }

// Three little-endian bytes whatever the terminal's byte-order flag, e.g. {0x10, 0x02, 0x01} gives
// 0x010210.
uint32_t offset_of(const uint8_t *p) { return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16; }

}  // namespace

struct TerminalSim::Impl {
    // One request kind the terminal serves.
    struct Service {
        uint8_t pf;
        bool needs_login;
        // Member pointer called on the Impl that handle runs in; it gets the client address and
        // the raw request frame.
        void (Impl::*serve)(uint8_t client, const canmsg_t &request);
    };
    TerminalSimOptions opt;
    SimPort port;

    mutable std::mutex mutex;  // guards everything below
    std::map<unsigned, std::vector<uint8_t>> memory;
    LoginDesk desk;
    bool silent = false;
    unsigned repeat_answer_frame = 0;  // RepeatAnswerFrame
    Clock::time_point awake_at;
    uint64_t request_frames = 0;  // request frames addressed to the terminal so far
    // Compared against request_frames in handle; cleared by strike so a fault strikes once.
    uint64_t fault_at = 0;        // the request frame the fault strikes at; 0 none
    TerminalFault fault = TerminalFault::kReset;
    unsigned fault_delay_ms = 0;
    TerminalSimCounters counters;
    std::vector<unsigned> array_commands;
    std::unique_ptr<TerminalFiles> files;  // file and shell services, when the terminal has a root

    explicit Impl(const TerminalSimOptions &o) : opt(o), desk(o.seed)
    {
        // Each configured class starts as a zero-filled array of its size; classes not listed have
        // no array, so area() refuses them.
        for (const auto &a : opt.areas) memory[a.first].assign(a.second, 0);
    }

    // Sends an answer to client after the answer latency (mutex held by the caller).
    void answer(uint8_t client, uint8_t pf, std::vector<uint8_t> bytes)
    {
        // While silent every answer is dropped, NACKs included, but the counters are still
        // updated.
        if (silent) return;
        const uint32_t id = R8K2_L4_MakeCOBID(pf, client, opt.node);
        if (opt.answer_delay_ms == 0) {
            port.Send(id, true, bytes.data(), (unsigned)bytes.size());
            return;
        }
        // The lambda holds its own copy of the bytes because the caller's vector is gone by the
        // time it runs. The delay is read on each call, so a kLate strike affects every later
        // answer.
        port.After(opt.answer_delay_ms, [this, id, bytes] { port.Send(id, true, bytes.data(), (unsigned)bytes.size()); });
    }

    void nack(uint8_t client, uint8_t pf, uint8_t reason, uint8_t value)
    {
        counters.nacks++;
        // The NACK body is [request PF, reason, value, 0], sent on the NACK PF rather than request
        // PF + 1.
        answer(client, R8K2_L4_PF_NACK, {pf, reason, value, 0});
    }

    // The array bytes [offset, offset + length) of memory_class, or null when unavailable.
    uint8_t *area(unsigned memory_class, uint32_t offset, size_t length)
    {
        auto it = memory.find(memory_class);
        // Testing offset first keeps size - offset from wrapping. With a 256-byte array, offset
        // 250 and length 8 is refused because 8 > 6. Offset equal to the size with length 0
        // returns a pointer to the end.
        if (it == memory.end() || offset > it->second.size() || length > it->second.size() - offset) return nullptr;
        return it->second.data() + offset;
    }

    void serve_login(uint8_t client, const canmsg_t &m)
    {
        std::vector<uint8_t> a;
        // Whatever login outcome the desk reports, apart from a bad length, the bytes it fills
        // into a are sent as the answer.
        switch (desk.Take(client, m.data, (unsigned)m.length, opt.customer_ID, opt.user_level,
                          (uint8_t)(opt.big_endian ? 1 : 0), &a)) {
        case LoginDesk::kBadLength: return nack(client, R8K2_L5_PF_LOGIN, kNackLength, (uint8_t)m.length);
        case LoginDesk::kLogout: counters.logouts++; break;
        case LoginDesk::kChallenge: counters.challenges++; break;
        case LoginDesk::kGranted: counters.logins_granted++; break;
        case LoginDesk::kDenied: counters.logins_denied++; break;
        }
        answer(client, R8K2_L5_PF_LOGIN + 1, a);
    }

    void serve_read(uint8_t client, const canmsg_t &m)
    {
        // The request is [class, offset as 3 bytes, length], and the length must be 1 to 4. The
        // answer echoes the first four bytes and appends the data, which fits in 8 bytes.
        if (m.length != 5) return nack(client, R8K2_L5_PF_READ_ARRAY, kNackLength, (uint8_t)m.length);
        const unsigned length = m.data[4];
        if (length < 1 || length > 4) return nack(client, R8K2_L5_PF_READ_ARRAY, kNackLength, (uint8_t)length);
        const uint8_t *bytes = area(m.data[0], offset_of(m.data + 1), length);
        if (bytes == nullptr) return nack(client, R8K2_L5_PF_READ_ARRAY, kNackArea, m.data[0]);
        std::vector<uint8_t> a(m.data, m.data + 4);
        a.insert(a.end(), bytes, bytes + length);
        counters.reads++;
        answer(client, R8K2_L5_PF_READ_ARRAY + 1, a);
    }

    void serve_write(uint8_t client, const canmsg_t &m)
    {
        // The request is the same 4-byte header followed by 1 to 4 data bytes, so the frame length
        // alone gives the write length.
        if (m.length < 5 || m.length > 8) return nack(client, R8K2_L5_PF_WRITE_ARRAY, kNackLength, (uint8_t)m.length);
        const unsigned length = (unsigned)m.length - 4;
        uint8_t *bytes = area(m.data[0], offset_of(m.data + 1), length);
        if (bytes == nullptr) return nack(client, R8K2_L5_PF_WRITE_ARRAY, kNackArea, m.data[0]);
        memcpy(bytes, m.data + 4, length);
        std::vector<uint8_t> a(m.data, m.data + 4);
        a.insert(a.end(), bytes, bytes + length);  // what the memory holds now
        counters.writes++;
        answer(client, R8K2_L5_PF_WRITE_ARRAY + 1, a);
    }

    void serve_array_command(uint8_t client, const canmsg_t &m)
    {
        const uint8_t command = m.data[0], array = m.data[1];
        // Only classes 2, 3 and 9 that actually have an array are accepted. The count check also
        // keeps operator[] below from creating an array for a missing class.
        const bool known_array = (array == 2 || array == 3 || array == 9) && memory.count(array) != 0;
        if (m.length != 8 || command > 1 || !known_array)
            return nack(client, R8K2_L5_PF_MEM_ARRAY_CMD, kNackArrayCommand, 0);
        // Command 0 zero-fills the array; command 1 is only recorded. A save of array 3 is logged
        // as 1 * 256 + 3 = 259.
        if (command == 0) memory[array].assign(memory[array].size(), 0);
        array_commands.push_back(command * 256u + array);
        counters.array_commands++;
        answer(client, R8K2_L5_PF_MEM_ARRAY_CMD + 1, {command, array, 0, 0, 0, 0, 0, 0});
    }

    // No answer is sent. Logins are dropped, classes other than 2 and 3 are zeroed, and handle
    // ignores every frame until awake_at.
    void serve_reset(uint8_t, const canmsg_t &)
    {
        desk.Clear();
        for (auto &a : memory)
            if (!survives_reset(a.first)) a.second.assign(a.second.size(), 0);
        counters.resets++;
        awake_at = Clock::now() + std::chrono::milliseconds(opt.reset_ms);
    }

    void strike(const canmsg_t &m)
    {
        fault_at = 0;
        if (fault == TerminalFault::kReset) serve_reset(0, m);
        if (fault == TerminalFault::kSilent) silent = true;
        // kSilent lasts until SetSilent(false), and kLate permanently replaces the configured
        // answer delay.
        if (fault == TerminalFault::kLate) opt.answer_delay_ms = fault_delay_ms;
    }

    // ---- file transfer and shell commands ----------------------------------------------------

    // Takes one frame of a multi-frame request; true once the whole message is in *message.
    bool take_multi(uint8_t client, uint8_t pf, const canmsg_t &m, std::vector<uint8_t> *message)
    {
        // Without a root directory these PFs are refused exactly like a PF that is not served.
        if (!files) {
            nack(client, pf, kNackUnknownPf, 0);
            return false;
        }
        switch (files->TakeFrame(client, pf, m.data, (unsigned)m.length, message)) {
        case TerminalFiles::Take::kComplete: return true;
        case TerminalFiles::Take::kIncomplete: return false;
        // For a sequence error the NACK value is the frame's first data byte.
        case TerminalFiles::Take::kSequenceError: nack(client, pf, kNackSequence, m.data[0]); return false;
        case TerminalFiles::Take::kLengthError: nack(client, pf, kNackLength, (uint8_t)m.length); return false;
        }
        return false;
    }

    void serve_file_write(uint8_t client, const canmsg_t &m)
    {
        std::vector<uint8_t> block;
        if (!take_multi(client, R8K2_L5_PF_WRITE_FILE, m, &block)) return;
        // A transfer that completes with no bytes, or that AppendUpload rejects, is NACKed; an
        // accepted block gets an empty answer.
        if (block.empty() || !files->AppendUpload(block)) return nack(client, R8K2_L5_PF_WRITE_FILE, kNackFile, 0);
        answer(client, R8K2_L5_PF_WRITE_FILE + 1, {});
    }

    void serve_file_read(uint8_t client, const canmsg_t &m)
    {
        if (!files) return nack(client, R8K2_L5_PF_READ_FILE, kNackUnknownPf, 0);
        if (m.length != 6) return nack(client, R8K2_L5_PF_READ_FILE, kNackLength, (uint8_t)m.length);
        // The request is a 4-byte little-endian file offset followed by a 2-byte little-endian
        // length.
        const uint32_t offset = offset_of(m.data) | (uint32_t)m.data[3] << 24;
        std::vector<uint8_t> bytes;
        if (!files->ReadDownload(offset, m.data[4] | m.data[5] << 8, &bytes))
            return nack(client, R8K2_L5_PF_READ_FILE, kNackFile, 0);
        unsigned n = 0;
        for (const auto &frame : TerminalFiles::MultiFrames(bytes)) {
            answer(client, R8K2_L5_PF_READ_FILE + 1, frame);
            // n counts frames from 1, so repeat_answer_frame 0 never matches and nothing repeats.
            // With 2, the second frame goes out twice in a row.
            if (++n == repeat_answer_frame) answer(client, R8K2_L5_PF_READ_FILE + 1, frame);
        }
    }

    void serve_shell(uint8_t client, const canmsg_t &m)
    {
        std::vector<uint8_t> line;
        if (!take_multi(client, R8K2_L5_PF_SHELL, m, &line)) return;
        bool rebooted = false;
        // The shell status is sent as 4 little-endian bytes regardless of the byte-order flag.
        const uint32_t status = (uint32_t)files->RunShell(std::string(line.begin(), line.end()), &rebooted);
        answer(client, R8K2_L5_PF_SHELL + 1,
               {(uint8_t)status, (uint8_t)(status >> 8), (uint8_t)(status >> 16), (uint8_t)(status >> 24)});
        // Logins are cleared only after the status answer has been queued.
        if (rebooted) desk.Clear();
    }

    void handle(const canmsg_t &m)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const uint32_t id = (uint32_t)m.id;
        // The identifier carries the PF in bits 16–23, the destination in bits 8–15 and the sender
        // in bits 0–7.
        const uint8_t pf = (uint8_t)(id >> 16), destination = (uint8_t)(id >> 8), client = (uint8_t)id;
        // A request must use an extended identifier with the protocol base bits, go to this node,
        // and have an even PF, since odd PFs are answers. It must also come from a client other
        // than broadcast 0xFF and other than this node.
        const bool request = (m.flags & MSG_EXT) && (id & R8K2_L4_ID_BASE) == R8K2_L4_ID_BASE && destination == opt.node &&
                             (pf & 1) == 0 && client != 0xFF && client != opt.node && m.length >= 0 && m.length <= 8;
        // Frames are counted and a fault can strike before the reset-silence check. After a kReset
        // strike with reset_ms 0, the striking frame is still served, but against the cleared
        // logins.
        if (request && ++request_frames == fault_at) strike(m);
        if (!request || Clock::now() < awake_at) {
            counters.ignored++;
            return;
        }
        // The requests served.
        static const Service kServices[] = {
            {R8K2_L5_PF_READ_ARRAY, true, &Impl::serve_read},
            {R8K2_L5_PF_WRITE_ARRAY, true, &Impl::serve_write},
            {R8K2_L5_PF_LOGIN, false, &Impl::serve_login},
            {R8K2_L5_PF_MEM_ARRAY_CMD, true, &Impl::serve_array_command},
            {R8K2_L5_PF_RESET, true, &Impl::serve_reset},
            {R8K2_L5_PF_READ_FILE, true, &Impl::serve_file_read},
            {R8K2_L5_PF_WRITE_FILE, true, &Impl::serve_file_write},
            {R8K2_L5_PF_SHELL, true, &Impl::serve_shell},
        };
        // A PF with no table entry falls through to an unknown-PF NACK. Login is the only request
        // served without a login.
        for (const Service &s : kServices) {
            if (s.pf != pf) continue;
            // A level of 0 means the client has no login.
            if (s.needs_login && desk.Level(client) == 0) return nack(client, pf, kNackNotLoggedIn, 0);
            return (this->*s.serve)(client, m);
        }
        nack(client, pf, kNackUnknownPf, 0);
    }
};

TerminalSim::TerminalSim(const TerminalSimOptions &options) : impl_(new Impl(options)) {}

TerminalSim::~TerminalSim()
{
    Stop();
}

bool TerminalSim::Start(const std::string &line_path, std::string *error)
{
    // The file service is created only once, so restarting keeps the existing one. If Prepare
    // fails, Start returns false before the port is started.
    if (!impl_->opt.files_root.empty() && !impl_->files) {
        std::unique_ptr<TerminalFiles> files(new TerminalFiles(impl_->opt.files_root, impl_->opt.disk_bytes));
        if (!files->Prepare(error)) return false;
        impl_->files = std::move(files);
    }
    // The handler runs on the port's thread and reaches Impl through this, so the TerminalSim must
    // outlive the port.
    return impl_->port.Start(line_path, [this](const canmsg_t &m) { impl_->handle(m); }, error);
}

void TerminalSim::StartOn(SimPort &line)
{
    impl_->port.StartOn(line, [this](const canmsg_t &m) { impl_->handle(m); });
}

void TerminalSim::Stop()
{
    impl_->port.Stop();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->files) impl_->files->KillProcesses();
}

unsigned TerminalSim::LoginLevel(uint8_t client) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->desk.Level(client);
}

void TerminalSim::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->silent = silent;
}

void TerminalSim::FaultAtFrame(unsigned n, TerminalFault fault, unsigned delay_ms)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // n is counted from the frames seen so far. With 10 request frames already taken and n 3, the
    // fault strikes at frame 13; n 0 disarms any pending fault.
    impl_->fault_at = n == 0 ? 0 : impl_->request_frames + n;
    impl_->fault = fault;
    impl_->fault_delay_ms = delay_ms;
}

void TerminalSim::RepeatAnswerFrame(unsigned n)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->repeat_answer_frame = n;
}

bool TerminalSim::Read(unsigned memory_class, uint32_t offset, uint8_t *data, size_t length) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const uint8_t *bytes = impl_->area(memory_class, offset, length);
    if (bytes == nullptr) return false;
    memcpy(data, bytes, length);
    return true;
}

bool TerminalSim::Write(unsigned memory_class, uint32_t offset, const uint8_t *data, size_t length)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    uint8_t *bytes = impl_->area(memory_class, offset, length);
    if (bytes == nullptr) return false;
    memcpy(bytes, data, length);
    return true;
}

// With big_endian, bytes {0x12, 0x34} read as 0x1234; otherwise they read as 0x3412. Locking
// happens inside Read.
bool TerminalSim::ReadValue(unsigned memory_class, uint32_t offset, unsigned size, uint32_t *value) const
{
    uint8_t b[4];
    if ((size != 1 && size != 2 && size != 4) || !Read(memory_class, offset, b, size)) return false;
    *value = 0;
    for (unsigned i = 0; i < size; ++i) {
        const unsigned shift = 8 * (impl_->opt.big_endian ? size - 1 - i : i);
        *value |= (uint32_t)b[i] << shift;
    }
    return true;
}

bool TerminalSim::WriteValue(unsigned memory_class, uint32_t offset, unsigned size, uint32_t value)
{
    uint8_t b[4];
    if (size != 1 && size != 2 && size != 4) return false;
    for (unsigned i = 0; i < size; ++i) {
        const unsigned shift = 8 * (impl_->opt.big_endian ? size - 1 - i : i);
        b[i] = (uint8_t)(value >> shift);
    }
    return Write(memory_class, offset, b, size);
}

TerminalSimCounters TerminalSim::Counters() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters;
}

std::vector<unsigned> TerminalSim::ArrayCommands() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->array_commands;
}

TerminalFilesCounters TerminalSim::FileCounters() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->files ? impl_->files->Counters() : TerminalFilesCounters();
}

std::vector<std::string> TerminalSim::ShellCommands() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->files ? impl_->files->ShellCommands() : std::vector<std::string>();
}

bool TerminalSim::ReadValue64(unsigned memory_class, uint32_t offset, unsigned size, uint64_t *value) const
{
    uint8_t b[8];
    if ((size != 1 && size != 2 && size != 4 && size != 8) || !Read(memory_class, offset, b, size)) return false;
    *value = 0;
    for (unsigned i = 0; i < size; ++i) {
        const unsigned shift = 8 * (impl_->opt.big_endian ? size - 1 - i : i);
        *value |= (uint64_t)b[i] << shift;
    }
    return true;
}

bool TerminalSim::WriteValue64(unsigned memory_class, uint32_t offset, unsigned size, uint64_t value)
{
    uint8_t b[8];
    if (size != 1 && size != 2 && size != 4 && size != 8) return false;
    for (unsigned i = 0; i < size; ++i) {
        const unsigned shift = 8 * (impl_->opt.big_endian ? size - 1 - i : i);
        b[i] = (uint8_t)(value >> shift);
    }
    return Write(memory_class, offset, b, size);
}

bool TerminalSim::WriteString(unsigned memory_class, uint32_t offset, uint16_t maximum, const std::string &text)
{
    if (text.size() > maximum) return false;
    // The image covers the whole capacity: two length words, maximum characters and a terminator.
    // With maximum 10 and "abc" it is 15 bytes, [0A 00 03 00 'a' 'b' 'c' 0 ...] in little-endian
    // order, so stale characters beyond the text are zeroed. Nothing is written if the image does
    // not fit.
    std::vector<uint8_t> image(4 + (size_t)maximum + 1, 0);
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned shift = 8 * (impl_->opt.big_endian ? 1 - i : i);
        image[i] = (uint8_t)(maximum >> shift);
        image[2 + i] = (uint8_t)(text.size() >> shift);
    }
    memcpy(image.data() + 4, text.data(), text.size());
    return Write(memory_class, offset, image.data(), image.size());
}

bool TerminalSim::ReadString(unsigned memory_class, uint32_t offset, std::string *text) const
{
    uint64_t maximum = 0, length = 0;
    // A current length above the stored maximum is refused as a bad header; the terminator is not
    // checked.
    if (!ReadValue64(memory_class, offset, 2, &maximum) || !ReadValue64(memory_class, offset + 2, 2, &length) ||
        length > maximum)
        return false;
    std::vector<uint8_t> chars(length);
    // An empty string is returned without reading any character bytes.
    if (length > 0 && !Read(memory_class, offset + 4, chars.data(), length)) return false;
    text->assign(chars.begin(), chars.end());
    return true;
}

}  // namespace qx5sim
