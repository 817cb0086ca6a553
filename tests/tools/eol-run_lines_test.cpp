// eol-run with a devices directory whose units sit on both CAN lines: the simulated bench's hub
// serves line 0 and line 1, a controller on each; the units of each line run in a worker of their
// own at the same time, and the output, the log and the record tell the lines apart.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "R8K2_PMEMINI.h"
#include "qx5_archive_test_support.h"
#include "qx5_child_process.h"
#include "qx5_kbt_test_support.h"
#include "qx5_s19_test_support.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_test_paths.h"

namespace {

const std::string kTool = QX5_TOOLS_DIR "/eol-run";
const std::string kData = QX5_TEST_DATA_DIR "/winloader/";

using Unit = qx5test::LineUnit;

// Images of some 20 S19 lines, each line taking 50 ms to program: a unit lasts long enough that
// the other line's unit runs while it does.
const Unit kUnitA = {"unitA", 5, 3, {{0xE08000, qx5test::FlashPattern(320, 1)}}, "250"};
const Unit kUnitB = {"unitB", 6, 4, {{0xE09000, qx5test::FlashPattern(320, 2)}}, "250_1"};
const Unit kUnitC = {"unitC", 7, 5, {{0xE0A000, qx5test::FlashPattern(96, 3)}}, "250_1"};
constexpr unsigned kLineWriteMs = 50;

// The position of the first line that begins with prefix; lines.size() when none does.
size_t First(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return i;
    return lines.size();
}

size_t Last(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (size_t i = lines.size(); i-- > 0;)
        if (lines[i].rfind(prefix, 0) == 0) return i;
    return lines.size();
}

std::string Joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    return text;
}

bool HasLine(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class EolRunLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        qx5test::MakeDirs(bench_.root() + "/mnt/floppy");
        ASSERT_EQ(R8K2_PMEMINI_ParseFile((kData + "memory.ini").c_str()), R8K2_SUCCESS);
        a_ = qx5test::StartAB12Controller(bench_.LinePath(0), kUnitA.node, kUnitA.unit, true, kLineWriteMs);
        b_ = qx5test::StartAB12Controller(bench_.LinePath(1), kUnitB.node, kUnitB.unit, true, kLineWriteMs);
        c_ = qx5test::StartAB12Controller(bench_.LinePath(1), kUnitC.node, kUnitC.unit, true);
    }

    std::string Archive(const std::vector<const Unit *> &units, const std::map<std::string, std::string> &extra = {},
                        const std::string &before_catch = "")
    {
        std::map<std::string, std::string> files = qx5test::LineArchiveFiles(dir_.path(), units, kData, "", before_catch);
        files.insert(extra.begin(), extra.end());
        return qx5test::MakeArchive(dir_.path(), "marlin_vela_lines_cfg", files);
    }

    void StopControllers()
    {
        a_->Stop();
        b_->Stop();
        c_->Stop();
    }

    std::string Log() { return qx5test::ReadFile(bench_.root() + "/mnt/floppy/marlin.log"); }
    std::string Sql(const std::string &db, const std::string &query)
    {
        return qx5test::RunCommand({"/usr/bin/env", "sqlite3", db, query}).output;
    }

    qx5test::TempDir dir_;
    qx5test::VirtualBench bench_{0, false};
    std::unique_ptr<qx5sim::KbtControllerSim> a_, b_, c_;
};

// A unit on each line: both are programmed at once and verified, each line's reports prefixed
// with its line, each line's result before the verdict, the log's lines marked, the record's
// steps with their line.
TEST_F(EolRunLines, AUnitOnEachLineIsProgrammedAtOnce)
{
    const std::string zip = Archive({&kUnitA, &kUnitB});
    const std::string db = dir_.file("runs.db");
    const auto r = qx5test::RunCommand({kTool, zip, "devices", "--root", bench_.root(), "--record", db});
    StopControllers();
    const auto lines = qx5test::SplitText(r.output, '\n');
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "3lf script executed successfully");
    EXPECT_EQ(a_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitA.image));
    EXPECT_EQ(b_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitB.image));
    EXPECT_EQ(a_->boot_loader().Counters().write_faults, 0u);
    EXPECT_EQ(b_->boot_loader().Counters().write_faults, 0u);
    EXPECT_FALSE(a_->boot_loader().InBootLoader());
    EXPECT_FALSE(b_->boot_loader().InBootLoader());

    // Each line's own reports, in its order.
    for (const std::string line : {"line 0: ", "line 1: "}) {
        const std::string unit = line == "line 0: " ? "unitA" : "unitB";
        const size_t started = First(lines, line + "unit: " + unit);
        const size_t script = First(lines, line + "script: " + unit + ".3lf");
        const size_t msg = First(lines, line + "msg: " + unit);
        const size_t done = First(lines, line + "status: 100% done in ");
        ASSERT_LT(done, lines.size()) << line << "\n" << r.output;
        EXPECT_LT(started, script) << r.output;
        EXPECT_LT(script, msg) << r.output;
        EXPECT_LT(msg, done) << r.output;
    }
    // At once: each line started its unit before the other line's flash was done.
    EXPECT_LT(First(lines, "line 1: unit: unitB"), Last(lines, "line 0: status: ")) << r.output;
    EXPECT_LT(First(lines, "line 0: unit: unitA"), Last(lines, "line 1: status: ")) << r.output;
    EXPECT_TRUE(HasLine(lines, "line 0: 1 unit done: unitA")) << r.output;
    EXPECT_TRUE(HasLine(lines, "line 1: 1 unit done: unitB")) << r.output;

    const std::string log = Log();
    EXPECT_NE(log.find("[line 0] script devices/unitA/unitA.3lf has terminated with success\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[line 1] script devices/unitB/unitB.3lf has terminated with success\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("[line 1] script devices/unitA"), std::string::npos) << log;
    EXPECT_NE(log.find("verdict of devices: 3lf script executed successfully\n"), std::string::npos) << log;

    // One run; each step with its line, numbered once in the run; the two flashes overlap.
    EXPECT_EQ(Sql(db, "SELECT count(*), state, verdict_code FROM runs"), "1|ended|0\n");
    EXPECT_EQ(Sql(db, "SELECT line, kind, file_name, result_code FROM steps WHERE kind = 'flash' ORDER BY line"),
              "0|flash|app.s19|0\n1|flash|app.s19|0\n");
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM steps WHERE line IS NULL"), "0\n");
    EXPECT_EQ(Sql(db, "SELECT count(DISTINCT seq) = count(*) FROM steps"), "1\n");
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM steps a JOIN steps b ON a.kind = 'flash' AND b.kind = 'flash' AND a.line = 0 "
                      "AND b.line = 1 WHERE a.start_s < b.start_s + b.wall_s AND b.start_s < a.start_s + a.wall_s"),
              "1\n");
    EXPECT_EQ(Sql(db, "SELECT script, text FROM messages ORDER BY script, seq"), "unitA.3lf|unitA\nunitB.3lf|unitB\n");
}

// Line 0's controller stops answering: line 0 fails at its unit, line 1 programs both of its units;
// the verdict names the unit, the line and the reason, and both results are in the record.
TEST_F(EolRunLines, AFailureOnLine0LetsLine1Finish)
{
    const std::string zip = Archive({&kUnitA, &kUnitB, &kUnitC});
    const std::string db = dir_.file("runs.db");
    a_->boot_loader().SilentOnLine(3);
    const auto r = qx5test::RunCommand({kTool, zip, "devices", "--root", bench_.root(), "--record", db});
    StopControllers();
    const auto lines = qx5test::SplitText(r.output, '\n');
    EXPECT_EQ(r.status, 1) << r.output;
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "3lf script execution failure: error -180");
    const std::string failed = "line 0: failed at unitA: no answer from node ";
    EXPECT_EQ(lines[lines.size() - 2].rfind("reason: " + failed, 0), 0u) << r.output;
    EXPECT_NE(lines[lines.size() - 2].find(" while sending S19 line 4 (error -161)"), std::string::npos) << r.output;
    EXPECT_LT(First(lines, failed), lines.size()) << r.output;
    EXPECT_TRUE(HasLine(lines, "line 1: 2 units done: unitB, unitC")) << r.output;
    EXPECT_EQ(b_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitB.image));
    EXPECT_EQ(c_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitC.image));

    EXPECT_EQ(Sql(db, "SELECT state, verdict_code, aborted, verdict_text LIKE 'line 0: failed at unitA: %' FROM runs"),
              "ended|-180|0|1\n");
    // The programming stopped at its failing line (-144, as on one line) with the reason.
    EXPECT_EQ(Sql(db, "SELECT line, result_code, result_text FROM steps WHERE kind = 'flash' ORDER BY line, seq"),
              "0|-144|no answer from node 5 after 1500 ms while sending S19 line 4 (error -161)\n1|0|done\n1|0|done\n");
    const std::string log = Log();
    EXPECT_NE(log.find("[line 0] script devices/unitA/unitA.3lf has terminated with error\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[line 1] script devices/unitC/unitC.3lf has terminated with success\n"), std::string::npos) << log;
}

// Ctrl-C while both lines' units are at their sleep: both lines stop before their controllers are touched, the
// run ends as aborted, and the record's row is ended, not left running.
TEST_F(EolRunLines, AnAbortStopsBothLines)
{
    const std::string zip = Archive({&kUnitA, &kUnitB}, {}, "Sleep 20000\n");
    const std::string db = dir_.file("runs.db");
    qx5test::ChildProcess child({kTool, zip, "devices", "--root", bench_.root(), "--record", db});
    ASSERT_TRUE(child.Started());
    std::vector<std::string> lines;
    bool seen[2] = {false, false};
    for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) {
        lines.push_back(line);
        if (line == "line 0: msg: unitA") seen[0] = true;
        if (line == "line 1: msg: unitB") seen[1] = true;
        if (seen[0] && seen[1]) break;
    }
    ASSERT_TRUE(seen[0] && seen[1]) << Joined(lines);
    EXPECT_EQ(child.Stop(SIGINT), 1);
    for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) lines.push_back(line);
    StopControllers();

    EXPECT_TRUE(HasLine(lines, "abort requested"));
    EXPECT_EQ(lines.back(), "3lf script execution failure: error -144 (aborted)");
    EXPECT_LT(First(lines, "line 0: stopped at unitA (error -144)"), lines.size()) << Joined(lines);
    EXPECT_LT(First(lines, "line 1: stopped at unitB (error -144)"), lines.size()) << Joined(lines);
    for (auto *c : {a_.get(), b_.get()}) {
        EXPECT_EQ(c->boot_loader().Counters().boot_answers, 0u);
        EXPECT_TRUE(c->boot_loader().Flash().empty());
    }
    EXPECT_EQ(Sql(db, "SELECT state, verdict_code, aborted FROM runs"), "ended|-144|1\n");
    const std::string log = Log();
    // Each line's script ended by the stop (in its sleep, or before it began), nothing after it.
    EXPECT_NE(log.find("[line 0] script devices/unitA/unitA.3lf has terminated with error\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[line 1] script devices/unitB/unitB.3lf has terminated with error\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("entering Login"), std::string::npos) << log;
}

// A unit without a line of its own (no Connect) runs alone at its place: after both lines' units
// before it have ended, before the unit after it starts.
TEST_F(EolRunLines, AUnitThatCannotBePlacedRunsAlone)
{
    const Unit kLater = {"unitD", kUnitC.node, kUnitC.unit, kUnitC.image, "250_1"};
    // The archive lists units in name order: unitA, unitB, unitC (a message only), unitD.
    const std::string zip = Archive({&kUnitA, &kUnitB, &kLater}, {{"devices/unitC/unitC.3lf", "[INFO CONFIG]\nMsg=alone\nEnd\n"}});
    const auto r = qx5test::RunCommand({kTool, zip, "devices", "--root", bench_.root()});
    StopControllers();
    const auto lines = qx5test::SplitText(r.output, '\n');
    EXPECT_EQ(r.status, 0) << r.output;
    const size_t alone = First(lines, "script: unitC.3lf");
    ASSERT_LT(alone, lines.size()) << r.output;
    EXPECT_GT(alone, Last(lines, "line 0: status: 100% done in ")) << r.output;
    EXPECT_GT(alone, Last(lines, "line 1: status: 100% done in ")) << r.output;
    EXPECT_GT(alone, Last(lines, "line 1: msg: ")) << r.output;
    EXPECT_LT(alone, First(lines, "script: unitD.3lf")) << r.output;
    EXPECT_EQ(c_->boot_loader().Flash(), qx5test::ProgrammedBytes(kLater.image));
    EXPECT_NE(Log().find("unit unitC runs alone: devices/unitC/unitC.3lf names no line (no Connect)\n"), std::string::npos);
}

}  // namespace
