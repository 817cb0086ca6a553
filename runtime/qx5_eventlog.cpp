/*
 * Keeps QX5_EVENTLOG_COUNT ring-buffer event logs, each mirrored in memory and held in its own
 * file. A file is a 12-byte header (size, count and argument, each 32-bit little-endian) followed
 * by size record slots. qx5_eventlog_init loads every file; appends write the record and then the
 * header, syncing after each; formatting replaces the whole file; reads are served from memory
 * alone. One mutex guards all logs, and the raw write and sync calls can be swapped through hooks.
 */
#include "qx5_eventlog.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "R8K2_L5_qx5_debug.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_clock.h"
#include "R8K2_support_functions.h"

namespace {

constexpr unsigned kFileHeader = 12;

struct Log {
    // count is the number of events ever appended; event n lives in slot n % size.
    unsigned size = 0;  // 0: not formatted
    uint32_t count = 0;
    uint32_t argument = 0;
    std::vector<uint8_t> slots;
};

std::mutex mutex;  // guards logs
Log logs[QX5_EVENTLOG_COUNT];

void put32(uint8_t *p, uint32_t v)
{
    // Little-endian, as get32 reads it back.
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t get32(const uint8_t *p)
{
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

std::string log_path(unsigned id)
{
    char path[64];
    snprintf(path, sizeof path, QX5_EVENTLOG_FILE, id);
    return R8K2_TerminalPath(path);
}

// Creates the directories above path (the data directory may not exist on a fresh terminal).
void make_parents(const std::string &path)
{
    // The search starts at index 1, so a leading slash is not taken for an empty directory name.
    // mkdir errors, such as an existing directory, are ignored.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

// Hooks standing in for write and fdatasync; null means the plain call.
std::atomic<qx5_eventlog_writer_t> writer{nullptr};
std::atomic<qx5_eventlog_syncer_t> syncer{nullptr};

int default_sync(int fd) { return fdatasync(fd); }

// Syncs fd (a file or a directory); a file system that cannot sync at all counts as synced.
bool sync_fd(int fd)
{
    const qx5_eventlog_syncer_t s = syncer.load();
    return (s != nullptr ? s : default_sync)(fd) == 0 || errno == EINVAL || errno == EROFS;
}

// Writes length bytes at offset of fd through the writer; false when any is missing.
bool write_all_at(int fd, const uint8_t *data, size_t length, off_t offset)
{
    if (lseek(fd, offset, SEEK_SET) != offset) return false;
    const qx5_eventlog_writer_t w = writer.load();
    size_t done = 0;
    while (done < length) {
        const ssize_t n = w != nullptr ? w(fd, data + done, length - done) : write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure, so the loop cannot spin without progress; EINTR is
        // retried.
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// The directory of path, synced so that a file renamed or created there stays.
bool sync_directory(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = sync_fd(fd);
    close(fd);
    return ok;
}

void header_bytes(const Log &log, uint8_t out[kFileHeader])
{
    put32(out, log.size);
    put32(out + 4, log.count);
    put32(out + 8, log.argument);
}

void load(unsigned id)
{
    Log log;
    const std::string path = log_path(id);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        logs[id] = log;
        return;
    }
    uint8_t header[kFileHeader];
    // A short header reads as size 0, so the log is silently left unformatted, just as for a size
    // outside 1 to QX5_EVENTLOG_MAX_SIZE.
    const unsigned size = read(fd, header, sizeof header) == (ssize_t)sizeof header ? get32(header) : 0;
    if (size >= 1 && size <= QX5_EVENTLOG_MAX_SIZE) {
        log.slots.assign((size_t)size * QX5_EVENTLOG_RECORD_SIZE, 0);
        if (read(fd, log.slots.data(), log.slots.size()) == (ssize_t)log.slots.size()) {
            log.size = size;
            log.count = get32(header + 4);
            log.argument = get32(header + 8);
        } else {
            qx5_print("event log %u: %s is damaged, the log is not formatted\n", id, path.c_str());
            log.slots.clear();
        }
    }
    close(fd);
    logs[id] = log;
}

// At most size - 1 records are kept, so the slot the next append writes, count % size, is never
// one of them. Example: size 4, count 10 keeps events 7, 8 and 9 in slots 3, 0 and 1; event 10
// goes to slot 2, so a torn write there damages no kept record.
unsigned kept(const Log &log) { return log.size == 0 ? 0 : (log.count < log.size - 1 ? log.count : log.size - 1); }

const uint8_t *slot_of_event(const Log &log, uint32_t event)
{
    return log.slots.data() + (size_t)(event % log.size) * QX5_EVENTLOG_RECORD_SIZE;
}

uint16_t crc_of(const uint8_t *record)
{
    // CRC-16 over every byte but the last two, which hold the CRC itself.
    return R8K2_L5_CRC16(R8K2_L5_CRC16_INIT, record, QX5_EVENTLOG_RECORD_SIZE - 2);
}

// The record first, synced; then the header with the new count, synced: the count never names a
// slot whose record is not on the disk, and once this returns 0 the record survives a power cut.
// (The 12-byte header lies in the file's first sector, which the disk writes whole or not at all.)
int append_locked(unsigned id, const uint8_t *record, uint32_t *position)
{
    Log &log = logs[id];
    if (log.size == 0) return -3;
    const uint32_t event = log.count;
    const size_t slot = (size_t)(event % log.size) * QX5_EVENTLOG_RECORD_SIZE;
    const std::string path = log_path(id);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        qx5_print("event log %u: cannot open %s: %s\n", id, path.c_str(), strerror(errno));
        return -112;
    }
    // The header is built from a copy, so on failure the in-memory log keeps its old count and
    // slot contents.
    Log changed = log;
    changed.count = event + 1;
    uint8_t header[kFileHeader];
    header_bytes(changed, header);
    const bool ok = write_all_at(fd, record, QX5_EVENTLOG_RECORD_SIZE, (off_t)(kFileHeader + slot)) && sync_fd(fd) &&
                    write_all_at(fd, header, sizeof header, 0) && sync_fd(fd);
    close(fd);
    if (!ok) {
        qx5_print("event log %u: cannot write %s\n", id, path.c_str());
        return -112;
    }
    memcpy(log.slots.data() + slot, record, QX5_EVENTLOG_RECORD_SIZE);
    log.count = event + 1;
    if (position != nullptr) *position = event;
    return 0;
}

}  // namespace

bool qx5_eventlog_crc_ok(const uint8_t *record)
{
    // The stored CRC is little-endian in bytes 30 and 31.
    return (record[30] | record[31] << 8) == crc_of(record);
}

bool qx5_eventlog_seal(uint8_t *record)
{
    const bool was_ok = qx5_eventlog_crc_ok(record);
    const uint16_t crc = crc_of(record);
    record[30] = (uint8_t)(crc & 0xFF);
    record[31] = (uint8_t)(crc >> 8);
    // Reports whether the old CRC was already correct; the record is sealed either way.
    return was_ok;
}

void qx5_eventlog_init(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (unsigned id = 0; id < QX5_EVENTLOG_COUNT; ++id) load(id);
}

void qx5_eventlog_task(void)
{
}

void qx5_eventlog_flush(void)
{
}

void qx5_eventlog_shutdown(void)
{
}

int qx5_eventlog_format(unsigned id, unsigned size, uint32_t argument)
{
    if (id >= QX5_EVENTLOG_COUNT || size < 1 || size > QX5_EVENTLOG_MAX_SIZE) return -3;
    std::lock_guard<std::mutex> lock(mutex);
    Log log;
    log.size = size;
    log.argument = argument;
    // Fresh slots are filled with 0xFF; with count 0 none of them is read.
    log.slots.assign((size_t)size * QX5_EVENTLOG_RECORD_SIZE, 0xFF);
    uint8_t header[kFileHeader];
    header_bytes(log, header);
    // A new file beside the old one, synced and renamed over it, the directory synced: a power
    // cut leaves the old log or the formatted one, never a mixture.
    const std::string path = log_path(id);
    make_parents(path);
    R8K2_ReplacementFile file;
    const bool written = file.Open(path.c_str()) && fwrite(header, 1, sizeof header, file.file()) == sizeof header &&
                         fwrite(log.slots.data(), 1, log.slots.size(), file.file()) == log.slots.size();
    if (!written || !file.Commit()) {
        file.Discard();
        qx5_print("event log %u: cannot write %s\n", id, path.c_str());
        return -112;
    }
    // Renamed: the log is the new one now, on the disk at the latest once its directory is.
    logs[id] = log;
    if (!sync_directory(path)) {
        qx5_print("event log %u: cannot sync the directory of %s\n", id, path.c_str());
        return -112;
    }
    return 0;
}

int qx5_eventlog_append(unsigned id, const uint8_t *record, uint32_t *position)
{
    if (id >= QX5_EVENTLOG_COUNT || record == nullptr) return -3;
    // Only records whose CRC checks are stored; qx5_eventlog_seal produces one.
    if (!qx5_eventlog_crc_ok(record)) return -114;
    std::lock_guard<std::mutex> lock(mutex);
    return append_locked(id, record, position);
}

int qx5_eventlog_add_event(unsigned id, uint32_t aguid, uint8_t transition, uint8_t source, const uint16_t words[10])
{
    if (id >= QX5_EVENTLOG_COUNT) return -3;
    uint8_t record[QX5_EVENTLOG_RECORD_SIZE];
    memset(record, 0, sizeof record);
    const time_t now = qx5_clock_now();
    struct tm t;
    localtime_r(&now, &t);
    // Years before 2000 are stored as 0, so the 7-bit field counts years from 2000.
    const unsigned year = t.tm_year >= 100 ? (unsigned)t.tm_year - 100 : 0;
    const unsigned date = (t.tm_mday & 0x1F) | ((t.tm_mon + 1) & 0x0F) << 5 | (year & 0x7F) << 9;
    // Example: 13:45:30 packs as 15 | 45 << 5 | 13 << 11 = 15 + 1440 + 26624 = 28079; seconds are
    // kept to two-second steps.
    const unsigned clock = ((t.tm_sec / 2) & 0x1F) | (t.tm_min & 0x3F) << 5 | (t.tm_hour & 0x1F) << 11;
    record[0] = (uint8_t)date, record[1] = (uint8_t)(date >> 8);
    record[2] = (uint8_t)clock, record[3] = (uint8_t)(clock >> 8);
    put32(record + 4, aguid);
    record[8] = transition;
    record[9] = source;
    // A null words leaves bytes 10 to 29 zero.
    for (int i = 0; words != nullptr && i < 10; ++i) {
        record[10 + 2 * i] = (uint8_t)(words[i] & 0xFF);
        record[11 + 2 * i] = (uint8_t)(words[i] >> 8);
    }
    qx5_eventlog_seal(record);
    std::lock_guard<std::mutex> lock(mutex);
    return append_locked(id, record, nullptr);
}

int qx5_eventlog_read(unsigned id, unsigned seek_mode, uint32_t position, unsigned count, uint8_t *info,
                      uint8_t *records, unsigned *returned)
{
    if (returned != nullptr) *returned = 0;
    if (id >= QX5_EVENTLOG_COUNT || info == nullptr || (count > 0 && records == nullptr)) return -3;
    std::lock_guard<std::mutex> lock(mutex);
    const Log &log = logs[id];
    if (log.size == 0 || seek_mode > QX5_EVENTLOG_SEEK_EVENT) return -3;
    // held and oldest follow from kept(); with size 4 and count 10, held is 3 and oldest is 7.
    const uint32_t held = kept(log), oldest = log.count - held;
    unsigned n = 0;
    for (; n < count; ++n) {
        uint32_t event = 0;
        if (seek_mode == QX5_EVENTLOG_SEEK_OLDEST) {
            // Example with size 4, count 10: seek-oldest from position 1 reads events 8 and 9;
            // seek-newest from 0 with count 5 reads 9, 8 and 7 and then stops with n = 3.
            if ((uint64_t)position + n >= held) break;
            event = oldest + position + n;
        } else if (seek_mode == QX5_EVENTLOG_SEEK_NEWEST) {
            if ((uint64_t)position + n >= held) break;
            event = log.count - 1 - position - n;
        } else {
            // Seek-event takes position as an absolute event number; an event already overwritten
            // or not yet appended ends the read.
            const uint64_t e = (uint64_t)position + n;
            if (e < oldest || e >= log.count) break;
            event = (uint32_t)e;
        }
        memcpy(records + (size_t)n * QX5_EVENTLOG_RECORD_SIZE, slot_of_event(log, event), QX5_EVENTLOG_RECORD_SIZE);
    }
    // info is 24 bytes: size, count, argument, the next slot (count % size), the records held and
    // the records returned.
    put32(info, log.size);
    put32(info + 4, log.count);
    put32(info + 8, log.argument);
    put32(info + 12, log.count % log.size);
    put32(info + 16, held);
    put32(info + 20, n);
    if (returned != nullptr) *returned = n;
    return 0;
}

unsigned qx5_eventlog_size(unsigned id)
{
    if (id >= QX5_EVENTLOG_COUNT) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    return logs[id].size;
}

uint32_t qx5_eventlog_count(unsigned id)
{
    if (id >= QX5_EVENTLOG_COUNT) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    return logs[id].count;
}

qx5_eventlog_writer_t qx5_eventlog_set_writer(qx5_eventlog_writer_t w)
{
    // Returns the previous hook so that a caller can restore it.
    return writer.exchange(w);
}

qx5_eventlog_syncer_t qx5_eventlog_set_syncer(qx5_eventlog_syncer_t s)
{
    return syncer.exchange(s);
}
