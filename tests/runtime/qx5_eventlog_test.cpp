// The terminal's event logs: rings of CRC-protected records written through to their files below
// the terminal root.
#include "qx5_eventlog.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "R8K2_log_file_lnx.h"
#include "qx5_power_cut.h"
#include "qx5_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

class EventLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        R8K2_LOG_SetLogFilePath(dir.file("marlin.log").c_str());
        qx5_eventlog_init();
    }
    void TearDown() override
    {
        chmod(dir.file("usr").c_str(), 0700);
    }
    static Bytes Record(uint32_t n)
    {
        Bytes r(QX5_EVENTLOG_RECORD_SIZE, 0);
        r[4] = (uint8_t)n, r[5] = (uint8_t)(n >> 8);
        qx5_eventlog_seal(r.data());
        return r;
    }
    // The event numbers (bytes 4..5) of the records a read returns.
    static std::vector<uint32_t> Read(unsigned id, unsigned seek, uint32_t position, unsigned count)
    {
        std::vector<uint8_t> records(count * QX5_EVENTLOG_RECORD_SIZE + 1);
        uint8_t info[QX5_EVENTLOG_INFO_SIZE];
        unsigned returned = 0;
        std::vector<uint32_t> numbers;
        if (qx5_eventlog_read(id, seek, position, count, info, records.data(), &returned) != 0) return {99999};
        for (unsigned i = 0; i < returned; ++i)
            numbers.push_back(records[i * 32 + 4] | records[i * 32 + 5] << 8);
        return numbers;
    }

    qx5test::TempDir dir;
    qx5test::ScopedTerminalRoot root{dir.path()};
};

TEST_F(EventLog, TheRingKeepsOneRecordLessThanItsSize)
{
    struct Case {
        unsigned size, appended;
        unsigned seek;
        uint32_t position;
        unsigned count;
        std::vector<uint32_t> numbers;
    } cases[] = {
        {1, 3, QX5_EVENTLOG_SEEK_OLDEST, 0, 5, {}},
        {2, 3, QX5_EVENTLOG_SEEK_OLDEST, 0, 5, {2}},
        {5, 3, QX5_EVENTLOG_SEEK_OLDEST, 0, 5, {0, 1, 2}},
        {5, 12, QX5_EVENTLOG_SEEK_OLDEST, 0, 5, {8, 9, 10, 11}},
        {5, 12, QX5_EVENTLOG_SEEK_OLDEST, 3, 5, {11}},
        {5, 12, QX5_EVENTLOG_SEEK_NEWEST, 0, 2, {11, 10}},
        {5, 12, QX5_EVENTLOG_SEEK_NEWEST, 3, 2, {8}},
        {5, 12, QX5_EVENTLOG_SEEK_EVENT, 7, 3, {}},
        {5, 12, QX5_EVENTLOG_SEEK_EVENT, 9, 5, {9, 10, 11}},
        {5, 12, 3, 0, 1, {99999}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(qx5_eventlog_format(1, c.size, 7), 0);
        for (uint32_t n = 0; n < c.appended; ++n) ASSERT_EQ(qx5_eventlog_append(1, Record(n).data(), nullptr), 0);
        EXPECT_EQ(Read(1, c.seek, c.position, c.count), c.numbers)
            << "size " << c.size << " appended " << c.appended << " seek " << c.seek << " at " << c.position;
    }
}

TEST_F(EventLog, RefusalsAndWhatSurvivesARestart)
{
    uint32_t position = 0;
    EXPECT_EQ(qx5_eventlog_append(3, Record(0).data(), &position), -3) << "not formatted";
    EXPECT_EQ(qx5_eventlog_format(3, 0, 0), -3);
    EXPECT_EQ(qx5_eventlog_format(3, 0xFFFF, 0), -3);
    EXPECT_EQ(qx5_eventlog_format(8, 10, 0), -3);
    ASSERT_EQ(qx5_eventlog_format(3, 10, 0x12345678), 0);
    Bytes bad = Record(1);
    bad[10] ^= 1;
    EXPECT_EQ(qx5_eventlog_append(3, bad.data(), &position), -114);
    ASSERT_EQ(qx5_eventlog_append(3, Record(1).data(), &position), 0);
    ASSERT_EQ(qx5_eventlog_append(3, Record(2).data(), &position), 0);
    EXPECT_EQ(position, 1u);

    qx5_eventlog_init();
    EXPECT_EQ(qx5_eventlog_size(3), 10u);
    EXPECT_EQ(qx5_eventlog_count(3), 2u);
    EXPECT_EQ(Read(3, QX5_EVENTLOG_SEEK_OLDEST, 0, 5), (std::vector<uint32_t>{1, 2}));
    uint8_t info[QX5_EVENTLOG_INFO_SIZE];
    ASSERT_EQ(qx5_eventlog_read(3, 0, 0, 0, info, nullptr, nullptr), 0);
    EXPECT_EQ(info[8] | info[9] << 8 | info[10] << 16 | (uint32_t)info[11] << 24, 0x12345678u) << "format argument";

    // A file cut short is a log that was never formatted, not a crash.
    char name[64];
    snprintf(name, sizeof name, QX5_EVENTLOG_FILE, 3u);
    ASSERT_EQ(truncate((dir.path() + name).c_str(), 100), 0);
    qx5_eventlog_init();
    EXPECT_EQ(qx5_eventlog_size(3), 0u);
    EXPECT_EQ(Read(3, 0, 0, 1), (std::vector<uint32_t>{99999}));

    if (getuid() != 0) {
        ASSERT_EQ(chmod(dir.file("usr").c_str(), 0500), 0);
        ASSERT_EQ(chmod((dir.path() + "/usr/apps/qx5_data").c_str(), 0500), 0);
        EXPECT_EQ(qx5_eventlog_format(4, 10, 0), -112) << "the data directory is read-only";
        EXPECT_EQ(qx5_eventlog_size(4), 0u) << "the log in memory is left as it was";
        chmod((dir.path() + "/usr/apps/qx5_data").c_str(), 0700);
    }
}

TEST_F(EventLog, EventsAreStampedAndSealed)
{
    ASSERT_EQ(qx5_eventlog_format(6, 4, 0), 0);
    const uint16_t words[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xABCD};
    ASSERT_EQ(qx5_eventlog_add_event(6, 0x01020304, 0x09, 0x21, words), 0);
    uint8_t info[QX5_EVENTLOG_INFO_SIZE], r[QX5_EVENTLOG_RECORD_SIZE];
    unsigned returned = 0;
    ASSERT_EQ(qx5_eventlog_read(6, QX5_EVENTLOG_SEEK_NEWEST, 0, 1, info, r, &returned), 0);
    ASSERT_EQ(returned, 1u);
    EXPECT_TRUE(qx5_eventlog_crc_ok(r));
    EXPECT_EQ(Bytes(r + 4, r + 10), (Bytes{0x04, 0x03, 0x02, 0x01, 0x09, 0x21}));
    EXPECT_EQ(r[28] | r[29] << 8, 0xABCD);
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    EXPECT_EQ((r[0] | r[1] << 8) >> 9, t.tm_year - 100) << "the year of the stamp";
}

// How an append's bytes reach the disk, call by call: every write of the seam (at its offset)
// and every sync, in order. With a budget, the writes after the first budget ones fail as if the
// power had gone: a write reaches the disk whole or not at all (one sector), and nothing after.
struct Disk {
    static std::vector<std::string> steps;
    static size_t budget;
    static bool gone;
    static ssize_t Write(int fd, const void *data, size_t length)
    {
        if (budget == 0) gone = true;
        if (gone) {
            errno = EIO;
            return -1;
        }
        --budget;
        steps.push_back("write " + std::to_string((long)lseek(fd, 0, SEEK_CUR)) + "+" + std::to_string(length));
        return write(fd, data, length);
    }
    static int Sync(int fd)
    {
        if (gone) {
            errno = EIO;
            return -1;
        }
        steps.push_back("sync");
        return fdatasync(fd);
    }
    struct Installed {
        Installed(size_t writes = (size_t)-1)
        {
            steps.clear();
            budget = writes;
            gone = false;
            previous_writer = qx5_eventlog_set_writer(Write);
            previous_syncer = qx5_eventlog_set_syncer(Sync);
        }
        ~Installed()
        {
            qx5_eventlog_set_writer(previous_writer);
            qx5_eventlog_set_syncer(previous_syncer);
        }
        qx5_eventlog_writer_t previous_writer;
        qx5_eventlog_syncer_t previous_syncer;
    };
};
std::vector<std::string> Disk::steps;
size_t Disk::budget = 0;
bool Disk::gone = false;

// A record is acknowledged only once it is on the disk: the record synced before the count that
// names it is written, and that synced before the append returns.
TEST_F(EventLog, AnAppendIsOnTheDiskBeforeItReturns)
{
    ASSERT_EQ(qx5_eventlog_format(2, 10, 0), 0);
    Disk::Installed disk;
    ASSERT_EQ(qx5_eventlog_append(2, Record(0).data(), nullptr), 0);
    EXPECT_EQ(Disk::steps, (std::vector<std::string>{"write 12+32", "sync", "write 0+12", "sync"}));
    Disk::steps.clear();
    ASSERT_EQ(qx5_eventlog_append(2, Record(1).data(), nullptr), 0);
    EXPECT_EQ(Disk::steps, (std::vector<std::string>{"write 44+32", "sync", "write 0+12", "sync"}));
}

// A power cut during an append: the next start finds every acknowledged record, and the cut one
// only if the append had finished.
TEST_F(EventLog, APowerCutDuringAnAppendLosesNothingAcknowledged)
{
    for (size_t writes = 0; writes <= 2; ++writes) {
        ASSERT_EQ(qx5_eventlog_format(5, 4, 0), 0);
        for (uint32_t n = 0; n < 5; ++n) ASSERT_EQ(qx5_eventlog_append(5, Record(n).data(), nullptr), 0);
        int result = 0;
        {
            Disk::Installed disk(writes);
            result = qx5_eventlog_append(5, Record(5).data(), nullptr);
        }
        EXPECT_EQ(result, writes == 2 ? 0 : -112) << writes << " writes reached the disk";
        EXPECT_EQ(qx5_eventlog_count(5), writes == 2 ? 6u : 5u) << "the log in memory follows the disk";
        qx5_eventlog_init();  // the next start
        EXPECT_EQ(Read(5, QX5_EVENTLOG_SEEK_OLDEST, 0, 5),
                  writes == 2 ? (std::vector<uint32_t>{3, 4, 5}) : (std::vector<uint32_t>{2, 3, 4}))
            << writes << " writes reached the disk";
    }
}

// A power cut at any byte of a format leaves the old log whole: the formatted one replaces it
// only once it is complete.
TEST_F(EventLog, APowerCutDuringAFormatLeavesTheOldLog)
{
    ASSERT_EQ(qx5_eventlog_format(1, 3, 0), 0);
    ASSERT_EQ(qx5_eventlog_append(1, Record(7).data(), nullptr), 0);
    char name[64];
    snprintf(name, sizeof name, QX5_EVENTLOG_FILE, 1u);
    const std::string path = dir.path() + name;
    const std::string old = qx5test::ReadFile(path);
    const size_t written =
        qx5test::ExpectOldOrNewAtEveryCut(path, old, [] { return qx5_eventlog_format(1, 5, 0xAB) == 0; });
    EXPECT_EQ(written, 12u + 5 * QX5_EVENTLOG_RECORD_SIZE) << "the formatted log goes through a replacement file";
}

}  // namespace
