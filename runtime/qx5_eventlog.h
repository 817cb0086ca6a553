// The terminal's own event logs: eight rings (identifiers 0..7) of 32-byte records, each kept in
// memory and written through to its file below the terminal root at every change, and synced to
// the disk before the change returns, so a power failure loses nothing that was acknowledged. A
// ring of n slots keeps the last n - 1 records.
//
// Record layout (the debug protocol's): date word, time word, AGUID, transition, source address,
// ten 16-bit words, CRC-16 (0x080D, initial 0x5555) of bytes 0..29; all little-endian.
// Log file: size, absolute count and format argument (32-bit little-endian), then the n slots.
#ifndef QX5_EVENTLOG_H
#define QX5_EVENTLOG_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define QX5_EVENTLOG_COUNT 8u
#define QX5_EVENTLOG_RECORD_SIZE 32u
#define QX5_EVENTLOG_INFO_SIZE 24u
#define QX5_EVENTLOG_MAX_SIZE 0xFFFEu
// Log files, "%u" the identifier; resolved through the terminal root.
#define QX5_EVENTLOG_FILE "/usr/apps/qx5_data/eventlog%u.bin"

// Seek modes of a read: from the oldest kept record forward, from the newest backward, from an
// absolute event number forward. Modes 3..5 are known to the protocol but have no meaning here.
#define QX5_EVENTLOG_SEEK_OLDEST 0u
#define QX5_EVENTLOG_SEEK_NEWEST 1u
#define QX5_EVENTLOG_SEEK_EVENT 2u

// Results: 0, or -3 (bad argument, unformatted log, unsupported seek mode), -112 (file),
// -114 (record CRC).
void qx5_eventlog_init(void);      // start-up: loads every log file (a missing or damaged one is unformatted)
void qx5_eventlog_task(void);      // every CAN-task cycle (the logs are written through; nothing to do)
void qx5_eventlog_flush(void);     // system shutdown
void qx5_eventlog_shutdown(void);  // signal handler: nothing is pending (async-signal-safe)

// Formats log id to size slots (1..0xFFFE): no records, count 0, argument kept. The file is
// written whole under a temporary name, synced and renamed over the old one (the directory synced)
// before the log in memory changes: a power cut leaves the old log or the new one.
int qx5_eventlog_format(unsigned id, unsigned size, uint32_t argument);
// Appends a record whose CRC is right; *position (optional) = its absolute event number. The
// record is written to its slot and synced, then the header with the new count, synced: when this
// returns 0 the record is on the disk.
int qx5_eventlog_append(unsigned id, const uint8_t record[QX5_EVENTLOG_RECORD_SIZE], uint32_t *position);
// Builds and appends a record stamped with the local time (alarm transitions and the like).
int qx5_eventlog_add_event(unsigned id, uint32_t aguid, uint8_t transition, uint8_t source, const uint16_t words[10]);
// Reads up to count records (those that exist are returned) into records and fills the 24-byte
// information header: size, absolute count, format argument, next slot, records kept, records
// returned (32-bit little-endian each). *returned (optional) = records returned.
int qx5_eventlog_read(unsigned id, unsigned seek_mode, uint32_t position, unsigned count,
                      uint8_t info[QX5_EVENTLOG_INFO_SIZE], uint8_t *records, unsigned *returned);
// Size 0 when the log is not formatted.
unsigned qx5_eventlog_size(unsigned id);
uint32_t qx5_eventlog_count(unsigned id);

// Test and benchmark seams. The writer of an append's record and header, with write()'s contract
// at the file's offset (null restores write()); the sync of a log file and of its directory
// (fdatasync unless replaced; null restores it; the format's new file is synced by
// R8K2_ReplacementFile). Each returns the one installed before.
typedef ssize_t (*qx5_eventlog_writer_t)(int fd, const void *data, size_t length);
typedef int (*qx5_eventlog_syncer_t)(int fd);
qx5_eventlog_writer_t qx5_eventlog_set_writer(qx5_eventlog_writer_t writer);
qx5_eventlog_syncer_t qx5_eventlog_set_syncer(qx5_eventlog_syncer_t syncer);

// Fills bytes 30..31 with the CRC of bytes 0..29; true when the stored CRC was already right.
bool qx5_eventlog_seal(uint8_t record[QX5_EVENTLOG_RECORD_SIZE]);
bool qx5_eventlog_crc_ok(const uint8_t record[QX5_EVENTLOG_RECORD_SIZE]);

#endif
