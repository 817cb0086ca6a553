// The timeline of a run on two CAN lines (eol-report timeline, its text and its SVG picture), from
// a record that the fixture writes with steps of both lines; the picture is read back with
// Python's XML parser, an independent reader.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "R8K2_RECORD.h"
#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

struct FixtureStep {
    int seq;
    // A negative value is written as SQL NULL.
    int line;  // -1: recorded without a line (line 0)
    const char *kind;
    int node;
    // Seconds from the run's start (start), and the step's wall, bus-busy and prescribed-wait
    // durations.
    double start, wall, bus, waits;
};

// Line 0 is busy over [0.1, 1.1], [1.5, 3.0] and [3.1, 3.3], line 1 over [0.6, 1.8] and [2.0, 2.5]:
// both are busy over [0.6, 1.1], [1.5, 1.8] and [2.0, 2.5], 1.3 s. Line 0 needs bus + waits
// 2.1 + 0.1 s, line 1 1.3 + 0.25 s.
const FixtureStep kTwoLines[] = {
    {1, 0, "bootloader", 5, 0.1, 1.0, 0.8, 0.1},
    {2, 1, "bootloader", 6, 0.6, 1.2, 1.0, 0.05},
    {3, 0, "flash", 5, 1.5, 1.5, 1.2, 0.0},
    {4, 1, "flash", 6, 2.0, 0.5, 0.3, 0.2},
    {5, -1, "restart", 5, 3.1, 0.2, 0.1, 0.0},
};
// Must match the overlap worked out above: 0.5 + 0.3 + 0.5 s. Moving a step's start or wall
// changes it.
constexpr double kBothBusyS = 1.3;
// Matches the ended timestamp, written 3.5 s after the started one.
constexpr double kRunWallS = 3.5;

const FixtureStep kOneLine[] = {
    {1, -1, "bootloader", 5, 0.1, 1.0, 0.8, 0.1},
    {2, 0, "flash", 5, 1.5, 1.5, 1.2, 0.0},
};

class Timeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = temp_.path();
        db_ = temp_.file("runs.db");
        // The path is set only for the check and cleared afterwards. The rows the tests add go
        // through sqlite3 directly.
        R8K2_RECORD_SetPath(db_.c_str());
        ASSERT_EQ(R8K2_RECORD_Check(), R8K2_SUCCESS);  // the tables of the station's layout
        R8K2_RECORD_SetPath("");
    }

    // A run of the given steps, ended after kRunWallS.
    template <size_t N>
    void WriteRun(int run, const FixtureStep (&steps)[N])
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
        // The raw handle is handed to R8K2_RECORD_Db at once, and db.get() is used from then on.
        R8K2_RECORD_Db db(raw);
        // One string carries the runs row and then one steps row per step, so a single
        // sqlite3_exec writes the whole run.
        std::string sql = "INSERT INTO runs (run_id, started_utc, ended_utc, state, host, pid, program, version, entry,"
                          " mode, verdict_code, aborted, wall_s) VALUES (" + std::to_string(run) +
                          ", '2026-12-13T23:00:00.000Z', '2026-12-13T23:00:03.500Z', 'ended', 'bench', 1, 'eol-run',"
                          " '1.0.5', 'devices', 'operator', 0, 0, " + std::to_string(kRunWallS) + ");";
        for (const FixtureStep &s : steps) {
            char row[512];
            // The temporary from std::to_string lives until the end of the full snprintf call, so
            // its c_str() stays valid while the row is formatted.
            snprintf(row, sizeof row,
                     "INSERT INTO steps (run_id, seq, kind, started_utc, node, result_code, wall_s, bus_s, start_s,"
                     " waits_s, line) VALUES (%d, %d, '%s', '2026-12-13T23:00:00.000Z', %d, 0, %.6f, %.6f, %.6f, %.6f, %s);",
                     run, s.seq, s.kind, s.node, s.wall, s.bus, s.start, s.waits,
                     s.line < 0 ? "NULL" : std::to_string(s.line).c_str());
            sql += row;
        }
        ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
    }

    qx5test::CommandResult Report(std::vector<std::string> args)
    {
        // Every call goes to the timeline subcommand; callers add only the run, the database and
        // options.
        std::vector<std::string> argv = {QX5_TOOLS_DIR "/eol-report", "timeline"};
        argv.insert(argv.end(), args.begin(), args.end());
        return qx5test::RunCommand(argv, "", &err_);
    }

    // The picture as Python's XML parser reads it: "lanes N", one "step LINE SEQ BUS WAITS REST
    // WIDTH" line per bar (the parts' widths as shares of the bar's), "both SECONDS".
    std::string ReadSvg(const std::string &file)
    {
        // Counts the lane groups and prints each step bar's bus, waits and rest widths as shares
        // of their sum. It also sums the both-busy spans from their data-from and data-to
        // attributes.
        static const char kReader[] =
            "import sys, xml.etree.ElementTree as ET\n"
            "ns = {'s': 'http://www.w3.org/2000/svg'}\n"
            "root = ET.parse(sys.argv[1]).getroot()\n"
            "print('lanes', len(root.findall(\"s:g[@class='lane']\", ns)))\n"
            "for g in root.iter('{http://www.w3.org/2000/svg}g'):\n"
            "    if g.get('class') != 'step': continue\n"
            "    w = {r.get('class'): float(r.get('width')) for r in g.findall('s:rect', ns) if r.get('class')}\n"
            "    total = sum(w.values())\n"
            "    print('step', g.get('data-line'), g.get('data-seq'), '%.3f %.3f %.3f' % (w['bus'] / total, w['waits'] / total,"
            " w['rest'] / total), '%.6f' % float(g.get('data-wall')))\n"
            "both = sum(float(r.get('data-to')) - float(r.get('data-from')) for r in root.iter('{http://www.w3.org/2000/svg}rect')"
            " if r.get('class') == 'both-busy')\n"
            "print('both %.3f' % both)\n";
        // The script runs under python3 found through env, with the SVG path as sys.argv[1].
        const auto r = qx5test::RunCommand({"/usr/bin/env", "python3", "-c", kReader, file});
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }

    qx5test::TempDir temp_;
    std::string dir_, db_, err_;
};

std::string Shares(const FixtureStep &s)
{
    char text[128];
    // Same format as the script's step lines. Step 1 gives 0.8/1.0, 0.1/1.0 and 0.1/1.0, which is
    // "0.800 0.100 0.100 1.000000".
    snprintf(text, sizeof text, "%.3f %.3f %.3f %.6f", s.bus / s.wall, s.waits / s.wall, (s.wall - s.bus - s.waits) / s.wall,
             s.wall);
    return text;
}

// The output row of a step: the one that names its kind and node.
std::string RowOf(const std::string &output, const FixtureStep &s)
{
    std::istringstream in(output);
    const std::string what = std::string(s.kind) + " node " + std::to_string(s.node);
    for (std::string row; std::getline(in, row);)
        if (row.find(what) != std::string::npos && row.find(" " + std::to_string(s.seq) + "  ") != std::string::npos)
            return row;
    return std::string();
}

TEST_F(Timeline, BothLinesSideBySideWithTheTimeBothWereBusy)
{
    WriteRun(1, kTwoLines);
    const auto r = Report({"1", db_});
    ASSERT_EQ(r.status, 0) << r.output << err_;
    std::vector<size_t> at;
    for (const FixtureStep &s : kTwoLines) {
        const std::string row = RowOf(r.output, s);
        ASSERT_FALSE(row.empty()) << "step " << s.seq << " in\n" << r.output;
        // Line 1's steps stand right of the divider, line 0's (and those without a line) left of it.
        const size_t divider = row.find('|');
        // The '|' divider appears only in rows of line-1 steps; line-0 and unlined steps have
        // none.
        EXPECT_EQ(divider != std::string::npos, s.line == 1) << row;
        if (s.line == 1) EXPECT_GT(row.find(s.kind), divider) << row;
        char start[16];
        // Each row starts with its start time right-aligned in 7 characters, such as "  0.100".
        snprintf(start, sizeof start, "%7.3f", s.start);
        EXPECT_EQ(row.rfind(start, 0), 0u) << row;
        at.push_back(r.output.find(row));
    }
    // The rows' positions in the output must rise in fixture order, which is also start order.
    for (size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << "the rows in the order the steps started";
    char both[64];
    snprintf(both, sizeof both, "both lines busy: %.3f s (from 0.600 to 2.500 s)", kBothBusyS);
    EXPECT_NE(r.output.find(both), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("line 0: 3 steps, wall 2.700 s = bus 2.100 + waits 0.100 + rest 0.500; idle between its steps 0.500 s"),
              std::string::npos) << r.output;
    EXPECT_NE(r.output.find("line 1: 2 steps, wall 1.700 s = bus 1.300 + waits 0.250 + rest 0.150; idle between its steps 0.200 s"),
              std::string::npos) << r.output;
    // 3.5 s of run over 2.2 s of bus plus waits gives 1.59.
    EXPECT_NE(r.output.find("the busier line (0) needs bus + waits 2.200 s: run / that = 1.59"), std::string::npos) << r.output;
}

TEST_F(Timeline, ThePictureHasALanePerLineAndEachStepSplitIntoItsParts)
{
    WriteRun(1, kTwoLines);
    const std::string svg = dir_ + "/run.svg";
    const auto r = Report({"1", db_, "--svg", svg});
    ASSERT_EQ(r.status, 0) << r.output << err_;
    std::map<std::string, std::string> expected;
    for (const FixtureStep &s : kTwoLines)
        expected["step " + std::to_string(s.line < 0 ? 0 : s.line) + " " + std::to_string(s.seq)] = Shares(s);
    std::istringstream in(ReadSvg(svg));
    std::map<std::string, std::string> bars;
    std::string lanes, both;
    for (std::string row; std::getline(in, row);) {
        if (row.rfind("lanes ", 0) == 0) lanes = row;
        if (row.rfind("both ", 0) == 0) both = row;
        if (row.rfind("step ", 0) != 0) continue;
        // The key is the first three words, "step LINE SEQ"; the rest holds the shares and the
        // wall.
        const size_t third = row.find(' ', row.find(' ', 5) + 1);
        bars[row.substr(0, third)] = row.substr(third + 1);
    }
    EXPECT_EQ(lanes, "lanes 2");
    EXPECT_EQ(bars, expected);
    char text[32];
    snprintf(text, sizeof text, "both %.3f", kBothBusyS);
    EXPECT_EQ(both, text);
}

// A run on one line keeps the timeline it always had, and its picture has one lane.
TEST_F(Timeline, ARunOnOneLineIsShownAsBefore)
{
    WriteRun(2, kOneLine);
    const std::string svg = dir_ + "/one.svg";
    const auto r = Report({"2", db_, "--svg", svg});
    ASSERT_EQ(r.status, 0) << r.output << err_;
    EXPECT_EQ(r.output.rfind("timeline of run 2, seconds from its start: wall = bus busy + prescribed waits + rest\n", 0), 0u)
        << r.output;
    EXPECT_EQ(r.output.find("both lines"), std::string::npos) << r.output;
    // Run totals: bus 0.8+1.2 = 2.0, waits 0.1, rest 3.5-2.0-0.1 = 1.4.
    EXPECT_NE(r.output.find("\nrun                                                           3.500   2.000   0.100   1.400"),
              std::string::npos) << r.output;
    const std::string read = ReadSvg(svg);
    EXPECT_NE(read.find("lanes 1\n"), std::string::npos) << read;
    // With one line there is no both-busy span, so the sum is zero.
    EXPECT_NE(read.find("both 0.000\n"), std::string::npos) << read;
}

TEST_F(Timeline, ThePictureGoesOnlyWithTheTimelineAndToAWritableFile)
{
    WriteRun(1, kTwoLines);
    // A directory that does not exist gives status 1; --svg with no value gives status 2.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"1", db_, "--svg", dir_ + "/no/such/dir/run.svg"}, 1, "cannot write"},
        {{"1", db_, "--svg"}, 2, "--svg needs a value"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Report(c.args).status, c.status) << c.says;
        EXPECT_NE(err_.find(c.says), std::string::npos) << err_;
    }
    // --svg outside the timeline subcommand is a usage error with status 2.
    const auto list = qx5test::RunCommand({QX5_TOOLS_DIR "/eol-report", db_, "--svg", dir_ + "/x.svg"}, "", &err_);
    EXPECT_EQ(list.status, 2);
    EXPECT_NE(err_.find("--svg belongs to timeline"), std::string::npos) << err_;
}

}  // namespace
