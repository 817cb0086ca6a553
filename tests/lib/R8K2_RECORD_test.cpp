// The production record's own guarantees: where the database goes, SHA-256 against sha256sum,
// what a record that cannot be written does, and a run cut at every write of its record (the
// process ended before or halfway through each write of the database or its journal) leaving a
// database that passes its integrity check with the earlier run whole.
#include "R8K2_RECORD.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_child_process.h"
#include "qx5_test_support.h"

namespace {

std::string Sql(const std::string &db, const std::string &query)
{
    const auto r = qx5test::RunCommand({"/usr/bin/env", "sqlite3", db, query});
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.status == 0 ? out : "sqlite3 failed: " + out;
}

class Record : public ::testing::Test {
protected:
    void SetUp() override { R8K2_RECORD_SetPath(db_.c_str()); }
    void TearDown() override { R8K2_RECORD_SetPath(nullptr); }

    // A run of two steps and a message, as the script functions record it.
    static void RecordRun(const char *entry, const std::string &file)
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

// ---- a cut at every write ----

// A VFS over the default one that ends the process at the chosen write of any file (the
// database or its journal), before it or after half of its bytes, or at the chosen sync.
sqlite3_vfs *real_vfs = nullptr;
sqlite3_vfs cut_vfs;
long writes_before_cut = -1;  // -1: never
bool torn = false;
long writes_seen = 0;

struct CutFile {
    sqlite3_file base;
    sqlite3_file *real() { return reinterpret_cast<sqlite3_file *>(this + 1); }
};

CutFile *cut(sqlite3_file *f) { return reinterpret_cast<CutFile *>(f); }

int CutClose(sqlite3_file *f) { return cut(f)->real()->pMethods->xClose(cut(f)->real()); }
int CutRead(sqlite3_file *f, void *b, int n, sqlite3_int64 o) { return cut(f)->real()->pMethods->xRead(cut(f)->real(), b, n, o); }
int CutWrite(sqlite3_file *f, const void *b, int n, sqlite3_int64 o)
{
    if (writes_seen++ == writes_before_cut) {
        if (torn) cut(f)->real()->pMethods->xWrite(cut(f)->real(), b, n / 2, o);
        _exit(0);
    }
    return cut(f)->real()->pMethods->xWrite(cut(f)->real(), b, n, o);
}
int CutTruncate(sqlite3_file *f, sqlite3_int64 s) { return cut(f)->real()->pMethods->xTruncate(cut(f)->real(), s); }
int CutSync(sqlite3_file *f, int flags) { return cut(f)->real()->pMethods->xSync(cut(f)->real(), flags); }
int CutFileSize(sqlite3_file *f, sqlite3_int64 *s) { return cut(f)->real()->pMethods->xFileSize(cut(f)->real(), s); }
int CutLock(sqlite3_file *f, int l) { return cut(f)->real()->pMethods->xLock(cut(f)->real(), l); }
int CutUnlock(sqlite3_file *f, int l) { return cut(f)->real()->pMethods->xUnlock(cut(f)->real(), l); }
int CutCheckReservedLock(sqlite3_file *f, int *r) { return cut(f)->real()->pMethods->xCheckReservedLock(cut(f)->real(), r); }
int CutFileControl(sqlite3_file *f, int op, void *a) { return cut(f)->real()->pMethods->xFileControl(cut(f)->real(), op, a); }
int CutSectorSize(sqlite3_file *f) { return cut(f)->real()->pMethods->xSectorSize(cut(f)->real()); }
int CutDeviceCharacteristics(sqlite3_file *f) { return cut(f)->real()->pMethods->xDeviceCharacteristics(cut(f)->real()); }

const sqlite3_io_methods kCutMethods = {
    1, CutClose, CutRead, CutWrite, CutTruncate, CutSync, CutFileSize, CutLock, CutUnlock, CutCheckReservedLock,
    CutFileControl, CutSectorSize, CutDeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int CutOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags)
{
    CutFile *c = cut(f);
    c->base.pMethods = nullptr;
    const int rc = real_vfs->xOpen(real_vfs, name, c->real(), flags, out_flags);
    if (rc == SQLITE_OK) c->base.pMethods = &kCutMethods;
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
    sqlite3_vfs_register(&cut_vfs, 1);
}

TEST_F(Record, ACutAtEveryWriteLeavesAWholeDatabase)
{
    const std::string file = dir_.file("app.s19");
    qx5test::WriteFile(file, "S9030000FC\n");
    RecordRun("first", file);
    ASSERT_TRUE(R8K2_RECORD_RunRecorded());
    const std::string base = qx5test::ReadFile(db_);

    // How many writes the second run makes, uncut.
    long writes = 0;
    {
        qx5test::ChildProcess child([&] {
            InstallCutVfs();
            RecordRun("second", file);
            printf("%ld %d\n", writes_seen, R8K2_RECORD_RunRecorded() ? 1 : 0);
            fflush(stdout);
        });
        ASSERT_TRUE(child.Started());
        const std::string line = child.ReadLine();
        ASSERT_EQ(child.Wait(), 0);
        writes = atol(line.c_str());
        ASSERT_NE(line.find(" 1"), std::string::npos) << line;
    }
    ASSERT_GT(writes, 10);
    std::vector<std::string> failures;
    for (long at = 0; at < writes; ++at) {
        for (bool halfway : {false, true}) {
            qx5test::WriteFile(db_, base);
            unlink((db_ + "-journal").c_str());
            qx5test::ChildProcess child([&] {
                InstallCutVfs();
                writes_before_cut = at;
                torn = halfway;
                RecordRun("second", file);
            });
            ASSERT_TRUE(child.Started());
            child.Wait();
            const std::string what = "cut at write " + std::to_string(at) + (halfway ? " (halfway)" : "");
            // The next reader finds the earlier run whole and the cut run at most begun.
            const std::string found = Sql(db_, "PRAGMA integrity_check; SELECT state || ' ' || verdict_code || ' ' || "
                                               "(SELECT count(*) FROM steps WHERE run_id = 1) || ' ' || (SELECT count(*) "
                                               "FROM messages WHERE run_id = 1) FROM runs WHERE run_id = 1; SELECT "
                                               "coalesce((SELECT state FROM runs WHERE run_id = 2), 'absent')");
            if (found != "ok\nended -180 2 1\nabsent" && found != "ok\nended -180 2 1\nrunning" &&
                found != "ok\nended -180 2 1\nended")
                failures.push_back(what + ": " + found);
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " cuts, the first: " << failures.front();
    // The next run of the station marks a cut run interrupted and is recorded whole.
    RecordRun("third", file);
    EXPECT_TRUE(R8K2_RECORD_RunRecorded());
    EXPECT_EQ(Sql(db_, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Sql(db_, "SELECT count(*) FROM runs WHERE state = 'running'"), "0");
}

}  // namespace
