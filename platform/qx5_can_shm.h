// The shared block of the terminal's CAN service (SysV shared memory, key 7890): the service
// writes the login map, the runtime's own addresses and the bit rates; the runtime reads them and
// advances the alive counter. Three layouts exist: the current one (one memory page, with a
// layout version word) and two older ones of 68 and 268 bytes that end before that word.
//
// On a development machine (terminal root set) every bench has its own block: the simulated
// service writes the key it chose to QX5_CAN_SHM_KEY_FILE below the root, and the runtime reads
// it from there, so parallel tests never share a segment and never touch the terminal's key.
#ifndef QX5_CAN_SHM_H
#define QX5_CAN_SHM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#define QX5_CAN_SHM_KEY 7890
#define QX5_CAN_SHM_KEY_FILE "/var/run/qx5_can_shm.key"

#define QX5_CAN_SHM_OLD_SIZE 68u
#define QX5_CAN_SHM_SECOND_OLD_SIZE 268u
#define QX5_CAN_SHM_VERSION 0x06010102u

// Byte offsets within the block.
#define QX5_CAN_SHM_LOGIN_MAP 0u        // 32 bytes, bit n (byte n / 8, bit n % 8) = node n logged in
#define QX5_CAN_SHM_OWN_SA 32u          // + interface, 1 byte each
#define QX5_CAN_SHM_BITRATE 36u         // + 4 x interface, kbit/s, 32-bit
#define QX5_CAN_SHM_ALIVE 44u           // 32-bit alive counter
#define QX5_CAN_SHM_COUNTERS 48u        // four 32-bit counters
#define QX5_CAN_SHM_FLAGS 64u           // four flag bytes
#define QX5_CAN_SHM_LAYOUT_VERSION 68u  // 32-bit, current layout only
#define QX5_CAN_SHM_UPDATE_CMD 72u      // 1 requested, 2 completed
#define QX5_CAN_SHM_UPDATE_ACK 73u
#define QX5_CAN_SHM_SERVICE_VERSION 268u

// The size of the current layout: one memory page.
size_t qx5_can_shm_page_size(void);
// The key file below the terminal root, empty when no root is set.
std::string qx5_can_shm_key_file(void);
// The key of the block: with a terminal root the key in its key file (false with errno when that
// file is missing or unreadable), else 7890.
bool qx5_can_shm_key(key_t *key);
// Writes key to the key file below the terminal root (creating its directories). False with errno.
bool qx5_can_shm_publish_key(key_t key);

#endif
