// The loader's screens on the offscreen platform: the operator's path with key and touch events,
// a flashing run against a simulated controller watched while it runs, the frame's outputs, the
// missing archive, the autorun, the screen choice from the kernel command line, and every screen
// saved as a PNG in the build tree (screens/).
#include "qx5_loader_screens.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "../runtime/qx5_gui_app.h"
#include "R8K2_EOL_support_functions.h"
#include "R8K2_RECORD.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_canbus_hub.h"
#include "qx5_display_shell.h"
#include "../runtime/qx5_gpio_fixture.h"  // the shell-command recorder
#include "qx5_fonts.h"
#include "qx5_indicators.h"
#include "qx5_loader_screen_parts.h"
#include "qx5_kbt_test_support.h"
#include "qx5_loader_project.h"
#include "qx5_outputs.h"
#include "qx5_s19_test_support.h"
#include "qx5_sign_test_support.h"
#include "qx5_test_support.h"
#include "qx5_loader_fixture.h"

namespace {

using namespace loadertest;

// From the keys to the verdicts and out: scripts, a "devices" directory through the dialog, the
// blinking failure, the buttons active by the run's state, the exit and the goodbye.
TEST_F(LoaderScreens, OperatorPath)
{
    Start("console=ttymxc0 video=mxcfb0:800x600M-16 root=/dev/mmcblk0p2\n");
    ASSERT_EQ(qx5_current_screen, QX5_SCR_800x600);
    EXPECT_EQ(prj::gridrows, 14);
    EXPECT_EQ(prj::valid_zip_file, 1);
    EXPECT_EQ(Text(prj::qx5_prj_version.s), "1.0.5");
    EXPECT_EQ(Text(prj::currpath.s), "marlin_vela_test_cfg.zip (unsigned): .");
    EXPECT_TRUE(qx5test::ReadFile(dir_.file("mnt/floppy/marlin.log")).find("marlin has started") != std::string::npos);
    save("browser_800x600");

    // A script: the execution screen, the run, the steady success verdict, touch Back.
    select("good.3lf");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    EXPECT_EQ(previous_screen, QX5_SCR_800x600);
    EXPECT_EQ(prj::exeflag.load(), 1);
    save("execute_requested");
    touch_back();  // inactive while the run is asked for
    EXPECT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
    EXPECT_EQ(prj::eol_returnvalue.load(), 0);
    for (int i = 0; i < 12; ++i) {
        cycle();
        EXPECT_EQ(message(), QX5_PRJ_SUCCESS_TEXT) << "draw " << i;
        EXPECT_EQ(state(), "PASS") << "draw " << i;
        EXPECT_EQ(qx5_loader::storage.execute.state.background, qx5_rgb(0x00, 0x90, 0x00));
    }
    EXPECT_EQ(Text(prj::eolscrfilename.s).find("good.3lf") != std::string::npos, true) << Text(prj::eolscrfilename.s);
    save("execute_success");
    EXPECT_EQ(Text(prj::callbackmsg.s), "") << "the run is recorded";
    EXPECT_EQ(qx5test::RunCommand({"/usr/bin/env", "sqlite3", dir_.file("mnt/floppy/marlin_runs.db"),
                                   "SELECT entry, mode, verdict_code FROM runs"})
                  .output,
              "good.3lf|operator|0\n");
    touch_abort();  // inactive after the run
    EXPECT_FALSE(R8K2_EOL_GUI_AbortRequested());
    touch_back();
    EXPECT_EQ(qx5_current_screen, QX5_SCR_800x600);

    // A failing script: red, 4 draws shown and 6 blank, again and again.
    select("bad.3lf");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    prj::togglecnt = 0;
    executescript();
    EXPECT_NE(prj::eol_returnvalue.load(), 0);
    std::string seen;
    for (int i = 0; i < 20; ++i) {
        cycle();
        seen += message() == QX5_PRJ_FAILURE_TEXT ? 'X' : message().empty() ? '.' : '?';
        // The state says it steadily, on red, while the message blinks.
        EXPECT_EQ(state(), "FAIL") << "draw " << i;
        EXPECT_EQ(qx5_loader::storage.execute.state.background, qx5_loader::kRed);
        if (i == 0) save("execute_failure");
    }
    EXPECT_EQ(seen, "XXXX......XXXX......");
    touch_back();
    EXPECT_EQ(qx5_current_screen, QX5_SCR_800x600);

    // "devices": the dialog; F4 enters it, F3 leaves it, Exe runs it whole.
    select("devices");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_DIALOG);
    save("dialog");
    key(QX5_PRJ_KEY_F4);
    EXPECT_EQ(qx5_current_screen, QX5_SCR_800x600);
    EXPECT_EQ(path(), "./devices");
    EXPECT_EQ(rows(), std::vector<std::string>({">u1"}));
    key(QX5_PRJ_KEY_F3);
    EXPECT_EQ(path(), ".");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_DIALOG);
    key(QX5_PRJ_KEY_F3);
    EXPECT_EQ(qx5_current_screen, QX5_SCR_800x600);
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_DIALOG);
    // Exe runs it; the record cannot be written this time: the verdict stands, the status line
    // says that the run was not recorded.
    R8K2_RECORD_SetPath(dir_.file("no-drive/marlin_runs.db").c_str());
    touch_panel(10 + 70, 192 + 35);  // Exe
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
    R8K2_RECORD_SetPath(nullptr);
    EXPECT_EQ(prj::eol_returnvalue.load(), 0);
    cycle();
    EXPECT_EQ(message(), QX5_PRJ_SUCCESS_TEXT);
    EXPECT_EQ(Text(prj::callbackmsg.s), QX5_PRJ_NOT_RECORDED_TEXT);
    touch_back();
    EXPECT_EQ(qx5_current_screen, QX5_SCR_800x600);

    // Back at the top level: the exit screen; F2 returns, F1 leaves through the goodbye screen.
    key(QX5_PRJ_KEY_F3);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXIT);
    save("exit");
    key(QX5_PRJ_KEY_F2);
    EXPECT_EQ(qx5_current_screen, QX5_SCR_800x600);
    key(QX5_PRJ_KEY_F3);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXIT);
    EXPECT_EQ(exit_calls, 0);
    touch_panel(10 + 70, 192 + 35);  // Exit
    EXPECT_EQ(qx5_current_screen, QX5_SCR_GOODBYE);
    EXPECT_EQ(qx5_key_click_enable, 0);
    EXPECT_EQ(exit_calls, 0) << "the goodbye screen is shown first";
    save("goodbye");
    cycle();
    EXPECT_EQ(exit_calls, 1) << "the first redraw after its creation ends the process";
    EXPECT_EQ(exit_status, 0);
}

TEST_F(FlashingRun, ProgressIsShownWhileTheUnitIsProgrammed)
{
    const std::map<std::string, std::string> files = Archive();
    Start("video=mxcfb0:800x600M-16\n", &files);
    select("unit_a.3lf");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    ASSERT_EQ(prj::exeflag.load(), 1);
    task_ = std::thread(executescript);

    // The middle of the programming: every line of the screen has its text of the run.
    const bool seen = cycle_until([&] {
        return prj::percent >= 45 && prj::percent <= 75 && status().rfind("writing flash: ", 0) == 0;
    });
    ASSERT_TRUE(seen) << "percent " << prj::percent << ", status \"" << status() << "\"";
    EXPECT_EQ(prj::exeflag.load(), 1);
    EXPECT_EQ(message(), "Unit A: flash programming");
    EXPECT_NE(Text(prj::eolscrfilename.s).find("unit_a.3lf"), std::string::npos) << Text(prj::eolscrfilename.s);
    save("execute_running");
    touch_back();  // inactive while the unit is programmed
    EXPECT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);

    // The run ends with the steady success verdict, the unit holding the image.
    ASSERT_TRUE(cycle_until([] { return prj::exeflag == 0; }));
    task_.join();
    EXPECT_EQ(prj::eol_returnvalue.load(), 0);
    cycles(3);
    EXPECT_EQ(message(), QX5_PRJ_SUCCESS_TEXT);
    EXPECT_EQ(status(), "");
    save("execute_flash_success");
    EXPECT_EQ(unit_->boot_loader().Flash(), qx5test::ProgrammedBytes(kImage));
    EXPECT_EQ(unit_->boot_loader().Counters().write_faults, 0u);
    touch_back();
    EXPECT_EQ(qx5_current_screen, QX5_SCR_800x600);
}

// The frame drives the backlight and the buzzer setting from the project's variables, on the
// cycle that changes them and not again.
TEST_F(LoaderScreens, FrameOutputsFollowTheProjectVariables)
{
    qx5test::shell_commands().clear();
    qx5_shell_set_runner(qx5test::record_shell_command);
    Start("video=mxcfb0:800x480M-16\n");
    cycles(3);
    EXPECT_TRUE(qx5test::shell_commands().empty()) << "lit at start, as the terminal boots";
    EXPECT_EQ(qx5_buzzer_on, 0);
    prj::backlight = 0;
    prj::buzzer = 1;
    cycles(5);
    const std::string off = "echo 0 > " + R8K2_TerminalPath(QX5_BACKLIGHT_SWITCH);
    EXPECT_EQ(qx5test::shell_commands(), std::vector<std::string>({off}));
    EXPECT_EQ(qx5_buzzer_on, 1);
    prj::backlight = 1;
    prj::buzzer = 0;
    cycle();
    EXPECT_EQ(qx5test::shell_commands(), std::vector<std::string>({off, "echo 1 > " + R8K2_TerminalPath(QX5_BACKLIGHT_SWITCH)}));
    EXPECT_EQ(qx5_buzzer_on, 0);
    qx5_shell_set_runner(nullptr);
}

// While a run is asked for, F4 (key and button) asks for the abort, and the run ends aborted;
// afterwards neither asks.
TEST_F(LoaderScreens, AbortOnlyWhileRunning)
{
    Start("video=mxcfb0:800x480M-16\n");
    select("good.3lf");
    for (bool by_key : {true, false}) {
        SCOPED_TRACE(by_key ? "key" : "button");
        key(QX5_PRJ_KEY_F4);
        ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
        if (by_key) key(QX5_PRJ_KEY_F4);
        else touch_abort();
        EXPECT_TRUE(R8K2_EOL_GUI_AbortRequested());
        run_task();
        EXPECT_EQ(prj::eol_returnvalue.load(), -144);
        EXPECT_FALSE(R8K2_EOL_GUI_AbortRequested());
        // Not running: neither the key nor the button asks.
        key(QX5_PRJ_KEY_F4);
        touch_abort();
        EXPECT_FALSE(R8K2_EOL_GUI_AbortRequested());
        EXPECT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
        touch_back();
        ASSERT_EQ(qx5_current_screen, QX5_SCR_800x480);
    }
}

// Physical F3 after a run returns to the browser as it was (as the touch button does); during a
// run it moves the browser up one directory, and at the top level it opens the exit screen, which
// remembers the execution screen.
TEST_F(LoaderScreens, PhysicalBackOnTheExecutionScreen)
{
    Start("video=mxcfb0:800x480M-16\n");
    select("devices");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_DIALOG);
    key(QX5_PRJ_KEY_F4);
    key(QX5_PRJ_KEY_F4);  // u1: a plain directory is entered at once
    ASSERT_EQ(path(), "./devices/u1");
    key(QX5_PRJ_KEY_F4);  // a.3lf
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
    EXPECT_EQ(prj::eol_returnvalue.load(), 0);
    key(QX5_PRJ_KEY_F3);
    EXPECT_EQ(qx5_current_screen, QX5_SCR_800x480);
    EXPECT_EQ(path(), "./devices/u1");
    EXPECT_EQ(rows(), std::vector<std::string>({">a.3lf"}));

    key(QX5_PRJ_KEY_F4);  // a.3lf again
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    key(QX5_PRJ_KEY_F3);  // the run is still asked for: the browser goes up
    EXPECT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
    touch_back();
    ASSERT_EQ(qx5_current_screen, QX5_SCR_800x480);
    EXPECT_EQ(path(), "./devices");
    key(QX5_PRJ_KEY_F3);
    ASSERT_EQ(path(), ".");
    select("good.3lf");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    key(QX5_PRJ_KEY_F3);  // the run is still asked for
    EXPECT_EQ(qx5_current_screen, QX5_SCR_EXIT);
    EXPECT_EQ(previous_screen, QX5_SCR_EXECUTE);
    EXPECT_EQ(prj::exeflag.load(), 1);
    key(QX5_PRJ_KEY_F2);
    EXPECT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
}

// No archive: the message in the path line, an empty list, Enter does nothing.
TEST_F(LoaderScreens, NoArchive)
{
    // A process starts without any archive: forget one that an earlier test of this process opened.
    R8K2_EOL_GUI_OpenCfgZipFile(dir_.file("none.zip").c_str());
    Start("video=mxcfb0:640x480M-16\n", nullptr);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_640x480);
    EXPECT_EQ(prj::valid_zip_file, 0);
    EXPECT_EQ(path(), "*** NO VALID ZIP FILE WAS FOUND ***");
    EXPECT_EQ(Text(prj::qx5_prj_version.s), "1.0.5");
    cycles(3);
    EXPECT_EQ(path(), "*** NO VALID ZIP FILE WAS FOUND ***");
    EXPECT_TRUE(rows().empty());
    key(QX5_PRJ_KEY_F4);
    EXPECT_EQ(qx5_current_screen, QX5_SCR_640x480);
    EXPECT_EQ(prj::exeflag.load(), 0);
    save("no_archive_640x480");
}

// A terminal that trusts a key: a signed archive opens with the key on the path line; the same
// archive changed after it was signed is refused at the next start with its name and the reason,
// nothing is listed and Enter does nothing.
TEST_F(LoaderScreens, SignedArchiveOrItsRefusal)
{
    const std::string id = qx5test::MinisignKeyPair(dir_.path(), "author");
    qx5test::InstallPublicKey(dir_.path(), "author", dir_.file("etc/marlin/trusted-keys"));
    qx5test::MakeDirs(dir_.file("apps"));
    const std::string zip = qx5test::MakeArchive(dir_.file("apps"), "marlin_vela_test_cfg", kArchive);
    ASSERT_TRUE(qx5test::MinisignSign(dir_.path(), "author", zip, "screens"));
    const std::string signed_bytes = qx5test::ReadFile(zip);
    Start("video=mxcfb0:640x480M-16\n", nullptr);
    EXPECT_EQ(prj::valid_zip_file, 1);
    cycles(3);
    EXPECT_EQ(Text(prj::currpath.s), "marlin_vela_test_cfg.zip (signed " + id + "): .");
    EXPECT_FALSE(rows().empty());
    TearDownScreensOnly();

    qx5test::WriteFile(zip, signed_bytes + "tail");
    Start("video=mxcfb0:640x480M-16\n", nullptr);
    EXPECT_EQ(prj::valid_zip_file, 0);
    EXPECT_EQ(prj::exeflag.load(), 0);
    cycles(3);
    EXPECT_EQ(Text(prj::currpath.s), "*** marlin_vela_test_cfg.zip: signature does not match the archive ***");
    EXPECT_TRUE(rows().empty());
    key(QX5_PRJ_KEY_F4);
    EXPECT_EQ(prj::exeflag.load(), 0);
    EXPECT_NE(qx5test::ReadFile(dir_.file("mnt/floppy/marlin.log"))
                  .find("is refused: signature does not match the archive (key " + id + ") - error -197"),
              std::string::npos);
    save("refused_archive_640x480");
}

// An archive whose memory.ini is damaged cannot be used: the path line says so, nothing is
// listed, its autorun does not start and Enter does nothing.
TEST_F(LoaderScreens, ArchiveWithADamagedMemoryIni)
{
    std::map<std::string, std::string> files = kArchive;
    files["autorun.txt"] = "good.3lf\n";
    files["memory.ini"] = "[KBT-S]\nHWcode=18\nCPUcode=5\nCPUnumber=0\nInternalFlashStart=0xE0\nInternalFlashEnd=0xFF\n\n";
    files["CPU.dat"] = "5: S12X\n";
    qx5test::MakeDirs(dir_.file("apps"));
    const std::string zip = qx5test::MakeArchive(dir_.file("apps"), "marlin_vela_test_cfg", files);
    ASSERT_TRUE(qx5test::DamageMember(zip, "memory.ini"));
    Start("video=mxcfb0:640x480M-16\n", nullptr);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_640x480);
    EXPECT_EQ(prj::valid_zip_file, 0);
    EXPECT_EQ(prj::exeflag.load(), 0);
    cycles(3);
    EXPECT_EQ(path(), "*** THE ZIP FILE CANNOT BE USED ***");
    EXPECT_TRUE(rows().empty());
    key(QX5_PRJ_KEY_F4);
    EXPECT_EQ(qx5_current_screen, QX5_SCR_640x480);
    EXPECT_EQ(prj::exeflag.load(), 0);
    save("unusable_archive_640x480");
}

// An autorun entry starts on the execution screen; Back leads to the chosen browser.
TEST_F(LoaderScreens, Autorun)
{
    std::map<std::string, std::string> files = kArchive;
    files["autorun.txt"] = "good.3lf\n";
    Start("video=mxcfb0:480x272M-16\n", &files);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    EXPECT_EQ(previous_screen, QX5_SCR_480x272);
    run_task();
    EXPECT_EQ(message(), QX5_PRJ_SUCCESS_TEXT);
    save("execute_480x272");
    touch_back();
    EXPECT_EQ(qx5_current_screen, QX5_SCR_480x272);
}

// Each browser layout by the kernel command line, with its grid rows; an unreadable or foreign
// command line gives the smallest.
TEST_F(LoaderScreens, ScreenChoice)
{
    const struct {
        const char *cmdline;  // empty: no /proc/cmdline
        int16_t screen;
        UINT rows;
        const char *png;
    } cases[] = {
        {"video=mxcfb0:800x600M-16\n", QX5_SCR_800x600, 14, nullptr},
        {"video=mxcfb0:800x480M-16\n", QX5_SCR_800x480, 10, "browser_800x480"},
        {"video=mxcfb0:640x480M-16\n", QX5_SCR_640x480, 10, "browser_640x480"},
        {"video=mxcfb0:480x272M-16\n", QX5_SCR_480x272, 3, "browser_480x272"},
        {"video=mxcfb0:600x800M-16\n", QX5_SCR_600x800, 14, "browser_600x800"},
        {"video=mxcfb0:480x800M-16\n", QX5_SCR_480x800, 14, "browser_480x800"},
        {"video=mxcfb0:1024x768M-16\n", QX5_SCR_480x272, 3, nullptr},
        {"console=ttymxc0 root=/dev/mmcblk0p2\n", QX5_SCR_480x272, 3, nullptr},
        {"", QX5_SCR_480x272, 3, nullptr},
    };
    for (const auto &c : cases) {
        TearDown();
        old_cwd_.clear();
        Start(c.cmdline);
        EXPECT_EQ(qx5_current_screen, c.screen) << c.cmdline;
        EXPECT_EQ(prj::gridrows, c.rows) << c.cmdline;
        EXPECT_EQ(rows().front(), ">bad.3lf") << c.cmdline;
        if (c.png != nullptr) save(c.png);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        unlink(dir_.file("proc/cmdline").c_str());
        unlink(dir_.file("apps/marlin_vela_test_cfg.zip").c_str());
    }
}

// An old archive left beside the new one: the station opens neither; the start-up's verdict is a
// failure that names both (the autorun that cannot run), and the browser says which are there.
TEST_F(LoaderScreens, SeveralArchivesOpenNone)
{
    qx5test::MakeDirs(dir_.file("apps"));
    qx5test::MakeArchive(dir_.file("apps"), "marlin_vela_old_cfg", kArchive);
    Start("video=mxcfb0:800x600M-16\n");
    EXPECT_EQ(prj::valid_zip_file, 0);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
    EXPECT_EQ(prj::eol_returnvalue.load(), -195);
    cycles(2);
    EXPECT_EQ(Text(*qx5_loader::storage.execute.state.text), "FAIL");
    EXPECT_EQ(Text(prj::callbackmsg.s), "2 configuration archives on the drive, none opened: marlin_vela_old_cfg.zip, "
                                        "marlin_vela_test_cfg.zip; leave only one (error -195)");
    save("execute_failure_several_archives");
    touch_back();
    ASSERT_EQ(qx5_current_screen, QX5_SCR_800x600);
    EXPECT_EQ(Text(prj::currpath.s),
              "*** 2 ZIP FILES FOUND, NONE OPENED: marlin_vela_old_cfg.zip, marlin_vela_test_cfg.zip ***");
    const std::string log = qx5test::ReadFile(dir_.file("mnt/floppy/marlin.log"));
    EXPECT_NE(log.find("2 configuration archives in .., none opened - error -195"), std::string::npos) << log;
    EXPECT_NE(log.find("marlin_vela_old_cfg.zip\n"), std::string::npos) << log;
    EXPECT_NE(log.find("marlin_vela_test_cfg.zip\n"), std::string::npos) << log;
    save("browser_several_archives");
}

// A failure says what failed and why on the screen: the unit that stops answering while it is
// programmed, and a file that the check before the run refuses (nothing is sent then). The bar
// shows where the run stopped, not 100 %.
TEST_F(FlashingRun, FailuresSayWhatFailedAndWhy)
{
    struct {
        const char *name;
        bool complete_file;  // false: the S19 file has no termination record
        const char *status;
        const char *png;
    } cases[] = {
        // The script is named beside the state; the line says what failed and why.
        {"silent node", true, "no answer from node 5 after 1500 ms while sending S19 line 6 (error -161)",
         "execute_failure_silent_node"},
        {"refused file", false,
         "refused before the run: app.s19: no termination record after the last data line (error -196)",
         "execute_failure_refused_file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> files = Archive();
        if (!c.complete_file) {
            std::string &s19 = files["app.s19"];
            s19.erase(s19.find("\nS8") + 1);
        }
        unit_->boot_loader().SilentOnLine(5);
        const size_t lines_before = unit_->boot_loader().Lines().size();
        TearDownScreensOnly();
        Start("video=mxcfb0:800x600M-16\n", &files);
        select("unit_a.3lf");
        key(QX5_PRJ_KEY_F4);
        ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
        task_ = std::thread(executescript);
        ASSERT_TRUE(cycle_until([] { return prj::exeflag == 0; }));
        task_.join();
        EXPECT_NE(prj::eol_returnvalue.load(), 0);
        cycles(3);
        EXPECT_EQ(message(), QX5_PRJ_FAILURE_TEXT);
        EXPECT_EQ(status(), c.status);
        // The whole reason is on the screen: the status box holds it, broken at its blanks.
        const qx5_descriptor_SimpleText *box = qx5_loader::storage.execute.status.descriptor;
        const QRect needed = QFontMetrics(qx5_qfont(box->font))
                                 .boundingRect(QRect(0, 0, box->width, box->height), qx5_simple_text_flags(box),
                                               QString::fromStdString(c.status));
        EXPECT_LE(needed.width(), box->width);
        EXPECT_LE(needed.height(), box->height);
        EXPECT_LT(prj::percent.load(), 100);
        save(c.png);
        if (!c.complete_file) {
            EXPECT_EQ(unit_->boot_loader().Lines().size(), lines_before) << "nothing was sent";
        }
    }
}

// A devices run of two units, each programming the unit's flash: the bar counts the whole run
// (each unit half of it, each of a unit's three steps a third of its half), so it only moves
// forward over the run while every step's own percentage starts again; beside the bar the screen
// says which unit of how many runs, and the success names every script it ran.
TEST_F(FlashingRun, ADevicesRunShowsItsUnitAndNamesEveryScript)
{
    std::map<std::string, std::string> files = Archive();
    for (const char *unit : {"u1", "u2"}) {
        files[std::string("devices/") + unit + "/app.s19"] = files["app.s19"];
        files[std::string("devices/") + unit + "/" + unit + ".3lf"] = files["unit_a.3lf"];
    }
    files.erase("unit_a.3lf");
    files.erase("app.s19");
    Start("video=mxcfb0:800x600M-16\n", &files);
    select("devices");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_DIALOG);
    key(QX5_PRJ_KEY_F1);  // run it whole
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    // Every draw's bar, against the one before it.
    int last_bar = 0, drops = 0;
    std::string drops_seen;
    const auto watch_bar = [&] {
        const int bar = qx5_loader::storage.execute.bar.value;
        if (bar < last_bar) {
            ++drops;
            drops_seen += " " + std::to_string(last_bar) + "->" + std::to_string(bar);
        }
        last_bar = bar;
    };
    task_ = std::thread(executescript);
    for (int unit = 1; unit <= 2; ++unit) {
        const std::string script = "u" + std::to_string(unit) + ".3lf", of = "unit " + std::to_string(unit) + " of 2";
        // The flash step (the second of BootLoader, ProgramFlash, RestartApplication) halfway.
        ASSERT_TRUE(cycle_until([&] {
            watch_bar();
            const uint32_t step = R8K2_EOL_GUI_GetCallbackPercent();
            return shown_name() == script && shown_unit() == of && status().rfind("writing flash: ", 0) == 0 &&
                   step >= 30 && step <= 70;
        })) << shown_name() << " / " << shown_unit() << " / " << status();
        EXPECT_EQ(state(), "Running");
        // The step's words say what it does; the bar, where the run is: within the unit's half,
        // past its first step, short of its last.
        EXPECT_NE(status().find(" % of the file, "), std::string::npos) << status();
        EXPECT_NE(status().find(" bytes written"), std::string::npos) << status();
        const int low = 50 * (unit - 1) + 50 / 3, high = 50 * (unit - 1) + 100 / 3 + 1;
        EXPECT_GE(qx5_loader::storage.execute.bar.value, low) << of;
        EXPECT_LE(qx5_loader::storage.execute.bar.value, high) << of;
        EXPECT_EQ(prj::percent.load(), (UINT)qx5_loader::storage.execute.bar.value) << "the number is the bar's";
        save("execute_running_unit_" + std::to_string(unit) + "_of_2");
    }
    ASSERT_TRUE(cycle_until([&] {
        watch_bar();
        return prj::exeflag == 0;
    }));
    task_.join();
    cycles(1);
    watch_bar();
    EXPECT_EQ(drops, 0) << "the bar went back:" << drops_seen;
    EXPECT_EQ(last_bar, 100);
    EXPECT_EQ(prj::eol_returnvalue.load(), 0);
    cycles(3);
    EXPECT_EQ(state(), "PASS");
    EXPECT_EQ(message(), QX5_PRJ_SUCCESS_TEXT);
    EXPECT_EQ(status(), "2 units done: u1/u1.3lf, u2/u2.3lf");
    EXPECT_EQ(shown_status(), status());
    save("execute_success_devices");
}

// Nothing answers the scan: from its "PLEASE RESET DEVICE NOW" until its wait for the reset is
// over the prompt stays on the screen, red, whatever the reports meanwhile; then the failure.
TEST_F(FlashingRun, TheManualResetPromptStaysForTheWholeWait)
{
    unit_->Stop();
    const std::map<std::string, std::string> files = Archive();
    Start("video=mxcfb0:480x272M-16\n", &files);
    select("unit_a.3lf");
    hold_key(QX5_PRJ_KEY_F4, 3);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    task_ = std::thread(executescript);
    const std::string prompt = "*** PLEASE RESET DEVICE NOW ***";
    int during = 0, shown = 0;
    bool saved = false;
    QElapsedTimer waited;
    waited.start();
    while (prj::exeflag == 1 && waited.elapsed() < 120000) {
        QTest::qWait(20);
        // The wait begins once and ends once: awaited before and after the draw means during it.
        const bool before = R8K2_EOL_GUI_ManualResetAwaited();
        cycle();
        if (!before || !R8K2_EOL_GUI_ManualResetAwaited()) continue;
        ++during;
        if (message() == prompt && qx5_loader::storage.execute.message.foreground == qx5_loader::kRed) ++shown;
        if (!saved) save("execute_manual_reset_480x272");
        saved = true;
    }
    ASSERT_EQ(prj::exeflag.load(), 0);
    task_.join();
    EXPECT_GT(during, 10) << "the wait lasts many display cycles";
    EXPECT_EQ(shown, during);
    cycles(2);
    EXPECT_EQ(state(), "FAIL");
    EXPECT_NE(message(), prompt);
    EXPECT_NE(status().find("(error -"), std::string::npos) << status();
    save("execute_failure_nothing_answered_480x272");
}

// The status lines hold the whole text when it fits; a long path loses directories from its
// left first, so the file and its line stay; only what cannot fit otherwise loses its end.
TEST_F(LoaderScreens, TheStatusLinesShowTheWholeReason)
{
    Start("video=mxcfb0:480x272M-16\n");
    const qx5_descriptor_SimpleText box = {460, 78, 0, 0, &qx5_font_descriptor_ArialRegular16, nullptr};
    const std::string three_lines =
        "no answer from node 5 after 1500 ms while sending S19 line 6 of the file; the controller stopped answering "
        "while its flash was written, so it waits in its boot loader (error -161)";
    const std::string deep = "refused before the run: devices/line_3_hydraulics/unit_a_main_controller/firmware/"
                             "release_2026_12/app_main_controller.s19:12: no termination record after the last data "
                             "line (+2 more in the log) (error -196)";
    const struct {
        std::string text;
        std::string shown;  // empty: the text as it is
        const char *kept;   // what the shown text must hold
    } cases[] = {
        {"no answer from node 5 after 1500 ms while sending S19 line 6 (error -161)", "", ""},
        {three_lines, "", ""},
        {deep, "", "refused before the run: .../"},
        {deep, "", "app_main_controller.s19:12: no termination record"},
        {std::string(600, 'x'), "", "..."},
    };
    const QFontMetrics metrics(qx5_qfont(box.font));
    for (const auto &c : cases) {
        const std::string shown = qx5_loader::fit_to_box(c.text, &box);
        if (c.kept[0] == '\0') EXPECT_EQ(shown, c.text);
        else EXPECT_NE(shown.find(c.kept), std::string::npos) << shown;
        const QRect needed = metrics.boundingRect(QRect(0, 0, box.width, box.height), qx5_simple_text_flags(&box),
                                                  QString::fromStdString(shown));
        EXPECT_LE(needed.width(), box.width) << shown;
        EXPECT_LE(needed.height(), box.height) << shown;
    }
}

// A script deep in the archive refused before the run, in the smallest and a large layout: the
// status lines show the whole reason with the script's path shortened from its left, its
// file:line and the code kept; the published reason keeps the whole path.
TEST_F(LoaderScreens, ALongReasonIsReadableInEveryLayout)
{
    const std::string script = "devices/line_3_hydraulics/unit_a_main_controller/release_2026_12/flash_main_controller.3lf";
    std::map<std::string, std::string> files = kArchive;
    files["autorun.txt"] = script + "\n";
    files[script] = "Msg=unit A\nFrobnicate 1 2 3\nEnd\n";
    for (const char *layout : {"480x272", "800x600"}) {
        SCOPED_TRACE(layout);
        TearDownScreensOnly();
        Start(std::string("video=mxcfb0:") + layout + "M-16\n", &files);
        ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
        run_task();
        EXPECT_NE(prj::eol_returnvalue.load(), 0);
        cycles(2);
        EXPECT_EQ(state(), "FAIL");
        EXPECT_NE(status().find(script + ":2: "), std::string::npos) << status();
        const std::string shown = shown_status();
        EXPECT_NE(shown.find(".../"), std::string::npos) << shown;
        EXPECT_NE(shown.find("flash_main_controller.3lf:2: "), std::string::npos) << shown;
        EXPECT_EQ(shown.substr(shown.rfind(" (error ")), status().substr(status().rfind(" (error "))) << shown;
        const qx5_descriptor_SimpleText *box = qx5_loader::storage.execute.status.descriptor;
        const QRect needed = QFontMetrics(qx5_qfont(box->font))
                                 .boundingRect(QRect(0, 0, box->width, box->height), qx5_simple_text_flags(box),
                                               QString::fromStdString(shown));
        EXPECT_LE(needed.width(), box->width);
        EXPECT_LE(needed.height(), box->height);
        save(std::string("execute_failure_long_path_") + layout);
    }
}

TEST(ScreenChoiceLine, SevenCharactersAfterTheFirstColon)
{
    const struct {
        const char *line;
        int16_t screen;
    } cases[] = {
        {"video=mxcfb0:800x480M-16", QX5_SCR_800x480},
        {"video=mxcfb0:1024x768", QX5_SCR_480x272},  // reads 1024x76
        {"a:600x800 video=mxcfb0:480x272", QX5_SCR_600x800},  // the first colon counts
        {"video=mxcfb0:480x800", QX5_SCR_480x800},
        {"video=mxcfb0:80", QX5_SCR_480x272},
        {"video=mxcfb0", -1},
        {"video=mxc:800x600", -1},
        {"", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(qx5_screen_for_cmdline_line(c.line), c.screen) << c.line;
}

TEST(LoaderTexts, TranslateGivesTheTableOnlyForLanguageZero)
{
    EXPECT_STREQ(qx5_prj_translate(15, 0), "*** NO VALID ZIP FILE WAS FOUND ***");
    EXPECT_STREQ(qx5_prj_translate(2, 0), "F1\nUp");
    EXPECT_STREQ(qx5_prj_translate(0, 0), "");
    EXPECT_STREQ(qx5_prj_translate(16, 0), "*** THE ZIP FILE CANNOT BE USED ***");
    EXPECT_EQ(qx5_prj_translate(17, 0), nullptr);
    EXPECT_EQ(qx5_prj_translate(2, 1), nullptr);
}

}  // namespace
