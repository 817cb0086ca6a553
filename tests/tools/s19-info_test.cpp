// s19-info on files made by an independent tool (srec_cat) and on damaged ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

const std::string kTool = QX5_TOOLS_DIR "/s19-info";

class S19Info : public ::testing::Test {
protected:
    // A 300-byte binary placed at 0x3F8000 and written by srec_cat with 3 (S2) or 4 (S3) address
    // bytes; an execution start address gives the termination record, without one there is none.
    std::string MakeS19(const char *address_form, bool start_address = true)
    {
        std::string bin = dir_.file("img.bin"), s19 = dir_.file(std::string("img_") + address_form + ".s19");
        std::string data;
        for (int i = 0; i < 300; ++i) data += (char)(i * 7);
        qx5test::WriteFile(bin, data);
        std::vector<std::string> args = {"/usr/bin/srec_cat", bin, "-binary", "-offset", "0x3F8000", "-o", s19,
                                         "-motorola", std::string("-address-length=") + address_form, "-obs=32"};
        if (start_address) args.push_back("-execution-start-address=0x3F8000");
        auto r = qx5test::RunCommand(args);
        EXPECT_EQ(r.status, 0);
        return s19;
    }
    qx5test::TempDir dir_;
};

TEST_F(S19Info, SummaryOfAGoodFile)
{
    auto r = qx5test::RunCommand({kTool, MakeS19("3")});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("range 0x003F8000-0x003F812B (300 bytes)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nok\n"), std::string::npos) << r.output;
    r = qx5test::RunCommand({kTool, "-v", MakeS19("3")});
    EXPECT_NE(r.output.find("S2 page 0x3F offset 0x008000 address 0x003F8000\n"), std::string::npos) << r.output;
}

// What programming refuses before its first frame, s19-info refuses too: it makes the same check.
TEST_F(S19Info, FilesThatProgrammingRefusesFail)
{
    struct {
        const char *name;
        std::string file;
        const char *says;
    } cases[] = {
        {"srec_cat without a start address", MakeS19("3", false), "refused: no termination record after the last data line"},
        {"S3 records", MakeS19("4"),
         "refused, line 2: S3 record (32-bit address): the boot loader takes S1 and S2 records only"},
    };
    for (const auto &c : cases) {
        auto r = qx5test::RunCommand({kTool, c.file});
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find("FAILED"), std::string::npos) << c.name;
    }
    // Data, the reset vectors, S8, more data, S8: the first S8 would close the session.
    std::string text = qx5test::ReadFile(MakeS19("3"));
    const size_t s8 = text.find("S8");
    const std::string termination = text.substr(s8);
    const size_t third = text.find("S2", text.find("S2", text.find("S2") + 1) + 1);
    text = text.substr(0, third) + termination + text.substr(third, s8 - third) + termination;
    const std::string two = dir_.file("two.s19");
    qx5test::WriteFile(two, text);
    auto r = qx5test::RunCommand({kTool, two});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("refused, line 5: data after a termination record"), std::string::npos) << r.output;
}

TEST_F(S19Info, DamagedFileFails)
{
    std::string s19 = MakeS19("3");
    std::string text = qx5test::ReadFile(s19);
    size_t second = text.find('\n') + 1;
    text[second + 12] = text[second + 12] == '0' ? '1' : '0';  // a data digit: checksum now wrong
    text.insert(0, "garbage line\n");
    qx5test::WriteFile(s19, text);
    auto r = qx5test::RunCommand({kTool, s19});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("line 1: not recognised"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("bad checksum: S2"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("FAILED"), std::string::npos);
}

TEST_F(S19Info, UsageAndMissingFile)
{
    EXPECT_EQ(qx5test::RunCommand({kTool}).status, 2);
    EXPECT_EQ(qx5test::RunCommand({kTool, "/nonexistent.s19"}).status, 1);
}

}  // namespace
