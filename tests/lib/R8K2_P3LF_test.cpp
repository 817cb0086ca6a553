/*
 * Tests the translator that turns script lines, one per call, into Lua statements through a
 * context that carries hardware type, network name and whether Connect was emitted from line to
 * line. The same file covers the process-wide configuration directory and the configuration
 * archive calls: runnable-name checks, listings that show only what leads to a script, and
 * extraction of a script's set of files into the configuration directory. For the archive tests,
 * the CfgArchive fixture writes kArchive as a zip, opens it and sets the configuration directory
 * before each test body runs.
 */
#include "R8K2_P3LF.h"

#include <gtest/gtest.h>
#include <string.h>

#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

struct ContextFree {
    // Lets Context free through the library's own function, so each test's context is released
    // when it leaves scope.
    void operator()(R8K2_P3LF_ConvertToLuaContextStruct_t *c) const { R8K2_P3LF_FreeContext(c); }
};
using Context = std::unique_ptr<R8K2_P3LF_ConvertToLuaContextStruct_t, ContextFree>;

// Each call gives an independent context in its initial state, so cases never share hardware type,
// network name or the Connect flag.
Context NewContext()
{
    return Context(R8K2_P3LF_CreateContext());
}

std::string Translate(R8K2_P3LF_ConvertToLuaContextStruct_t *ctx, const std::string &line)
{
    // 1024 bytes, the same size the buffer tests below name as the engine's; the line is added to
    // the failure message so a failing line can be found.
    char dst[1024];
    EXPECT_EQ(R8K2_P3LF_ConvertToLua(ctx, line.c_str(), dst, sizeof dst), R8K2_SUCCESS) << line;
    return dst;
}

// Each input line (with "\n") translated in a fresh context.
struct Case {
    const char *line;
    const char *lua;
};

TEST(P3LF, InitialContext)
{
    Context ctx = NewContext();
    // Defaults before any configuration line: hardware type 2 and network name 250, which the
    // first [COMMAND] then uses.
    EXPECT_EQ(ctx->hwtype, 2);
    EXPECT_EQ(ctx->netname, 250);
    EXPECT_EQ(ctx->connect_emitted, 0);
    // The first [COMMAND] becomes a Connect call built from the context, with the network name
    // quoted as a Lua string.
    EXPECT_EQ(Translate(ctx.get(), "[COMMAND]\n"), "Connect{hwtype=2, netname=\"250\"};\n");
}

TEST(P3LF, WorkedExampleLineForLine)
{
    std::string script = qx5test::ReadFile(QX5_TEST_DATA_DIR "/p3lf/worked_example.3lf");
    std::string expected = qx5test::ReadFile(QX5_TEST_DATA_DIR "/p3lf/worked_example.lua");
    Context ctx = NewContext();
    std::string out;
    size_t pos = 0;
    // Each slice keeps its trailing newline, the form in which lines reach the translator, and the
    // outputs are concatenated for a whole-file comparison.
    while (pos < script.size()) {
        size_t end = script.find('\n', pos);
        std::string line = script.substr(pos, end - pos + 1);
        out += Translate(ctx.get(), line);
        pos = end + 1;
    }
    EXPECT_EQ(out, expected);
    // After the whole example the context holds the values its configuration lines set, and
    // Connect was emitted once.
    EXPECT_EQ(ctx->hwtype, 3);
    EXPECT_EQ(ctx->netname, 125);
    EXPECT_EQ(ctx->connect_emitted, 1);
}

TEST(P3LF, EveryRow)
{
    // Each row runs in a fresh context, so configuration lines show only their own output here.
    // Recognized commands become a call with a table argument ending in ";\n"; comment lines and
    // empty settings become "-- " comments; a line that misses a rule in any detail, such as a bad
    // argument or a number past 2147483647, passes through unchanged. A leading backslash on a
    // file argument is dropped once, generated calls end in "\n", and passed-through lines and
    // comments keep their own line end.
    const Case cases[] = {
        {"[INFO CONFIG]\n", "-- [INFO CONFIG]\n"},
        {"  COM=  \n", "--   COM=  \n"},
        {"Baudrate=\n", "-- Baudrate=\n"},
        {"Bauderate=\n", "-- Bauderate=\n"},
        {"BaudrateReset=\n", "-- BaudrateReset=\n"},
        {"BauderateReset=\n", "-- BauderateReset=\n"},
        {"Delay=\n", "-- Delay=\n"},
        {"Baudrate=250\n", "Baudrate=250\n"},  // with a value: plain Lua assignment
        {"COM=1\n", "COM=1\n"},
        {"; a comment \"with\" quotes\n", "-- ; a comment \"with\" quotes\n"},
        {"\t;\n", "-- \t;\n"},
        // A carriage return or line feed inside a comment would end the Lua comment there.
        {"; a\rMsg{displaytxt='x'}\n", "-- ; a Msg{displaytxt='x'}\n"},
        {";\rerror('x')\r\n", "-- ; error('x')\r\n"},
        {";\r\r\n", "-- ; \r\n"},
        {"Msg=\n", "Msg{displaytxt=\"\"};\n"},
        {"Msg=ok  \n", "Msg{displaytxt=\"ok  \"};\n"},
        {"Msg=a\\b\n", "Msg{displaytxt=\"a\\b\"};\n"},
        {"Msg=say \"hi\"\r\n", "Msg{displaytxt=\"say \\\"hi\\\"\"};\n"},
        {"BootLoader 1 2 0 AB-12\n", "BootLoader{nodeid=1, kbtunit=2, cpunumber=0, hwtype=\"AB-12\"};\n"},
        {"BootLoader 01 002 1 KBT 4/2.1_x\n",
         "BootLoader{nodeid=1, kbtunit=2, cpunumber=1, hwtype=\"KBT 4/2.1_x\"};\n"},
        {"BootLoader 1 2 0 A\n", "BootLoader 1 2 0 A\n"},    // hardware type needs two characters
        {"BootLoader 1 2 0 AB-\n", "BootLoader 1 2 0 AB-\n"},  // and must end with a word character
        {"bootloader 1 2 0 AB\n", "bootloader 1 2 0 AB\n"},   // keywords are case-sensitive
        {"BootLoader 4294967296 2 0 AB\n", "BootLoader 4294967296 2 0 AB\n"},
        {"Sleep 500\n", "Sleep{ms=500};\n"},
        {"Sleep 2147483647\n", "Sleep{ms=2147483647};\n"},
        {"Sleep 2147483648\n", "Sleep 2147483648\n"},
        {"UpdateFlash \\a.s19 \\b.s19\n", "UpdateFlash{cpu0filename=\"a.s19\", cpu1filename=\"b.s19\"};\n"},
        {"UpdateFlash \\a.s19\n", "UpdateFlash{cpu0filename=\"a.s19\"};\n"},
        {"UpdateFlash a.s19\n", "UpdateFlash a.s19\n"},
        {"UpdateFlash \\\\srv\\a.s19\n", "UpdateFlash{cpu0filename=\"\\srv\\a.s19\"};\n"},
        {"ProgramVELA 2 \\img.zip\n", "ProgramVELA{nodeid=2, zipfile=\"img.zip\"};\n"},
        {"ProgramFlash \\app.s19\n", "ProgramFlash{filename=\"app.s19\"};\n"},
        {"ProgramFlash \\/abs/app.s19\n", "ProgramFlash{filename=\"/abs/app.s19\"};\n"},
        {"LoadParameters PA UNIT02 \\par.u01\n",
         "LoadParameters_Uxx{kbtunit=2, parfilter=\"PA\", param=nil, filename=\"par.u01\"};\n"},
        {"LoadParameters PA UNIT007 5 \\p.u01\n",
         "LoadParameters_Uxx{kbtunit=7, parfilter=\"PA\", param=5, filename=\"p.u01\"};\n"},
        {"LoadParameters P1 UNIT0 \\p.u01\n",
         "LoadParameters_Uxx{kbtunit=0, parfilter=\"P1\", param=nil, filename=\"p.u01\"};\n"},
        {"LoadParameters Pa UNIT1 \\p.u01\n", "LoadParameters Pa UNIT1 \\p.u01\n"},
        {"SaveParameters PA 1 10 UNIT1 out.u01\n",
         "SaveParameters_Uxx{partype=\"PA\", parstartindex=1, parendindex=10, kbtunit=1, filename=\"out.u01\"};\n"},
        {"SaveParameters PB 0 3 UNIT003 \\out.u03\n",
         "SaveParameters_Uxx{partype=\"PB\", parstartindex=0, parendindex=3, kbtunit=3, filename=\"out.u03\"};\n"},
        {"SetVariable PAR(12) UNIT1 500\n",
         "SetVariable_KBT{varname=\"PAR(12)\", kbtunit=1, value=500, cpunum=nil};\n"},
        {"SetVariable X_1(0) UNIT04 7 1\n", "SetVariable_KBT{varname=\"X_1(0)\", kbtunit=4, value=7, cpunum=1};\n"},
        {"CalibrationDownload 3 2 0 1 16 8 \\c.cal\n",
         "CalibrationDownload_KBT{partype=3, kbtunit=2, itemoffset=0, startrecord=1, endrecord=16, "
         "recordlength=8, filename=\"c.cal\"};\n"},
        {"CalibrationUpload 2 0 1 16 8 \\c.cal\n",
         "CalibrationUpload_KBT{kbtunit=2, itemoffset=0, startrecord=1, endrecord=16, recordlength=8, "
         "filename=\"c.cal\"};\n"},
        {"RestartApplication CPU1\n", "RestartApplication{cpunum=1};\n"},
        {"RestartApplication CPU12\n", "RestartApplication CPU12\n"},
        {"End_Unit\n", "End_Unit{};\n"},
        {"LoadFPGA\n", "LoadFPGA{};\n"},
        {"End\n", "End{};\n"},
        {"  End \t\r\n", "End{};\n"},
        {"End", "End{};\n"},  // no final line end
        {"Ending\n", "Ending\n"},
        {"HwType=\n", "HwType=\n"},
        {"HwType=99999999999\n", "HwType=99999999999\n"},
        {"\n", "\n"},
        {"-- lua comment\n", "-- lua comment\n"},
        {"local x = 1\r\n", "local x = 1\r\n"},
    };
    for (const auto &c : cases) {
        Context ctx = NewContext();
        EXPECT_EQ(Translate(ctx.get(), c.line), c.lua) << "line: " << c.line;
    }
}

TEST(P3LF, ConfigurationLinesAndTheSingleConnect)
{
    Context ctx = NewContext();
    // A HwType line with a number updates the context and is itself emitted only as a comment;
    // leading zeros read as decimal, so 007 gives 7.
    EXPECT_EQ(Translate(ctx.get(), "HwType=007\n"), "-- HwType=007\n");
    EXPECT_EQ(ctx->hwtype, 7);
    Translate(ctx.get(), "HwType=99999999999\n");  // out of range: context unchanged
    EXPECT_EQ(ctx->hwtype, 7);
    EXPECT_EQ(Translate(ctx.get(), "NetName=2147483647\n"), "-- NetName=2147483647\n");
    // Connect uses whatever the configuration lines set before it, here hardware type 7 and the
    // largest accepted network name.
    EXPECT_EQ(Translate(ctx.get(), "[COMMAND]\n"), "Connect{hwtype=7, netname=\"2147483647\"};\n");
    // Here the indented header gives only a comment, and connect_emitted stays 1 in the check
    // below.
    EXPECT_EQ(Translate(ctx.get(), " [COMMAND] \n"), "--  [COMMAND] \n");
    // A configuration line after Connect still updates the context, but nothing emits Connect a
    // second time.
    EXPECT_EQ(Translate(ctx.get(), "HwType=9\n"), "-- HwType=9\n");
    EXPECT_EQ(ctx->hwtype, 9);
    EXPECT_EQ(ctx->connect_emitted, 1);
}

// A line is named by its network name: digits for line 0, the same followed by "_1" for line 1.
TEST(P3LF, NetNameNamesEitherLine)
{
    // A local Case with a third field, hiding the file-level Case inside this test.
    struct Case {
        const char *line;
        const char *lua;      // the line's own translation
        const char *connect;  // what [COMMAND] then emits
    } cases[] = {
        {"NetName=250_1\n", "-- NetName=250_1\n", "Connect{hwtype=2, netname=\"250_1\"};\n"},
        {" NetName=250_1 \r\n", "--  NetName=250_1 \r\n", "Connect{hwtype=2, netname=\"250_1\"};\n"},
        {"NetName=1\n", "-- NetName=1\n", "Connect{hwtype=2, netname=\"1\"};\n"},
        {"NetName=0250\n", "-- NetName=0250\n", "Connect{hwtype=2, netname=\"250\"};\n"},
        // Anything else after the digits is no network name: a Lua line, the default name kept.
        {"NetName=250_2\n", "NetName=250_2\n", "Connect{hwtype=2, netname=\"250\"};\n"},
        {"NetName=250_1_1\n", "NetName=250_1_1\n", "Connect{hwtype=2, netname=\"250\"};\n"},
        {"NetName=_1\n", "NetName=_1\n", "Connect{hwtype=2, netname=\"250\"};\n"},
    };
    for (const auto &c : cases) {
        Context ctx = NewContext();
        EXPECT_EQ(Translate(ctx.get(), c.line), c.lua) << c.line;
        // The [COMMAND] straight after shows which name the context kept: a rejected name leaves
        // the default 250 in place.
        EXPECT_EQ(Translate(ctx.get(), "[COMMAND]\n"), c.connect) << c.line;
    }
    // A later plain name is line 0 again.
    Context ctx = NewContext();
    Translate(ctx.get(), "NetName=250_1\n");
    // A plain name replaces the earlier "_1" name whole, so the suffix doesn't carry over.
    Translate(ctx.get(), "NetName=250\n");
    EXPECT_EQ(Translate(ctx.get(), "[COMMAND]\n"), "Connect{hwtype=2, netname=\"250\"};\n");
}

TEST(P3LF, StatementsAreCutTo255Characters)
{
    Context ctx = NewContext();
    std::string text(400, 'x');
    // The message alone would give over 400 characters of output; the result is cut to exactly 255
    // with its opening kept.
    std::string out = Translate(ctx.get(), "Msg=" + text + "\n");
    EXPECT_EQ(out.size(), 255u);
    EXPECT_EQ(out.substr(0, 16), "Msg{displaytxt=\"");
}

TEST(P3LF, BufferTooSmallLeavesDestinationUntouched)
{
    struct Sized {
        std::string line;
        // "End\n" needs 8 bytes because "End{};\n" is 7 characters plus the NUL; "plain lua\n"
        // passes through as 10 characters plus the NUL.
        size_t needed;  // bytes the output needs, NUL included
    } cases[] = {
        {";" + std::string(1019, 'c') + "\n", 3 + 1021 + 1},  // a 1021-character comment
        {"End\n", 8},
        {"plain lua\n", 11},
    };
    for (const auto &c : cases) {
        Context ctx = NewContext();
        std::string dst(2048, '#');
        // One byte short must fail with -115 and leave all 2048 bytes untouched, with no partial
        // text and no NUL.
        EXPECT_EQ(R8K2_P3LF_ConvertToLua(ctx.get(), c.line.c_str(), &dst[0], c.needed - 1), -115) << c.line;
        EXPECT_EQ(dst, std::string(2048, '#')) << c.line;
        EXPECT_EQ(R8K2_P3LF_ConvertToLua(ctx.get(), c.line.c_str(), &dst[0], c.needed), R8K2_SUCCESS) << c.line;
        // With exactly the needed size the call succeeds and fills the buffer to its last byte.
        EXPECT_EQ(strlen(dst.c_str()) + 1, c.needed) << c.line;
    }
    // With the engine's 1024-byte buffer, a 1020-character comment still fits, 1021 does not.
    Context ctx = NewContext();
    char dst[1024];
    // ";" plus 1018 characters plus "\n" gives 3 + 1020 + 1 = 1024 bytes, exactly the buffer.
    std::string fits = ";" + std::string(1018, 'c') + "\n";
    EXPECT_EQ(R8K2_P3LF_ConvertToLua(ctx.get(), fits.c_str(), dst, sizeof dst), R8K2_SUCCESS);
    std::string too_long = ";" + std::string(1019, 'c') + "\n";
    EXPECT_EQ(R8K2_P3LF_ConvertToLua(ctx.get(), too_long.c_str(), dst, sizeof dst), -115);
}

TEST(P3LF, FailedConnectKeepsTheFlagClear)
{
    Context ctx = NewContext();
    char dst[8];
    // The Connect line needs far more than 8 bytes, so the call fails, and a failed conversion
    // must not set connect_emitted.
    EXPECT_EQ(R8K2_P3LF_ConvertToLua(ctx.get(), "[COMMAND]\n", dst, sizeof dst), -115);
    EXPECT_EQ(ctx->connect_emitted, 0);
}

// Arbitrary bytes and lengths: never a crash, never a write past the buffer (ASan watches),
// always a terminated result or -115.
TEST(P3LF, ArbitraryBytesNeverHarm)
{
    std::mt19937 rng(12345);
    // Each line starts with a real command or comment prefix, so the random tail exercises
    // argument parsing and not only passthrough.
    const char *seeds[] = {"Msg=", "BootLoader 1 2 3 ", "UpdateFlash \\", ";", "SetVariable A(1) UNIT", "End"};
    for (int i = 0; i < 3000; ++i) {
        std::string line = seeds[rng() % 6];
        size_t len = rng() % 1100;
        for (size_t k = 0; k < len; ++k) {
            char c = (char)(rng() % 255 + 1);  // any byte but NUL, invalid UTF-8 included
            line += c;
        }
        if (rng() % 2) line += "\r\n";
        Context ctx = NewContext();
        // Sizes from 1 to 1024 make too-small destinations common, which exercises the -115 path.
        const size_t size = 1 + rng() % 1024;
        std::unique_ptr<char[]> dst(new char[size]);
        R8K2_ERR_t err = R8K2_P3LF_ConvertToLua(ctx.get(), line.c_str(), dst.get(), size);
        ASSERT_TRUE(err == R8K2_SUCCESS || err == -115) << "case " << i;
        if (err == R8K2_SUCCESS) {
            // On success the NUL must lie inside the buffer that was given.
            ASSERT_LT(strlen(dst.get()), size) << "case " << i;
        }
    }
}

// Whatever follows the ";" of a comment line, Lua sees one comment: what the translation gives
// compiles to a chunk that does nothing.
TEST(P3LF, CommentLinesStayComments)
{
    std::mt19937 rng(777);
    // Line-end bytes plus brackets, quotes, dashes and equals signs, characters that could end a
    // Lua comment early or build other Lua syntax after it.
    const char pieces[] = {'\r', '\n', 'x', ' ', '(', ')', '\'', '[', ']', '-', '='};
    for (int i = 0; i < 2000; ++i) {
        std::string line = ";";
        const size_t len = rng() % 40;
        for (size_t k = 0; k < len; ++k) line += pieces[rng() % sizeof pieces];
        line += rng() % 2 ? "\n" : "\r\n";
        if (line.find('\n') != line.size() - 1) continue;  // one line, as the reader gives it
        Context ctx = NewContext();
        char dst[1024];
        // Carriage returns inside the line stay in the input, so the translation itself has to
        // keep them from ending the comment.
        ASSERT_EQ(R8K2_P3LF_ConvertToLua(ctx.get(), line.c_str(), dst, sizeof dst), R8K2_SUCCESS);
        // The return after the translation runs only if the whole translation is one comment
        // closed by its line end; any stray statement would fail to load, fail to run or change
        // the result.
        const std::string chunk = std::string(dst) + "return 'after the comment'\n";
        lua_State *L = luaL_newstate();
        ASSERT_EQ(luaL_loadbuffer(L, chunk.data(), chunk.size(), "=c"), LUA_OK) << "case " << i << ": " << chunk;
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << "case " << i << ": " << chunk;
        EXPECT_STREQ(lua_tostring(L, -1), "after the comment") << "case " << i;
        lua_close(L);
    }
}

TEST(P3LF, ConfigurationDirectory)
{
    // Get copies at most size - 1 characters and always adds a NUL: a 5-byte buffer gives "/tmp",
    // a 1-byte buffer gives an empty string.
    R8K2_P3LF_SetEolCfgDir("/tmp/marlin_cfg");
    char buf[256];
    R8K2_P3LF_GetEolCfgDir(buf, sizeof buf);
    EXPECT_STREQ(buf, "/tmp/marlin_cfg");
    char small[5];
    R8K2_P3LF_GetEolCfgDir(small, sizeof small);
    EXPECT_STREQ(small, "/tmp");
    char one[1] = {'x'};
    R8K2_P3LF_GetEolCfgDir(one, 1);
    EXPECT_EQ(one[0], '\0');
    // An empty string is taken as a value, unlike null in the next test.
    R8K2_P3LF_SetEolCfgDir("");
    R8K2_P3LF_GetEolCfgDir(buf, sizeof buf);
    EXPECT_STREQ(buf, "");
}

// A null directory is refused with a log line; the directory set before stays.
TEST(P3LF, NullConfigurationDirectoryIsRefused)
{
    R8K2_P3LF_SetEolCfgDir("/tmp/kept");
    R8K2_P3LF_SetEolCfgDir(nullptr);
    char buf[256];
    R8K2_P3LF_GetEolCfgDir(buf, sizeof buf);
    // The refused call changes nothing, so the earlier value reads back.
    EXPECT_STREQ(buf, "/tmp/kept");
}

// The start-up sets the directory on the GUI thread while the project task may read it: every
// read sees one whole value, never a mixture of two.
TEST(P3LF, ConfigurationDirectoryIsSafeAcrossThreads)
{
    // Both values are 400 characters of one letter, so a torn read would show up as a mix of 'a'
    // and 'b'; 512 bytes hold either one whole.
    const std::string a(400, 'a'), b(400, 'b');
    R8K2_P3LF_SetEolCfgDir(a.c_str());
    std::atomic<bool> stop{false};
    std::atomic<size_t> writes{0};
    std::thread writer([&] {
        for (size_t i = 0; !stop; ++i) {
            R8K2_P3LF_SetEolCfgDir((i % 2 ? a : b).c_str());
            writes = i + 1;
        }
    });
    // Read while the writer is at work; at least a million reads and a hundred thousand writes.
    size_t reads = 0, mixed = 0;
    // The loop runs until both counts are met, so reads overlap many writes rather than finishing
    // before the writer starts.
    while (reads < 1000000 || writes < 100000) {
        char buf[512];
        R8K2_P3LF_GetEolCfgDir(buf, sizeof buf);
        // buf compares with the strings by content, so mixed counts every read that matches
        // neither value exactly.
        mixed += buf != a && buf != b;
        ++reads;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0u) << "of " << reads << " reads";
}

TEST(P3LFDeathTest, NullContextIsAProgrammingError)
{
    // Freeing a null context must end the process; the empty pattern accepts any message.
    EXPECT_DEATH(R8K2_P3LF_FreeContext(nullptr), "");
}

// Every statement generated from the sample scripts is Lua 5.2 that compiles.
TEST(P3LF, SampleScriptsCompileUnderLua52)
{
    // Each translated line is compiled on its own, so every single statement must be valid Lua,
    // while the context carries across lines as in a real run.
    for (const char *name : {"unit_a.3lf", "dual_cpu.3lf", "display.3lf"}) {
        std::string script = qx5test::ReadFile(std::string(QX5_TEST_DATA_DIR "/../../examples/scripts/") + name);
        ASSERT_FALSE(script.empty()) << name;
        Context ctx = NewContext();
        size_t pos = 0;
        while (pos < script.size()) {
            size_t end = script.find('\n', pos);
            std::string lua = Translate(ctx.get(), script.substr(pos, end - pos + 1));
            std::unique_ptr<lua_State, void (*)(lua_State *)> L(luaL_newstate(), lua_close);
            // On a load failure the message includes Lua's error text from the top of the stack.
            EXPECT_EQ(luaL_loadstring(L.get(), lua.c_str()), LUA_OK)
                << name << ": " << lua << " -> " << lua_tostring(L.get(), -1);
            pos = end + 1;
        }
    }
}

}  // namespace

// ---- the configuration archive ----

namespace {

// Members in map order (the zip tool adds no directory entries; the listing implies them).
const std::map<std::string, std::string> kArchive = {
    {".3lf", "; a name and nothing before its extension\n"},
    {"Devices/y.3lf", "End\n"},
    {"autorun.txt", "devices\r\n"},
    {"data.s19", "S9030000FC\n"},
    {"devices/unitA/a.3lf", "End\n"},
    {"devices/unitA/app.s19", "S9030000FC\n"},
    {"devices/unitA/sub/deep.par", "deep\n"},
    {"devices/unitB/b.3LF", "End\n"},
    {"devices/unitC/readme.txt", "no script here\n"},
    {"empty/devices/readme.txt", "no script here\n"},
    {"group/devices/u1/z.3lf", "End\n"},
    {"mydevices/x.3lf", "End\n"},
    {"notes.txt", "top-level data\n"},
    {"top.3lf", "End\n"},
};

// Writes kArchive as a zip in one temporary directory, opens it as the configuration archive, and
// points the configuration directory at a second, empty temporary directory where extraction
// lands.
class CfgArchive : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sends log output into the temporary directory, where any log lines from refused calls
        // during the tests are written.
        R8K2_LOG_SetLogFilePath(dir_.file("marlin.log").c_str());
        const std::string zip = qx5test::MakeArchive(dir_.path(), "marlin_vela_test_cfg", kArchive);
        ASSERT_FALSE(zip.empty());
        // Every archive call in the tests depends on this open; a failure stops the test here.
        ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(zip.c_str()), R8K2_SUCCESS);
        qx5test::MakeDirs(cfg_.path());
        R8K2_P3LF_SetEolCfgDir(cfg_.path().c_str());
    }

    // Reads names until an empty one, which marks the end of the listing; each read is cut to 255
    // characters plus the NUL.
    static std::vector<std::string> List(const char *path)
    {
        std::vector<std::string> names;
        R8K2_P3LF_DirHandle_t *h = R8K2_P3LF_OpenDir(path);
        for (;;) {
            char name[256];
            R8K2_P3LF_ReadDir(h, name, sizeof name);
            if (name[0] == '\0') break;
            names.push_back(name);
        }
        R8K2_P3LF_CloseDir(h);
        return names;
    }

    // Only names written directly into the configuration directory, sorted because directory
    // iteration order is unspecified.
    std::vector<std::string> Extracted() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(cfg_.path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    qx5test::TempDir dir_;
    qx5test::TempDir cfg_;
};

TEST_F(CfgArchive, RunnableNames)
{
    // A runnable file is a .3lf entry in any letter case with at least one character before the
    // extension; a runnable directory exists in the archive, has "devices" as its whole last
    // component in a case the archive holds, and has a script below it. "./" prefixes and
    // backslashes are normalized first.
    const struct {
        const char *path;
        int file, directory;
    } cases[] = {
        {"top.3lf", 1, 0},
        {"./top.3lf", 1, 0},
        {"devices/unitB/b.3LF", 1, 0},  // the extension in any case
        {".3lf", 0, 0},                 // four characters: no name before the extension
        {"notes.txt", 0, 0},
        {"missing.3lf", 0, 0},
        {"devices", 0, 1},
        {"./devices", 0, 1},
        {"Devices", 0, 1},
        {"DEVICES", 0, 0},          // the name rule holds, but there is no such entry
        {"mydevices", 0, 0},        // "devices" must be the whole last component
        {"empty/devices", 0, 0},    // no script below it
        {"group/devices", 0, 1},
        {"group\\devices", 0, 1},   // backslashes read as "/"
        {"devices/unitA", 0, 0},
        {"devices/unitA/a.3lf/", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(R8K2_P3LF_IsRunnableFile(c.path), c.file) << c.path;
        EXPECT_EQ(R8K2_P3LF_IsRunnableDirectory(c.path), c.directory) << c.path;
        // IsRunnable is the OR of the two checks.
        EXPECT_EQ(R8K2_P3LF_IsRunnable(c.path), c.file | c.directory) << c.path;
    }
    EXPECT_EQ(R8K2_P3LF_IsRunnable(nullptr), 0);
    // IsDir accepts any directory implied by entry paths, with no script needed, and also reads
    // backslashes as "/".
    EXPECT_EQ(R8K2_P3LF_IsDir("devices\\unitA"), 1);
    EXPECT_EQ(R8K2_P3LF_IsDir("devices/unitA/sub"), 1);
    EXPECT_EQ(R8K2_P3LF_IsDir("top.3lf"), 0);
    EXPECT_EQ(R8K2_P3LF_IsDir("nothing"), 0);
    EXPECT_EQ(R8K2_P3LF_IsDir(nullptr), 0);
}

TEST_F(CfgArchive, ListingsShowOnlyWhatHoldsAScript)
{
    // A listing shows a subdirectory only when a script lies somewhere below it and a file only
    // when it is a runnable script, so notes.txt, data.s19, ".3lf", empty and unitC are hidden; a
    // file path or a missing path gives an empty listing.
    const struct {
        const char *path;
        std::vector<std::string> names;
    } cases[] = {
        {".", {"Devices", "devices", "group", "mydevices", "top.3lf"}},
        {"devices", {"unitA", "unitB"}},
        {"./devices/unitA", {"a.3lf"}},
        {"group", {"devices"}},
        {"group/devices", {"u1"}},
        {"empty", {}},
        {"top.3lf", {}},
        {"nothing", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(List(c.path), c.names) << c.path;

    // The end of a listing stays the end; names are cut to the destination.
    R8K2_P3LF_DirHandle_t *h = R8K2_P3LF_OpenDir("devices");
    char small[4];
    // Four bytes hold "uni" plus the NUL; the cut read still uses up the unitA entry, so the next
    // read gives unitB.
    R8K2_P3LF_ReadDir(h, small, sizeof small);
    EXPECT_STREQ(small, "uni");
    char name[256];
    R8K2_P3LF_ReadDir(h, name, sizeof name);
    EXPECT_STREQ(name, "unitB");
    for (int i = 0; i < 3; ++i) {
        R8K2_P3LF_ReadDir(h, name, sizeof name);
        EXPECT_STREQ(name, "");
    }
    R8K2_P3LF_CloseDir(h);
    // A null handle reads as an empty name, and closing a null handle is accepted.
    R8K2_P3LF_ReadDir(nullptr, name, sizeof name);
    EXPECT_STREQ(name, "");
    R8K2_P3LF_CloseDir(nullptr);
}

TEST_F(CfgArchive, ExtractionSets)
{
    const struct {
        const char *script;
        R8K2_ERR_t result;
        const char *local;  // below the configuration directory; "" when not extracted
        std::vector<std::string> files;
    } cases[] = {
        // Top level: every top-level file, nothing from a subdirectory.
        {"top.3lf", 0, "top.3lf", {".3lf", "autorun.txt", "data.s19", "notes.txt", "top.3lf"}},
        // Below a directory: every file at any depth, side by side.
        {"devices/unitA/a.3lf", 0, "a.3lf", {"a.3lf", "app.s19", "deep.par"}},
        {"./devices/unitB/b.3LF", 0, "b.3LF", {"b.3LF"}},
        {"devices/unitA/zz.3lf", 0, "", {"a.3lf", "app.s19", "deep.par"}},
        {"nowhere/x.3lf", -194, "", {}},
    };
    for (const auto &c : cases) {
        // The directory is emptied before each case, so Extracted shows only what this call wrote.
        std::filesystem::remove_all(cfg_.path());
        qx5test::MakeDirs(cfg_.path());
        char local[256];
        // A missing script in an existing directory still extracts that directory's files and
        // succeeds but leaves local empty; an unknown directory gives -194 and extracts nothing.
        EXPECT_EQ(R8K2_P3LF_SetUpExecutionDir(c.script, local, sizeof local), c.result) << c.script;
        EXPECT_EQ(local, c.local[0] != '\0' ? cfg_.file(c.local) : std::string()) << c.script;
        EXPECT_EQ(Extracted(), c.files) << c.script;
    }
    char local[256];
    ASSERT_EQ(R8K2_P3LF_SetUpExecutionDir("devices/unitA/a.3lf", local, sizeof local), R8K2_SUCCESS);
    // Files from subdirectories are placed flat in the configuration directory with their contents
    // unchanged.
    EXPECT_EQ(qx5test::ReadFile(cfg_.file("deep.par")), "deep\n");
    // CheckExecutionDir gives the same codes as the setup call for the same script, accepts
    // backslash paths, and gives -3 for null.
    EXPECT_EQ(R8K2_P3LF_CheckExecutionDir("devices\\unitA\\a.3lf"), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_P3LF_CheckExecutionDir("nowhere/x.3lf"), -194);
    EXPECT_EQ(R8K2_P3LF_CheckExecutionDir(nullptr), -3);
    // The set holds archive paths without the "./" prefix; a script alone in its directory is its
    // own whole set.
    EXPECT_EQ(R8K2_P3LF_ExecutionSet("./devices/unitB/b.3LF"), std::vector<std::string>{"devices/unitB/b.3LF"});
    EXPECT_TRUE(R8K2_P3LF_ExecutionSet(nullptr).empty());
}

TEST_F(CfgArchive, AutorunFile)
{
    char local[256];
    // The autorun file is extracted into the configuration directory and its local path returned;
    // its contents stay as they are, "\r\n" included.
    EXPECT_EQ(R8K2_P3LF_GetAutorunFile("autorun.txt", local, sizeof local), R8K2_SUCCESS);
    EXPECT_EQ(local, cfg_.file("autorun.txt"));
    EXPECT_EQ(qx5test::ReadFile(local), "devices\r\n");
    EXPECT_EQ(R8K2_P3LF_GetAutorunFile("missing.txt", local, sizeof local), -194);
    EXPECT_EQ(R8K2_P3LF_GetAutorunFile(nullptr, local, sizeof local), -3);
}

// A configuration archive that cannot be read leaves an empty entry list: nothing is listed or
// runnable any more.
TEST_F(CfgArchive, UnreadableArchiveEmptiesTheList)
{
    // A missing archive gives -112; the listing, the runnable check and extraction afterwards all
    // find nothing, extraction with the same -194 as for any script not in the archive.
    EXPECT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(dir_.file("missing.zip").c_str()), -112);
    EXPECT_EQ(List("."), std::vector<std::string>{});
    EXPECT_EQ(R8K2_P3LF_IsRunnable("top.3lf"), 0);
    char local[256];
    EXPECT_EQ(R8K2_P3LF_SetUpExecutionDir("top.3lf", local, sizeof local), -194);
    // A null archive name gives -3, the code the other calls here return for null arguments.
    EXPECT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(nullptr), -3);
}

}  // namespace
