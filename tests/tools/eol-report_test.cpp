// The production record as the line uses it: runs of eol-run against simulated controllers on the
// virtual bus, the database read back by sqlite3 (the tool a production engineer has), by
// eol-report, and eol-report's JSON and CSV read by Python's json and csv modules.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "R8K2_PMEMINI.h"
#include "qx5_archive_test_support.h"
#include "qx5_child_process.h"
#include "qx5_kbt_test_support.h"
#include "qx5_s19_test_support.h"
#include "qx5_sign_test_support.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_test_paths.h"

namespace {

const std::string kRun = QX5_TOOLS_DIR "/eol-run";
const std::string kReport = QX5_TOOLS_DIR "/eol-report";
const std::string kData = QX5_TEST_DATA_DIR "/winloader/";

using Unit = qx5test::LineUnit;

const Unit kUnitA = {"unitA", 5, 3, {{0xE08000, qx5test::FlashPattern(300, 1)}}};
const Unit kUnitB = {"unitB", 6, 4, {{0xE09000, qx5test::FlashPattern(200, 2)}}};

std::string LastLine(const std::string &output)
{
    std::string text = output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class Record : public ::testing::Test {
protected:
    void SetUp() override
    {
        qx5test::MakeDirs(bench_.root() + "/mnt/floppy");
        ASSERT_EQ(R8K2_PMEMINI_ParseFile((kData + "memory.ini").c_str()), R8K2_SUCCESS);
    }

    void StartControllers(unsigned line_write_ms = 0)
    {
        a_ = qx5test::StartAB12Controller(bench_.LinePath(), kUnitA.node, kUnitA.unit, true, line_write_ms);
        b_ = qx5test::StartAB12Controller(bench_.LinePath(), kUnitB.node, kUnitB.unit, true, line_write_ms);
    }

    void StopControllers()
    {
        if (a_) a_->Stop();
        if (b_) b_->Stop();
    }

    void TearDown() override { StopControllers(); }

    // One directory per unit under devices/; the images are also kept apart for sha256sum.
    std::string Archive(const std::string &corrupt_unit = "", const std::string &before_catch = "")
    {
        std::map<std::string, std::string> files =
            qx5test::LineArchiveFiles(dir_.path(), {&kUnitA, &kUnitB}, kData, corrupt_unit, before_catch);
        files["autorun.txt"] = "devices\n";
        return qx5test::MakeArchive(dir_.path(), "marlin_vela_line_cfg", files);
    }

    std::string Db() const { return bench_.root() + "/mnt/floppy/marlin_runs.db"; }

    // One value, or rows joined by lines with columns by "|", as sqlite3 prints them.
    std::string Sql(const std::string &query, const std::string &db = "")
    {
        const auto r = qx5test::RunCommand({"/usr/bin/env", "sqlite3", "-cmd", ".timeout 5000", db.empty() ? Db() : db, query});
        EXPECT_EQ(r.status, 0) << query;
        return Trimmed(r.output);
    }

    std::string Sha256Sum(const std::string &path)
    {
        const auto r = qx5test::RunCommand({"/usr/bin/env", "sha256sum", path});
        return r.output.substr(0, 64);
    }

    // Python's reading of eol-report's output: program gets the output on standard input.
    std::string Python(const std::string &program, const std::string &input)
    {
        const auto r = qx5test::RunCommand({"/usr/bin/env", "python3", "-c", program}, input);
        EXPECT_EQ(r.status, 0) << program << "\n" << input;
        return Trimmed(r.output);
    }

    qx5test::TempDir dir_;
    qx5test::VirtualBench bench_{0, false};
    std::unique_ptr<qx5sim::KbtControllerSim> a_, b_;
};

// A successful autorun: the run row with its archive, one row per device step with the files'
// SHA-256 and the bytes sent, the script's messages in order.
TEST_F(Record, SuccessKeepsTheRunItsStepsAndMessages)
{
    StartControllers();
    const std::string zip = Archive();
    const auto r = qx5test::RunCommand({kRun, zip, "--root", bench_.root()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(LastLine(r.output), "3lf script executed successfully");
    EXPECT_NE(r.output.find("record: run 1 in " + Db() + "\n"), std::string::npos) << r.output;

    EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Sql("SELECT state, mode, entry, verdict_code, verdict_text, aborted, program, version FROM runs"),
              "ended|autorun|devices|0|3lf script executed successfully|0|eol-run|1.0.5");
    EXPECT_EQ(Sql("SELECT archive_name, archive_size, archive_sha256 FROM runs"),
              "marlin_vela_line_cfg.zip|" + std::to_string(qx5test::ReadFile(zip).size()) + "|" + Sha256Sum(zip));
    EXPECT_EQ(Sql("SELECT started_utc < ended_utc AND ended_utc LIKE '____-__-__T__:__:__.___Z' FROM runs"), "1");

    EXPECT_EQ(Sql("SELECT group_concat(script || ':' || kind, ' ') FROM (SELECT * FROM steps ORDER BY seq)"),
              "unitA.3lf:bootloader unitA.3lf:flash unitA.3lf:restart unitB.3lf:bootloader unitB.3lf:flash "
              "unitB.3lf:restart");
    EXPECT_EQ(Sql("SELECT count(*) FROM steps WHERE result_code = 0 AND result_text = 'done'"), "6");
    // What the boot loader announced, from the simulated controller's announcement.
    EXPECT_EQ(Sql("SELECT node, unit, cpu, device_name FROM steps WHERE kind = 'bootloader' ORDER BY seq"),
              "5|3|0|AB-12\n6|4|0|AB-12");
    EXPECT_EQ(Sql("SELECT count(*) FROM steps WHERE kind = 'bootloader' AND bootloader_version IS NOT NULL AND "
                  "hw_version LIKE '%.%.%.%' AND hw_code IS NOT NULL AND cpu_type IS NOT NULL"),
              "2");
    // Each image: its name, the member's SHA-256, every data byte sent once.
    const std::string members = dir_.file("members");
    qx5test::MakeDirs(members);
    ASSERT_EQ(qx5test::RunCommand({"/usr/bin/env", "unzip", "-q", "-o", zip, "-d", members}).status, 0);
    for (const Unit *u : {&kUnitA, &kUnitB}) {
        SCOPED_TRACE(u->name);
        const std::string member = members + "/devices/" + u->name + "/app.s19";
        EXPECT_EQ(Sql("SELECT flash_mode, file_name, file_sha256, data_bytes, node FROM steps WHERE kind = 'flash' AND "
                      "script = '" + std::string(u->name) + ".3lf'"),
                  "Prg|app.s19|" + Sha256Sum(member) + "|" + std::to_string(u->image.begin()->second.size()) + "|" + std::to_string(u->node));
    }
    // Bus time from the frames the station exchanged at the line's bit rate.
    EXPECT_EQ(Sql("SELECT count(*) FROM steps WHERE bitrate_kbit = 250 AND frames > 0 AND bus_bits >= 47 * frames AND "
                  "abs(bus_s - bus_bits / 250000.0) < 1e-9 AND abs(bus_share - bus_s / wall_s) < 1e-9"),
              "6");
    EXPECT_EQ(Sql("SELECT group_concat(text, ',') FROM (SELECT text FROM messages ORDER BY seq)"), "unitA,unitB");
}

// Failures as the record keeps them: the failing step with its code and words, a file refused
// before the first frame (no step at all), an operator's abort.
TEST_F(Record, FailuresKeepTheirStepCodeAndVerdict)
{
    StartControllers();
    a_->boot_loader().SilentOnLine(3);
    auto r = qx5test::RunCommand({kRun, Archive(), "devices", "--root", bench_.root()});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(Sql("SELECT state, verdict_code, aborted, mode FROM runs WHERE run_id = 1"), "ended|-180|0|operator");
    // The programming's own code, and in words what its last report said went wrong.
    EXPECT_EQ(Sql("SELECT kind, result_code, result_text LIKE 'no answer from node 5 after % (error -161)' FROM steps "
                  "WHERE run_id = 1 AND result_code <> 0"),
              "flash|-144|1");
    EXPECT_EQ(Sql("SELECT count(*) FROM steps WHERE run_id = 1 AND script = 'unitB.3lf'"), "0");

    // A corrupt image: refused before the run's first frame, so the run has no step.
    r = qx5test::RunCommand({kRun, Archive("unitB"), "devices", "--root", bench_.root()});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(Sql("SELECT verdict_code, verdict_text LIKE '%app.s19:2: checksum%', "
                  "(SELECT count(*) FROM steps WHERE run_id = 2) FROM runs WHERE run_id = 2"),
              "-196|1|0");
}

TEST_F(Record, AnAbortIsRecordedAsAborted)
{
    StartControllers();
    qx5test::ChildProcess child({kRun, Archive("", "Sleep 3000\n"), "devices", "--root", bench_.root()});
    ASSERT_TRUE(child.Started());
    for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine())
        if (line == "msg: unitA") break;
    EXPECT_EQ(child.Stop(SIGINT), 1);
    EXPECT_EQ(Sql("SELECT state, verdict_code, aborted FROM runs"), "ended|-144|1");
    const auto listed = qx5test::RunCommand({kReport, Db()});
    EXPECT_NE(listed.output.find(" aborted "), std::string::npos) << listed.output;
}

// kill -9 in the middle of a flash: the database stays whole, the earlier run complete, the cut
// run interrupted with its flash step open; the next run goes on in the same file.
TEST_F(Record, AKilledRunLeavesAWholeDatabase)
{
    StartControllers();
    const std::string zip = Archive();
    ASSERT_EQ(qx5test::RunCommand({kRun, zip, "devices/unitA/unitA.3lf", "--root", bench_.root()}).status, 0);
    a_->Stop();
    b_->Stop();
    StartControllers(50);  // slow flash writes: the kill lands while lines are acknowledged
    {
        qx5test::ChildProcess child({kRun, zip, "devices/unitA/unitA.3lf", "--root", bench_.root()});
        ASSERT_TRUE(child.Started());
        bool programming = false;
        while (!programming) {
            const std::string line = child.ReadLine();
            if (line.empty()) break;
            programming = line.find("writing flash: ") != std::string::npos;
        }
        ASSERT_TRUE(programming);
        // The record is written beside the run: wait until the flash step's row is there.
        for (int i = 0; i < 500 && Sql("SELECT count(*) FROM steps WHERE run_id = 2 AND kind = 'flash'") != "1"; ++i)
            usleep(10 * 1000);
        EXPECT_EQ(child.Stop(SIGKILL), -1);
    }
    EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Sql("SELECT run_id, state, verdict_code FROM runs ORDER BY run_id"), "1|ended|0\n2|running|");
    EXPECT_EQ(Sql("SELECT count(*) FROM steps WHERE run_id = 1 AND result_code = 0"), "3");
    EXPECT_EQ(Sql("SELECT kind, result_code IS NULL FROM steps WHERE run_id = 2 ORDER BY seq DESC LIMIT 1"), "flash|1");
    auto shown = qx5test::RunCommand({kReport, "show", "2", Db()});
    EXPECT_NE(shown.output.find("interrupted"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("(cut)"), std::string::npos) << shown.output;

    // The next run marks the cut one for good and is recorded whole.
    a_->Stop();
    b_->Stop();
    StartControllers();
    ASSERT_EQ(qx5test::RunCommand({kRun, zip, "devices/unitB/unitB.3lf", "--root", bench_.root()}).status, 0);
    EXPECT_EQ(Sql("SELECT group_concat(state, ',') FROM (SELECT state FROM runs ORDER BY run_id)"),
              "ended,interrupted,ended");
    EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
}

// The record is not the job: a database that cannot be written leaves the run going and the
// verdict line says so; --require-record refuses to start instead.
TEST_F(Record, AnUnwritableRecordIsNotTheJob)
{
    StartControllers();
    const std::string zip = Archive();
    const struct {
        const char *what;
        std::string path;
    } cases[] = {
        {"a directory that is missing", dir_.file("no-drive/marlin_runs.db")},
        {"a directory in its place", dir_.path()},
        {"a file that is no database", dir_.file("notes.db")},
    };
    qx5test::WriteFile(dir_.file("notes.db"), std::string(4096, 'x'));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = qx5test::RunCommand({kRun, zip, "devices/unitA/unitA.3lf", "--root", bench_.root(), "--record", c.path});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(LastLine(r.output), "3lf script executed successfully (not recorded)");
        const std::string log = qx5test::ReadFile(bench_.root() + "/mnt/floppy/marlin.log");
        EXPECT_NE(log.find("Error RECORD: R8K2_RECORD_BeginRun() - " + c.path), std::string::npos) << log;
        EXPECT_NE(log.find("3lf script executed successfully (not recorded)\n"), std::string::npos);

        const uint64_t before = a_->boot_loader().Counters().frames_received;
        std::string err;
        r = qx5test::RunCommand({kRun, zip, "devices/unitA/unitA.3lf", "--root", bench_.root(), "--record", c.path,
                                 "--require-record"},
                                "", &err);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(err.find("cannot be recorded in " + c.path), std::string::npos) << err;
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(a_->boot_loader().Counters().frames_received, before) << "no frame of a refused run";
    }
    // The environment variable chooses the database too.
    qx5test::ScopedEnvironmentVariable env("QX5_RECORD_DB", dir_.file("chosen.db"));
    ASSERT_EQ(qx5test::RunCommand({kRun, zip, "devices/unitA/unitA.3lf", "--root", bench_.root(), "--require-record"}).status,
              0);
    EXPECT_EQ(Sql("SELECT count(*) FROM runs", dir_.file("chosen.db")), "1");
}

// A reader while a run writes: eol-report lists the run as running and its JSON parses.
TEST_F(Record, ReportWhileARunWrites)
{
    StartControllers();
    qx5test::ChildProcess child({kRun, Archive("", "Sleep 2000\n"), "devices", "--root", bench_.root()});
    ASSERT_TRUE(child.Started());
    for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine())
        if (line == "msg: unitA") break;
    const auto r = qx5test::RunCommand({kReport, Db(), "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Python("import json,sys\nfor l in sys.stdin: o=json.loads(l); print(o['status'], o['entry'])", r.output),
              "running devices");
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(Sql("SELECT state FROM runs"), "ended");
}

// Filters and both machine formats, read back by Python's parsers.
TEST_F(Record, ListFiltersAndFormats)
{
    StartControllers();
    const std::string good = Archive();
    ASSERT_EQ(qx5test::RunCommand({kRun, good, "devices/unitA/unitA.3lf", "--root", bench_.root()}).status, 0);
    const std::string bad = Archive("unitB");  // the same name: the archive's content and SHA-256 differ
    const std::string bad_sha = Sha256Sum(bad);
    ASSERT_EQ(qx5test::RunCommand({kRun, bad, "devices", "--root", bench_.root()}).status, 1);
    ASSERT_EQ(qx5test::RunCommand({kRun, bad, "devices/unitA/unitA.3lf", "--root", bench_.root()}).status, 0);

    const char kIds[] = "import json,sys\nprint(' '.join(str(json.loads(l)['run_id']) for l in sys.stdin))";
    const struct {
        std::vector<std::string> args;
        const char *ids;
    } cases[] = {
        {{}, "3 2 1"},
        {{"--last", "2"}, "3 2"},
        {{"--failed"}, "2"},
        {{"--since", "2000-01-01"}, "3 2 1"},
        {{"--since", "2999-01-01"}, ""},
        {{"--since", "2000-01-01 00:00"}, "3 2 1"},
        {{"--since", "2000-01-01T00:00:00.000Z"}, "3 2 1"},
        {{"--since", "2999-01-01T00:00:00+01:00"}, ""},
        {{"--archive", bad_sha.substr(0, 12)}, "3 2"},
        {{"--archive", bad_sha, "--last", "1"}, "3"},
        {{"--archive", "0000"}, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {kReport, Db(), "--json"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = qx5test::RunCommand(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(Python(kIds, r.output), c.ids) << ::testing::PrintToString(c.args);
    }
    // JSON: each run with its steps and messages.
    auto r = qx5test::RunCommand({kReport, Db(), "--json", "--last", "1"});
    EXPECT_EQ(Python("import json,sys\no=json.loads(sys.stdin.readline())\n"
                     "print(o['status'], o['archive_sha256'] == '" + bad_sha + "', [s['kind'] for s in o['steps']],"
                     " o['steps'][1]['data_bytes'], [m['text'] for m in o['messages']])",
                     r.output),
              "success True ['bootloader', 'flash', 'restart'] 300 ['unitA']");
    // CSV of the list: a header, one row per run; of a run: one row per step.
    r = qx5test::RunCommand({kReport, Db(), "--csv"});
    EXPECT_EQ(Python("import csv,sys\nrows=list(csv.DictReader(sys.stdin))\n"
                     "print(len(rows), [(x['run_id'], x['status'], x['verdict_code']) for x in rows])",
                     r.output),
              "3 [('3', 'success', '0'), ('2', 'failure', '-196'), ('1', 'success', '0')]");
    r = qx5test::RunCommand({kReport, "show", "1", Db(), "--csv"});
    EXPECT_EQ(Python("import csv,sys\nrows=list(csv.DictReader(sys.stdin))\n"
                     "print([(x['seq'], x['kind'], x['file_name'], x['data_bytes']) for x in rows])",
                     r.output),
              "[('1', 'bootloader', '', ''), ('2', 'flash', 'app.s19', '300'), ('3', 'restart', '', '')]");
    // The table of one run.
    r = qx5test::RunCommand({kReport, "show", "1", Db()});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("step  kind "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("app.s19"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("     300  0 done"), std::string::npos) << r.output;

    std::string err;
    EXPECT_EQ(qx5test::RunCommand({kReport, "show", "9", Db()}, "", &err).status, 1);
    EXPECT_NE(err.find("no run 9"), std::string::npos);
    for (const auto &bad_args : std::vector<std::vector<std::string>>{
             {"--last"}, {"--last", "x"}, {"--json", "--csv"}, {"show"}, {"show", "1", "--failed"}, {"a.db", "b.db"}})
    {
        std::vector<std::string> argv = {kReport};
        argv.insert(argv.end(), bad_args.begin(), bad_args.end());
        EXPECT_EQ(qx5test::RunCommand(argv, "", &err).status, 2) << ::testing::PrintToString(bad_args);
    }
    // --since takes ISO 8601 and nothing else: a German date, a word, a date or time that does not
    // exist are refused with their words, before the database is read.
    for (const char *since : {"13.12.2026", "yesterday", "2026-13-01", "2026-02-29", "2026-12-13T24:00", "2026-12-13T8:00",
                              "2026-12-13 08:00:00 UTC", "2026-12-13T", ""}) {
        const auto r = qx5test::RunCommand({kReport, Db(), "--since", since}, "", &err);
        EXPECT_EQ(r.status, 2) << since;
        EXPECT_EQ(r.output, "") << since;
        EXPECT_NE(err.find("eol-report: --since needs an ISO 8601 date or date and time in UTC (2026-12-13, "
                           "2026-12-13T08:00 or 2026-12-13 08:00:00), not \"" + std::string(since) + "\"\n"),
                  std::string::npos)
            << err;
    }
}

// A script named in an archive made by a Windows zip tool: "Prüfstand_A.3lf" in code page 437
// (ü is the byte 0x81, no UTF-8 flag). The run finds it by its name, the log and the record carry
// the name in UTF-8, and eol-report's JSON line is read by Python's json module; a byte that an
// earlier station left in the record is written as U+FFFD.
TEST_F(Record, ANameInTheZipsCodePageIsReadAsTheZipFormatSays)
{
    const std::string script = "[COMMAND]\nMsg=Pr\xC3\xBC" "fstand A\nEnd\n";
    const std::string zip = dir_.file("marlin_vela_cp437_cfg.zip");
    ASSERT_TRUE(qx5test::WriteRawZip(zip, {{"memory.ini", qx5test::ReadFile(kData + "memory.ini"), 0},
                                           {"CPU.dat", qx5test::ReadFile(kData + "CPU.dat"), 0},
                                           {"Pr\x81" "fstand_A.3lf", script, 0},
                                           {"UTF-8 \xC3\xBC.3lf", script, 1u << 11}}));
    const std::string name = "Pr\xC3\xBC" "fstand_A.3lf";
    const auto r = qx5test::RunCommand({kRun, zip, name, "--root", bench_.root()});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(qx5test::RunCommand({kRun, zip, "UTF-8 \xC3\xBC.3lf", "--root", bench_.root()}).status, 0);
    const std::string log = qx5test::ReadFile(bench_.root() + "/mnt/floppy/marlin.log");
    EXPECT_NE(log.find(name), std::string::npos) << log;
    EXPECT_EQ(log.find("Pr\x81"), std::string::npos) << log;
    EXPECT_EQ(Sql("SELECT group_concat(entry, '|') FROM (SELECT entry FROM runs ORDER BY run_id)"),
              name + "|UTF-8 \xC3\xBC.3lf");
    // A message an earlier station kept with a byte of another code page.
    Sql("UPDATE messages SET text = CAST(X'507281' AS TEXT) WHERE run_id = 2");
    const auto listed = qx5test::RunCommand({kReport, Db(), "--json"});
    ASSERT_EQ(listed.status, 0);
    // The bytes as they came (json.loads decodes them as UTF-8, strictly).
    EXPECT_EQ(Python("import json,sys\nfor l in sys.stdin.buffer:\n o=json.loads(l)\n"
                     " print(o['entry'], o['status'], [(m['script'], m['text']) for m in o['messages']])",
                     listed.output),
              "UTF-8 \xC3\xBC.3lf success [('UTF-8 \xC3\xBC.3lf', 'Pr\xEF\xBF\xBD')]\n" + name + " success [('" + name +
                  "', 'Pr\xC3\xBC" "fstand A')]");
}


// Who signed each run's archive: eol-report's table of a run names the key and the trusted
// comment (or unsigned), its JSON and CSV carry both columns.
TEST_F(Record, TheArchiveSignatureOfEachRun)
{
    StartControllers();
    const std::string keys = dir_.file("keys");
    const std::string id = qx5test::MinisignKeyPair(dir_.path(), "author");
    qx5test::InstallPublicKey(dir_.path(), "author", keys);
    const std::string zip = Archive();
    ASSERT_TRUE(qx5test::MinisignSign(dir_.path(), "author", zip, "release 7, line 3"));
    const std::string unit = "devices/unitA/unitA.3lf";
    ASSERT_EQ(qx5test::RunCommand({kRun, zip, unit, "--root", bench_.root(), "--trusted-keys", keys}).status, 0);
    ASSERT_EQ(qx5test::RunCommand({kRun, zip, unit, "--root", bench_.root()}).status, 0);

    auto r = qx5test::RunCommand({kReport, "show", "1", Db()});
    EXPECT_NE(r.output.find("\n  signature: key " + id + ", trusted comment: release 7, line 3\n"), std::string::npos) << r.output;
    r = qx5test::RunCommand({kReport, "show", "2", Db()});
    EXPECT_NE(r.output.find("\n  signature: unsigned\n"), std::string::npos) << r.output;
    r = qx5test::RunCommand({kReport, Db(), "--json"});
    EXPECT_EQ(Python("import json,sys\nprint([(o['run_id'], o['archive_key_id'], o['archive_trusted_comment']) "
                     "for o in map(json.loads, sys.stdin)])",
                     r.output),
              "[(2, 'unsigned', None), (1, '" + id + "', 'release 7, line 3')]");
    r = qx5test::RunCommand({kReport, Db(), "--csv"});
    EXPECT_EQ(Python("import csv,sys\nprint([(x['archive_key_id'], x['archive_trusted_comment']) for x in csv.DictReader(sys.stdin)])",
                     r.output),
              "[('unsigned', ''), ('" + id + "', 'release 7, line 3')]");
}

}  // namespace

namespace {

// The machine and the values of its runs: eol-run --serial names the machine, the script writes a
// controller cell and reads it back under a name of its own. eol-report shows the serial number
// and the values, finds the runs of a machine by its serial number, and carries both in JSON and
// CSV (read by Python's json and csv modules).
TEST_F(Record, TheMachineAndTheValuesOfItsRuns)
{
    StartControllers();
    std::map<std::string, std::string> files = qx5test::LineArchiveFiles(
        dir_.path(), {&kUnitA}, kData, "",
        "SetVariable wordp(2) UNIT3 77\n"
        "RecordVariable_KBT{kbtunit=3, varname=\"wordp(2)\", name=\"controller serial\"}\n");
    files["autorun.txt"] = "devices\n";
    const std::string zip = qx5test::MakeArchive(dir_.path(), "marlin_vela_line_cfg", files);
    auto r = qx5test::RunCommand({kRun, zip, "--root", bench_.root(), "--serial", "SN-4711"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = qx5test::RunCommand({kRun, zip, "--root", bench_.root()});
    ASSERT_EQ(r.status, 0) << r.output;

    r = qx5test::RunCommand({kReport, "show", "1", Db()});
    EXPECT_EQ(r.status, 0);
    for (const char *line : {"\n  machine: SN-4711\n", "\nvalues:\n", "\n      1  written     1  wordp(2) = 77\n",
                             "\n      2  read        -  controller serial = 77\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    r = qx5test::RunCommand({kReport, "show", "2", Db()});
    EXPECT_NE(r.output.find("\n  machine: -\n"), std::string::npos) << r.output;

    const char kIds[] = "import json,sys\nprint(' '.join(str(json.loads(l)['run_id']) for l in sys.stdin))";
    EXPECT_EQ(Python(kIds, qx5test::RunCommand({kReport, Db(), "--json", "--serial", "SN-4711"}).output), "1");
    EXPECT_EQ(Python(kIds, qx5test::RunCommand({kReport, Db(), "--json", "--serial", "SN-47"}).output), "");
    EXPECT_EQ(Python(kIds, qx5test::RunCommand({kReport, Db(), "--json"}).output), "2 1");

    r = qx5test::RunCommand({kReport, Db(), "--json", "--last", "1", "--serial", "SN-4711"});
    EXPECT_EQ(Python("import json,sys\no=json.loads(sys.stdin.readline())\n"
                     "print(o['machine_serial'], [(v['seq'], v['source'], v['step'], v['name'], v['value']) for v in "
                     "o['values']])",
                     r.output),
              "SN-4711 [(1, 'written', 1, 'wordp(2)', '77'), (2, 'read', None, 'controller serial', '77')]");
    r = qx5test::RunCommand({kReport, Db(), "--csv"});
    EXPECT_EQ(Python("import csv,sys\nprint([(x['run_id'], x['machine_serial']) for x in csv.DictReader(sys.stdin)])",
                     r.output),
              "[('2', ''), ('1', 'SN-4711')]");
    r = qx5test::RunCommand({kReport, "show", "1", Db(), "--values", "--csv"});
    EXPECT_EQ(Python("import csv,sys\nprint([(x['run'], x['seq'], x['source'], x['step'], x['name'], x['value'])"
                     " for x in csv.DictReader(sys.stdin)])",
                     r.output),
              "[('1', '1', 'written', '1', 'wordp(2)', '77'), ('1', '2', 'read', '', 'controller serial', '77')]");
    std::string err;
    for (const auto &bad : std::vector<std::vector<std::string>>{
             {"show", "1", Db(), "--serial", "SN-4711"}, {Db(), "--values"}, {"show", "1", Db(), "--values", "--json"},
             {Db(), "--serial"}}) {
        std::vector<std::string> argv = {kReport};
        argv.insert(argv.end(), bad.begin(), bad.end());
        EXPECT_EQ(qx5test::RunCommand(argv, "", &err).status, 2) << ::testing::PrintToString(bad);
    }
}

}  // namespace
