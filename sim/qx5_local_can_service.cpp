/*
 * Stands in for the local CAN service that a terminal reads through System V shared memory. Start
 * creates a block of the chosen layout under a fresh key derived from QX5_ROOT. It fills in the
 * own address and bitrate of both interfaces and, for the current layout, the version words, then
 * publishes the key. With a line path it also answers debug-protocol login frames to its node and
 * mirrors each verdict in the block's login bitmap. Stop removes the key file and the segment.
 * Most accessors touch the block directly without bounds checks and need a started service.
 */
#include "qx5_local_can_service.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "R8K2_L4_qx5_debug.h"
#include "R8K2_L5_qx5_debug.h"
#include "qx5_can_shm.h"
#include "qx5_sim_login.h"
#include "qx5_sim_port.h"

namespace qx5sim {

namespace {

constexpr int kKeyAttempts = 256;

size_t layout_size(ShmLayout layout)
{
    // The old layouts have fixed sizes; any other layout takes the size that qx5_can_shm_page_size
    // returns.
    switch (layout) {
    case ShmLayout::kOld68: return QX5_CAN_SHM_OLD_SIZE;
    case ShmLayout::kOld268: return QX5_CAN_SHM_SECOND_OLD_SIZE;
    default: return qx5_can_shm_page_size();
    }
}

}  // namespace

struct LocalCanService::Impl {
    LocalCanServiceOptions opt;
    SimPort port;
    mutable std::mutex mutex;  // guards desk and the login map's writes
    LoginDesk desk;
    int shm_id = -1;
    volatile uint8_t *block = nullptr;
    size_t size = 0;
    bool serving = false;

    explicit Impl(const LocalCanServiceOptions &o) : opt(o), desk(o.seed) {}

    void put_word(size_t offset, uint32_t v)
    {
        // Words are stored little-endian byte by byte, whatever the host order: 500 becomes F4 01
        // 00 00.
        for (int i = 0; i < 4; ++i) block[offset + i] = (uint8_t)(v >> (8 * i));
    }

    uint32_t word(size_t offset) const
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= (uint32_t)block[offset + i] << (8 * i);
        return v;
    }

    void set_login(uint8_t node, bool on)
    {
        // One bit per node: node 13 is bit 5 of map byte 1.
        volatile uint8_t &b = block[QX5_CAN_SHM_LOGIN_MAP + node / 8];
        b = (uint8_t)(on ? b | (1u << (node % 8)) : b & ~(1u << (node % 8)));
    }

    // A fresh key: the terminal root's own, moved on past any segment that exists already.
    bool create(std::string *error)
    {
        // The key is derived from this path, so without it the service refuses to start.
        const char *root = getenv("QX5_ROOT");
        if (root == nullptr || root[0] == '\0') {
            if (error) *error = "QX5_ROOT is not set: the service would take the terminal's own block";
            return false;
        }
        size = layout_size(opt.layout);
        key_t key = ftok(root, 'C');
        // If ftok fails, the process id serves as the first key to try.
        if (key == -1) key = (key_t)getpid();
        for (int attempt = 0; attempt < kKeyAttempts; ++attempt, ++key) {
            // IPC_EXCL makes an existing segment fail with EEXIST, which moves on to the next key;
            // any other error ends the search. The private key and the terminal's own key are
            // never used.
            if (key == IPC_PRIVATE || key == QX5_CAN_SHM_KEY) continue;
            shm_id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
            if (shm_id >= 0) break;
            if (errno != EEXIST) break;
        }
        // This also covers 256 keys that were all taken.
        if (shm_id < 0) {
            if (error) *error = std::string("shmget: ") + strerror(errno);
            return false;
        }
        void *address = shmat(shm_id, nullptr, 0);
        if (address == (void *)-1) {
            if (error) *error = std::string("shmat: ") + strerror(errno);
            destroy();
            return false;
        }
        block = (volatile uint8_t *)address;
        // Both interfaces start with the same own address and bitrate.
        for (unsigned i = 0; i < 2; ++i) {
            block[QX5_CAN_SHM_OWN_SA + i] = opt.node;
            put_word(QX5_CAN_SHM_BITRATE + 4 * i, opt.bitrate_kbit);
        }
        if (opt.layout == ShmLayout::kCurrent) {
            put_word(QX5_CAN_SHM_LAYOUT_VERSION, QX5_CAN_SHM_VERSION);
            put_word(QX5_CAN_SHM_SERVICE_VERSION, opt.service_version);
        }
        // If the key cannot be published, the segment is removed again, so it is not left behind.
        if (!qx5_can_shm_publish_key(key)) {
            if (error) *error = std::string("key file: ") + strerror(errno);
            destroy();
            return false;
        }
        return true;
    }

    void destroy()
    {
        if (block != nullptr) shmdt((const void *)block);
        block = nullptr;
        if (shm_id >= 0) shmctl(shm_id, IPC_RMID, nullptr);
        shm_id = -1;
    }

    void handle(const canmsg_t &m)
    {
        const uint32_t id = (uint32_t)m.id;
        const uint8_t pf = (uint8_t)(id >> 16), destination = (uint8_t)(id >> 8), client = (uint8_t)id;
        // Takes only extended login frames under the L4 base to this node, from a client that is
        // neither 0xFF nor this node, with a length of 0..8.
        if (!(m.flags & MSG_EXT) || (id & R8K2_L4_ID_BASE) != R8K2_L4_ID_BASE || pf != R8K2_L5_PF_LOGIN ||
            destination != opt.node || client == 0xFF || client == opt.node || m.length < 0 || m.length > 8)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint8_t> a;
        const LoginDesk::Outcome outcome =
            desk.Take(client, m.data, (unsigned)m.length, opt.customer_ID, opt.user_level, 0, &a);
        if (outcome == LoginDesk::kBadLength) {
            // The NACK carries the login PF, 8 and the length received.
            const uint8_t n[4] = {R8K2_L5_PF_LOGIN, 8, (uint8_t)m.length, 0};
            port.Send(R8K2_L4_MakeCOBID(R8K2_L4_PF_NACK, client, opt.node), true, n, sizeof n);
            return;
        }
        // A challenge leaves the bitmap as it is; any other outcome sets the client's bit when
        // granted and clears it otherwise.
        if (outcome != LoginDesk::kChallenge) set_login(client, outcome == LoginDesk::kGranted);
        port.Send(R8K2_L4_MakeCOBID(R8K2_L5_PF_LOGIN + 1, client, opt.node), true, a.data(), (unsigned)a.size());
    }
};

LocalCanService::LocalCanService(const LocalCanServiceOptions &options) : impl_(new Impl(options)) {}

LocalCanService::~LocalCanService()
{
    Stop();
}

bool LocalCanService::Start(const std::string &line_path, std::string *error)
{
    // The segment comes first; an empty path gives a block with no login answers.
    if (!impl_->create(error)) return false;
    if (!line_path.empty()) {
        if (!impl_->port.Start(line_path, [this](const canmsg_t &m) { impl_->handle(m); }, error)) {
            // Stop removes the segment and key file that create just made.
            Stop();
            return false;
        }
        impl_->serving = true;
    }
    return true;
}

void LocalCanService::Stop()
{
    impl_->port.Stop();
    impl_->serving = false;
    // The key file is unlinked only when this service created something, so a service that never
    // started leaves an existing key file alone.
    if (impl_->block != nullptr || impl_->shm_id >= 0) {
        unlink(qx5_can_shm_key_file().c_str());
        impl_->destroy();
    }
}

size_t LocalCanService::Size() const
{
    return impl_->size;
}

uint32_t LocalCanService::AliveCounter() const
{
    return impl_->word(QX5_CAN_SHM_ALIVE);
}

void LocalCanService::SetLogin(uint8_t node, bool logged_in)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->set_login(node, logged_in);
}

bool LocalCanService::LoginBit(uint8_t node) const
{
    // Reads without the mutex, straight from the block.
    return (impl_->block[QX5_CAN_SHM_LOGIN_MAP + node / 8] >> (node % 8)) & 1;
}

void LocalCanService::SetOwnAddress(unsigned interface, uint8_t address)
{
    // interface & 1 folds any interface number into 0 or 1.
    impl_->block[QX5_CAN_SHM_OWN_SA + (interface & 1)] = address;
}

void LocalCanService::SetBitrate(unsigned interface, uint32_t kbit)
{
    impl_->put_word(QX5_CAN_SHM_BITRATE + 4 * (interface & 1), kbit);
}

uint8_t LocalCanService::Byte(size_t offset) const
{
    return offset < impl_->size ? impl_->block[offset] : 0;
}

void LocalCanService::SetByte(size_t offset, uint8_t value)
{
    if (offset < impl_->size) impl_->block[offset] = value;
}

uint32_t LocalCanService::Word(size_t offset) const
{
    // Out of range gives 0: with a size of 68, offset 65 returns 0.
    return offset + 4 <= impl_->size ? impl_->word(offset) : 0;
}

}  // namespace qx5sim
