// The execution screen while a devices run programs a unit on each CAN line at once, in every
// layout: the operator selects the directory, runs it from the dialog, watches one progress line
// per line (unit, percentage, step) and reads each line's result in the verdict; a failure on one
// line and the Abort button while both run.
#include <string>
#include <vector>

#include "qx5_loader_fixture.h"

namespace loadertest {
namespace {

const qx5test::LineUnit kUnitA = {"unitA", 5, 3, {{0xE08000, qx5test::FlashPattern(6000, 1)}}, "250"};
const qx5test::LineUnit kUnitB = {"unitB", 6, 4, {{0xE09000, qx5test::FlashPattern(6000, 2)}}, "250_1"};

class TwoLines : public FlashingRun {
protected:
    void SetUp() override
    {
        FlashingRun::SetUp();
        unit_->Stop();
        unit_.reset();
        // Slow enough per S19 line that the middle of both programmings lasts many display cycles.
        a_ = qx5test::StartAB12Controller(hub_.LinePath(0), kUnitA.node, kUnitA.unit, true, 8);
        b_ = qx5test::StartAB12Controller(hub_.LinePath(1), kUnitB.node, kUnitB.unit, true, 8);
    }
    void TearDown() override
    {
        if (task_.joinable()) task_.join();
        if (a_) a_->Stop();
        if (b_) b_->Stop();
        FlashingRun::TearDown();
    }
    // The operator's way to the run: the devices directory, Enter, Exe in the dialog.
    void RunDevices(const std::string &cmdline, const std::string &before_catch = "")
    {
        files_ = qx5test::LineArchiveFiles(dir_.path(), {&kUnitA, &kUnitB}, kData, "", before_catch);
        Start(cmdline, &files_);
        select("devices");
        key(QX5_PRJ_KEY_F4);
        ASSERT_EQ(qx5_current_screen, QX5_SCR_DIALOG);
        key(QX5_PRJ_KEY_F1);
        ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
        ASSERT_EQ(prj::exeflag.load(), 1);
        task_ = std::thread(executescript);
    }
    bool BothWriting()
    {
        const std::string s = status();
        // Both in the middle of their programming.
        for (uint32_t line = 0; line < 2; ++line)
            if (R8K2_EOL_GUI_GetLinePercent(line) < 20 || R8K2_EOL_GUI_GetLinePercent(line) > 80) return false;
        return R8K2_EOL_GUI_BothLinesRunning() && s.find("line 0: unitA  ") != std::string::npos &&
               s.find("line 1: unitB  ") != std::string::npos &&
               s.find("writing flash: ") != std::string::npos &&
               s.find("writing flash: ", s.find("writing flash: ") + 1) != std::string::npos;
    }
    void WaitForTheEnd()
    {
        ASSERT_TRUE(cycle_until([] { return prj::exeflag == 0; }));
        task_.join();
        cycles(3);
    }

    std::map<std::string, std::string> files_;
    std::unique_ptr<qx5sim::KbtControllerSim> a_, b_;
};

class TwoLinesInEveryLayout : public TwoLines, public ::testing::WithParamInterface<const char *> {};

TEST_P(TwoLinesInEveryLayout, EachLineShowsItsProgressThenItsResult)
{
    const std::string layout = GetParam();
    RunDevices("video=mxcfb0:" + layout + "M-16\n");
    ASSERT_TRUE(cycle_until([&] { return BothWriting(); })) << status();
    EXPECT_EQ(shown_name(), "devices   both CAN lines");
    EXPECT_EQ(state(), "Running");
    // Both lines on the screen, each on a line of its own.
    const std::string shown = shown_status();
    EXPECT_EQ(shown.rfind("line 0: unitA  ", 0), 0u) << shown;
    EXPECT_NE(shown.find("\nline 1: unitB  "), std::string::npos) << shown;
    save("execute_two_lines_running_" + layout);
    touch_back();  // inactive while the lines run
    EXPECT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);

    WaitForTheEnd();
    EXPECT_EQ(prj::eol_returnvalue.load(), 0);
    EXPECT_EQ(state(), "PASS");
    EXPECT_EQ(message(), QX5_PRJ_SUCCESS_TEXT);
    EXPECT_EQ(status(), "line 0: 1 unit done: unitA\nline 1: 1 unit done: unitB");
    EXPECT_EQ(shown_name(), "devices   both CAN lines");
    save("execute_two_lines_success_" + layout);
    EXPECT_EQ(a_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitA.image));
    EXPECT_EQ(b_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitB.image));
    touch_back();
    EXPECT_EQ(qx5_current_screen, qx5_prj_browser_screen());
}

INSTANTIATE_TEST_SUITE_P(Layouts, TwoLinesInEveryLayout,
                         ::testing::Values("800x600", "800x480", "640x480", "480x272", "600x800", "480x800"));

// Line 0's controller falls silent: FAIL, line 0's unit and reason beside line 1's success.
TEST_F(TwoLines, AFailureOnOneLineIsShownBesideTheOthersResult)
{
    a_->boot_loader().SilentOnLine(3);
    RunDevices("video=mxcfb0:800x480M-16\n");
    WaitForTheEnd();
    EXPECT_EQ(prj::eol_returnvalue.load(), -180);
    EXPECT_EQ(state(), "FAIL");
    const std::string s = status();
    EXPECT_EQ(s.rfind("line 0: failed at unitA: no answer from node 5 after 1500 ms while sending S19 line 4 (error -161)\n", 0),
              0u)
        << s;
    EXPECT_NE(s.find("\nline 1: 1 unit done: unitB"), std::string::npos) << s;
    // The bar stays where the run got to: one unit of two done.
    EXPECT_EQ(R8K2_EOL_GUI_GetVerdictPercent(), 50u);
    save("execute_two_lines_failure");
    EXPECT_EQ(b_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitB.image));
}

// The Abort button while both lines wait in their scripts: both lines stop, nothing is touched.
TEST_F(TwoLines, AbortStopsBothLines)
{
    RunDevices("video=mxcfb0:800x480M-16\n", "Sleep 20000\n");
    ASSERT_TRUE(cycle_until([&] {
        const std::string s = status();
        return s.find("line 0: unitA") != std::string::npos && s.find("line 1: unitB") != std::string::npos;
    })) << status();
    touch_abort();
    EXPECT_TRUE(R8K2_EOL_GUI_AbortRequested());
    WaitForTheEnd();
    EXPECT_EQ(prj::eol_returnvalue.load(), -144);
    const std::string s = status();
    EXPECT_EQ(s.rfind("line 0: stopped at unitA (error -144)", 0), 0u) << s;
    EXPECT_NE(s.find("\nline 1: stopped at unitB (error -144)"), std::string::npos) << s;
    save("execute_two_lines_aborted");
    EXPECT_TRUE(a_->boot_loader().Flash().empty());
    EXPECT_TRUE(b_->boot_loader().Flash().empty());
}

}  // namespace
}  // namespace loadertest
