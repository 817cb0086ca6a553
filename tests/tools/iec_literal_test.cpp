/*
 * Runs the iec-literal tool as a child process and checks its exit status and standard output. In
 * encoding mode it takes a type name and a literal and prints the value's bytes as hex, low byte
 * first unless --big-endian is given. With --print it takes hex bytes, either one per argument or
 * several run together, and prints the literal back. A table of single calls covers both modes and
 * their errors. A round trip then feeds each encoding back into --print.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

const std::string kTool = std::string(QX5_TOOLS_DIR) + "/iec-literal";

class IecLiteralTool : public ::testing::Test {
protected:
    // dir_ is declared before root_, so it already exists when root_ is built from its path.
    IecLiteralTool() : root_(dir_.path()) { qx5test::MakeDirs(dir_.file("tmp")); }
    qx5test::CommandResult Run(std::vector<std::string> args)
    {
        // The tool's own path becomes argv[0]; args is taken by value, so the caller's vector is
        // left alone.
        args.insert(args.begin(), kTool);
        return qx5test::RunCommand(args, "", &err_);
    }
    qx5test::TempDir dir_;
    qx5test::ScopedTerminalRoot root_;  // the library's log stays inside the test's root
    std::string err_;
};

TEST_F(IecLiteralTool, EncodesAndPrints)
{
    // Worked example: -257 as 16-bit two's complement is 0xFEFF, so little-endian prints FF FE.
    // Printing c5079705 as TIME reads 0x059707C5, which is 93784005 ms, or 1d 2h 3m 4s 5ms.
    const struct {
        std::vector<std::string> args;
        // 0 on success; 1 when the type or value is refused, with the error line on stdout; 2 for
        // a missing operand, with empty stdout.
        int status;
        // The STRING case prints 'a$0Ab' back rather than 'a$Nb', so printing is not expected to
        // echo the input literal.
        const char *output;
    } cases[] = {
        {{"INT", "-257"}, 0, "FF FE\n"},
        {{"INT", "-257", "--big-endian"}, 0, "FE FF\n"},
        {{"--big-endian", "DATE_AND_TIME", "DT#2000-01-01-00:00:01.5"}, 0, "00 0B 24 07 00 00 05 DC\n"},
        {{"STRING[10]", "'a$Nb'"}, 0, "0A 00 03 00 61 0A 62 00\n"},
        {{"WSTRING[2]", "\"\xC3\xA4\""}, 0, "02 00 01 00 E4 00 00 00\n"},
        {{"UINT", "-0"}, 1, "error -132: value does not parse for its type\n"},
        {{"TIME", "T#5S1M"}, 1, "error -129: value does not parse for its type\n"},
        {{"FOO", "1"}, 1, "error -128: unknown type\n"},
        {{"--print", "INT", "FF", "FE"}, 0, "-257\n"},
        {{"--print", "INT", "FFFE", "--big-endian"}, 0, "-2\n"},
        {{"--print", "TIME", "c5079705"}, 0, "T#1d_2h_3m_4s_5ms\n"},
        {{"--print", "STRING[10]", "0A00", "0300", "610A62", "00"}, 0, "'a$0Ab'\n"},
        {{"--print", "STRING[20]", "0A00", "0200", "6162", "00"}, 1, "error -136: value does not parse for its type\n"},
        {{"--print", "DINT", "01", "02"}, 1, "error -3: invalid argument\n"},
        {{"--print", "DINT", "0G000000"}, 1, "error -3: invalid argument\n"},
        {{"--print", "STRING[10]", "0A00", "0500", "61"}, 1, "error -3: invalid argument\n"},
        {{"--print", "FOO", "00"}, 1, "error -128: unknown type\n"},
        {{"INT"}, 2, ""},
        {{"--print", "INT"}, 2, ""},
    };
    for (const auto &c : cases) {
        std::string what;
        // Joins the arguments so that a failing expectation names its case.
        for (const std::string &a : c.args) what += a + " ";
        qx5test::CommandResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.output, c.output) << what;
    }
}

// What the tool encodes it prints back, in both byte orders.
TEST_F(IecLiteralTool, RoundTripThroughTheTool)
{
    // Each literal is written exactly as --print prints it, because the round trip compares the
    // printed text with this string.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"LINT", "-9223372036854775808"}, {"TIME", "T#-1d_1h"},         {"DATE", "D#2000-02-29"},
        {"TIME_OF_DAY", "TOD#12:34:56.789"}, {"WSTRING[4]", "\"$20ACx\""}, {"BOOL", "TRUE"}};
    for (const auto &v : values) {
        // An empty string stands for the default byte order and adds no argument.
        for (const char *order : {"", "--big-endian"}) {
            std::vector<std::string> encodeArgs = {v.first, v.second};
            if (*order) encodeArgs.push_back(order);
            qx5test::CommandResult encoded = Run(encodeArgs);
            // Stops the test here, because a failed encoding would give no bytes to print back.
            ASSERT_EQ(encoded.status, 0) << v.second;
            std::vector<std::string> printArgs = {"--print", v.first};
            // Drops the trailing newline, leaving text such as "FF FE".
            std::string hex = encoded.output.substr(0, encoded.output.size() - 1);
            // Splits each "XX " triple into one argument per byte: "FF FE" becomes "FF" and "FE".
            for (size_t pos = 0; pos < hex.size(); pos += 3) printArgs.push_back(hex.substr(pos, 2));
            if (*order) printArgs.push_back(order);
            qx5test::CommandResult printed = Run(printArgs);
            EXPECT_EQ(printed.status, 0) << v.second << " " << order;
            EXPECT_EQ(printed.output, v.second + "\n") << v.second << " " << order;
        }
    }
}

}  // namespace
