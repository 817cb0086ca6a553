// Running scripts from a configuration archive: results, log lines, the line reader's limits,
// directory runs and the CAN line left as the run found it.
#include "R8K2_LuaRun.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "R8K2_EOL_API.h"
#include "R8K2_L2_common.h"
#include "R8K2_LuaFunctions.h"
#include "R8K2_P3LF.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_virtual_bench.h"

namespace {

std::string messages;
std::vector<std::string> scripts_started;
size_t refuse_script = 0;  // 1-based script the callback refuses; 0 none

int RecordMsg(const char *text)
{
    messages += std::string("[") + text + "]";
    return 0;
}

int RecordScript(const char *name)
{
    scripts_started.push_back(name);
    return scripts_started.size() == refuse_script ? 1 : 0;
}

// A comment line of exactly n characters, its line feed included.
std::string CommentLine(size_t n)
{
    return ";" + std::string(n - 2, 'c') + "\n";
}

const std::map<std::string, std::string> kScripts = {
    {"ok.3lf", "Msg=hello\nEnd\nMsg=never\n"},
    {"noend.3lf", "Msg=a\nlocal x = 1\n"},
    {"typo.3lf", "Msg=x\nProgramFlsh \\app.s19\n"},
    {"raises.3lf", "Msg=x\nerror('boom')\n"},
    {"failing.3lf", "SetDictionary{filename='none.dict'}\nMsg=never\n"},
    {"comment1021.3lf", "Msg=before\n" + CommentLine(1021) + "Msg=after\n"},
    {"comment1020.3lf", "Msg=before\n" + CommentLine(1020) + "Msg=after\n"},
    {"nearmiss.3lf", "error('" LUA_ERROR_STRING_END_FUNCTION "', 0)\n"},
    {"sentinel.3lf", "error('x" LUA_ERROR_STRING_END_FUNCTION "', 0)\n"},
    {"exit.3lf", "os.exit(3)\n"},
    {"connect.3lf", "[COMMAND]\nMsg=connected\nEnd\n"},
    {"connect_fails.3lf", "[COMMAND]\nerror('after connect')\n"},
    {"quiet.3lf", "Msg=no line\nEnd\n"},
    {"devices/u1/a.3lf", "x_from_a = 1\nMsg=a\nEnd\n"},
    {"devices/u1/data.txt", "data\n"},
    {"devices/u2/b.3lf", "if x_from_a then error('globals leaked') end\nMsg=b\n"},
    {"devices/u2/more/c.3lf", "Msg=c\nEnd\n"},
    {"devices/u3/d.3lf", "Msg=d\nEnd\n"},
    {"stop/devices/u1/a.3lf", "Msg=a\nEnd\n"},
    {"stop/devices/u2/b.3lf", "Msg=b\nerror('unit b fails')\n"},
    {"stop/devices/u3/c.3lf", "Msg=c\nEnd\n"},
    {"notes.txt", "not a script\n"},
};

class ScriptRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        R8K2_LOG_SetLogFilePath(dir_.file("marlin.log").c_str());
        R8K2_LOG_SetVerboseLevel(3);
        const std::string zip = qx5test::MakeArchive(dir_.path(), "marlin_vela_run_cfg", kScripts);
        ASSERT_FALSE(zip.empty());
        ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(zip.c_str()), R8K2_SUCCESS);
        qx5test::MakeDirs(dir_.file("cfg"));
        R8K2_P3LF_SetEolCfgDir(dir_.file("cfg").c_str());
        messages.clear();
        scripts_started.clear();
        refuse_script = 0;
        R8K2_EOL_Set_API_Msg_Callback(RecordMsg);
        R8K2_P3LF_SetActualScriptCallback(RecordScript);
    }
    void TearDown() override { R8K2_LOG_SetVerboseLevel(1); }

    std::string Log() { return qx5test::ReadFile(dir_.file("marlin.log")); }
    bool Logged(const std::string &line) { return Log().find(line) != std::string::npos; }

    qx5test::TempDir dir_;
};

TEST_F(ScriptRun, ResultsAndLogLines)
{
    const struct {
        const char *script;
        R8K2_ERR_t result;
        const char *messages;
        const char *log;
    } cases[] = {
        {"ok.3lf", 0, "[hello]", "script ok.3lf has terminated with success\n"},
        {"noend.3lf", 0, "[a]", "script noend.3lf has terminated with success\n"},
        {"typo.3lf", -177, "", "syntax error in script typo.3lf\n"},
        {"raises.3lf", -180, "[x]", "script raises.3lf has terminated with error\n"},
        {"failing.3lf", -180, "", "script failing.3lf has terminated with error\n"},
        // The translation of a 1021-character comment does not fit: the chunk ends before it.
        {"comment1021.3lf", 0, "[before]", "script comment1021.3lf has terminated with success\n"},
        {"comment1020.3lf", 0, "[before][after]", "script comment1020.3lf has terminated with success\n"},
        // The sentinel alone is 99 characters: not the End marker. With anything before it, it is.
        {"nearmiss.3lf", -180, "", "script nearmiss.3lf has terminated with error\n"},
        {"sentinel.3lf", 0, "", "script sentinel.3lf has terminated with success\n"},
        // A script cannot end the loader.
        {"exit.3lf", -180, "", "script exit.3lf has terminated with error\n"},
    };
    for (const auto &c : cases) {
        messages.clear();
        scripts_started.clear();
        EXPECT_EQ(R8K2_P3LF_RunProgram(c.script), c.result) << c.script;
        EXPECT_EQ(messages, c.messages) << c.script;
        EXPECT_EQ(scripts_started, std::vector<std::string>{c.script});
        EXPECT_TRUE(Logged(std::string("Executing 3LF script: \"") + c.script + "\"\n")) << c.script;
        EXPECT_TRUE(Logged(c.log)) << c.script;
    }
}

TEST_F(ScriptRun, WhatCannotRun)
{
    for (const char *path : {"notes.txt", "missing.3lf", "devices/u1", "", "stop"}) {
        EXPECT_EQ(R8K2_P3LF_RunProgram(path), -112) << path;
    }
    EXPECT_EQ(R8K2_P3LF_RunProgram(nullptr), -112);
    EXPECT_TRUE(scripts_started.empty());

    // Refused by the actual-script callback: not run, nothing logged about its end.
    refuse_script = 1;
    EXPECT_EQ(R8K2_P3LF_RunProgram("ok.3lf"), -144);
    EXPECT_EQ(messages, "");
    EXPECT_FALSE(Logged("script ok.3lf has terminated"));
}

// Each script of a directory runs in its own state, in archive order, depth first; the first
// failure ends the run with its code.
TEST_F(ScriptRun, DirectoryRuns)
{
    EXPECT_EQ(R8K2_P3LF_RunProgram("devices"), R8K2_SUCCESS);
    EXPECT_EQ(scripts_started, (std::vector<std::string>{"a.3lf", "b.3lf", "c.3lf", "d.3lf"}));
    EXPECT_EQ(messages, "[a][b][c][d]");

    scripts_started.clear();
    messages.clear();
    EXPECT_EQ(R8K2_P3LF_RunProgram("./stop/devices"), -180);
    EXPECT_EQ(scripts_started, (std::vector<std::string>{"a.3lf", "b.3lf"}));
    EXPECT_EQ(messages, "[a][b]");

    // An abort reaches the callback before the next script.
    scripts_started.clear();
    messages.clear();
    refuse_script = 2;
    EXPECT_EQ(R8K2_P3LF_RunProgram("devices"), -144);
    EXPECT_EQ(scripts_started, (std::vector<std::string>{"a.3lf", "b.3lf"}));
    EXPECT_EQ(messages, "[a]");
}

// A line the script opened is closed after the run, also when the script failed; a line that
// was open before stays open.
TEST_F(ScriptRun, CanLineLeftAsFound)
{
    {
        qx5test::VirtualBench bench(0, false);
        EXPECT_EQ(R8K2_P3LF_RunProgram("connect.3lf"), R8K2_SUCCESS);
        EXPECT_EQ(messages, "[connected]");
        EXPECT_FALSE(R8K2_L2_IsOpen());
        EXPECT_EQ(R8K2_P3LF_RunProgram("connect_fails.3lf"), -180);
        EXPECT_FALSE(R8K2_L2_IsOpen());
    }
    {
        qx5test::VirtualBench bench(0, true);
        EXPECT_EQ(R8K2_P3LF_RunProgram("quiet.3lf"), R8K2_SUCCESS);
        EXPECT_TRUE(R8K2_L2_IsOpen());
        EXPECT_EQ(R8K2_P3LF_RunProgram("raises.3lf"), -180);
        EXPECT_TRUE(R8K2_L2_IsOpen());
    }
}

}  // namespace
