// Every command-line program keeps the same conventions: --help and -h print the usage on standard
// output and exit 0; a bad argument prints the usage on standard error and exits 2; a failure
// exits 1 and says in words what failed.
#include <gtest/gtest.h>
#include <ctype.h>
#include <stdlib.h>

#include <algorithm>

#include <string>
#include <vector>

#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

struct Program {
    std::string path, name;
    std::vector<std::string> failing;  // arguments that make it fail; empty when none is cheap
    const char *says;                  // what the failure says (standard output or error)
};

std::vector<Program> Programs(const std::string &missing)
{
    const std::string tools = QX5_TOOLS_DIR "/", sim = QX5_SIM_BIN_DIR "/";
    return {
        {tools + "3lf2lua", "3lf2lua", {missing}, "cannot open: No such file"},
        {tools + "can-dump", "can-dump", {"2"}, "can-dump: cannot open line 2: "},
        {tools + "can-send", "can-send", {"2", "705#01"}, "can-send: cannot open line 2: "},
        {tools + "dict-info", "dict-info", {missing}, "file cannot be found, opened, read or written (error -112)"},
        {tools + "eol-run", "eol-run", {}, ""},
        {tools + "eol-report", "eol-report", {missing}, "eol-report: no record at "},
        {tools + "eol-lint", "eol-lint", {missing}, "cannot be read as a zip archive: file cannot be found"},
        {tools + "iec-literal", "iec-literal", {"UINT", "-0"}, "error -132: value does not parse for its type"},
        {tools + "param-check", "param-check", {missing}, "file cannot be found, opened, read or written (error -112)"},
        {tools + "s19-info", "s19-info", {missing}, "file cannot be found, opened, read or written (error -112)"},
        {tools + "qx5-tasks-demo", "qx5-tasks-demo", {}, ""},
        {sim + "canbus-sim", "canbus-sim", {}, "QX5_ROOT is not set"},
        {sim + "kbt-sim", "kbt-sim", {}, "neither --root nor QX5_ROOT is set"},
        {sim + "terminal-sim", "terminal-sim", {}, "neither --root nor QX5_ROOT is set"},
    };
}

bool StartsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(ToolConventions, HelpBadArgumentsAndFailures)
{
    // Without a terminal root the simulators refuse to start: that is their cheap failure.
    unsetenv("QX5_ROOT");
    qx5test::TempDir dir;
    for (const Program &p : Programs(dir.file("missing.file"))) {
        SCOPED_TRACE(p.name);
        for (const char *help : {"--help", "-h"}) {
            std::string err;
            const auto r = qx5test::RunCommand({p.path, help}, "", &err);
            EXPECT_EQ(r.status, 0) << help;
            EXPECT_TRUE(StartsWith(r.output, "usage: " + p.name)) << help << ": " << r.output;
            // What it does and its exit statuses, not only the usage line.
            std::string lower = r.output;
            for (char &ch : lower) ch = (char)tolower((unsigned char)ch);
            EXPECT_NE(lower.find("exit status"), std::string::npos) << help << ": " << r.output;
            EXPECT_GE(std::count(r.output.begin(), r.output.end(), '\n'), 3) << help << ": " << r.output;
            EXPECT_EQ(err, "") << help;
        }
        std::string err;
        auto r = qx5test::RunCommand({p.path, "--no-such-option"}, "", &err);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(err.find("usage: " + p.name), std::string::npos) << err;
        EXPECT_EQ(r.output, "");
        if (p.says[0] == '\0') continue;
        std::vector<std::string> argv = {p.path};
        argv.insert(argv.end(), p.failing.begin(), p.failing.end());
        err.clear();
        r = qx5test::RunCommand(argv, "", &err);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE((r.output + err).find(p.says), std::string::npos) << r.output << err;
    }
}

}  // namespace
