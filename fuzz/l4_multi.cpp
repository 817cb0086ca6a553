// Layer-4 multi-frame reassembly fed from a layer-2 table of this target. Input: the node, the
// answer PF, the buffer length (two bytes), a mode byte, then frames. Mode bit 0 clear: every
// frame is [control, bytes...] with the DLC (0..15, as a backend might report it) in the low
// nibble and the sender in bits 4..5 (the node, a NACK of the node, another node, or a 4-byte
// identifier of the input); the receive must end with one of its codes without writing beyond
// the buffer. Mode bit 0 set: the rest is a payload, sent by R8K2_L4_SendMsgMulti into the table
// and received back with foreign frames mixed in; it must come back unchanged.
#include <string.h>

#include <memory>
#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_L4_qx5_debug.h"
#include "qx5_fuzz_support.h"

namespace {

std::vector<R8K2_L2_CAN_MsgData_t> incoming;
size_t next_incoming = 0;
std::vector<R8K2_L2_CAN_MsgData_t> sent;

R8K2_ERR_t table_open(const char *, unsigned) { return R8K2_SUCCESS; }
R8K2_ERR_t table_nothing(void) { return R8K2_SUCCESS; }
R8K2_ERR_t table_status(unsigned *errcode)
{
    if (errcode != nullptr) *errcode = 0;
    return R8K2_SUCCESS;
}
R8K2_ERR_t table_filter(unsigned long, unsigned long, unsigned) { return R8K2_SUCCESS; }
R8K2_ERR_t table_timeout(unsigned) { return R8K2_SUCCESS; }
bool table_is_open(void) { return true; }
void table_sleep(unsigned) {}
unsigned table_bitrate(void) { return 250; }

// The queued frames, then silence: -1 at once, as a receive whose deadline has passed.
R8K2_ERR_t table_read(R8K2_L2_CAN_MsgData_t *msg)
{
    if (next_incoming >= incoming.size()) return -1;
    *msg = incoming[next_incoming++];
    return R8K2_SUCCESS;
}

R8K2_ERR_t table_write(const R8K2_L2_CAN_MsgData_t *msg)
{
    const R8K2_ERR_t refused = R8K2_L2_CheckFrame(msg, true);
    if (refused != R8K2_SUCCESS) return refused;
    sent.push_back(*msg);
    return R8K2_SUCCESS;
}

const R8K2_L2_Interface_t kTable = {table_open,   table_nothing,      table_read,   table_write,    table_status,
                                    table_nothing, table_filter, table_timeout, table_nothing, table_nothing,
                                    table_is_open, table_sleep,  table_bitrate};

R8K2_L2_CAN_MsgData_t frame_from(unsigned pf, unsigned destination, unsigned source)
{
    R8K2_L2_CAN_MsgData_t f;
    memset(&f, 0, sizeof f);
    f.extended = 1;
    f.COB_ID = R8K2_L4_MakeCOBID(pf, destination, source);
    return f;
}

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
};

void arbitrary_frames(Reader &in, unsigned node, unsigned pf, unsigned master)
{
    while (in.more()) {
        const uint8_t control = in.byte();
        R8K2_L2_CAN_MsgData_t f;
        switch ((control >> 4) & 3) {
        case 0: f = frame_from(pf, master, node); break;
        case 1: f = frame_from(R8K2_L4_PF_NACK, master, node); break;
        case 2: f = frame_from(pf, master, node % 253 + 1); break;
        default: {
            uint32_t id = 0;
            for (int i = 0; i < 4; ++i) id = id << 8 | in.byte();
            f = frame_from(0, 0, 0);
            f.COB_ID = id & 0x1FFFFFFFu;
            f.extended = (control >> 6) & 1;
            break;
        }
        }
        f.DLC = control & 0x0F;
        for (unsigned i = 0; i < f.DLC && i < 8; ++i) f.data[i] = in.byte();
        incoming.push_back(f);
    }
}

void receive(unsigned node, unsigned pf, unsigned buflen, std::vector<uint8_t> *payload, R8K2_ERR_t *err)
{
    // Exactly buflen bytes (at least one to hold a pointer): a byte beyond them is a finding.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[buflen > 0 ? buflen : 1]);
    unsigned length = 0xFFFFFFFFu;
    *err = R8K2_L4_RcvMsgMulti(node, pf, buffer.get(), buflen, &length);
    QX5_FUZZ_CHECK(*err == R8K2_SUCCESS || *err == -1 || *err == -66 || *err == -69 || *err == -71);
    QX5_FUZZ_CHECK(length <= buflen);
    payload->assign(buffer.get(), buffer.get() + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5) return 0;
    qx5_fuzz_setup();
    Reader in{data, size};
    const unsigned node = in.byte() % R8K2_L4_NODE_MAX + 1;
    const unsigned pf = in.byte() | 1;
    unsigned buflen = in.byte();
    buflen = (buflen | (unsigned)in.byte() << 8) % (R8K2_L4_MULTI_MAX_LENGTH + 1);
    const uint8_t mode = in.byte();
    const unsigned master = R8K2_L4_GetSAMaster();

    const R8K2_L2_Interface_t *previous = R8K2_L2_GetInterface();
    R8K2_L2_SetInterface(&kTable);
    incoming.clear();
    next_incoming = 0;
    sent.clear();
    std::vector<uint8_t> received;
    R8K2_ERR_t err;
    if ((mode & 1) == 0) {
        arbitrary_frames(in, node, pf, master);
        receive(node, pf, buflen, &received, &err);
    } else {
        std::vector<uint8_t> payload(data + in.at, data + size);
        if (payload.size() > R8K2_L4_MULTI_MAX_LENGTH) payload.resize(R8K2_L4_MULTI_MAX_LENGTH);
        // The node's answer goes out on the request PF below it.
        QX5_FUZZ_CHECK(R8K2_L4_SendMsgMulti(master, pf - 1, payload.data(),
                                            (unsigned)payload.size()) == R8K2_SUCCESS);
        QX5_FUZZ_CHECK(sent.size() == (payload.size() + 9) / 7);
        // Sent as from the node to the loader, each frame after a frame of another node.
        for (size_t i = 0; i < sent.size(); ++i) {
            R8K2_L2_CAN_MsgData_t foreign = frame_from(pf, master, node % 253 + 1);
            foreign.DLC = (unsigned)(i % 9);
            if ((mode >> 1) & 1) incoming.push_back(foreign);
            R8K2_L2_CAN_MsgData_t f = sent[i];
            f.COB_ID = R8K2_L4_MakeCOBID(pf, master, node);
            incoming.push_back(f);
        }
        receive(node, pf, R8K2_L4_MULTI_MAX_LENGTH, &received, &err);
        QX5_FUZZ_CHECK(err == R8K2_SUCCESS);
        QX5_FUZZ_CHECK(received == payload);
    }
    R8K2_L2_SetInterface(previous);
    return 0;
}
