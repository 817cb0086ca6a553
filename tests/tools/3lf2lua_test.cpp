// The 3lf2lua program as an engineer runs it.
#include <gtest/gtest.h>

#include <string>

#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

const std::string kTool = QX5_TOOLS_DIR "/3lf2lua";
const std::string kData = QX5_TEST_DATA_DIR "/p3lf/";

TEST(Tool3lf2lua, ReproducesTheWorkedExample)
{
    auto r = qx5test::RunCommand({kTool, "--check", kData + "worked_example.3lf"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, qx5test::ReadFile(kData + "worked_example.lua"));
}

TEST(Tool3lf2lua, ReadsStandardInputWithCrLf)
{
    // With no file argument the tool reads standard input, and the CRLF line ends must not reach
    // the output. With no INFO CONFIG section, the Connect line carries hwtype 2 and netname
    // "250".
    auto r = qx5test::RunCommand({kTool}, "[COMMAND]\r\nEnd\r\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Connect{hwtype=2, netname=\"250\"};\nEnd{};\n");
}

TEST(Tool3lf2lua, CheckNamesTheScriptLineOfASyntaxError)
{
    qx5test::TempDir dir;
    // Line 4 is a mistyped command; a long line stands before it.
    const std::string script = "[COMMAND]\nMsg=start\n-- " + std::string(1000, 'x') +
                               "\nBootloader 1 2 0 AB\nEnd\n";
    qx5test::WriteFile(dir.file("bad.3lf"), script);
    std::string err;
    auto r = qx5test::RunCommand({kTool, "--check", dir.file("bad.3lf")}, "", &err);
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 only matches at the start, so err must begin with "path:4:". The
    // 1000-character comment counts as one line: [COMMAND], Msg, the comment, then the command.
    EXPECT_EQ(err.rfind(dir.file("bad.3lf") + ":4:", 0), 0u) << err;

    // Without --check the text is printed and the status is 0.
    r = qx5test::RunCommand({kTool, dir.file("bad.3lf")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("Bootloader 1 2 0 AB\n"), std::string::npos);
}

TEST(Tool3lf2lua, UntranslatableLineFailsAndEndsTheText)
{
    qx5test::TempDir dir;
    qx5test::WriteFile(dir.file("long.3lf"), "Msg=one\n;" + std::string(1100, 'c') + "\nEnd\n");
    std::string err;
    auto r = qx5test::RunCommand({kTool, dir.file("long.3lf")}, "", &err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Msg{displaytxt=\"one\"};\n");
    EXPECT_NE(err.find(dir.file("long.3lf") + ":2:"), std::string::npos) << err;
}

TEST(Tool3lf2lua, MissingFileAndBadOption)
{
    std::string err;
    auto r = qx5test::RunCommand({kTool, "/nonexistent/x.3lf"}, "", &err);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(err.find("/nonexistent/x.3lf"), std::string::npos);
    // An unknown option gives status 2, distinct from the status 1 for an unreadable file.
    EXPECT_EQ(qx5test::RunCommand({kTool, "--bogus"}).status, 2);
}

}  // namespace
