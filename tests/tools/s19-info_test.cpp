// s19-info on files made by an independent tool (srec_cat) and on damaged ones.
#include <gtest/gtest.h>

#include <string>

#include "qx5_test_support.h"

namespace {

const std::string kTool = QX5_TOOLS_DIR "/s19-info";

class S19Info : public ::testing::Test {
protected:
    // A 300-byte binary placed at 0x3F8000 and written by srec_cat with 3 (S2) or 4 (S3) address bytes.
    std::string MakeS19(const char *address_form)
    {
        std::string bin = dir_.file("img.bin"), s19 = dir_.file(std::string("img_") + address_form + ".s19");
        std::string data;
        for (int i = 0; i < 300; ++i) data += (char)(i * 7);
        qx5test::WriteFile(bin, data);
        auto r = qx5test::RunCommand({"/usr/bin/srec_cat", bin, "-binary", "-offset", "0x3F8000", "-o", s19,
                                      "-motorola", std::string("-address-length=") + address_form});
        EXPECT_EQ(r.status, 0);
        return s19;
    }
    qx5test::TempDir dir_;
};

TEST_F(S19Info, SummaryOfAGoodFileInEveryAddressForm)
{
    for (const char *form : {"3", "4"}) {  // S2 and S3 forms
        auto r = qx5test::RunCommand({kTool, MakeS19(form)});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("range 0x003F8000-0x003F812B (300 bytes)"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\nok\n"), std::string::npos) << r.output;
    }
    auto r = qx5test::RunCommand({kTool, "-v", MakeS19("3")});
    EXPECT_NE(r.output.find("S2 page 0x3F offset 0x008000 address 0x003F8000\n"), std::string::npos) << r.output;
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
