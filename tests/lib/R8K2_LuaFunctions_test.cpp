// The script functions as a script sees them: registration, argument errors with their exact
// messages, failures named after the function, and the End sentinel.
#include "R8K2_LuaFunctions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "R8K2_EOL_API.h"
#include "R8K2_P3LF.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_test_support.h"

namespace {

using LuaState = std::unique_ptr<lua_State, void (*)(lua_State *)>;

// Builds a fresh Lua state with the standard libraries and then the script functions installed;
// the unique_ptr closes it with lua_close when it goes out of scope, so no globals from one chunk
// reach the next.
LuaState NewState()
{
    LuaState L(luaL_newstate(), lua_close);
    luaL_openlibs(L.get());
    R8K2_Lua_InstallMarlinFunctions(L.get());
    return L;
}

// The message callback appends each text in brackets, so an empty text still shows as "[]", and
// answers with msg_answer; the failed-calls test sets it to 1 so that Msg fails with "Msg{}
// failed".
std::string msg_seen;
int msg_answer = 0;
int RecordMsg(const char *text)
{
    msg_seen += std::string("[") + text + "]";
    return msg_answer;
}

// Each parameter-loading status report is kept as "percent/value/text" on its own line, so a test
// can search the whole sequence for one summary.
std::string load_reports;
int RecordLoad(unsigned percent, int value, const char *text)
{
    load_reports += std::to_string(percent) + "/" + std::to_string(value) + "/" + text + "\n";
    return 0;
}

class ScriptFunctions : public ::testing::Test {
protected:
    // The log goes to a file in the temporary directory at verbose level 3, so the API's own
    // reasons reach it; the configuration directory is the same temporary directory, the recorders
    // and both callbacks are reset, and the device parameters are zeroed so no test sees another's
    // connection data.
    void SetUp() override
    {
        R8K2_LOG_SetLogFilePath(dir_.file("marlin.log").c_str());
        R8K2_LOG_SetVerboseLevel(3);
        R8K2_P3LF_SetEolCfgDir(dir_.path().c_str());
        msg_seen.clear();
        msg_answer = 0;
        R8K2_EOL_Set_API_Msg_Callback(RecordMsg);
        load_reports.clear();
        R8K2_EOL_Set_LoadParametersStatusCallback(RecordLoad);
        *R8K2_EOL_API_GetDevParam() = R8K2_WINLOADER_DEV_PARAMS_t{};
    }
    // The verbose level goes back to 1 for whatever runs after the fixture.
    void TearDown() override { R8K2_LOG_SetVerboseLevel(1); }

    // Runs chunk (named "t", so errors begin with "t:1: ") in a fresh state; returns "" on
    // success or the error message.
    std::string Run(const std::string &chunk, std::string *out = nullptr)
    {
        LuaState L = NewState();
        // Stdout is captured only when the caller asks for it; the capture starts before loading,
        // so it also covers a load error.
        if (out != nullptr) testing::internal::CaptureStdout();
        // The "=" prefix makes Lua use "t" as the chunk's name verbatim, which is why every
        // expected error begins with "t:1: ".
        int status = luaL_loadbuffer(L.get(), chunk.data(), chunk.size(), "=t");
        if (status == LUA_OK) status = lua_pcall(L.get(), 0, 0, 0);
        // The capture is ended on every path, before the status is looked at, so it never stays
        // open into the next Run.
        if (out != nullptr) *out = testing::internal::GetCapturedStdout();
        if (status == LUA_OK) return "";
        // On failure the error value is on top of the stack; a value that is neither a string nor
        // a number gives a null pointer here, reported as "(not a string)".
        const char *m = lua_tostring(L.get(), -1);
        return m != nullptr ? m : "(not a string)";
    }

    // The whole log is read again each time, so a check sees everything written so far in the
    // test.
    std::string Log() { return qx5test::ReadFile(dir_.file("marlin.log")); }

    qx5test::TempDir dir_;
};

TEST_F(ScriptFunctions, NineteenGlobalsAreCFunctions)
{
    LuaState L = NewState();
    for (const char *name : {"Connect", "BootLoader", "ProgramFlash", "UpdateFlash", "ProgramVELA", "LoadFPGA", "Msg",
                             "Sleep", "LoadParameters_Uxx", "LoadParameters_Txt", "SaveParameters_Uxx",
                             "SaveParameters_Txt", "SetVariable_KBT", "SetDictionary", "CalibrationDownload_KBT",
                             "CalibrationUpload_KBT", "RestartApplication", "End_Unit", "End"}) {
        lua_getglobal(L.get(), name);
        // lua_iscfunction is false for nil and for a Lua function, so a name left unset or
        // redefined by a script library fails here.
        EXPECT_TRUE(lua_iscfunction(L.get(), -1)) << name;
        // Popping each value keeps the stack at its starting height across the nineteen names.
        lua_pop(L.get(), 1);
    }
}

// The first bad field in extraction order decides the message; the API is not called.
TEST_F(ScriptFunctions, ArgumentErrorsCarryTheirExactMessages)
{
    const struct {
        const char *chunk;
        const char *error;
    } cases[] = {
        {"Sleep{ms=-5}", "t:1: argument 'ms' shall be >= 0"},
        {"Sleep{ms='5'}", "t:1: numeric argument expected for 'ms'"},
        {"Sleep{}", "t:1: numeric argument expected for 'ms'"},
        {"Sleep{ms=true}", "t:1: numeric argument expected for 'ms'"},
        {"ProgramVELA{nodeid=3}", "t:1: string argument expected for 'zipfile'"},
        {"ProgramVELA{nodeid=3, zipfile=5}", "t:1: string argument expected for 'zipfile'"},
        {"Msg{displaytxt=5}", "t:1: string argument expected for 'displaytxt'"},
        {"Connect{hwtype=1, netname=250}", "t:1: string argument expected for 'netname'"},
        {"Connect{netname='250'}", "t:1: numeric argument expected for 'hwtype'"},
        {"BootLoader{nodeid=-1, kbtunit='x'}", "t:1: argument 'nodeid' shall be >= 0"},
        {"BootLoader{nodeid=1, kbtunit='2', cpunumber=0, hwtype='AB'}", "t:1: numeric argument expected for 'kbtunit'"},
        {"BootLoader{nodeid=1, kbtunit=2, cpunumber=0}", "t:1: string argument expected for 'hwtype'"},
        {"UpdateFlash{cpu0filename='a', cpu1filename=7}", "t:1: string argument expected for 'cpu1filename'"},
        {"UpdateFlash{cpu1filename='b'}", "t:1: string argument expected for 'cpu0filename'"},
        {"LoadParameters_Uxx{kbtunit=1, parfilter='PA', param='5', filename='x'}",
         "t:1: numeric argument expected for 'param'"},
        {"LoadParameters_Uxx{kbtunit=1, parfilter='PA', param=nil}", "t:1: string argument expected for 'filename'"},
        {"LoadParameters_Txt{nodeid=-2, filename='f'}", "t:1: argument 'nodeid' shall be >= 0"},
        {"LoadParameters_Txt{kbtunit='1', filename='f'}", "t:1: numeric argument expected for 'kbtunit'"},
        {"SaveParameters_Txt{nodeid=1}", "t:1: string argument expected for 'filename'"},
        {"SaveParameters_Uxx{kbtunit=1, partype='PA', parstartindex=1, filename='f'}",
         "t:1: numeric argument expected for 'parendindex'"},
        {"SetVariable_KBT{kbtunit=1, varname='par(1)', value='3'}", "t:1: numeric argument expected for 'value'"},
        {"SetVariable_KBT{kbtunit=1, cpunum=-1, varname='par(1)', value=3}", "t:1: argument 'cpunum' shall be >= 0"},
        {"SetVariable_KBT{kbtunit=1, value=3}", "t:1: string argument expected for 'varname'"},
        {"SetDictionary{filename={}}", "t:1: string argument expected for 'filename'"},
        {"CalibrationDownload_KBT{kbtunit=1, partype=3, itemoffset=0, startrecord=0, endrecord=1}",
         "t:1: numeric argument expected for 'recordlength'"},
        {"CalibrationUpload_KBT{kbtunit=1, itemoffset=0, startrecord=-1}", "t:1: argument 'startrecord' shall be >= 0"},
        {"RestartApplication{cpunum='0'}", "t:1: numeric argument expected for 'cpunum'"},
        // Beyond 32 bits a value cannot reach the API at all.
        {"Sleep{ms=2^32}", "t:1: argument 'ms' out of range"},
        {"SetVariable_KBT{kbtunit=1, varname='par(1)', value=-2^31-1}", "t:1: argument 'value' out of range"},
        {"Sleep{ms=0/0}", "t:1: argument 'ms' out of range"},
    };
    // Each chunk runs in its own fresh state; afterwards nothing has reached the message callback
    // and Connect never logged an attempt, so every argument error is raised before the API is
    // called.
    for (const auto &c : cases) EXPECT_EQ(Run(c.chunk), c.error) << c.chunk;
    EXPECT_EQ(msg_seen, "");
    EXPECT_EQ(Log().find("trying to connect"), std::string::npos);
}

TEST_F(ScriptFunctions, ArgumentOneMustBeATable)
{
    // A number, no argument at all, a string and nil each fail the check of argument 1 with Lua's
    // own bad-argument wording.
    for (const char *chunk : {"Sleep(5)", "Sleep()", "Msg('x')", "Connect(nil)"}) {
        const std::string error = Run(chunk);
        EXPECT_NE(error.find("bad argument #1 to"), std::string::npos) << chunk << ": " << error;
        EXPECT_NE(error.find("table expected"), std::string::npos) << chunk << ": " << error;
    }
    // Only argument 1 is read, whatever follows it.
    EXPECT_EQ(Run("Msg({displaytxt='first'}, 'second')"), "");
    // Only the first table's text is recorded; the extra string argument is neither read nor
    // rejected.
    EXPECT_EQ(msg_seen, "[first]");
}

// Numbers are truncated; a field made by an __index function is read like a stored one.
TEST_F(ScriptFunctions, ValuesAsScriptsWriteThem)
{
    // 0.9 truncates to 0 ms, which passes the ">= 0" check, so the call succeeds.
    EXPECT_EQ(Run("Sleep{ms=0.9}"), "");
    // The table stores nothing; reading "displaytxt" runs the __index function, which answers
    // "displaytxt!", so the recorded text proves the field was fetched through the metatable.
    EXPECT_EQ(Run("Msg(setmetatable({}, {__index=function(t, k) return k .. '!' end}))"), "");
    EXPECT_EQ(msg_seen, "[displaytxt!]");
}

TEST_F(ScriptFunctions, FailedCallsAreNamedAfterTheFunction)
{
    // With the callback refusing, the Msg case fails through its answer, while every other case
    // fails through its API's own checks.
    msg_answer = 1;
    const struct {
        const char *chunk;
        const char *error;
        const char *log;  // the API's own reason
    } cases[] = {
        {"Connect{hwtype=1, netname='250'}", "Connect{} failed", "trying to connect to hwtype == 1 != 2\n"},
        {"Connect{hwtype=2, netname='7'}", "Connect{} failed", "CAN bus open failure (netname=\"7\")\n"},
        {"LoadFPGA{}", "LoadFPGA{} failed", "ERROR: R8K2_EOL_API_LoadFPGA: this functino is not allowed for target device \n"},
        {"Msg{displaytxt='refused'}", "Msg{} failed", ""},
        {"SetDictionary{filename='missing.dict'}", "SetDictionary{} failed",
         "R8K2_EOL_API_SetDictionary: file missing.dict is not accessible\n"},
        {"CalibrationDownload_KBT{kbtunit=1, partype=3, itemoffset=0, startrecord=0, endrecord=1, recordlength=4, "
         "filename='c.bin'}",
         "CalibrationDownload_KBT{} failed",
         "ERROR: R8K2_EOL_API_CalibrationDownload: wrong value for parameter partype (it must be either 4 for "
         "calibrations or 5 for black box)"},
        {"ProgramFlash{filename='missing.s19'}", "ProgramFlash{} failed", ""},
        {"UpdateFlash{cpu0filename='missing.s19', cpu1filename='b.s19'}", "UpdateFlash{} failed", ""},
        {"SetVariable_KBT{kbtunit=1, varname='PAR(12)', value=5}", "SetVariable_KBT{} failed", ""},
        {"ProgramVELA{nodeid=3, zipfile='missing.zip'}", "ProgramVELA{} failed", ""},
        {"LoadParameters_Uxx{kbtunit=1, parfilter='PO', filename='missing.U01'}", "LoadParameters_Uxx{} failed", ""},
        {"LoadParameters_Txt{filename='missing.txt'}", "LoadParameters_Txt{} failed", ""},
        {"SaveParameters_Uxx{kbtunit=1, partype='PX', parstartindex=0, parendindex=1, filename='s.U01'}",
         "SaveParameters_Uxx{} failed", "WARNING: SaveParameters_Uxx: wrong parameter type PX\n"},
        {"CalibrationUpload_KBT{kbtunit=1, itemoffset=0, startrecord=0, endrecord=1, recordlength=4, "
         "filename='missing.bin'}",
         "CalibrationUpload_KBT{} failed", ""},
    };
    for (const auto &c : cases) {
        std::string out;
        // A failure shows up three times: as the Lua error with the chunk position, as a line on
        // stdout, and as the API's reason in the log.
        EXPECT_EQ(Run(c.chunk, &out), std::string("t:1: ") + c.error) << c.chunk;
        EXPECT_EQ(out, std::string("error in Lua function: ") + c.error + "\n") << c.chunk;
        // An empty expected reason matches any log, because find of an empty string returns 0.
        EXPECT_NE(Log().find(c.log), std::string::npos) << c.chunk;
    }
    // Only the Msg case called the message slot, so no other failing function sent a text on its
    // way to failing.
    EXPECT_EQ(msg_seen, "[refused]");
}

// Parameter files are found below the configuration directory; nodeid and kbtunit may be left out.
TEST_F(ScriptFunctions, TextParametersFromTheConfigurationDirectory)
{
    // A file with only a comment and a blank line is placed in the configuration directory;
    // loading it succeeds, with a report that counts nothing loaded and no errors.
    qx5test::WriteFile(dir_.file("only_comments.txt"), "; nothing to load\n\n");
    EXPECT_EQ(Run("LoadParameters_Txt{filename='only_comments.txt'}"), "");
    EXPECT_NE(load_reports.find("0 ok, 0 errors"), std::string::npos) << load_reports;
}

// Before any setter the default message slot logs the text and the script goes on.
TEST_F(ScriptFunctions, MessagesAndEndUnitReachTheMessageSlot)
{
    // Msg records "[unit A]" and End_Unit sends an empty text, recorded as "[]".
    EXPECT_EQ(Run("Msg{displaytxt='unit A'} End_Unit{}"), "");
    EXPECT_EQ(msg_seen, "[unit A][]");
    msg_answer = 1;  // End_Unit ignores the answer
    // With the answer set to refuse, End_Unit still lets the chunk end without error.
    EXPECT_EQ(Run("End_Unit{}"), "");
}

TEST_F(ScriptFunctions, EndRaisesTheSentinel)
{
    LuaState L = NewState();
    // The chunk has three lines, so the second Msg would run only if End returned normally.
    ASSERT_EQ(luaL_loadstring(L.get(), "Msg{displaytxt='before'}\nEnd{}\nMsg{displaytxt='after'}"), LUA_OK);
    // End raises an error instead of returning, so the protected call fails and the error value
    // stays on the stack for the check below.
    EXPECT_NE(lua_pcall(L.get(), 0, 0, 0), LUA_OK);
    EXPECT_EQ(R8K2_EOL_HasLuaScriptTerminatedCallingEnd(L.get()), 1);
    // Only "before" was recorded: nothing after End ran.
    EXPECT_EQ(msg_seen, "[before]");
}

TEST_F(ScriptFunctions, SentinelNeedsMoreThanItsOwn99Characters)
{
    const std::string sentinel = LUA_ERROR_STRING_END_FUNCTION;
    // The cases below depend on the sentinel being exactly 99 characters long.
    ASSERT_EQ(sentinel.size(), 99u);
    LuaState L = NewState();
    const struct {
        std::string value;
        int answer;
    } strings[] = {
        {sentinel, 0},              // exactly 99 characters: not the End marker
        {"x" + sentinel, 1},        // any prefix, as Lua's position
        {"t:7: " + sentinel, 1},
        {sentinel + " ", 0},        // must end with it
        {"x" + sentinel.substr(1), 0},
        {"", 0},
    };
    // The check looks at the value on top of the stack: it answers 1 only when the string ends
    // with the sentinel and has at least one character before it, as Lua's "t:7: " position prefix
    // would give.
    for (const auto &s : strings) {
        lua_pushlstring(L.get(), s.value.data(), s.value.size());
        EXPECT_EQ(R8K2_EOL_HasLuaScriptTerminatedCallingEnd(L.get()), s.answer) << s.value;
        lua_pop(L.get(), 1);
    }
    // A number and nil on top of the stack are not strings holding the sentinel, so both give 0.
    lua_pushnumber(L.get(), 1);
    EXPECT_EQ(R8K2_EOL_HasLuaScriptTerminatedCallingEnd(L.get()), 0);
    lua_pushnil(L.get());
    EXPECT_EQ(R8K2_EOL_HasLuaScriptTerminatedCallingEnd(L.get()), 0);
}

}  // namespace
