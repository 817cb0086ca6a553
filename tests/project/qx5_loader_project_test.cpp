// The loader project's variables and its project task: the task table entry, the initial values,
// and runs requested through exeflag and carried out by the runtime's periodic task.
#include "qx5_loader_project.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "R8K2_EOL_support_functions.h"
#include "R8K2_P3LF.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_test_support.h"

namespace {

std::string Text(const STRING1 &s)
{
    return std::string(s.body, s.current_length);
}

TEST(LoaderProject, TaskTableAndInitialValues)
{
    EXPECT_EQ(qx5_task_table[0].function, executescript);
    EXPECT_EQ(qx5_task_table[0].priority, 1);
    EXPECT_EQ(qx5_task_table[0].period_ms, 500);
    EXPECT_EQ(qx5_task_table[0].start_delay_ms, 0);
    EXPECT_EQ(qx5_task_table[1].function, nullptr);

    prj::exeflag = 1;
    prj::gridrows = 3;
    prj::backlight = 0;
    prj::buzzer = 1;
    qx5_prj_init_global_data();
    EXPECT_EQ(prj::exeflag.load(), 0);
    EXPECT_EQ(prj::gridrows, 0);
    EXPECT_EQ(prj::backlight, 1);
    EXPECT_EQ(prj::buzzer, 0);
    EXPECT_EQ(Text(prj::eol_cfg.s), "../marlin_vela_cfg");
    EXPECT_EQ(prj::eol_cfg.s.maximum_length, 256);
    EXPECT_EQ(Text(prj::msg.s), "");
    EXPECT_EQ(prj::qx5_prj_version.s.maximum_length, 20);

    // The runtime clamps the declared sizes through the table.
    prj::currpath.s.maximum_length = 7;
    prj::currpath.s.current_length = 300;
    qx5_fix_string_sizes(qx5_prj_string_variables, qx5_prj_string_variable_count);
    EXPECT_EQ(prj::currpath.s.maximum_length, 256);
    EXPECT_EQ(prj::currpath.s.current_length, 256);
}

class ProjectTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        R8K2_LOG_SetLogFilePath(dir_.file("marlin.log").c_str());
        R8K2_LOG_SetVerboseLevel(3);
        qx5_prj_init_global_data();
        const std::map<std::string, std::string> files = {
            {"good.3lf", "Msg=good\nEnd\n"},
            // Fails on the bus (no CAN line is open), past the check before the run.
            {"bad.3lf", "Msg=bad\nSetVariable wordm(12) UNIT2 500\n"},
        };
        const std::string zip = qx5test::MakeArchive(dir_.path(), "marlin_vela_p_cfg", files);
        ASSERT_EQ(R8K2_EOL_GUI_OpenCfgZipFile(zip.c_str()), R8K2_SUCCESS);
        qx5test::MakeDirs(dir_.file("cfg"));
        R8K2_P3LF_SetEolCfgDir(dir_.file("cfg").c_str());
        ASSERT_EQ(R8K2_EOL_GUI_PopulateFilenamesArray("."), R8K2_SUCCESS);  // bad.3lf, good.3lf
        R8K2_EOL_GUI_ScrollUp();
    }
    void TearDown() override { R8K2_LOG_SetVerboseLevel(1); }

    qx5test::TempDir dir_;
};

// Without a request the task runs nothing and leaves the variables alone.
TEST_F(ProjectTask, NothingRequested)
{
    prj::err = 5;
    prj::percent = 6;
    prj::eol_returnvalue = 7;
    executescript();
    EXPECT_EQ(prj::err.load(), 5);
    EXPECT_EQ(prj::percent.load(), 6);
    EXPECT_EQ(prj::eol_returnvalue.load(), 7);
    EXPECT_FALSE(qx5test::FileExists(dir_.file("cfg/bad.3lf")));
}

// The runtime's periodic task takes each request, runs the selection, stores the result and only
// then clears the request.
TEST_F(ProjectTask, RequestsRunInTheRuntimesProjectTask)
{
    const qx5_task_table_entry_t &entry = qx5_task_table[0];
    ASSERT_EQ(prepare_init_task(1), 0);
    ASSERT_EQ(init_periodic_task(0, entry.function, entry.period_ms, entry.priority, entry.start_delay_ms, 0), 0);
    ASSERT_EQ(start_task(0), 0);

    const struct {
        int down;  // rows below the first
        INT result;
        const char *message;
    } runs[] = {
        {0, -180, "bad"},
        {1, 0, "good"},
    };
    for (const auto &r : runs) {
        for (int i = 0; i < r.down; ++i) R8K2_EOL_GUI_ScrollDown();
        prj::err = 9;
        prj::percent = 9;
        prj::eol_returnvalue = 1;
        prj::exeflag = 1;
        ASSERT_TRUE(qx5test::WaitUntil([] { return prj::exeflag.load() == 0; }, 60000)) << r.message;
        EXPECT_EQ(prj::eol_returnvalue.load(), r.result) << r.message;
        EXPECT_EQ(prj::err.load(), 0) << r.message;
        EXPECT_EQ(prj::percent.load(), 0) << r.message;
        STRING1_STORAGE<16> msg{};
        msg.s.maximum_length = 16;
        EXPECT_EQ(R8K2_EOL_GUI_Get3lfMsg(&msg.s), R8K2_SUCCESS);
        EXPECT_EQ(Text(msg.s), r.message);
    }
    EXPECT_EQ(qx5_stop_task(0), 0);
}

// The browser screen's units: the grid opened once at the top level, cells and colours.
TEST_F(ProjectTask, GridUnits)
{
    R8K2_EOL_GUI_ScrollDown();  // good.3lf, in the listing made by the fixture
    Opengrid(2);
    EXPECT_EQ(prj::gridrows, 2);
    EXPECT_EQ(prj::is_rootdir_set, 1);
    // Opening it again (another screen) keeps the listing and the selection.
    R8K2_EOL_GUI_PopulateFilenamesArray("nowhere");
    Opengrid(3);
    EXPECT_EQ(prj::gridrows, 3);
    EXPECT_EQ(PopulateGrid(0, 0), nullptr) << "the listing made before stays (empty)";
    prj::is_rootdir_set = 0;
    Opengrid(1);
    const STRING1 *cell = PopulateGrid(0, 0);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(Text(*cell), "bad.3lf");
    EXPECT_EQ(PopulateGrid(0, 1), nullptr);
    EXPECT_EQ(GridBackground(0, 0), 0xffff55u);
    EXPECT_EQ(GridBackground(1, 0), 0xccffffu);
    R8K2_EOL_GUI_ScrollDown();
    EXPECT_EQ(Text(*PopulateGrid(0, 0)), "good.3lf");
    qx5_free_temporary_strings();

    GetPrjVersion();
    EXPECT_EQ(Text(prj::qx5_prj_version.s), "1.0.5");
}

}  // namespace
