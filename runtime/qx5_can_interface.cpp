/*
 * Attaches the terminal CAN service's shared-memory block, opens the CAN devices, hands every
 * received frame to one installed receiver, sends frames and matches delivered messages against
 * per-interface receive objects. qx5_can_attach_block must come first: it sets pQx5_shm_can, which
 * qx5_is_login_granted and qx5_own_address read, and points the watchdog at the block's alive
 * counter. qx5_can_open_line stores the receive objects and swaps in the new descriptor
 * atomically, so the reading and sending functions can load it without a lock. qx5_can_close_lines
 * undoes all of this.
 */
#include "qx5_can_interface.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "R8K2_log_file_lnx.h"
#include "R8K2_support_functions.h"
#include "qx5_can_shm.h"
#include "qx5_clock.h"
#include "qx5_shell.h"
#include "qx5_watchdog.h"

volatile uint8_t *pQx5_shm_can = nullptr;
size_t qx5_shm_can_size = 0;
int Start_Can_Interface = 0;

namespace {

// Records fetched per read call. The reading loop repeats until a read returns nothing, so this
// bounds the stack buffer, not how much is drained.
constexpr int kReadBatch = 10;
constexpr int kShmWaitMs = 50;
// How long a frame may wait for room in the transmit queue before it counts as refused.
constexpr int kSendWaitMs = 200;

// fd and busoff are atomic because the CAN task reads them while other threads open lines or send.
// objects has no such protection.
struct Interface {
    std::atomic<int> fd{-1};
    std::atomic<uint8_t> busoff{0};
    std::vector<qx5_can_rx_object_t> objects;
};
Interface interfaces[QX5_CAN_INTERFACES];
bool update_commands_enabled = false;
std::atomic<qx5_can_receiver_t> receiver{nullptr};

bool valid(int interface) { return interface >= 0 && interface < QX5_CAN_INTERFACES; }

uint32_t block_word(size_t offset)
{
    uint32_t v = 0;
    // Little-endian: bytes FA 00 00 00 give 250.
    for (int i = 0; i < 4; ++i) v |= (uint32_t)pQx5_shm_can[offset + i] << (8 * i);
    return v;
}

// Asks for the segment with size; on EINVAL (smaller than size) -1 with errno, as shmget.
int segment(key_t key, size_t size) { return shmget(key, size, 0666); }

// Never returns until a segment exists. It tries a full page first; on EINVAL it waits 50 ms
// before each of the two older sizes. Any other failure waits 100 ms and starts over. The size
// that matched goes into qx5_shm_can_size, which decides later whether update commands are used.
int find_segment(key_t key)
{
    for (;;) {
        int id = segment(key, qx5_can_shm_page_size());
        if (id >= 0) {
            qx5_shm_can_size = qx5_can_shm_page_size();
            return id;
        }
        if (errno == EINVAL) {
            qx5_sleep_ms(kShmWaitMs);
            if ((id = segment(key, QX5_CAN_SHM_OLD_SIZE)) >= 0) {
                qx5_print("shmid old version\n");
                qx5_shm_can_size = QX5_CAN_SHM_OLD_SIZE;
                return id;
            }
            qx5_sleep_ms(kShmWaitMs);
            if ((id = segment(key, QX5_CAN_SHM_SECOND_OLD_SIZE)) >= 0) {
                qx5_print("shmid second old version\n");
                qx5_shm_can_size = QX5_CAN_SHM_SECOND_OLD_SIZE;
                return id;
            }
        }
        qx5_print("shmget errno = %d\n", errno);
        qx5_sleep_ms(kShmWaitMs);
        qx5_sleep_ms(kShmWaitMs);
    }
}

// The key; on a development machine it waits, like for the segment, until the service wrote it.
key_t block_key()
{
    key_t key = 0;
    while (!qx5_can_shm_key(&key)) {
        qx5_print("shmget errno = %d\n", errno);
        qx5_sleep_ms(kShmWaitMs);
        qx5_sleep_ms(kShmWaitMs);
    }
    return key;
}

void check_parameters(int interface)
{
    // One address byte per interface and one 4-byte bit rate per interface, at 4 * interface.
    const uint8_t sa = pQx5_shm_can[QX5_CAN_SHM_OWN_SA + interface];
    const uint32_t bitrate = block_word(QX5_CAN_SHM_BITRATE + 4 * interface);
    // A mismatch rewrites only the configuration files with the expected values; the block itself
    // is left as published.
    if (sa == QX5_CAN_EXPECTED_SA && bitrate == QX5_CAN_EXPECTED_BITRATE) return;
    if (qx5_set_can_param(interface, QX5_CAN_EXPECTED_BITRATE, QX5_CAN_EXPECTED_SA) == 0)
        qx5_print("Updated Can%d file.\n", interface);
}

bool write_conf(const char *pattern, int interface, int bitrate, int source_address)
{
    char name[64];
    snprintf(name, sizeof name, pattern, interface);
    const std::string path = R8K2_TerminalPath(name);
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        qx5_print("Error: updating %s file.\n", path.c_str());
        return false;
    }
    fprintf(f, "[CAN%d]\nbitrate=%d\nSA=%d\n", interface, bitrate, source_address);
    if (fclose(f) != 0) {
        qx5_print("Error: updating %s file.\n", path.c_str());
        return false;
    }
    return true;
}

canmsg_t make_record(uint32_t id, int length, const uint8_t *data)
{
    canmsg_t r;
    memset(&r, 0, sizeof r);
    // 0x7FF stays a standard frame; 0x18FEF100 is flagged extended and masked to 29 bits.
    r.flags = id >= 0x800 ? MSG_EXT : 0;
    r.id = id & 0x1FFFFFFF;
    r.length = (short)length;
    // Callers must keep length within the data buffer; qx5_send_canmsg limits it to
    // 0..CAN_MSG_LENGTH.
    if (data != nullptr) memcpy(r.data, data, (size_t)length);
    return r;
}

}  // namespace

int qx5_can_attach_block(void)
{
    // Calling again while attached does nothing and returns 0.
    if (Start_Can_Interface) return 0;
    const int id = find_segment(block_key());
    qx5_print("shmid ---> %d \n", id);
    void *address = shmat(id, nullptr, 0);
    if (address == (void *)-1) {
        qx5_print("Error! shmat init.\n");
        return -1;
    }
    pQx5_shm_can = (volatile uint8_t *)address;
    Start_Can_Interface = 1;
    // Only a page-sized block carries the layout version and the update-command byte; blocks of
    // the older sizes skip both.
    if (qx5_shm_can_size == qx5_can_shm_page_size()) {
        qx5_print("SHM version is : 0x%x\n", block_word(QX5_CAN_SHM_LAYOUT_VERSION));
        update_commands_enabled = true;
        pQx5_shm_can[QX5_CAN_SHM_UPDATE_CMD] = 0;
    }
    for (int i = 0; i < QX5_CAN_INTERFACES; ++i) check_parameters(i);
    // Clears every byte from the counters offset up to, but not including, the layout version.
    for (size_t i = QX5_CAN_SHM_COUNTERS; i < QX5_CAN_SHM_LAYOUT_VERSION; ++i) pQx5_shm_can[i] = 0;
    qx5_watchdog_set_heartbeat((volatile uint32_t *)(pQx5_shm_can + QX5_CAN_SHM_ALIVE));
    return 0;
}

int qx5_can_open_line(int interface, const qx5_can_rx_object_t *objects, int count)
{
    if (!valid(interface)) return -1;
    Interface &i = interfaces[interface];
    try {
        // A null pointer or a count of zero or less leaves the interface with no receive objects.
        i.objects.assign(objects != nullptr && count > 0 ? objects : nullptr,
                         objects != nullptr && count > 0 ? objects + count : nullptr);
    } catch (const std::bad_alloc &) {
        qx5_print("Error! Out of memory! ");
        return -1;
    }
    char name[32];
    snprintf(name, sizeof name, QX5_CAN_DEVICE, interface);
    const std::string path = R8K2_TerminalPath(name);
    const int fd = qx5_can_open(path.c_str());
    if (fd < 0) {
        qx5_print("Open error can port qx5 %s \n%s\n", path.c_str(), strerror(errno));
        return -1;
    }
    // Buffers are cleared before the descriptor is published, so readers never see frames queued
    // before this open.
    qx5_can_command(fd, CMD_CLEARBUFFERS);
    // The exchange means readers see either the old or the new descriptor. The old one is closed
    // only afterwards.
    const int old = i.fd.exchange(fd);
    if (old >= 0) qx5_can_close(old);
    i.busoff = 0;
    return 0;
}

void qx5_can_set_receiver(qx5_can_receiver_t r)
{
    receiver = r;
}

void qx5_CanRxAllRead(void)
{
    for (int n = 0; n < QX5_CAN_INTERFACES; ++n) {
        Interface &i = interfaces[n];
        const int fd = i.fd;
        if (fd < 0) continue;
        canmsg_t records[kReadBatch];
        int got = 0;
        while ((got = qx5_can_read(fd, records, kReadBatch)) > 0) {
            for (int k = 0; k < got; ++k) {
                // Status records never reach the receiver. One carrying MSG_BUSOFF sets the flag,
                // and any ordinary frame clears it again.
                if (records[k].id != CAN_STATUS_RECORD_ID) {
                    i.busoff = 0;
                    const qx5_can_receiver_t receive = receiver.load();
                    if (receive != nullptr) receive(n, &records[k]);
                } else if (records[k].flags & MSG_BUSOFF) {
                    i.busoff = 1;
                }
            }
        }
    }
}

int qx5_send_canmsg(int interface, uint32_t id, int length, const uint8_t *data)
{
    if (!valid(interface) || length < 0 || length > CAN_MSG_LENGTH || (length > 0 && data == nullptr))
        return QX5_CAN_SEND_REFUSED;
    const int fd = interfaces[interface].fd;
    if (fd < 0) return QX5_CAN_SEND_REFUSED;
    const canmsg_t r = make_record(id, length, data);
    return qx5_can_write(fd, &r, 1) == 1 ? 0 : QX5_CAN_SEND_REFUSED;
}

int qx5_send_canmsg_waiting(int interface, uint32_t id, int length, const uint8_t *data)
{
    int result = qx5_send_canmsg(interface, id, length, data);
    // When the interface is invalid or closed, fd is -1 and the first result is returned without
    // waiting.
    const int fd = valid(interface) ? interfaces[interface].fd.load() : -1;
    // Bounded on the device's own clock: a line whose full queue shows no change to poll (a
    // SocketCAN interface's) is looked at again in short steps, not counted as 10 ms each.
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (result != 0 && fd >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Elapsed milliseconds. At 195 ms the next wait is min(10, 5) = 5 ms; at 200 ms the loop
        // gives up.
        const int64_t waited = (int64_t)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= kSendWaitMs) break;
        if (qx5_can_wait_writable(fd, (int)std::min<int64_t>(10, kSendWaitMs - waited)) < 0) break;
        result = qx5_send_canmsg(interface, id, length, data);
    }
    return result;
}

int qx5_can_check_busoff(int interface)
{
    return valid(interface) && interfaces[interface].busoff ? 1 : 0;
}

int qx5_set_can_param(int interface, int bitrate, int source_address)
{
    if (!write_conf(QX5_CAN_CONF_FILE, interface, bitrate, source_address)) return QX5_CAN_PARAM_FILE_ERROR;
    // Flushes the first file to storage before the second is written.
    qx5_shell_command("sync");
    if (!write_conf(QX5_CAN_ETC_CONF_FILE, interface, bitrate, source_address)) return QX5_CAN_PARAM_FILE_ERROR;
    return 0;
}

int qx5_is_login_granted(unsigned node)
{
    if (node > 255 || pQx5_shm_can == nullptr) return 0;
    // Bit node % 8 of byte node / 8: node 18 is bit 2 of byte 2.
    return (pQx5_shm_can[QX5_CAN_SHM_LOGIN_MAP + node / 8] >> (node % 8)) & 1;
}

uint8_t qx5_own_address(int interface)
{
    if (!valid(interface) || pQx5_shm_can == nullptr) return QX5_CAN_EXPECTED_SA;
    return pQx5_shm_can[QX5_CAN_SHM_OWN_SA + interface];
}

void qx5_can_deliver(int interface, uint32_t id, int transport, const uint8_t *data, unsigned length)
{
    if (!valid(interface)) return;
    const uint32_t id26 = id & 0x03FFFFFF;
    for (qx5_can_rx_object_t &o : interfaces[interface].objects) {
        const uint32_t want = o.id & 0x03FFFFFF;
        // For J1939, want 0x00FEF1FF takes any id whose upper bits are 0x00FEF1, whatever its
        // source byte. Non-J1939 objects compare 26 bits for transport messages and 29 bits
        // otherwise.
        const bool takes = o.j1939 ? want == id26 || ((want & 0xFF) == 0xFF && (want >> 8) == (id26 >> 8))
                                   : transport ? want == id26 : (o.id & 0x1FFFFFFF) == (id & 0x1FFFFFFF);
        if (!takes) continue;
        o.counter++;
        o.length = (uint16_t)length;
        if (length > 0) memcpy(o.data, data, length);
        // The source is the identifier's low byte.
        o.last_source = (uint8_t)id;
        if (o.callback != nullptr) o.callback(interface, data, length);
        // Only the first matching object receives the message.
        return;
    }
}

const qx5_can_rx_object_t *qx5_rx_objects(int interface, int *count)
{
    if (!valid(interface)) {
        *count = 0;
        return nullptr;
    }
    *count = (int)interfaces[interface].objects.size();
    // The pointer stays valid only until the next qx5_can_open_line or qx5_can_close_lines for
    // this interface.
    return interfaces[interface].objects.data();
}

void qx5_can_close_lines(void)
{
    for (Interface &i : interfaces) {
        const int fd = i.fd.exchange(-1);
        if (fd >= 0) qx5_can_close(fd);
        i.busoff = 0;
        i.objects.clear();
    }
    // The watchdog heartbeat is cleared before the block is detached, so the heartbeat pointer
    // never refers to a detached block.
    qx5_watchdog_set_heartbeat(nullptr);
    if (pQx5_shm_can != nullptr) shmdt((const void *)pQx5_shm_can);
    pQx5_shm_can = nullptr;
    qx5_shm_can_size = 0;
    Start_Can_Interface = 0;
    update_commands_enabled = false;
}
