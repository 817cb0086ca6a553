// The production record's own guarantees: where the database goes, SHA-256 against sha256sum,
// what a record that cannot be written does, and a run cut at every write of its record (the
// process ended before or halfway through each write of the database or its journal) leaving a
// database that passes its integrity check with the earlier run whole.
#include "R8K2_RECORD.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_L3_api.h"
#include "R8K2_P3LF.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_child_process.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_test_paths.h"

namespace {

std::string Sql(const std::string &db, const std::string &query)
{
    return qx5test::SqliteQuery(db, query);
}

// A run of two steps and a message, as the script functions record it.
void RecordRun(const char *entry, const std::string &file)
{
    R8K2_RECORD_BeginRun(entry, false);
    R8K2_RECORD_Script("unit.3lf");
    R8K2_RECORD_Message("Unit: flash");
    R8K2_RECORD_BeginStep("bootloader");
    R8K2_RECORD_StepNumber(R8K2_RECORD_NODE, 5);
    R8K2_RECORD_StepText(R8K2_RECORD_DEVICE_NAME, "AB-12");
    R8K2_RECORD_EndStep(R8K2_SUCCESS);
    R8K2_RECORD_BeginStep("flash");
    R8K2_RECORD_StepFile(file.c_str());
    R8K2_RECORD_Count(R8K2_RECORD_DATA_BYTES, 100);
    R8K2_RECORD_Count(R8K2_RECORD_DATA_BYTES, 28);
    R8K2_RECORD_Status(-161, "no answer from node 5");
    R8K2_RECORD_EndStep(-144);
    R8K2_RECORD_EndRun(-180, "unit.3lf: no answer from node 5 (error -161)", false);
}

class Record : public ::testing::Test {
protected:
    void SetUp() override { R8K2_RECORD_SetPath(db_.c_str()); }
    void TearDown() override { R8K2_RECORD_SetPath(nullptr); }
    // An image file and a first run recorded with it (its steps and message); returns the file.
    std::string RecordFirstRun()
    {
        const std::string file = dir_.file("app.s19");
        qx5test::WriteFile(file, "S9030000FC\n");
        RecordRun("first", file);
        return file;
    }
    // The database as it was (a whole file), with no journal, log or log index beside it.
    void RestoreDatabase(const std::string &contents)
    {
        qx5test::WriteFile(db_, contents);
        for (const char *beside : {"-journal", "-wal", "-shm"}) unlink((db_ + beside).c_str());
    }

    qx5test::TempDir dir_;
    std::string db_ = dir_.file("marlin_runs.db");
};

TEST_F(Record, Sha256AgreesWithSha256sum)
{
    for (size_t size : {(size_t)0, (size_t)1, (size_t)55, (size_t)64, (size_t)65536, (size_t)65537, (size_t)200000}) {
        const std::string path = dir_.file("f" + std::to_string(size));
        qx5test::WriteFile(path, qx5test::RandomBytes(size, (unsigned)size));
        std::string hex;
        ASSERT_EQ(R8K2_RECORD_FileSha256(path.c_str(), &hex), R8K2_SUCCESS) << size;
        const auto r = qx5test::RunCommand({"/usr/bin/env", "sha256sum", path});
        EXPECT_EQ(hex, r.output.substr(0, 64)) << size;
    }
    std::string hex;
    EXPECT_EQ(R8K2_RECORD_FileSha256(dir_.file("missing").c_str(), &hex), -112);
    EXPECT_EQ(R8K2_RECORD_FileSha256(nullptr, &hex), -3);
}

TEST_F(Record, WhereTheDatabaseGoes)
{
    qx5test::ScopedTerminalRoot root(dir_.path());
    R8K2_RECORD_SetPath(nullptr);
    {
        qx5test::ScopedEnvironmentVariable unset("QX5_RECORD_DB", "");
        EXPECT_EQ(R8K2_RECORD_GetPath(), dir_.path() + "/mnt/floppy/marlin_runs.db");
    }
    qx5test::ScopedEnvironmentVariable env("QX5_RECORD_DB", "/elsewhere/runs.db");
    EXPECT_EQ(R8K2_RECORD_GetPath(), "/elsewhere/runs.db");
    R8K2_RECORD_SetPath("/chosen.db");
    EXPECT_EQ(R8K2_RECORD_GetPath(), "/chosen.db");
}

// The rows as the tables keep them: counts added up, the failed step's words with the code its
// report carried, the run completed.
TEST_F(Record, RowsOfARun)
{
    const std::string file = dir_.file("app.s19");
    qx5test::WriteFile(file, "S9030000FC\n");
    RecordRun("devices", file);
    EXPECT_TRUE(R8K2_RECORD_RunRecorded());
    EXPECT_EQ(R8K2_RECORD_RunId(), 1);
    EXPECT_EQ(Sql(db_, "SELECT state, entry, mode, verdict_code, aborted, ended_utc IS NOT NULL FROM runs"),
              "ended|devices|operator|-180|0|1");
    EXPECT_EQ(Sql(db_, "SELECT seq, script, kind, node, device_name, file_name, data_bytes, result_code, result_text FROM steps"),
              "1|unit.3lf|bootloader|5|AB-12|||0|done\n"
              "2|unit.3lf|flash|||app.s19|128|-144|no answer from node 5 (error -161)");
    const auto sum = qx5test::RunCommand({"/usr/bin/env", "sha256sum", file});
    EXPECT_EQ(Sql(db_, "SELECT file_sha256 FROM steps WHERE kind = 'flash'"), sum.output.substr(0, 64));
    EXPECT_EQ(Sql(db_, "SELECT seq, script, text FROM messages"), "1|unit.3lf|Unit: flash");
    // Without a line open there is no bit rate: no bus time, but the wall time.
    EXPECT_EQ(Sql(db_, "SELECT count(*) FROM steps WHERE bus_s IS NULL AND wall_s >= 0"), "2");
    // A step left open when the run ends is closed as stopped.
    R8K2_RECORD_BeginRun("x.3lf", true);
    R8K2_RECORD_BeginStep("fpga");
    R8K2_RECORD_EndRun(-144, "stopped", true);
    EXPECT_EQ(Sql(db_, "SELECT mode, aborted, (SELECT result_code FROM steps WHERE run_id = 2) FROM runs WHERE run_id = 2"),
              "autorun|1|-144");
}

// A step's prescribed waits: a pause and an expired deadline inside the step are its, by rule; a
// wait outside every step belongs to none; the step's start is counted from the run's. A record
// of the first layout (no such columns) is brought to the new one and keeps its rows, and the
// timeline tool reads it.
TEST_F(Record, StepsKeepTheirPrescribedWaitsAndStart)
{
    qx5test::WriteFile(dir_.file("schema1.sql"),
                       "CREATE TABLE runs (run_id INTEGER PRIMARY KEY, started_utc TEXT NOT NULL, ended_utc TEXT,"
                       " state TEXT NOT NULL, host TEXT NOT NULL, pid INTEGER NOT NULL, program TEXT NOT NULL,"
                       " version TEXT NOT NULL, archive_name TEXT, archive_size INTEGER, archive_sha256 TEXT,"
                       " entry TEXT NOT NULL, mode TEXT NOT NULL, verdict_code INTEGER, verdict_text TEXT,"
                       " aborted INTEGER, wall_s REAL);"
                       "CREATE TABLE steps (step_id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL, seq INTEGER NOT NULL,"
                       " script TEXT, kind TEXT NOT NULL, started_utc TEXT NOT NULL, node INTEGER, unit INTEGER,"
                       " cpu INTEGER, bootloader_version INTEGER, hw_version TEXT, hw_code INTEGER, cpu_type INTEGER,"
                       " device_name TEXT, flash_mode TEXT, variable TEXT, data_bytes INTEGER, blocks_erased INTEGER,"
                       " entries INTEGER, refused_lines INTEGER, records INTEGER, files_sent INTEGER,"
                       " files_unchanged INTEGER, file_name TEXT, file_sha256 TEXT, result_code INTEGER,"
                       " result_text TEXT, wall_s REAL, bitrate_kbit INTEGER, frames INTEGER, bus_bits INTEGER,"
                       " bus_s REAL, bus_share REAL);"
                       "CREATE TABLE messages (message_id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL,"
                       " seq INTEGER NOT NULL, script TEXT, at_utc TEXT NOT NULL, text TEXT NOT NULL);"
                       "INSERT INTO runs VALUES (1, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:01.000Z', 'ended',"
                       " 'old', 1, 'qx5_app', '1.0.4', 'a.zip', 1, 'ab', 'devices', 'autorun', 0, 'ok', 0, 1.0);"
                       "INSERT INTO steps (run_id, seq, kind, started_utc, wall_s) VALUES (1, 1, 'flash', 'x', 0.5);"
                       "PRAGMA user_version=1;");
    ASSERT_EQ(Sql(db_, ".read " + dir_.file("schema1.sql")), "");

    qx5test::VirtualBench bench;  // a line whose read loop can expire
    R8K2_L2_Pause(5, "outside every step");
    R8K2_RECORD_BeginRun("devices", true);
    R8K2_RECORD_BeginStep("bootloader");
    R8K2_L2_Pause(20, "scan: pause");
    R8K2_L2_Pause(20, "scan: pause");
    ASSERT_EQ(R8K2_L3_StartReadLoopTimer(30), R8K2_SUCCESS);
    R8K2_L2_CAN_MsgData_t f;
    EXPECT_EQ(R8K2_L3_ReadUntilTimeout(&f), -1);
    EXPECT_EQ(R8K2_L3_ReadUntilTimeout(&f), -1);  // the same expired deadline, noted once
    R8K2_RECORD_EndStep(R8K2_SUCCESS);
    R8K2_RECORD_BeginStep("restart");
    R8K2_RECORD_EndStep(R8K2_SUCCESS);
    R8K2_RECORD_EndRun(R8K2_SUCCESS, "3lf script executed successfully", false);
    ASSERT_TRUE(R8K2_RECORD_RunRecorded());
    EXPECT_EQ(Sql(db_, "SELECT run_id, kind, wall_s, start_s IS NULL, waits_s IS NULL FROM steps WHERE run_id = 1"),
              "1|flash|0.5|1|1");
    EXPECT_EQ(Sql(db_, "SELECT seq, round(waits_s, 3), waits FROM steps WHERE run_id = 2 ORDER BY seq"),
              "1|0.07|deadline of 30 ms expired: 1 x, 0.030 s; scan: pause: 2 x, 0.040 s\n2|0.0|");
    EXPECT_EQ(Sql(db_, "SELECT count(*) FROM steps WHERE run_id = 2 AND start_s >= 0 AND wall_s >= waits_s"), "2");
    EXPECT_EQ(Sql(db_, "SELECT (SELECT start_s FROM steps WHERE run_id = 2 AND seq = 2) >="
                       " (SELECT start_s + wall_s FROM steps WHERE run_id = 2 AND seq = 1)"),
              "1");

    const auto timeline = qx5test::RunCommand({QX5_TOOLS_DIR "/eol-report", "timeline", "2", db_});
    ASSERT_EQ(timeline.status, 0) << timeline.output;
    EXPECT_NE(timeline.output.find("scan: pause: 2 x, 0.040 s"), std::string::npos) << timeline.output;
    EXPECT_NE(timeline.output.find("\nrun "), std::string::npos) << timeline.output;
    EXPECT_NE(qx5test::RunCommand({QX5_TOOLS_DIR "/eol-report", "timeline", "1", db_}).output.find("flash"),
              std::string::npos);
    EXPECT_EQ(qx5test::RunCommand({QX5_TOOLS_DIR "/eol-report", "timeline", "9", db_}).status, 1);
}

// Who signed the archive a run took its scripts from: the key id and trusted comment of a
// verified signature, "unsigned" otherwise. A record of the layout before them gets the two
// columns; its rows keep them empty.
TEST_F(Record, TheArchiveSignerIsKept)
{
    ASSERT_EQ(Sql(db_, "CREATE TABLE runs (run_id INTEGER PRIMARY KEY, started_utc TEXT NOT NULL, ended_utc TEXT,"
                       " state TEXT NOT NULL, host TEXT NOT NULL, pid INTEGER NOT NULL, program TEXT NOT NULL,"
                       " version TEXT NOT NULL, archive_name TEXT, archive_size INTEGER, archive_sha256 TEXT,"
                       " entry TEXT NOT NULL, mode TEXT NOT NULL, verdict_code INTEGER, verdict_text TEXT,"
                       " aborted INTEGER, wall_s REAL);"
                       "INSERT INTO runs VALUES (1, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:01.000Z', 'ended',"
                       " 'old', 1, 'qx5_app', '1.0.4', 'a.zip', 1, 'ab', 'devices', 'autorun', 0, 'ok', 0, 1.0);"
                       "PRAGMA user_version=2;"),
              "");
    const std::string zip = qx5test::MakeArchive(dir_.path(), "marlin_vela_s_cfg", {{"a.3lf", "End\n"}});
    ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(zip.c_str()), R8K2_SUCCESS);
    R8K2_P3LF_SetCfgZipFileSigner("AF9706513A9BEB11", "release 7 | line 3");
    RecordRun("a.3lf", zip);
    ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(zip.c_str()), R8K2_SUCCESS);  // opened again: no signer yet
    RecordRun("a.3lf", zip);
    R8K2_P3LF_CloseCfgZipFile();
    EXPECT_EQ(Sql(db_, "SELECT run_id, quote(archive_key_id), quote(archive_trusted_comment) FROM runs ORDER BY run_id"),
              "1|NULL|NULL\n2|'AF9706513A9BEB11'|'release 7 | line 3'\n3|'unsigned'|NULL");
    EXPECT_EQ(Sql(db_, "PRAGMA user_version"), "4");
}

TEST_F(Record, ARecordThatCannotBeWrittenIsLoggedOnce)
{
    qx5test::ScopedTerminalRoot root(dir_.path());
    R8K2_LOG_SetLogFilePath(dir_.file("marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);
    R8K2_RECORD_SetPath(dir_.file("missing/marlin_runs.db").c_str());
    EXPECT_EQ(R8K2_RECORD_Check(), -112);
    RecordRun("devices", dir_.file("none.s19"));
    EXPECT_FALSE(R8K2_RECORD_RunRecorded());
    EXPECT_EQ(R8K2_RECORD_RunId(), 0);
    const std::string log = qx5test::ReadFile(dir_.file("marlin.log"));
    size_t count = 0;
    for (size_t at = log.find("Error RECORD: R8K2_RECORD_BeginRun() - "); at != std::string::npos;
         at = log.find("Error RECORD: ", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << log;
    EXPECT_NE(log.find("the run is not recorded - error -112\n"), std::string::npos) << log;
    R8K2_LOG_SetLogFilePath(R8K2_TerminalPath("/tmp/marlin.log").c_str());
}

// A database whose user_version an older station set back, or a newer station raised, or that a
// station of the second layout left without the process columns: eol-report reads it as it is;
// the columns that are missing are added, none twice, the version is never lowered, and every
// run is recorded.
TEST_F(Record, AnyLayoutVersionIsRecordedIn)
{
    const struct {
        const char *what;
        const char *change;
        const char *version_after;
    } cases[] = {
        {"set back to 1 by an older station", "PRAGMA user_version=1;", "4"},
        {"set to 0", "PRAGMA user_version=0;", "4"},
        {"raised by a newer station", "PRAGMA user_version=9;", "9"},
        {"the second layout", "ALTER TABLE runs DROP COLUMN boot_id; ALTER TABLE runs DROP COLUMN process_start;"
                              " PRAGMA user_version=2;", "4"},
        {"the third layout", "ALTER TABLE runs DROP COLUMN machine_serial; DROP TABLE run_values; DROP TABLE outbox;"
                             " ALTER TABLE runs DROP COLUMN run_uuid; ALTER TABLE runs DROP COLUMN station_id;"
                             " PRAGMA user_version=3;", "4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RestoreDatabase("");
        unlink(db_.c_str());
        const std::string file = RecordFirstRun();
        ASSERT_TRUE(R8K2_RECORD_RunRecorded());
        ASSERT_EQ(Sql(db_, c.change), "");
        // eol-report reads the record as it was left.
        const auto listed = qx5test::RunCommand({QX5_TOOLS_DIR "/eol-report", db_, "--csv"});
        EXPECT_EQ(listed.status, 0) << listed.output;
        EXPECT_NE(listed.output.find(",first,operator,"), std::string::npos) << listed.output;
        RecordRun("second", file);
        EXPECT_TRUE(R8K2_RECORD_RunRecorded());
        EXPECT_EQ(Sql(db_, "SELECT group_concat(entry || ' ' || state, ', ') FROM runs"), "first ended, second ended");
        EXPECT_EQ(Sql(db_, "PRAGMA user_version"), c.version_after);
        EXPECT_EQ(Sql(db_, "SELECT count(*) FROM pragma_table_info('runs') WHERE name IN ('boot_id', 'process_start')"),
                  "2");
        EXPECT_EQ(Sql(db_, "SELECT count(*) FROM runs WHERE entry = 'second' AND boot_id IS NOT NULL"), "1");
        EXPECT_EQ(Sql(db_, "SELECT count(*) FROM pragma_table_info('runs') WHERE name = 'machine_serial'"), "1");
        EXPECT_EQ(Sql(db_, "SELECT count(*) FROM run_values"), "0");
        // The second run is queued for the central store with its UUID and station.
        EXPECT_EQ(Sql(db_, "SELECT count(*) FROM runs JOIN outbox USING (run_id) WHERE entry = 'second' AND"
                           " length(run_uuid) = 36 AND station_id <> '' AND outbox.state = 'pending'"),
                  "1");
    }
}

// What a serial number may be: printable ASCII, blanks only inside, 1 to 64 characters.
TEST_F(Record, ASerialNumberIsPrintableAndBounded)
{
    const struct {
        std::string text;
        bool valid;
        const char *why;  // a word of the reason
    } cases[] = {
        {"SN-4711", true, ""},
        {"A", true, ""},
        {"MX 2000/17.b", true, ""},
        {std::string(64, '7'), true, ""},
        {std::string(65, '7'), false, "65 characters"},
        {"", false, "empty"},
        {" SN1", false, "blank"},
        {"SN1 ", false, "blank"},
        {"SN\t1", false, "not printable"},
        {"SN\x7f", false, "not printable"},
        {"SN\xc3\xa9", false, "not printable"},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_EQ(R8K2_RECORD_SerialValid(c.text.c_str(), &why), c.valid) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
    EXPECT_FALSE(R8K2_RECORD_SerialValid(nullptr, nullptr));
}

// The machine named before a run is kept in its row and in that run's only.
TEST_F(Record, TheMachineGoesWithItsRunOnly)
{
    const std::string file = dir_.file("app.s19");
    qx5test::WriteFile(file, "S9030000FC\n");
    R8K2_RECORD_SetMachineSerial("SN-4711");
    RecordRun("first", file);
    RecordRun("second", file);
    EXPECT_EQ(Sql(db_, "SELECT run_id, coalesce(machine_serial, '-') FROM runs ORDER BY run_id"), "1|SN-4711\n2|-");
}

// The values a step wrote are kept with the step in the order written, a value read under its name
// with the step open at the time (or none), all in the run's order; a step's thousands of values
// are all kept.
TEST_F(Record, ValuesWrittenAndReadAreKeptInOrder)
{
    R8K2_RECORD_BeginRun("devices", false);
    R8K2_RECORD_Read("before", "1");
    R8K2_RECORD_Written("outside", "9");  // no step: nothing to keep it with
    R8K2_RECORD_BeginStep("param_load");
    R8K2_RECORD_Written("SPEED_MAX", "1500");
    R8K2_RECORD_Written("wordp(3)", "-7");
    R8K2_RECORD_Read("controller serial", "40213");
    R8K2_RECORD_EndStep(R8K2_SUCCESS);
    R8K2_RECORD_BeginStep("param_load");
    const int kMany = 5000;
    for (int i = 0; i < kMany; ++i)
        R8K2_RECORD_Written(("wordp(" + std::to_string(i) + ")").c_str(), std::to_string(i * 3).c_str());
    R8K2_RECORD_EndStep(R8K2_SUCCESS);
    R8K2_RECORD_EndRun(R8K2_SUCCESS, "3lf script executed successfully", false);
    ASSERT_TRUE(R8K2_RECORD_RunRecorded());
    EXPECT_EQ(Sql(db_, "SELECT v.seq, v.source, coalesce(s.seq, '-'), v.name, v.value FROM run_values v"
                       " LEFT JOIN steps s USING (step_id) WHERE v.seq <= 4 ORDER BY v.seq"),
              "1|read|-|before|1\n2|written|1|SPEED_MAX|1500\n3|written|1|wordp(3)|-7\n4|read|1|controller serial|40213");
    EXPECT_EQ(Sql(db_, "SELECT count(*), sum(CAST(value AS INTEGER) = 3 * CAST(substr(name, 7) AS INTEGER)),"
                       " min(v.seq), max(v.seq) FROM run_values v JOIN steps s ON s.step_id = v.step_id WHERE s.seq = 2"),
              std::to_string(kMany) + "|" + std::to_string(kMany) + "|5|" + std::to_string(4 + kMany));
    EXPECT_EQ(Sql(db_, "SELECT count(*) FROM run_values WHERE at_utc LIKE '____-__-__T__:__:__.___Z'"),
              std::to_string(4 + kMany));
    // Outside a run nothing is kept.
    R8K2_RECORD_Read("after", "2");
    EXPECT_EQ(Sql(db_, "SELECT count(*) FROM run_values WHERE name = 'after'"), "0");
}

// A reader as slow as eol-report piped into a program that does not read: its listing's read
// transaction stays open while a whole run is recorded, and the run is recorded.
TEST_F(Record, AReaderHoldingItsReadDoesNotCostARunItsRecord)
{
    const std::string file = RecordFirstRun();
    ASSERT_TRUE(R8K2_RECORD_RunRecorded());
    // Enough runs that the listing fills the pipe many times over.
    ASSERT_EQ(Sql(db_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                       " INSERT INTO runs (started_utc, state, host, pid, program, version, entry, mode, verdict_text)"
                       " SELECT '2026-01-01T00:00:00.000Z', 'ended', 'elsewhere', 1, 'eol-run', '1', 'old', 'operator',"
                       " printf('%.400c', 'x') FROM n"),
              "");
    qx5test::ChildProcess reader({QX5_TOOLS_DIR "/eol-report", db_, "--json"});
    ASSERT_TRUE(reader.Started());
    // Its first line came: the listing has begun, and it stops once the pipe is full.
    ASSERT_NE(reader.ReadLine(), "");
    RecordRun("while read", file);
    EXPECT_TRUE(R8K2_RECORD_RunRecorded());
    EXPECT_EQ(Sql(db_, "SELECT state, verdict_code FROM runs WHERE entry = 'while read'"), "ended|-180");
    // The reader was still inside its listing: what it writes is the snapshot from before the run.
    std::string rest;
    EXPECT_EQ(reader.WaitFor(60000, &rest), 0);
    EXPECT_EQ(rest.find("while read"), std::string::npos);
    EXPECT_GT(rest.size(), (size_t)1 << 20);
}

// Another program of the station holds the write lock longer than a write waits outside a run
// (5 s): while the run goes on, the record's writer waits for its turn and the run is recorded
// whole; at a run's start the wait is bounded, and the run goes on unrecorded with its words.
TEST_F(Record, AWriterWaitsForItsTurnWhileTheRunGoesOn)
{
    RecordFirstRun();
    ASSERT_TRUE(R8K2_RECORD_RunRecorded());
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    R8K2_RECORD_Db other(raw);
    ASSERT_EQ(R8K2_RECORD_BeginRun("held", false), R8K2_SUCCESS);
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    R8K2_RECORD_Message("while held");
    R8K2_RECORD_BeginStep("flash");
    R8K2_RECORD_EndStep(R8K2_SUCCESS);
    std::this_thread::sleep_for(std::chrono::seconds(8));  // the lock held well beyond the bounded wait
    ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(R8K2_RECORD_EndRun(R8K2_SUCCESS, "3lf script executed successfully", false), R8K2_SUCCESS);
    EXPECT_TRUE(R8K2_RECORD_RunRecorded());
    EXPECT_EQ(Sql(db_, "SELECT state, (SELECT count(*) FROM steps s WHERE s.run_id = r.run_id AND result_code = 0),"
                       " (SELECT text FROM messages m WHERE m.run_id = r.run_id) FROM runs r WHERE entry = 'held'"),
              "ended|1|while held");

    R8K2_LOG_SetLogFilePath(dir_.file("marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(R8K2_RECORD_BeginRun("not recorded", false), -112);
    EXPECT_FALSE(R8K2_RECORD_RunRecorded());
    R8K2_RECORD_EndRun(R8K2_SUCCESS, "3lf script executed successfully", false);
    ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string log = qx5test::ReadFile(dir_.file("marlin.log"));
    EXPECT_NE(log.find("Error RECORD: R8K2_RECORD_BeginRun() - " + db_ + ": cannot write: database is locked; the run "
                       "is not recorded - error -112\n"),
              std::string::npos)
        << log;
    R8K2_LOG_SetLogFilePath(R8K2_TerminalPath("/tmp/marlin.log").c_str());
}

// ---- a cut at every write ----

// A VFS over the default one that ends the process at the chosen write of any file (the
// database or its journal), before it or after half of its bytes. As a power cut, it also takes
// back what the medium had not made durable: every file goes back to what its last sync wrote (a
// file never synced to what it was before), and a deletion whose directory was not synced is
// undone.
sqlite3_vfs *real_vfs = nullptr;
sqlite3_vfs cut_vfs;
long writes_before_cut = -1;  // -1: never
bool torn = false;
bool power_cut = false;
long writes_seen = 0;

struct Durable {
    bool exists;
    std::string content;
};
std::map<std::string, Durable> durable;

Durable Now(const std::string &path)
{
    return qx5test::FileExists(path) ? Durable{true, qx5test::ReadFile(path)} : Durable{false, ""};
}

void LoseWhatWasNotDurable()
{
    for (const auto &d : durable) {
        if (d.second.exists) qx5test::WriteFile(d.first, d.second.content);
        else unlink(d.first.c_str());
    }
}

struct CutFile {
    sqlite3_file base;
    char path[512];
    sqlite3_file *real() { return reinterpret_cast<sqlite3_file *>(this + 1); }
};

CutFile *cut(sqlite3_file *f) { return reinterpret_cast<CutFile *>(f); }

int CutClose(sqlite3_file *f) { return cut(f)->real()->pMethods->xClose(cut(f)->real()); }
int CutRead(sqlite3_file *f, void *b, int n, sqlite3_int64 o) { return cut(f)->real()->pMethods->xRead(cut(f)->real(), b, n, o); }
int CutWrite(sqlite3_file *f, const void *b, int n, sqlite3_int64 o)
{
    if (writes_seen++ == writes_before_cut) {
        if (torn) cut(f)->real()->pMethods->xWrite(cut(f)->real(), b, n / 2, o);
        if (power_cut) LoseWhatWasNotDurable();
        _exit(0);
    }
    return cut(f)->real()->pMethods->xWrite(cut(f)->real(), b, n, o);
}
int CutTruncate(sqlite3_file *f, sqlite3_int64 s) { return cut(f)->real()->pMethods->xTruncate(cut(f)->real(), s); }
// The model keeps what is durable itself: the medium is never asked to sync (the test runs at
// the speed of the page cache).
int CutSync(sqlite3_file *f, int)
{
    if (cut(f)->path[0] != '\0') durable[cut(f)->path] = Now(cut(f)->path);
    return SQLITE_OK;
}
int CutFileSize(sqlite3_file *f, sqlite3_int64 *s) { return cut(f)->real()->pMethods->xFileSize(cut(f)->real(), s); }
int CutLock(sqlite3_file *f, int l) { return cut(f)->real()->pMethods->xLock(cut(f)->real(), l); }
int CutUnlock(sqlite3_file *f, int l) { return cut(f)->real()->pMethods->xUnlock(cut(f)->real(), l); }
int CutCheckReservedLock(sqlite3_file *f, int *r) { return cut(f)->real()->pMethods->xCheckReservedLock(cut(f)->real(), r); }
int CutFileControl(sqlite3_file *f, int op, void *a) { return cut(f)->real()->pMethods->xFileControl(cut(f)->real(), op, a); }
int CutSectorSize(sqlite3_file *f) { return cut(f)->real()->pMethods->xSectorSize(cut(f)->real()); }
int CutDeviceCharacteristics(sqlite3_file *f) { return cut(f)->real()->pMethods->xDeviceCharacteristics(cut(f)->real()); }
// The write-ahead log's index is shared memory, rebuilt from the log after a crash: passed through.
int CutShmMap(sqlite3_file *f, int page, int size, int extend, void volatile **p)
{
    return cut(f)->real()->pMethods->xShmMap(cut(f)->real(), page, size, extend, p);
}
int CutShmLock(sqlite3_file *f, int offset, int n, int flags) { return cut(f)->real()->pMethods->xShmLock(cut(f)->real(), offset, n, flags); }
void CutShmBarrier(sqlite3_file *f) { cut(f)->real()->pMethods->xShmBarrier(cut(f)->real()); }
int CutShmUnmap(sqlite3_file *f, int delete_flag) { return cut(f)->real()->pMethods->xShmUnmap(cut(f)->real(), delete_flag); }

const sqlite3_io_methods kCutMethods = {
    2, CutClose, CutRead, CutWrite, CutTruncate, CutSync, CutFileSize, CutLock, CutUnlock, CutCheckReservedLock,
    CutFileControl, CutSectorSize, CutDeviceCharacteristics, CutShmMap, CutShmLock, CutShmBarrier, CutShmUnmap,
    nullptr, nullptr,
};

int CutOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags)
{
    CutFile *c = cut(f);
    c->base.pMethods = nullptr;
    c->path[0] = '\0';
    if (name != nullptr && strlen(name) < sizeof c->path) {
        strcpy(c->path, name);
        if (durable.count(name) == 0) durable[name] = Now(name);
    }
    const int rc = real_vfs->xOpen(real_vfs, name, c->real(), flags, out_flags);
    if (rc == SQLITE_OK) c->base.pMethods = &kCutMethods;
    return rc;
}

int CutDelete(sqlite3_vfs *, const char *name, int dir_sync)
{
    if (durable.count(name) == 0) durable[name] = Now(name);
    const int rc = real_vfs->xDelete(real_vfs, name, 0);
    if (rc == SQLITE_OK && dir_sync) durable[name] = Durable{false, ""};
    return rc;
}

void InstallCutVfs()
{
    real_vfs = sqlite3_vfs_find(nullptr);
    cut_vfs = *real_vfs;
    cut_vfs.iVersion = 1;
    cut_vfs.zName = "cut";
    cut_vfs.szOsFile = (int)sizeof(CutFile) + real_vfs->szOsFile;
    cut_vfs.xOpen = CutOpen;
    cut_vfs.xDelete = CutDelete;
    sqlite3_vfs_register(&cut_vfs, 1);
}

// The cut runs go in a process of their own: this test program started again with kCutRuns set
// in its environment ("AT HALFWAY POWER_CUT DATABASE FILE RUN..."), not a forked copy, since the
// record writes from a thread of its own (qx5test::ThisProgram). It prints what RunInChild returns.
const char kCutRuns[] = "QX5_TEST_RECORD_CUT_RUNS";
const char kCutRunsLine[] = "cut runs: ";  // before the test program's own lines

class CutRunsProgram : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char *spec = getenv(kCutRuns);
        if (spec == nullptr) return;
        std::istringstream in(spec);
        long at = -1;
        int halfway = 0, as_power_cut = 0;
        std::string db, file, run;
        in >> at >> halfway >> as_power_cut >> db >> file;
        R8K2_LOG_SetLogFilePath((db + ".log").c_str());
        R8K2_RECORD_SetPath(db.c_str());
        InstallCutVfs();
        // A power cut's runs go with a reader's connection open throughout: the last connection's
        // close then copies no run's log into the database, so every commit must be durable by
        // itself.
        sqlite3 *reader = nullptr;
        if (as_power_cut != 0 && (sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
                                  sqlite3_exec(reader, "SELECT count(*) FROM runs", nullptr, nullptr, nullptr) != SQLITE_OK))
            printf("reader: %s\n", sqlite3_errmsg(reader));
        writes_before_cut = at;
        torn = halfway != 0;
        power_cut = as_power_cut != 0;
        printf("%s", kCutRunsLine);
        while (in >> run) {
            RecordRun(run.c_str(), file);
            printf("%ld ", writes_seen);
        }
        printf("%d\n", R8K2_RECORD_RunRecorded() ? 1 : 0);
        fflush(stdout);
        _exit(0);
    }
};
::testing::Environment *const cut_runs_program = ::testing::AddGlobalTestEnvironment(new CutRunsProgram);

// Runs the named runs in a child process over the cut VFS, cut at write `at` (-1: never), and
// returns what the child printed uncut: the writes made after each run, then whether the last was
// recorded ("12 30 1").
std::string RunInChild(const std::vector<const char *> &runs, const std::string &file, long at = -1,
                       bool halfway = false, bool as_power_cut = false)
{
    std::string spec = std::to_string(at) + (halfway ? " 1" : " 0") + (as_power_cut ? " 1 " : " 0 ") +
                       R8K2_RECORD_GetPath() + " " + file;
    for (const char *run : runs) spec += std::string(" ") + run;
    setenv(kCutRuns, spec.c_str(), 1);
    qx5test::ChildProcess child({qx5test::ThisProgram(), "--gtest_filter=Record.*"});
    unsetenv(kCutRuns);
    EXPECT_TRUE(child.Started());
    std::string line;
    while (!(line = child.ReadLine()).empty() && line.rfind(kCutRunsLine, 0) != 0) continue;  // its own lines
    child.Wait();
    return line.empty() ? line : line.substr(strlen(kCutRunsLine));
}

// The earlier run, its steps and messages, and the cut ones as the next reader finds them.
const char kRunsFound[] =
    "PRAGMA integrity_check; SELECT run_id || ' ' || state || ' ' || coalesce(verdict_code, '') || ' ' || (SELECT "
    "count(*) FROM steps s WHERE s.run_id = r.run_id) || ' ' || (SELECT count(*) FROM messages m WHERE m.run_id = "
    "r.run_id) FROM runs r WHERE run_id < 3 ORDER BY run_id";
const char kWholeRun[] = "ended -180 2 1";

TEST_F(Record, ACutAtEveryWriteLeavesAWholeDatabase)
{
    const std::string file = RecordFirstRun();
    ASSERT_TRUE(R8K2_RECORD_RunRecorded());
    const std::string base = qx5test::ReadFile(db_);

    long writes = 0;
    int recorded = 0;
    ASSERT_EQ(sscanf(RunInChild({"second"}, file).c_str(), "%ld %d", &writes, &recorded), 2);
    ASSERT_EQ(recorded, 1);
    ASSERT_GT(writes, 10);
    EXPECT_EQ(Sql(db_, "PRAGMA journal_mode"), "wal") << "the cut runs write through the write-ahead log";
    const std::string first = std::string("ok\n1 ") + kWholeRun;
    std::vector<std::string> failures;
    for (long at = 0; at < writes; ++at) {
        for (bool halfway : {false, true}) {
            RestoreDatabase(base);
            RunInChild({"second"}, file, at, halfway);
            // The next reader finds the earlier run whole and the cut run at most begun.
            const std::string found = Sql(db_, kRunsFound);
            if (found != first && found.rfind(first + "\n2 running ", 0) != 0 && found != first + "\n2 " + kWholeRun)
                failures.push_back("cut at write " + std::to_string(at) + (halfway ? " (halfway): " : ": ") + found);
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " cuts, the first: " << failures.front();
    // The next run of the station marks a cut run interrupted and is recorded whole.
    RecordRun("third", file);
    EXPECT_TRUE(R8K2_RECORD_RunRecorded());
    EXPECT_EQ(Sql(db_, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Sql(db_, "SELECT count(*) FROM runs WHERE state = 'running'"), "0");
}

// A power cut at every write of two runs: the earlier run stays whole, and a run whose end was
// written before the cut (the second, when the cut falls in the third) is kept whole too.
TEST_F(Record, APowerCutAtEveryWriteLosesNoCompletedRun)
{
    const std::string file = RecordFirstRun();
    ASSERT_TRUE(R8K2_RECORD_RunRecorded());
    const std::string base = qx5test::ReadFile(db_);

    long after_second = 0, after_third = 0;
    int recorded = 0;
    ASSERT_EQ(sscanf(RunInChild({"second", "third"}, file).c_str(), "%ld %ld %d", &after_second, &after_third, &recorded),
              3);
    ASSERT_EQ(recorded, 1);
    ASSERT_GT(after_second, 10);
    EXPECT_EQ(Sql(db_, "PRAGMA journal_mode"), "wal") << "the cut runs write through the write-ahead log";
    const std::string first = std::string("ok\n1 ") + kWholeRun;
    std::vector<std::string> failures;
    for (long at = 0; at < after_third; ++at) {
        RestoreDatabase(base);
        RunInChild({"second", "third"}, file, at, false, true);
        const std::string found = Sql(db_, kRunsFound);
        const bool ok = found.rfind(first, 0) == 0 && (at < after_second || found == first + "\n2 " + kWholeRun);
        if (!ok) failures.push_back("power cut at write " + std::to_string(at) + ": " + found);
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " cuts, the first: " << failures.front();
}

// Two processes record into one database at once (a station's qx5_app and an eol-run): the
// second one's start leaves the first one's run, whose process still runs, as it is, and
// eol-report lists it as running although a later run of the host followed it.
TEST_F(Record, ALiveRunIsNeverMarkedInterrupted)
{
    const std::string file = dir_.file("app.s19");
    qx5test::WriteFile(file, "S9030000FC\n");
    ASSERT_EQ(R8K2_RECORD_BeginRun("live", false), R8K2_SUCCESS);
    long writes = 0;
    int recorded = 0;
    ASSERT_EQ(sscanf(RunInChild({"other"}, file).c_str(), "%ld %d", &writes, &recorded), 2);
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(Sql(db_, "SELECT group_concat(entry || ' ' || state, ', ') FROM (SELECT * FROM runs ORDER BY run_id)"),
              "live running, other ended");
    const auto listed = qx5test::RunCommand({QX5_TOOLS_DIR "/eol-report", db_, "--csv"});
    EXPECT_NE(listed.output.find(",live,operator,"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find(",running\n"), std::string::npos) << listed.output;
    EXPECT_EQ(listed.output.find("interrupted"), std::string::npos) << listed.output;
    R8K2_RECORD_EndRun(R8K2_SUCCESS, "3lf script executed successfully", false);
    EXPECT_TRUE(R8K2_RECORD_RunRecorded());
    EXPECT_EQ(Sql(db_, "SELECT state FROM runs WHERE entry = 'live'"), "ended");
}

// A run row left running whose process id is alive again is told by its boot and its process's
// start: in another boot or with another start it was cut (eol-report says so, and the station's
// next run marks it); only the row of the very process that runs is left running.
TEST_F(Record, ARunIsItsProcessNotItsPid)
{
    ASSERT_EQ(R8K2_RECORD_Check(), R8K2_SUCCESS);
    const R8K2_RECORD_Process self = R8K2_RECORD_ThisProcess();
    ASSERT_FALSE(self.boot_id.empty());
    ASSERT_GE(self.start_ticks, 0);
    const std::string host = R8K2_RECORD_HostName();
    const std::string other_boot = self.boot_id == "00000000-0000-0000-0000-000000000000"
                                       ? "11111111-1111-1111-1111-111111111111"
                                       : "00000000-0000-0000-0000-000000000000";
    const struct {
        const char *entry;
        std::string boot_id;
        int64_t start;
        const char *state;
    } cases[] = {
        {"this process", self.boot_id, self.start_ticks, "running"},
        {"another boot", other_boot, self.start_ticks, "interrupted"},
        {"another start", self.boot_id, self.start_ticks + 1, "interrupted"},
        {"both", other_boot, self.start_ticks + 7, "interrupted"},
    };
    std::string expected;
    for (const auto &c : cases) {
        ASSERT_EQ(Sql(db_, "INSERT INTO runs (started_utc, state, host, pid, program, version, entry, mode, boot_id,"
                           " process_start) VALUES ('2026-12-13T08:00:00.000Z', 'running', '" + host + "', " +
                               std::to_string(self.pid) + ", 'qx5_app', '1', '" + c.entry + "', 'autorun', '" +
                               c.boot_id + "', " + std::to_string(c.start) + ")"),
                  "");
        expected += std::string(expected.empty() ? "" : ", ") + c.entry + " " + c.state;
    }
    const auto listed = qx5test::RunCommand({QX5_TOOLS_DIR "/eol-report", db_, "--csv"});
    const auto python = qx5test::RunCommand(
        {"/usr/bin/env", "python3", "-c",
         "import csv,sys\nprint(', '.join(r['entry'] + ' ' + r['status'] for r in list(csv.DictReader(sys.stdin))[::-1]))"},
        listed.output);
    EXPECT_EQ(python.output, expected + "\n") << listed.output;
    // The station's next run marks them in the file.
    R8K2_RECORD_BeginRun("next", false);
    R8K2_RECORD_EndRun(R8K2_SUCCESS, "3lf script executed successfully", false);
    EXPECT_EQ(Sql(db_, "SELECT group_concat(entry || ' ' || state, ', ') FROM (SELECT * FROM runs WHERE entry <> 'next'"
                       " ORDER BY run_id)"),
              expected);
}

// Runs of another host's station cannot be asked about their process: a run left running there is
// shown interrupted when a later run of the same process, or of a later boot, followed it, and
// running when only another process of that boot did (its other program recording at once).
TEST_F(Record, RunsOfAnotherHostAreToldByTheRunsThatFollowed)
{
    ASSERT_EQ(R8K2_RECORD_Check(), R8K2_SUCCESS);
    const struct {
        const char *entry;
        const char *later;  // the later run's pid, boot id and start; empty: none
        const char *status;
    } cases[] = {
        {"alone", "", "running"},
        {"same process later", "100, 'boot-a', 5000", "interrupted"},
        {"a later boot", "100, 'boot-b', 5000", "interrupted"},
        {"another process", "101, 'boot-a', 5001", "running"},
    };
    std::string expected;
    for (const auto &c : cases) {
        const std::string insert = "INSERT INTO runs (started_utc, state, host, entry, pid, boot_id, process_start,"
                                   " program, version, mode) VALUES ('2026-12-13T08:00:00.000Z', ";
        const std::string host = "'line-" + std::string(c.entry) + "'";
        ASSERT_EQ(Sql(db_, insert + "'running', " + host + ", '" + c.entry + "', 100, 'boot-a', 5000, 'qx5_app', '1', 'autorun')"),
                  "");
        if (c.later[0] != '\0') {
            ASSERT_EQ(Sql(db_, insert + "'ended', " + host + ", 'later', " + c.later + ", 'eol-run', '1', 'operator')"), "");
        }
        expected += std::string(expected.empty() ? "" : ", ") + c.entry + " " + c.status;
    }
    const auto listed = qx5test::RunCommand({QX5_TOOLS_DIR "/eol-report", db_, "--csv"});
    const auto python = qx5test::RunCommand(
        {"/usr/bin/env", "python3", "-c",
         "import csv,sys\nprint(', '.join(r['entry'] + ' ' + r['status'] for r in list(csv.DictReader(sys.stdin))[::-1]"
         " if r['entry'] != 'later'))"},
        listed.output);
    EXPECT_EQ(python.output, expected + "\n") << listed.output;
}

}  // namespace
