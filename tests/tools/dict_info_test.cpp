/*
 * Runs dict-info on dictionary files and checks its report: the format, the signature verdict, the
 * result code, the variable count, then one line per variable. A signed qx5 dictionary and a kbt
 * header exit 0. A tampered or unsigned dictionary is still listed in full but exits 1 with result
 * -118. A missing file prints nothing on standard output and explains itself on standard error
 * with status 1, and a call without a file is a usage error with status 2.
 */
#include <gtest/gtest.h>

#include <string>

#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

const std::string kTool = std::string(QX5_TOOLS_DIR) + "/dict-info";
const std::string kDictDir = std::string(QX5_TEST_DATA_DIR) + "/dict/";

class DictInfoTool : public ::testing::Test {
protected:
    // dir_ is declared before root_, so its path exists when root_ is built from it; tmp is made
    // before any Run so the tool has its log directory.
    DictInfoTool() : root_(dir_.path()) { qx5test::MakeDirs(dir_.file("tmp")); }
    qx5test::CommandResult Run(const std::string &file)
    {
        // Standard error lands in err_, which MissingFileAndUsage searches for the tool's message.
        return qx5test::RunCommand({kTool, file}, "", &err_);
    }
    qx5test::TempDir dir_;
    qx5test::ScopedTerminalRoot root_;  // the library's log stays inside the test's root
    std::string err_;
};

TEST_F(DictInfoTool, SignedDictionary)
{
    qx5test::CommandResult r = Run(kDictDir + "station.dict");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output,
              "format qx5\n"
              "signature ok\n"
              "result 0\n"
              "variables 9\n"
              "SPEED INT %M 0 2\n"
              "NAME STRING[20] %P 16 25\n"
              "TEMP REAL %R 100 4\n"
              "IN_1 BOOL %I 0 1\n"
              "OUT_1 BOOL %Q 0 1\n"
              "STATUS WORD %S 8 2\n"
              "COUNTER UDINT %E 0 4\n"
              "UNTYPED - %K 4 4\n"
              "LATE DINT %T 0 4\n");
}

TEST_F(DictInfoTool, TamperedDictionaryIsListedAndFails)
{
    qx5test::CommandResult r = Run(kDictDir + "station_tampered.dict");
    EXPECT_EQ(r.status, 1);
    // The 48 characters are "format qx5\n" (11), "signature wrong\n" (16), "result -118\n" (12)
    // and "variables" (9), so the count that follows is left unchecked.
    EXPECT_EQ(r.output.substr(0, 48), "format qx5\nsignature wrong\nresult -118\nvariables");
    // station.dict lists "STATUS WORD %S 8 2", so this line shows the tampered content is listed
    // even though the signature fails.
    EXPECT_NE(r.output.find("STATUS WORD %S 9 2\n"), std::string::npos);
}

TEST_F(DictInfoTool, UnsignedDictionaryIsListedAndFails)
{
    // A one-line dictionary with no signature at all gets the same -118 verdict as a tampered one.
    qx5test::WriteFile(dir_.file("plain.dict"), "1;X;INT;2;%M;6;1;;;;;;;;\n");
    qx5test::CommandResult r = Run(dir_.file("plain.dict"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "format qx5\nsignature wrong\nresult -118\nvariables 1\nX INT %M 6 2\n");
}

TEST_F(DictInfoTool, KbtHeader)
{
    qx5test::CommandResult r = Run(kDictDir + "controller.h");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output,
              "format kbt\n"
              "signature ok\n"
              "result 0\n"
              "variables 4\n"
              "SPEED INT wordm 20 2\n"
              "FLAGS BYTE bytei 3 1\n"
              "TORQUE DINT dworp 28 4\n"
              "AFTER INT wordt 0 2\n");
}

TEST_F(DictInfoTool, MissingFileAndUsage)
{
    qx5test::CommandResult r = Run(dir_.file("missing.dict"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(err_.find("missing.dict: file cannot be found, opened, read or written (error -112)"), std::string::npos)
        << err_;
    // With no file argument the tool exits 2 and prints its usage.
    r = qx5test::RunCommand({kTool}, "", &err_);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(err_.find("usage"), std::string::npos);
}

}  // namespace
