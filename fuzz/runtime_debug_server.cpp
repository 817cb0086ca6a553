// The runtime's CAN dispatcher, its debug server and J1939 reassembly fed arbitrary frames, as
// the CAN task hands them over. Both interfaces are open on sockets of this target (their answers are
// read back and must be frames a driver takes), every requester counts as logged in, and each
// interface has J1939 receive objects whose callback reads the whole message it is given.
// Input: frames [control, identifier (4 bytes, big-endian), data (control & 15, at most 8)];
// control bit 7 picks interface 1, bit 6 runs one CAN-task tick of timers first, bit 5 clears
// the extended flag, bit 4 marks the record a status record. Whatever a frame asks, an answer or
// a NACK that reaches the server is never answered.
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "qx5_can_device.h"
#include "qx5_can_dispatch.h"
#include "qx5_can_interface.h"
#include "qx5_can_shm.h"
#include "qx5_can_nodes.h"
#include "qx5_debug_server.h"
#include "qx5_fuzz_support.h"

namespace {

// The local CAN service's block: every node logged in, this terminal at address 40.
uint8_t shm_block[4096];
int line_peer[QX5_CAN_INTERFACES] = {-1, -1};
unsigned delivered = 0;

void read_message(int interface, const uint8_t *data, unsigned length)
{
    QX5_FUZZ_CHECK(interface == 0 || interface == 1);
    QX5_FUZZ_CHECK(length <= QX5_J1939_MAX_SIZE);
    unsigned sum = 0;
    for (unsigned i = 0; i < length; ++i) sum += data[i];  // a byte beyond the message is a finding
    delivered += sum | 1;
}

// A listening socket where the platform layer looks for line interface; the runtime's
// connection to it is accepted once the interface is open.
int listen_line(int interface)
{
    const std::string dir = qx5_fuzz_path("dev");
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/can" + std::to_string(interface);
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    QX5_FUZZ_CHECK(path.size() < sizeof addr.sun_path);
    strcpy(addr.sun_path, path.c_str());
    QX5_FUZZ_CHECK(fd >= 0 && bind(fd, (const struct sockaddr *)&addr, sizeof addr) == 0 && listen(fd, 2) == 0);
    return fd;
}

void setup_once()
{
    static bool done = false;
    if (done) return;
    done = true;
    qx5_fuzz_setup();
    memset(shm_block, 0, sizeof shm_block);
    memset(shm_block + QX5_CAN_SHM_LOGIN_MAP, 0xFF, 32);
    shm_block[QX5_CAN_SHM_OWN_SA] = 40;
    shm_block[QX5_CAN_SHM_OWN_SA + 1] = 40;
    pQx5_shm_can = shm_block;
    qx5_shm_can_size = sizeof shm_block;
    Start_Can_Interface = 1;  // attached: the runtime looks for no segment
    static qx5_can_rx_object_t objects[3];
    memset(objects, 0, sizeof objects);
    const uint32_t pgns[3] = {0xFEF1, 0xFF00, 0x00EF00};
    for (int i = 0; i < 3; ++i) {
        objects[i].id = pgns[i] << 8 | 0xFF;
        objects[i].j1939 = 1;
        objects[i].callback = read_message;
    }
    for (int interface = 0; interface < QX5_CAN_INTERFACES; ++interface) {
        const int listener = listen_line(interface);
        QX5_FUZZ_CHECK(qx5_open_interface(interface, objects, 3) == 0);
        line_peer[interface] = accept(listener, nullptr, nullptr);
        QX5_FUZZ_CHECK(line_peer[interface] >= 0);
        fcntl(line_peer[interface], F_SETFL, fcntl(line_peer[interface], F_GETFL) | O_NONBLOCK);
        close(listener);
    }
}

// Reads what the runtime sent: whole records, each a frame with a length a driver takes. After
// an answer or a NACK (forwarded == its identifier), the runtime sends no NACK of its own: two
// terminals would keep such a pair going for ever.
void drain_answers(bool after_answer, uint32_t forwarded)
{
    for (int fd : line_peer) {
        canmsg_t record;
        ssize_t n;
        while ((n = recv(fd, &record, sizeof record, 0)) > 0) {
            QX5_FUZZ_CHECK((size_t)n == sizeof record);
            QX5_FUZZ_CHECK(record.length >= 0 && record.length <= CAN_MSG_LENGTH);
            const uint32_t id = (uint32_t)record.id;
            if (after_answer && id != forwarded) QX5_FUZZ_CHECK(((id >> 16) & 0xFF) != 0xFF);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    qx5_can_dispatch_reset();
    qx5_can_nodes_set_loader_application((size & 1) == 0);
    size_t at = 0;
    while (at + 5 <= size) {
        const uint8_t control = data[at];
        const uint32_t id = (uint32_t)data[at + 1] << 24 | (uint32_t)data[at + 2] << 16 | (uint32_t)data[at + 3] << 8 |
                            data[at + 4];
        at += 5;
        // Each record on the heap, exactly its size: a read beyond it is seen.
        std::unique_ptr<canmsg_t> frame(new canmsg_t);
        memset(frame.get(), 0, sizeof *frame);
        frame->flags = (control & 0x20) ? 0 : MSG_EXT;
        frame->id = (control & 0x10) ? 0xFFFFFFFFul : id;
        frame->length = (short)(control & 0x0F);
        for (unsigned i = 0; i < (unsigned)(control & 0x0F) && i < CAN_MSG_LENGTH && at < size; ++i)
            frame->data[i] = data[at++];
        if (control & 0x40) {
            qx5_decrement_can_timers();
            qx5_J1939_decrement_timers();
            qx5_check_alive_nodes();
        }
        qx5_canlib_process_L2_incoming_message((control & 0x80) ? 1 : 0, frame.get());
        // The server's worker answers requests on its own thread: each frame's answers are read
        // before the next frame, as they were when the dispatcher served them itself.
        QX5_FUZZ_CHECK(qx5_debug_server_wait_idle(10000) == 1);
        const uint32_t fid = (uint32_t)frame->id;
        const bool debug_answer = (frame->flags & MSG_EXT) && !(control & 0x10) && (fid & 0x1B000000u) == 0x1B000000u &&
                                  ((fid >> 16) & 1) == 1;
        drain_answers(debug_answer, fid & 0x1FFFFFFFu);
    }
    return 0;
}
