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
#include "R8K2_PMEMINI.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_canbus_hub.h"
#include "qx5_display_shell.h"
#include "../runtime/qx5_gpio_fixture.h"  // the shell-command recorder
#include "qx5_indicators.h"
#include "qx5_kbt_test_support.h"
#include "qx5_loader_project.h"
#include "qx5_outputs.h"
#include "qx5_s19_test_support.h"
#include "qx5_test_support.h"

namespace {

std::string Text(const STRING1 &s) { return std::string(s.body, s.current_length); }

const std::string &ScreenshotDir()
{
    static const std::string dir = [] {
        char cwd[PATH_MAX];
        const std::string d = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/screens";
        QDir().mkpath(QString::fromStdString(d));
        return d;
    }();
    return dir;
}

int exit_calls = 0;
int exit_status = -1;
void RecordExit(int status)
{
    ++exit_calls;
    exit_status = status;
}

const std::map<std::string, std::string> kArchive = {
    {"bad.3lf", "Msg=bad\nerror('fails')\n"},
    {"good.3lf", "Msg=good\nEnd\n"},
    {"devices/u1/a.3lf", "Msg=unit\nEnd\n"},
};

// A terminal root with the kernel command line and the log directory, the application's
// working directory apps/marlin and, beside it, the configuration archive (when given).
class LoaderScreens : public ::testing::Test {
protected:
    void Start(const std::string &cmdline, const std::map<std::string, std::string> *archive = &kArchive)
    {
        ScreenshotDir();
        qx5test::gui_app();
        qx5test::MakeDirs(dir_.file("mnt/floppy"));
        qx5test::MakeDirs(dir_.file("apps/marlin"));
        if (!cmdline.empty()) {
            qx5test::MakeDirs(dir_.file("proc"));
            qx5test::WriteFile(dir_.file("proc/cmdline"), cmdline);
        }
        if (archive != nullptr) qx5test::MakeArchive(dir_.file("apps"), "marlin_vela_test_cfg", *archive);
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.file("apps/marlin").c_str()), 0);

        qx5_display_reset();
        qx5_outputs_reset();
        qx5_prj_init_global_data();
        previous_screen = 0;
        exit_calls = 0;
        exit_status = -1;
        qx5_prj_set_exit(RecordExit);
        shell_ = new qx5_Shell(nullptr, false);
        qx5_disp_set_project(&qx5_loader_project_display);
        qx5_disp_init();
        const qx5_browser_layout *l = qx5_browser_layout_of(qx5_prj_browser_screen());
        shell_->resize(l->width, l->height);
        width_ = l->width, height_ = l->height;
        shell_->installEventFilter(&keys_);
        cycle();
    }
    void TearDown() override
    {
        delete shell_;
        qx5_display_reset();
        qx5_outputs_reset();
        qx5_free_temporary_strings();
        qx5_prj_set_exit(nullptr);
        R8K2_LOG_SetVerboseLevel(1);
        if (!old_cwd_.empty()) {
            EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        }
    }

    void cycle() { shell_->draw_new_scene(); }
    void cycles(int n)
    {
        for (int i = 0; i < n; ++i) cycle();
    }
    // A physical key held for one cycle: it acts once.
    void key(int index)
    {
        static const Qt::Key kKeys[] = {Qt::Key_A, Qt::Key_H, Qt::Key_O, Qt::Key_V};
        QTest::keyPress(shell_, kKeys[index]);
        cycle();
        cycle();
        QTest::keyRelease(shell_, kKeys[index]);
        cycle();
    }
    // A touch inside the common screens' panel, centred on the display.
    void touch_panel(int x, int y) { touch((width_ - 480) / 2 + x, (height_ - 272) / 2 + y); }
    void touch(int x, int y)
    {
        QTest::mousePress(shell_, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
        cycle();
        QTest::mouseRelease(shell_, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
        cycle();
    }
    // The execution screen's buttons.
    void touch_back() { touch_panel(170 + 70, 196 + 32); }
    void touch_abort() { touch_panel(330 + 70, 196 + 32); }

    // The rows the browser shows, the selected one marked with ">".
    std::vector<std::string> rows()
    {
        std::vector<std::string> r;
        for (UINT row = 0; row < prj::gridrows; ++row) {
            const STRING1 *cell = PopulateGrid(row, 0);
            const std::string text = cell != nullptr ? Text(*cell) : "";
            if (!text.empty()) r.push_back((GridBackground(row, 0) == QX5_PRJ_SELECTED_ROW_COLOUR ? ">" : "") + text);
        }
        qx5_free_temporary_strings();
        return r;
    }
    // Moves the selection to name with F1 and F2.
    void select(const std::string &name)
    {
        for (int i = 0; i < 20; ++i) key(QX5_PRJ_KEY_F1);
        for (int i = 0; i < 20; ++i) {
            for (const auto &row : rows())
                if (row == ">" + name) return;
            key(QX5_PRJ_KEY_F2);
        }
        FAIL() << "no row " << name;
    }
    // The project task's cycle, run here so that the test decides when the run happens.
    void run_task()
    {
        ASSERT_EQ(prj::exeflag.load(), 1);
        executescript();
        ASSERT_EQ(prj::exeflag.load(), 0);
        cycle();
    }
    void save(const std::string &name)
    {
        const QString path = QString::fromStdString(ScreenshotDir() + "/" + name + ".png");
        EXPECT_TRUE(shell_->grab(QRect(0, 0, width_, height_)).save(path)) << name;
    }
    std::string path() { return Text(prj::currpath.s); }
    std::string message() { return Text(prj::msg.s); }

    qx5test::TempDir dir_;
    qx5test::ScopedTerminalRoot root_{dir_.path()};
    std::string old_cwd_;
    qx5_Shell *shell_ = nullptr;
    KeyFilter keys_;
    int width_ = 0, height_ = 0;
};

// From the keys to the verdicts and out: scripts, a "devices" directory through the dialog, the
// blinking failure, the buttons active by the run's state, the exit and the goodbye.
TEST_F(LoaderScreens, OperatorPath)
{
    Start("console=ttymxc0 video=mxcfb0:800x600M-16 root=/dev/mmcblk0p2\n");
    ASSERT_EQ(qx5_current_screen, QX5_SCR_800x600);
    EXPECT_EQ(prj::gridrows, 14);
    EXPECT_EQ(prj::valid_zip_file, 1);
    EXPECT_EQ(Text(prj::qx5_prj_version.s), "1.0.5");
    EXPECT_EQ(path(), ".");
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
    }
    EXPECT_EQ(Text(prj::eolscrfilename.s).find("good.3lf") != std::string::npos, true) << Text(prj::eolscrfilename.s);
    save("execute_success");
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
    touch_panel(10 + 70, 192 + 35);  // Exe
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
    EXPECT_EQ(prj::eol_returnvalue.load(), 0);
    EXPECT_EQ(message(), QX5_PRJ_SUCCESS_TEXT);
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

// A unit programmed from the operator's Enter while the screen is watched: the project task runs
// on a thread of its own as on the terminal, the display cycles on, and the screen shows the
// script, its message, the programming's status line and the percentage as they come.
class FlashingRun : public LoaderScreens {
protected:
    void SetUp() override
    {
        qx5test::MakeDirs(dir_.file("dev"));
        qx5sim::CanBusOptions options;
        options.root = dir_.path();
        std::string error;
        ASSERT_TRUE(hub_.Start(options, &error)) << error;
        ASSERT_EQ(R8K2_PMEMINI_ParseFile((kData + "memory.ini").c_str()), R8K2_SUCCESS);
        // Slow enough per line that the middle of the programming lasts many display cycles.
        unit_ = qx5test::StartAB12Controller(hub_.LinePath(0), 5, 3, true, 8);
    }
    void TearDown() override
    {
        if (task_.joinable()) task_.join();
        LoaderScreens::TearDown();
        if (unit_) unit_->Stop();
        hub_.Stop();
    }
    std::map<std::string, std::string> Archive()
    {
        std::map<std::string, std::string> files;
        files["memory.ini"] = qx5test::ReadFile(kData + "memory.ini");
        files["CPU.dat"] = qx5test::ReadFile(kData + "CPU.dat");
        files["app.s19"] = qx5test::ReadFile(qx5test::MakeS19(dir_.path(), "app.s19", kImage, 3));
        files["unit_a.3lf"] = "[INFO CONFIG]\nHwType=2\nNetName=250\n[COMMAND]\nMsg=Unit A: flash programming\n"
                              "BootLoader 5 3 0 AB-12\nProgramFlash \\app.s19\nRestartApplication CPU0\n"
                              "Msg=Unit A: done\nEnd_Unit\nEnd\n";
        return files;
    }
    // Display cycles every 20 ms (faster than the display's 100 ms, so that no stage of the run is
    // missed) until done() holds; false after a minute.
    template <class Done>
    bool cycle_until(Done done)
    {
        QElapsedTimer waited;
        waited.start();
        while (!done()) {
            if (waited.elapsed() > 60000) return false;
            QTest::qWait(20);
            cycle();
        }
        return true;
    }
    std::string status() { return Text(prj::callbackmsg.s); }

    const std::string kData = QX5_TEST_DATA_DIR "/winloader/";
    const qx5test::S19Image kImage = {{0xE08000, qx5test::FlashPattern(12000, 1)}};
    qx5sim::CanBusHub hub_;
    std::unique_ptr<qx5sim::KbtControllerSim> unit_;
    std::thread task_;
};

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
        return prj::percent >= 45 && prj::percent <= 75 && status().rfind("programming page ", 0) == 0;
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

// While a run is asked for, F4 (key and button) asks for the abort; afterwards it does not.
TEST_F(LoaderScreens, AbortOnlyWhileRunning)
{
    Start("video=mxcfb0:800x480M-16\n");
    select("good.3lf");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    // Not running: neither the key nor the button asks.
    prj::exeflag = 0;
    key(QX5_PRJ_KEY_F4);
    touch_abort();
    EXPECT_FALSE(R8K2_EOL_GUI_AbortRequested());
    EXPECT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    // Running: each asks; a run takes the request and clears it.
    for (bool by_key : {true, false}) {
        prj::exeflag = 1;
        cycle();  // the button becomes active on the draw that sees the run
        if (by_key) key(QX5_PRJ_KEY_F4);
        else touch_abort();
        EXPECT_TRUE(R8K2_EOL_GUI_AbortRequested()) << by_key;
        run_task();
        EXPECT_FALSE(R8K2_EOL_GUI_AbortRequested()) << by_key;
    }
    EXPECT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
}

// Physical F3 after a run moves the browser up one directory and returns to it; at the top level
// during a run it opens the exit screen, which remembers the execution screen.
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
