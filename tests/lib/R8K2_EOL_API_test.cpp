#include "R8K2_EOL_API.h"

#include <gtest/gtest.h>

#include <string>

#include "R8K2_log_file_lnx.h"
#include "qx5_test_support.h"

namespace {

std::string last;
int Msg(const char *text)
{
    last = std::string("msg:") + text;
    return 0;
}
template <char slot>
int Stop(unsigned status, int value, const char *text)
{
    last = std::string(1, slot) + ":" + std::to_string(status) + "/" + std::to_string(value) + "/" + text;
    return 1;
}

// The defaults log their line at level 3 and let the operation go on; installed functions are
// called with the arguments unchanged and their answer is passed back.
TEST(CallbackSlots, DefaultsLogThenInstalledFunctionsAnswer)
{
    qx5test::TempDir dir;
    R8K2_LOG_SetLogFilePath(dir.file("marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(3);
    EXPECT_EQ(R8K2_EOL_API_Msg("hello"), 0);
    EXPECT_EQ(R8K2_EOL_LoadParametersStatusCallback(10, -3, "load"), 0);
    EXPECT_EQ(R8K2_EOL_SaveParametersStatusCallback(20, 0, "save"), 0);
    EXPECT_EQ(R8K2_EOL_CalibrationsStatusCallback(30, -1, "cal"), 0);
    R8K2_LOG_SetVerboseLevel(1);
    const std::string log = qx5test::ReadFile(dir.file("marlin.log"));
    for (const char *line : {"R8K2_EOL_API_Msg(\"hello\")\n", "R8K2_PUXX_LoadParametersStatusCallback(10, -3, \"load\")\n",
                             "R8K2_EOL_SaveParametersStatusCallback(20, 0, \"save\")\n",
                             "R8K2_EOL_CalibrationsStatusCallback(30, -1, \"cal\")\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // A function of its own in each slot, so that a setter that fills another slot is caught.
    R8K2_EOL_Set_API_Msg_Callback(Msg);
    R8K2_EOL_Set_LoadParametersStatusCallback(Stop<'L'>);
    R8K2_EOL_Set_SaveParametersStatusCallback(Stop<'S'>);
    R8K2_EOL_Set_CalibrationsStatusCallback(Stop<'C'>);
    EXPECT_EQ(R8K2_EOL_API_Msg("unit A"), 0);
    EXPECT_EQ(last, "msg:unit A");
    EXPECT_EQ(R8K2_EOL_LoadParametersStatusCallback(1, 2, "x"), 1);
    EXPECT_EQ(last, "L:1/2/x");
    EXPECT_EQ(R8K2_EOL_SaveParametersStatusCallback(3, 4, "y"), 1);
    EXPECT_EQ(last, "S:3/4/y");
    EXPECT_EQ(R8K2_EOL_CalibrationsStatusCallback(5, -6, "z"), 1);
    EXPECT_EQ(last, "C:5/-6/z");
}

TEST(CallbackSlotsDeathTest, NullIsNotAccepted)
{
    EXPECT_DEATH(R8K2_EOL_Set_API_Msg_Callback(nullptr), "");
    EXPECT_DEATH(R8K2_EOL_Set_CalibrationsStatusCallback(nullptr), "");
}

}  // namespace
