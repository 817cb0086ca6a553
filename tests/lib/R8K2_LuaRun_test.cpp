// Running scripts from a configuration archive: results, log lines, the line reader's limits,
// directory runs and the CAN line left as the run found it.
#include "R8K2_LuaRun.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "R8K2_EOL_API.h"
#include "R8K2_L2_common.h"
#include "R8K2_LINT.h"
#include "R8K2_LuaFunctions.h"
#include "R8K2_L5_Scan.h"
#include "R8K2_P3LF.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_WINLOADER.h"
#include "R8K2_ZIP.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_kbt_controller.h"
#include "qx5_process_report.h"
#include "qx5_s19_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_test_paths.h"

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
    {"longline.3lf", "Msg=first\nlocal s = '" + std::string(1100, 's') + "'\nassert(#s == 1100)\nMsg=long\n"},
    {"longest.3lf", "Msg=first\nlocal s = '" + std::string(1010, 's') + "'\nassert(#s == 1010)\nMsg=long\nEnd\n"},
    {"zero.3lf", std::string("Msg=first\nMsg=cut\0 here\nEnd\n", 28)},
    {"crcomment.3lf", "; a comment\rMsg{displaytxt='ran'}\n;\rerror('ran')\r\nMsg=after\nEnd\n"},
    {"devices/u1/a.3lf", "x_from_a = 1\nMsg=a\nEnd\n"},
    {"devices/u1/data.txt", "data\n"},
    {"devices/u2/b.3lf", "if x_from_a then error('globals leaked') end\nMsg=b\n"},
    {"devices/u2/more/c.3lf", "Msg=c\nEnd\n"},
    {"devices/u3/d.3lf", "Msg=d\nEnd\n"},
    {"stop/devices/u1/a.3lf", "Msg=a\nEnd\n"},
    {"stop/devices/u2/b.3lf", "Msg=b\nerror('unit b fails')\n"},
    {"stop/devices/u3/c.3lf", "Msg=c\nEnd\n"},
    {"notes.txt", "not a script\n"},
    {"loop.3lf", "Msg=looping\nlocal n = 0\nwhile n < 30000000 do n = n + 1 end\nMsg=looped\nEnd\n"},
    {"sleep.3lf", "Msg=looping\nSleep 20000\nMsg=slept\nEnd\n"},
};

// The abort of the tests below: asked for once the script has said it loops.
bool AbortAfterLooping()
{
    return messages.find("[looping]") != std::string::npos;
}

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
        // The translation of a 1021-character comment does not fit: nothing of the script runs.
        {"comment1021.3lf", -112, "", "script comment1021.3lf has terminated with error\n"},
        {"comment1020.3lf", 0, "[before][after]", "script comment1020.3lf has terminated with success\n"},
        // The sentinel alone is 99 characters: not the End marker. With anything before it, it is.
        {"nearmiss.3lf", -180, "", "script nearmiss.3lf has terminated with error\n"},
        {"sentinel.3lf", 0, "", "script sentinel.3lf has terminated with success\n"},
        // A script cannot end the loader.
        {"exit.3lf", -180, "", "script exit.3lf has terminated with error\n"},
        // A line beyond the reader's 1023 characters, or with a zero byte, fails the script whole.
        {"longline.3lf", -112, "", "script longline.3lf has terminated with error\n"},
        {"zero.3lf", -112, "", "script zero.3lf has terminated with error\n"},
        {"longest.3lf", 0, "[first][long]", "script longest.3lf has terminated with success\n"},
        // A carriage return inside a comment line does not end the comment.
        {"crcomment.3lf", 0, "[after]", "script crcomment.3lf has terminated with success\n"},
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

    // Extraction errors come back unchanged: here the archive has gone since it was opened.
    {
        qx5test::TempDir elsewhere;
        const std::string zip = qx5test::MakeArchive(elsewhere.path(), "marlin_vela_gone_cfg", {{"gone.3lf", "End\n"}});
        ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(zip.c_str()), R8K2_SUCCESS);
    }
    EXPECT_EQ(R8K2_P3LF_RunProgram("gone.3lf"), -112);
    EXPECT_TRUE(scripts_started.empty());
    ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(dir_.file("marlin_vela_run_cfg.zip").c_str()), R8K2_SUCCESS);

    // Refused by the actual-script callback: not run, nothing logged about its end.
    refuse_script = 1;
    EXPECT_EQ(R8K2_P3LF_RunProgram("ok.3lf"), -144);
    EXPECT_EQ(messages, "");
    EXPECT_FALSE(Logged("script ok.3lf has terminated"));
}

// The check before the run gives a script the run's own Lua environment: what the run takes
// passes the check, what the run refuses the check refuses. The check changes nothing of the
// station that the run would change (the run does that once, after it).
TEST_F(ScriptRun, TheCheckTakesWhatTheRunTakes)
{
    const std::string gone = dir_.file("to_remove"), written = dir_.file("written");
    qx5test::WriteFile(gone, "x");
    const std::map<std::string, std::string> scripts = {
        {"date.3lf", "local year = os.date('%Y')\nassert(#year == 4)\nassert(os.time() > 0 and os.clock() >= 0)\n"
                     "Msg=dated\nEnd\n"},
        {"exit.3lf", "Msg=before\nos.exit(3)\nEnd\n"},
        {"host.3lf", "assert(os.remove('" + gone + "'))\nlocal f = assert(io.open('" + written + "', 'w'))\n"
                     "f:write('run')\nf:close()\nassert(os.execute('true'))\nMsg=host\nEnd\n"},
    };
    const std::string zip = qx5test::MakeArchive(dir_.path(), "marlin_vela_env_cfg", scripts);
    const struct {
        const char *script;
        R8K2_ERR_t run;
        const char *finding;  // of the check; empty: none
    } cases[] = {
        {"date.3lf", 0, ""},
        {"exit.3lf", -180, "exit.3lf:2: error: os.exit is not available to 3LF scripts"},
        {"host.3lf", 0, ""},
    };
    for (const auto &c : cases) {
        std::vector<R8K2_LINT_Finding> findings;
        ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(zip.c_str()), R8K2_SUCCESS);
        EXPECT_EQ(R8K2_LINT_CheckRun(zip.c_str(), c.script, &findings), c.finding[0] == '\0' ? 0 : -196) << c.script;
        std::string found;
        for (const auto &f : findings) found += R8K2_LINT_FindingText(f) + "\n";
        EXPECT_EQ(found, c.finding[0] == '\0' ? "" : std::string(c.finding) + "\n") << c.script;
        if (std::string(c.script) == "host.3lf") {
            EXPECT_EQ(qx5test::ReadFile(gone), "x") << "the check removed a file";
            EXPECT_FALSE(std::filesystem::exists(written)) << "the check wrote a file";
        }
        ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(zip.c_str()), R8K2_SUCCESS);
        EXPECT_EQ(R8K2_P3LF_RunProgram(c.script), c.run) << c.script;
    }
    EXPECT_FALSE(std::filesystem::exists(gone)) << "the run removes it";
    EXPECT_EQ(qx5test::ReadFile(written), "run");
}

// An abort stops a script that is busy in a loop of its own (the instruction hook) or sleeps
// (the pause's slices), with the stop code; the script goes no further.
TEST_F(ScriptRun, AnAbortStopsTheScriptWhereverItIs)
{
    R8K2_SetStopCheck(AbortAfterLooping);
    for (const char *script : {"loop.3lf", "sleep.3lf"}) {
        messages.clear();
        EXPECT_EQ(R8K2_P3LF_RunProgram(script), -144) << script;
        EXPECT_EQ(messages, "[looping]") << script;
        EXPECT_TRUE(Logged(std::string("ERROR: 3lf script ") + script + " stopped by the abort request - error -144\n"))
            << script;
    }
    R8K2_SetStopCheck(nullptr);
    messages.clear();
    EXPECT_EQ(R8K2_P3LF_RunProgram("loop.3lf"), 0) << "no abort, no stop";
    EXPECT_EQ(messages, "[looping][looped]");
}

// The file in which the shell command of the test below writes its sleeping child's pid.
std::string command_pid_file;
bool AbortOnceTheCommandRuns()
{
    return !qx5test::ReadFile(command_pid_file).empty();
}

// An abort while the script waits for its own os.execute: the command's process group is ended
// (the shell and the sleep it started), the script stops with the stop code and goes no further,
// the log names the command; without an abort the command's answers are Lua's own.
TEST_F(ScriptRun, AnAbortEndsTheScriptsOwnCommand)
{
    command_pid_file = dir_.file("sleep.pid");
    const std::string command = "sleep 30 & echo $! > " + command_pid_file + "; wait";
    const std::map<std::string, std::string> scripts = {
        {"shell.3lf", "Msg=looping\nos.execute('" + command + "')\nMsg=slept\nEnd\n"},
        {"answers.3lf", "local ok, how, code = os.execute('exit 3')\nassert(ok == nil and how == 'exit' and code == 3)\n"
                        "ok, how, code = os.execute('kill -TERM $$')\nassert(ok == nil and how == 'signal' and code == 15)\n"
                        "assert(os.execute('true') == true and os.execute() == true)\nMsg=answered\nEnd\n"},
    };
    const std::string zip = qx5test::MakeArchive(dir_.path(), "marlin_vela_shell_cfg", scripts);
    ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(zip.c_str()), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_P3LF_RunProgram("answers.3lf"), 0);
    EXPECT_EQ(messages, "[answered]");

    messages.clear();
    R8K2_SetStopCheck(AbortOnceTheCommandRuns);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(R8K2_P3LF_RunProgram("shell.3lf"), -144);
    const auto took = std::chrono::steady_clock::now() - asked;
    R8K2_SetStopCheck(nullptr);
    EXPECT_LT(took, std::chrono::seconds(15)) << "the run waited for the command";
    EXPECT_EQ(messages, "[looping]");
    const long sleep_pid = atol(qx5test::ReadFile(command_pid_file).c_str());
    ASSERT_GT(sleep_pid, 0);
    // The group's signals take effect as the kernel delivers them: the sleep, which is not the
    // run's own child, may take a moment to end after the run has returned (seen under qemu-arm).
    EXPECT_TRUE(qx5test::WaitUntil([&] { return !qx5test::ProcessRuns((pid_t)sleep_pid); }, 5000))
        << "the command's sleep is left running";
    if (qx5test::ProcessRuns((pid_t)sleep_pid)) kill((pid_t)sleep_pid, SIGKILL);
    EXPECT_TRUE(Logged("Error: os.execute(\"" + command +
                       "\") stopped by the abort request: its process group was ended - error -144\n"))
        << Log();
    EXPECT_TRUE(Logged("ERROR: 3lf script shell.3lf stopped by the abort request - error -144\n")) << Log();
}

// The line that the run cannot take is named in the log.
TEST_F(ScriptRun, TheLineThatCannotBeTakenIsLogged)
{
    const struct {
        const char *script;
        const char *log;
    } cases[] = {
        {"comment1021.3lf", "ERROR: 3lf script comment1021.3lf, line 2: the line's translation does not fit"},
        {"longline.3lf", "ERROR: 3lf script longline.3lf, line 2: the line is longer than the 1023 characters"},
        {"zero.3lf", "ERROR: 3lf script zero.3lf, line 2: the line holds a zero byte"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(R8K2_P3LF_RunProgram(c.script), -112) << c.script;
        EXPECT_TRUE(Logged(c.log)) << c.script << "\n" << Log();
    }
}

// A stream that gives its text up to a point and then fails as a USB drive that went away.
struct FailingStream {
    std::string text;
    size_t position = 0;
    size_t fail_at = 0;
};

ssize_t FailingRead(void *cookie, char *buffer, size_t size)
{
    auto *s = static_cast<FailingStream *>(cookie);
    if (s->position == s->text.size()) return 0;
    if (s->position >= s->fail_at) {
        errno = EIO;
        return -1;
    }
    const size_t n = std::min(size, s->fail_at - s->position);
    memcpy(buffer, s->text.data() + s->position, n);
    s->position += n;
    return (ssize_t)n;
}

// The lines read before a read error do not run: the script fails as a whole.
TEST_F(ScriptRun, AReadErrorFailsTheScriptWithoutRunningItsStart)
{
    FailingStream stream{"Msg=one\nMsg=two\nEnd\n", 0, 8};
    cookie_io_functions_t io = {FailingRead, nullptr, nullptr, nullptr};
    FILE *f = fopencookie(&stream, "r", io);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(R8K2_P3LF_RunScriptStream(f, "usb.3lf"), -112);
    fclose(f);
    EXPECT_EQ(messages, "");
    EXPECT_TRUE(Logged("ERROR: 3lf script usb.3lf, line 2: the file cannot be read - error -112\n")) << Log();
    EXPECT_TRUE(Logged("script usb.3lf has terminated with error\n"));

    // The same text read whole runs.
    stream.position = 0;
    stream.fail_at = stream.text.size();
    f = fopencookie(&stream, "r", io);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(R8K2_P3LF_RunScriptStream(f, "usb.3lf"), R8K2_SUCCESS);
    fclose(f);
    EXPECT_EQ(messages, "[one][two]");
    EXPECT_EQ(R8K2_P3LF_RunScriptStream(nullptr, "x"), -3);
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

// A directory run that would pass over a unit, or run a listed name as something it is not,
// is refused before its first script.
TEST_F(ScriptRun, ADirectoryRunNeverPassesOverAUnit)
{
    const struct {
        const char *what;
        std::map<std::string, std::string> files;
        const char *run;
        R8K2_ERR_t result;
        std::vector<std::string> started;
        const char *log;
    } cases[] = {
        {"a unit without a script",
         {{"devices/u1/a.3lf", "Msg=a\nEnd\n"}, {"devices/u2/notes.txt", "n\n"}},
         "devices", -112, {}, "devices/u2: a unit directory with no script in it - error -112\n"},
        {"a unit listed for its namesake's script",
         {{"devices/unit/notes.txt", "n\n"}, {"devices/unit2/b.3lf", "Msg=b\nEnd\n"}},
         "devices", -112, {}, "devices/unit: nothing to run in it - error -112\n"},
        {"a data file listed for its namesake script",
         {{"devices/app", "data\n"}, {"devices/app.3lf", "Msg=app\nEnd\n"}},
         "devices", -112, {}, "devices/app: neither a script nor a directory - error -112\n"},
        {"backslashes", {{"sub/devices/u1/a.3lf", "Msg=a\nEnd\n"}}, "sub\\devices", 0, {"a.3lf"},
         "script sub/devices/u1/a.3lf has terminated with success\n"},
        {"dot-slash and backslashes", {{"sub/devices/u1/a.3lf", "Msg=a\nEnd\n"}}, ".\\sub\\devices\\u1\\a.3lf", 0,
         {"a.3lf"}, "script sub/devices/u1/a.3lf has terminated with success\n"},
    };
    for (const auto &c : cases) {
        const std::string zip = qx5test::MakeArchive(dir_.path(), "units", c.files);
        ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(zip.c_str()), R8K2_SUCCESS) << c.what;
        scripts_started.clear();
        EXPECT_EQ(R8K2_P3LF_RunProgram(c.run), c.result) << c.what;
        EXPECT_EQ(scripts_started, c.started) << c.what;
        EXPECT_TRUE(Logged(c.log)) << c.what << "\n" << Log();
    }
}

// A unit whose name is longer than 255 bytes (150 two-byte characters) is run like any other.
TEST_F(ScriptRun, AUnitWithALongNameIsRun)
{
    std::string name;
    for (int i = 0; i < 150; ++i) name += "\xC3\xA9";
    const std::string zip = qx5test::MakeArchive(dir_.path(), "long_unit",
                                                 {{"devices/u1/a.3lf", "Msg=u1\nEnd\n"}, {"devices/zz/b.3lf", "Msg=long\nEnd\n"}});
    ASSERT_TRUE(qx5test::RenameMember(zip, "devices/zz/b.3lf", "devices/" + name + "/b.3lf"));
    ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(zip.c_str()), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_P3LF_RunProgram("devices"), R8K2_SUCCESS);
    EXPECT_EQ(scripts_started, (std::vector<std::string>{"a.3lf", "b.3lf"}));
    EXPECT_EQ(messages, "[u1][long]");
    // zipnote leaves the name's UTF-8 flag unset: the name is read in the zip's code page 437, where
    // each 0xC3 0xA9 is U+251C U+2310 (three bytes each in UTF-8).
    std::string read_as;
    for (int i = 0; i < 150; ++i) read_as += "\xE2\x94\x9C\xE2\x8C\x90";
    EXPECT_TRUE(Logged("script devices/" + read_as + "/b.3lf has terminated with success\n")) << Log();
}

// Every file of a run lands in the one configuration directory under its last name component:
// two of one name would leave the run with one of them, maybe not the one its script names. Such
// a run is refused before anything is extracted, and a directory run before its first script.
TEST_F(ScriptRun, TwoFilesOfOneNameRefuseTheRunBeforeAnythingIsExtracted)
{
    const std::string zip = qx5test::MakeArchive(
        dir_.path(), "clash",
        {{"devices/unit_a/prog.3lf", "Msg=NEW script\nEnd\n"},
         {"devices/unit_a/old/prog.3lf", "Msg=OLD script\nEnd\n"},
         {"devices/unit_b/b.3lf", "Msg=b\nEnd\n"},
         {"devices/unit_b/app.s19", "S9030000FC\n"},
         {"devices/unit_b/old/app.s19", "S9030000FC\n"},
         {"devices/unit_c/c.3lf", "Msg=c\nEnd\n"},
         {"first/devices/unit_c/c.3lf", "Msg=c\nEnd\n"},
         {"first/devices/unit_d/d.3lf", "Msg=d\nEnd\n"},
         {"first/devices/unit_d/app.s19", "S9030000FC\n"},
         {"first/devices/unit_d/v2/app.s19", "S9030000FC\n"}});
    ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(zip.c_str()), R8K2_SUCCESS);
    const struct {
        const char *run;
        const char *log;
    } cases[] = {
        {"devices/unit_a/prog.3lf", "would extract both devices/unit_a/old/prog.3lf and devices/unit_a/prog.3lf as prog.3lf"},
        {"devices/unit_b/b.3lf", "would extract both devices/unit_b/app.s19 and devices/unit_b/old/app.s19 as app.s19"},
        {"devices", "would extract both devices/unit_a/old/prog.3lf and devices/unit_a/prog.3lf as prog.3lf"},
        // unit_c would be programmed before unit_d's clash is found.
        {"first/devices", "would extract both first/devices/unit_d/app.s19 and first/devices/unit_d/v2/app.s19 as app.s19"},
    };
    for (const auto &c : cases) {
        scripts_started.clear();
        messages.clear();
        EXPECT_EQ(R8K2_P3LF_RunProgram(c.run), -194) << c.run;
        EXPECT_TRUE(scripts_started.empty()) << c.run;
        EXPECT_EQ(messages, "") << c.run;
        EXPECT_TRUE(Logged(c.log)) << c.run << "\n" << Log();
        EXPECT_TRUE(std::filesystem::is_empty(dir_.file("cfg"))) << c.run << ": nothing was extracted";
    }
    EXPECT_EQ(R8K2_P3LF_RunProgram("devices/unit_c/c.3lf"), R8K2_SUCCESS);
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

// ---- a whole station run on the bench ----

namespace {

struct Report {
    unsigned percent;
    int value;
    std::string text;
};
std::vector<Report> reports;

int RecordReport(unsigned percent, int value, const char *text)
{
    reports.push_back({percent, value, text});
    return 0;
}

bool Reported(const std::string &prefix, unsigned percent)
{
    for (const auto &r : reports)
        if (r.percent == percent && r.text.rfind(prefix, 0) == 0) return true;
    return false;
}

// One controller of the bench: node, unit, the S19 image its script flashes and the calibration
// records it holds.
struct Unit {
    const char *name;
    uint8_t node, unit;
    qx5test::S19Image image;
    std::string calibrations;
};

const char kDictionary[] = "#define SPEED wordm[10]\n#define TORQUE dworp[7]\n";

// Connect, catch the boot loader, flash, restart the application, then parameters through the
// dictionary, a controller variable and the calibration records into a file.
std::string UnitScript(const Unit &u, const std::string &calibration_file)
{
    const std::string n = std::to_string(u.node), k = std::to_string(u.unit);
    return "[INFO CONFIG]\nHwType=2\nNetName=250\n[COMMAND]\n"
           "Msg=" + std::string(u.name) + "\n"
           "BootLoader " + n + " " + k + " 0 AB-12\n"
           "ProgramFlash \\app.s19\n"
           "RestartApplication CPU0\n"
           "SetDictionary{filename=\"ctrl.h\"}\n"
           "LoadParameters_Txt{kbtunit=" + k + ", filename=\"params.txt\"}\n"
           "LoadParameters PO UNIT0" + k + " \\params.U0" + k + "\n"
           "SetVariable wordm(12) UNIT" + k + " 500\n"
           "CalibrationDownload 4 " + k + " 0 0 1 4 \\" + calibration_file + "\n"
           "End_Unit\n"
           "End\n";
}

class StationRun : public ScriptRun {
protected:
    void SetUp() override
    {
        ScriptRun::SetUp();
        reports.clear();
        ASSERT_EQ(R8K2_PMEMINI_ParseFile(QX5_TEST_DATA_DIR "/winloader/memory.ini"), R8K2_SUCCESS);
        for (auto setter : {R8K2_L5_Scan_SetStatusCallback, R8K2_WINLOADER_SetStatusCallback, R8K2_ZIP_SetStatusCallback})
            setter(RecordReport);
        for (auto setter : {R8K2_EOL_Set_LoadParametersStatusCallback, R8K2_EOL_Set_SaveParametersStatusCallback,
                            R8K2_EOL_Set_CalibrationsStatusCallback})
            setter(RecordReport);
    }
    void TearDown() override
    {
        for (auto setter : {R8K2_L5_Scan_SetStatusCallback, R8K2_WINLOADER_SetStatusCallback, R8K2_ZIP_SetStatusCallback})
            setter(nullptr);
        ScriptRun::TearDown();
    }

    std::unique_ptr<qx5sim::KbtControllerSim> StartController(const Unit &u)
    {
        qx5sim::KbtControllerOptions o;
        o.boot.node_byte = u.node;
        o.boot.unit = u.unit;
        o.boot.hwcode = 18;
        o.boot.cputype = 5;
        EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&o.boot.device, 18, 5, 0), R8K2_SUCCESS);
        o.boot.start_in_boot_loader = false;
        o.boot.erases_itself = true;  // ProgramFlash sends no erase commands
        o.debug_front = true;
        auto controller = std::make_unique<qx5sim::KbtControllerSim>(o);
        EXPECT_TRUE(controller->Start(bench_.LinePath()));
        const std::string &c = u.calibrations;
        EXPECT_TRUE(controller->application().Write(143, 0, (const uint8_t *)c.data(), c.size()));
        return controller;
    }

    // The configuration archive: a devices directory with one subdirectory per unit.
    std::string Archive(const std::vector<Unit> &units, const std::string &corrupt_unit = "")
    {
        std::map<std::string, std::string> files;
        for (const auto &u : units) {
            const std::string dir = std::string("devices/") + u.name + "/";
            const std::string k = std::to_string(u.unit);
            std::string s19 = qx5test::ReadFile(qx5test::MakeS19(dir_.path(), std::string(u.name) + ".s19", u.image, 3));
            if (corrupt_unit == u.name) {
                const size_t data = s19.find("\nS2") + 12;  // a data digit of the first data line
                s19[data] = s19[data] == '0' ? '1' : '0';
            }
            files[dir + u.name + ".3lf"] = UnitScript(u, CalibrationFile(u));
            files[dir + "app.s19"] = s19;
            files[dir + "ctrl.h"] = kDictionary;
            files[dir + "params.txt"] = "; speed and torque\nSPEED = 1234\nTORQUE = 70000\n";
            files[dir + "params.U0" + k] = ":PO 0\nPO...1: -5\tPO...2: 7\n";
        }
        return qx5test::MakeArchive(dir_.path(), "marlin_vela_station_cfg", files);
    }

    std::string CalibrationFile(const Unit &u) const { return dir_.file(std::string(u.name) + "_cal.bin"); }

    static std::string Memory(qx5sim::KbtControllerSim &c, unsigned memory_class, uint32_t offset, size_t length)
    {
        std::string bytes(length, '\0');
        EXPECT_TRUE(c.application().Read(memory_class, offset, (uint8_t *)&bytes[0], length));
        return bytes;
    }

    qx5test::VirtualBench bench_{0, false};
};

const Unit kUnitA = {"unitA", 5, 3, {{0xE08000, qx5test::FlashPattern(300, 1)}}, qx5test::FlashPattern(16, 7)};
const Unit kUnitB = {"unitB", 6, 4, {{0xE09000, qx5test::FlashPattern(200, 2)}}, qx5test::FlashPattern(16, 9)};

TEST_F(StationRun, TwoUnitsProgrammedAndParameterised)
{
    auto a = StartController(kUnitA);
    auto b = StartController(kUnitB);
    ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(Archive({kUnitA, kUnitB}).c_str()), R8K2_SUCCESS);

    EXPECT_EQ(R8K2_P3LF_RunProgram("devices"), R8K2_SUCCESS);
    EXPECT_FALSE(R8K2_L2_IsOpen());
    EXPECT_EQ(scripts_started, (std::vector<std::string>{"unitA.3lf", "unitB.3lf"}));
    EXPECT_EQ(messages, "[unitA][][unitB][]");
    for (const char *script : {"devices/unitA/unitA.3lf", "devices/unitB/unitB.3lf"})
        EXPECT_TRUE(Logged(std::string("script ") + script + " has terminated with success\n")) << script;
    EXPECT_TRUE(Reported("done in ", 100));  // the flash programming's final report
    EXPECT_TRUE(Reported("Downloading calibration parameters completed", 100));

    a->Stop();
    b->Stop();
    for (auto *unit : {&kUnitA, &kUnitB}) {
        SCOPED_TRACE(unit->name);
        qx5sim::KbtControllerSim &c = unit == &kUnitA ? *a : *b;
        EXPECT_FALSE(c.boot_loader().InBootLoader());
        EXPECT_EQ(c.boot_loader().Counters().restarts, 2u);  // the scan's and the script's
        EXPECT_EQ(Memory(c, 133, 20, 2), std::string("\xD2\x04", 2));              // SPEED = 1234
        EXPECT_EQ(Memory(c, 136, 28, 4), std::string("\x70\x11\x01\x00", 4));      // TORQUE = 70000
        EXPECT_EQ(Memory(c, 134, 2, 4), std::string("\xFB\xFF\x07\x00", 4));       // PO 1 = -5, PO 2 = 7
        EXPECT_EQ(Memory(c, 133, 24, 2), std::string("\xF4\x01", 2));              // wordm(12) = 500
        EXPECT_EQ(qx5test::ReadFile(CalibrationFile(*unit)), unit->calibrations);
        EXPECT_EQ(c.boot_loader().Flash(), qx5test::ProgrammedBytes(unit->image));
        EXPECT_EQ(c.boot_loader().Counters().write_faults, 0u);
    }
}

// A corrupt S19 file stops the run at its unit with the script's code; the next unit is never
// touched.
TEST_F(StationRun, CorruptImageStopsTheRunAtItsUnit)
{
    auto a = StartController(kUnitA);
    auto b = StartController(kUnitB);
    ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(Archive({kUnitA, kUnitB}, "unitA").c_str()), R8K2_SUCCESS);

    EXPECT_EQ(R8K2_P3LF_RunProgram("devices"), -180);
    EXPECT_FALSE(R8K2_L2_IsOpen());
    EXPECT_EQ(scripts_started, std::vector<std::string>{"unitA.3lf"});
    EXPECT_EQ(messages, "[unitA]");
    EXPECT_TRUE(Logged("script devices/unitA/unitA.3lf has terminated with error\n"));
    EXPECT_FALSE(Logged("devices/unitB"));
    EXPECT_TRUE(Reported("probing qx5 login nodeid=5", 10));
    for (const auto &r : reports) EXPECT_EQ(r.text.find("nodeid=6"), std::string::npos) << r.text;
    a->Stop();
    b->Stop();
    EXPECT_TRUE(a->boot_loader().InBootLoader());  // left where the failure stopped it
    EXPECT_EQ(a->application().Counters().writes, 0u);
    EXPECT_EQ(b->boot_loader().Counters().boot_answers, 0u);
    EXPECT_EQ(b->boot_loader().Counters().frames_received, 0u);
    EXPECT_EQ(b->application().Counters().writes, 0u);
    EXPECT_TRUE(b->boot_loader().Flash().empty());
    EXPECT_FALSE(qx5test::FileExists(CalibrationFile(kUnitB)));
}

}  // namespace
