// Placing a devices run's units on the CAN lines their scripts connect to, and the plan of what
// runs at the same time; the escaping of the workers' reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "R8K2_LINES.h"

namespace {

// A script's connections written short: "0" one Connect to line 0, "01" one to each, "" none,
// "x" one that opens no line, "v" no Connect but an update of the station's own display.
R8K2_LINT_ScriptLines Script(const std::string &member, const std::string &connects)
{
    R8K2_LINT_ScriptLines s{member, {}, false};
    for (char c : connects) {
        if (c == 'v') {
            s.local_display_update = true;
            continue;
        }
        const int line = c == 'x' ? R8K2_LINT_LINE_UNKNOWN : c - '0';
        s.connects.push_back(R8K2_LINT_Connect{3, 2, line == 1 ? "250_1" : "250", line, 250});
    }
    return s;
}

// The plan written short: each stage "0:a,b|1:c" for both lines, "=a,b" for one after the other.
std::string PlanText(const std::vector<R8K2_LINES_Unit> &units, const std::vector<R8K2_LINES_Stage> &plan)
{
    std::string text;
    auto names = [&](const std::vector<size_t> &list) {
        std::string n;
        for (size_t i : list) n += (n.empty() ? "" : ",") + units[i].name;
        return n;
    };
    for (const R8K2_LINES_Stage &s : plan) {
        if (!text.empty()) text += " ";
        text += s.both_lines ? "0:" + names(s.sequence[0]) + "|1:" + names(s.sequence[1]) : "=" + names(s.in_order);
    }
    return text;
}

TEST(Lines, UnitsArePlacedByTheLinesTheirScriptsConnectTo)
{
    const std::vector<R8K2_LINT_ScriptLines> scripts = {
        Script("devices/a/a.3lf", "0"),       Script("devices/b/b1.3lf", "1"),  Script("devices/b/b2.3lf", "1"),
        Script("devices/c/c.3lf", ""),        Script("devices/d/d.3lf", "01"),  Script("devices/e/e1.3lf", "0"),
        Script("devices/e/e2.3lf", "1"),      Script("devices/f/f.3lf", "x"),   Script("devices/g/g.3lf", "0v"),
        Script("devices/h.3lf", "00"),
    };
    const std::vector<R8K2_LINES_Unit> units = R8K2_LINES_Units("devices", scripts);
    struct Expected {
        const char *name;
        int line;
        const char *why;
        size_t scripts;
    } expected[] = {
        {"a", 0, "", 1},
        {"b", 1, "", 2},
        {"c", R8K2_LINES_ALONE, "devices/c/c.3lf names no line (no Connect)", 1},
        {"d", R8K2_LINES_ALONE, "its scripts connect to both lines", 1},
        {"e", R8K2_LINES_ALONE, "its scripts connect to both lines", 2},
        {"f", R8K2_LINES_ALONE, "devices/f/f.3lf connects to no CAN line", 1},
        {"g", R8K2_LINES_ALONE, "devices/g/g.3lf updates the station's own display", 1},
        {"h.3lf", 0, "", 1},
    };
    ASSERT_EQ(units.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(units[i].name, expected[i].name);
        EXPECT_EQ(units[i].line, expected[i].line);
        EXPECT_EQ(units[i].why_alone, expected[i].why);
        EXPECT_EQ(units[i].scripts.size(), expected[i].scripts);
    }
}

TEST(Lines, ThePlanKeepsTheOrderAndRunsAloneWhatCannotBePlaced)
{
    struct Case {
        std::vector<std::pair<const char *, const char *>> units;  // name, connections
        const char *plan;
        bool both;
    } cases[] = {
        // Every unit on one line: the run it always was.
        {{{"a", "0"}, {"b", "0"}, {"c", "0"}}, "=a,b,c", false},
        {{{"a", "1"}, {"b", "1"}}, "=a,b", false},
        // Both lines: each line's units in the run's order, at the same time.
        {{{"a", "0"}, {"b", "1"}, {"c", "0"}, {"d", "1"}}, "0:a,c|1:b,d", true},
        // A unit that cannot be placed runs after everything before it, before everything after it.
        {{{"a", "0"}, {"b", "1"}, {"n", ""}, {"c", "0"}, {"d", "1"}}, "0:a|1:b =n 0:c|1:d", true},
        {{{"n", ""}, {"a", "0"}, {"b", "1"}}, "=n 0:a|1:b", true},
        {{{"a", "0"}, {"n", "01"}, {"b", "1"}}, "=a =n =b", false},
        {{{"a", "0"}, {"b", "1"}, {"n", "x"}}, "0:a|1:b =n", true},
        {{}, "", false},
    };
    for (const Case &c : cases) {
        std::vector<R8K2_LINT_ScriptLines> scripts;
        for (const auto &u : c.units)
            scripts.push_back(Script(std::string("devices/") + u.first + "/" + u.first + ".3lf", u.second));
        const std::vector<R8K2_LINES_Unit> units = R8K2_LINES_Units("devices", scripts);
        const std::vector<R8K2_LINES_Stage> plan = R8K2_LINES_Plan(units);
        EXPECT_EQ(PlanText(units, plan), c.plan);
        EXPECT_EQ(R8K2_LINES_UsesBothLines(plan), c.both) << c.plan;
    }
}

TEST(Lines, ReportTextsSurviveTheirLine)
{
    for (const std::string text : {"", "plain", "a\nb", "back\\slash\\n", "cr\r\nlf", "trailing\\"}) {
        const std::string escaped = R8K2_LINES_Escape(text);
        EXPECT_EQ(escaped.find('\n'), std::string::npos) << escaped;
        EXPECT_EQ(escaped.find('\r'), std::string::npos) << escaped;
        EXPECT_EQ(R8K2_LINES_Unescape(escaped), text);
    }
}

}  // namespace
