// The loader's screens on the offscreen platform, for the screen suites: a terminal root with
// the kernel command line, the log directory and the configuration archive beside the working
// directory; a qx5_Shell without its timer whose display cycles the test runs; physical keys and
// touches as Qt events; and a simulated controller for runs that flash a unit.
#ifndef QX5_LOADER_FIXTURE_H
#define QX5_LOADER_FIXTURE_H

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
#include <vector>

#include "../runtime/qx5_gui_app.h"
#include "R8K2_EOL_support_functions.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_canbus_hub.h"
#include "qx5_display_shell.h"
#include "qx5_indicators.h"
#include "qx5_kbt_test_support.h"
#include "qx5_loader_project.h"
#include "qx5_loader_screen_parts.h"
#include "qx5_loader_screens.h"
#include "qx5_outputs.h"
#include "qx5_s19_test_support.h"
#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace loadertest {


inline std::string Text(const STRING1 &s) { return std::string(s.body, s.current_length); }

inline const std::string &ScreenshotDir()
{
    static const std::string dir = [] {
        char cwd[PATH_MAX];
        const std::string d = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/screens";
        QDir().mkpath(QString::fromStdString(d));
        return d;
    }();
    return dir;
}

inline int exit_calls = 0;
inline int exit_status = -1;
inline int exit_exeflag = -1;  // the run request when the process was ended
inline void RecordExit(int status)
{
    ++exit_calls;
    exit_status = status;
    exit_exeflag = prj::exeflag.load();
}

inline const std::map<std::string, std::string> kArchive = {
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
        exit_exeflag = -1;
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

    // Ends the screens of a Start, so that the next Start begins afresh with a new archive.
    void TearDownScreensOnly()
    {
        if (shell_ == nullptr) return;
        LoaderScreens::TearDown();
        shell_ = nullptr;
        old_cwd_.clear();
        unlink(dir_.file("apps/marlin_vela_test_cfg.zip").c_str());
    }

    void cycle() { shell_->draw_new_scene(); }
    void cycles(int n)
    {
        for (int i = 0; i < n; ++i) cycle();
    }
    // A physical key held for two cycles: it acts once.
    void key(int index) { hold_key(index, 2); }
    // F1 to F4 pressed, held for held display cycles, released, and one more cycle.
    void hold_key(int index, int held)
    {
        static const Qt::Key kKeys[] = {Qt::Key_A, Qt::Key_H, Qt::Key_O, Qt::Key_V};
        QTest::keyPress(shell_, kKeys[index]);
        cycles(held);
        QTest::keyRelease(shell_, kKeys[index]);
        cycle();
    }
    // A touch at (x, y) held for held display cycles (the release is taken on the cycle after
    // the last one held), as a finger on the glass: the press is latched on the first cycle.
    void tap(int x, int y, int held)
    {
        QTest::mousePress(shell_, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
        cycles(held);
        QTest::mouseRelease(shell_, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
        cycle();
    }
    // A touch inside the common screens' panel, centred on the display.
    void touch_panel(int x, int y) { touch((width_ - 480) / 2 + x, (height_ - 272) / 2 + y); }
    void touch(int x, int y) { tap(x, y, 1); }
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
    // The path inside the archive; the line names the archive first.
    std::string path()
    {
        const std::string line = Text(prj::currpath.s), archive = "marlin_vela_test_cfg.zip (unsigned): ";
        return line.compare(0, archive.size(), archive) == 0 ? line.substr(archive.size()) : line;
    }
    std::string message() { return Text(prj::msg.s); }
    std::string status() { return Text(prj::callbackmsg.s); }
    // The execution screen's state word, script line, unit beside the bar and status lines as shown.
    std::string state() { return Text(*qx5_loader::storage.execute.state.text); }
    std::string shown_name() { return Text(*qx5_loader::storage.execute.name.text); }
    std::string shown_unit() { return Text(*qx5_loader::storage.execute.unit.text); }
    std::string shown_status() { return Text(*qx5_loader::storage.execute.status.text); }

    qx5test::TempDir dir_;
    qx5test::ScopedTerminalRoot root_{dir_.path()};
    std::string old_cwd_;
    qx5_Shell *shell_ = nullptr;
    KeyFilter keys_;
    int width_ = 0, height_ = 0;
};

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

    const std::string kData = QX5_TEST_DATA_DIR "/winloader/";
    const qx5test::S19Image kImage = {{0xE08000, qx5test::FlashPattern(12000, 1)}};
    qx5sim::CanBusHub hub_;
    std::unique_ptr<qx5sim::KbtControllerSim> unit_;
    std::thread task_;
};

}  // namespace loadertest

#endif
