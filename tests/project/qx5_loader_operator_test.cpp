// The operator's path as an operator walks it, on the offscreen platform through the display
// cycle: taps and key presses of realistic lengths on every screen with buttons and every
// layout, each of which must do the one action of the button or key it began on and nothing
// else (no run, abort or repeat that nobody chose); the script that runs is the one selected at
// Enter; an abort belongs to one run; Exit during a run aborts the run and waits for its end
// before the goodbye.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_RECORD.h"
#include "qx5_loader_fixture.h"

namespace {

using namespace loadertest;

// Tap and hold lengths in display cycles: 100 ms, the 150-250 ms of an ordinary tap, a long press.
const int kLengths[] = {1, 2, 3, 6};

// What the operator can see of the application after an input has settled.
struct Outcome {
    int16_t screen;  // kBrowser: the browser screen of the layout
    int exeflag;
    bool abort;
    std::string path, selected;
    int exits;
    bool operator==(const Outcome &o) const
    {
        return screen == o.screen && exeflag == o.exeflag && abort == o.abort && path == o.path &&
               selected == o.selected && exits == o.exits;
    }
};
constexpr int16_t kBrowser = -2;

std::ostream &operator<<(std::ostream &out, const Outcome &o)
{
    return out << "{screen " << o.screen << ", exeflag " << o.exeflag << ", abort " << o.abort << ", path " << o.path
               << ", selected " << o.selected << ", exits " << o.exits << "}";
}

// Where a case starts.
enum class From { BrowserGood, BrowserBad, BrowserDevices, Dialog, Running, Ended, Exit };

// A touch button: which one of the shown screen (browser 0-3 F1 to F4; dialog 0 Exe, 1 Cancel,
// 2 Enter; execution 0 Back, 1 Abort; exit 0 Exit, 1 Cancel), or a physical key F1 to F4.
struct Input {
    bool key;
    int index;
};

struct Case {
    const char *name;
    From from;
    Input input;
    Outcome expected;
};

// Each case names where it starts, the button or key, and the one outcome it must have.
// "Running" is a run asked for (good.3lf), "Ended" the same after the project task has run it.
const Case kCases[] = {
    // Touch buttons.
    {"BrowserUp", From::BrowserGood, {false, 0}, {kBrowser, 0, false, ".", "devices", 0}},
    {"BrowserDown", From::BrowserBad, {false, 1}, {kBrowser, 0, false, ".", "devices", 0}},
    {"BrowserBackAtTheTop", From::BrowserGood, {false, 2}, {QX5_SCR_EXIT, 0, false, ".", "good.3lf", 0}},
    {"BrowserEnterScript", From::BrowserGood, {false, 3}, {QX5_SCR_EXECUTE, 1, false, ".", "good.3lf", 0}},
    {"BrowserEnterDevices", From::BrowserDevices, {false, 3}, {QX5_SCR_DIALOG, 0, false, ".", "devices", 0}},
    {"DialogExe", From::Dialog, {false, 0}, {QX5_SCR_EXECUTE, 1, false, ".", "devices", 0}},
    {"DialogCancel", From::Dialog, {false, 1}, {kBrowser, 0, false, ".", "devices", 0}},
    {"DialogEnter", From::Dialog, {false, 2}, {kBrowser, 0, false, "./devices", "u1", 0}},
    {"RunningBackInactive", From::Running, {false, 0}, {QX5_SCR_EXECUTE, 1, false, ".", "good.3lf", 0}},
    {"RunningAbort", From::Running, {false, 1}, {QX5_SCR_EXECUTE, 1, true, ".", "good.3lf", 0}},
    {"EndedBack", From::Ended, {false, 0}, {kBrowser, 0, false, ".", "good.3lf", 0}},
    {"EndedAbortInactive", From::Ended, {false, 1}, {QX5_SCR_EXECUTE, 0, false, ".", "good.3lf", 0}},
    {"ExitExit", From::Exit, {false, 0}, {QX5_SCR_GOODBYE, 0, false, ".", "good.3lf", 1}},
    {"ExitCancel", From::Exit, {false, 1}, {kBrowser, 0, false, ".", "good.3lf", 0}},
    // Physical keys (the key table of the operator's page).
    {"KeyBrowserF1", From::BrowserGood, {true, 0}, {kBrowser, 0, false, ".", "devices", 0}},
    {"KeyBrowserF2", From::BrowserBad, {true, 1}, {kBrowser, 0, false, ".", "devices", 0}},
    {"KeyBrowserF3AtTheTop", From::BrowserGood, {true, 2}, {QX5_SCR_EXIT, 0, false, ".", "good.3lf", 0}},
    {"KeyBrowserF4Script", From::BrowserGood, {true, 3}, {QX5_SCR_EXECUTE, 1, false, ".", "good.3lf", 0}},
    {"KeyBrowserF4Devices", From::BrowserDevices, {true, 3}, {QX5_SCR_DIALOG, 0, false, ".", "devices", 0}},
    {"KeyDialogF1", From::Dialog, {true, 0}, {QX5_SCR_EXECUTE, 1, false, ".", "devices", 0}},
    {"KeyDialogF2", From::Dialog, {true, 1}, {QX5_SCR_DIALOG, 0, false, ".", "devices", 0}},
    {"KeyDialogF3", From::Dialog, {true, 2}, {kBrowser, 0, false, ".", "devices", 0}},
    {"KeyDialogF4", From::Dialog, {true, 3}, {kBrowser, 0, false, "./devices", "u1", 0}},
    // F1 and F2 move the browser's selection behind the execution screen; the run keeps its entry.
    {"KeyRunningF1", From::Running, {true, 0}, {QX5_SCR_EXECUTE, 1, false, ".", "devices", 0}},
    {"KeyRunningF3AtTheTop", From::Running, {true, 2}, {QX5_SCR_EXIT, 1, false, ".", "good.3lf", 0}},
    {"KeyRunningF4", From::Running, {true, 3}, {QX5_SCR_EXECUTE, 1, true, ".", "good.3lf", 0}},
    {"KeyEndedF3", From::Ended, {true, 2}, {kBrowser, 0, false, ".", "good.3lf", 0}},
    {"KeyEndedF4", From::Ended, {true, 3}, {QX5_SCR_EXECUTE, 0, false, ".", "good.3lf", 0}},
    {"KeyExitF1", From::Exit, {true, 0}, {QX5_SCR_GOODBYE, 0, false, ".", "good.3lf", 1}},
    {"KeyExitF2", From::Exit, {true, 1}, {kBrowser, 0, false, ".", "good.3lf", 0}},
    {"KeyExitF3", From::Exit, {true, 2}, {QX5_SCR_EXIT, 0, false, ".", "good.3lf", 0}},
};

struct Layout {
    const char *name;
    const char *cmdline;  // empty: no kernel command line (the fallback)
};
void PrintTo(const Layout &layout, std::ostream *out) { *out << layout.name; }
const Layout kLayouts[] = {
    {"800x600", "video=mxcfb0:800x600M-16\n"}, {"800x480", "video=mxcfb0:800x480M-16\n"},
    {"640x480", "video=mxcfb0:640x480M-16\n"}, {"480x272", "video=mxcfb0:480x272M-16\n"},
    {"600x800", "video=mxcfb0:600x800M-16\n"}, {"480x800", "video=mxcfb0:480x800M-16\n"},
    {"Fallback", ""},
};

class Taps : public LoaderScreens, public ::testing::WithParamInterface<std::tuple<Layout, int>> {
protected:
    void TearDown() override
    {
        Finish();
        LoaderScreens::TearDown();
    }
    // A run asked for by the case is taken by the project task, so that the next case starts
    // without one.
    void Finish()
    {
        if (prj::exeflag == 1) executescript();
    }

    std::string current_dir()
    {
        STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> s{};
        s.s.maximum_length = QX5_PRJ_STRING_CAPACITY;
        R8K2_EOL_GUI_GetCurrentPath(&s.s);
        return Text(s.s);
    }
    Outcome now()
    {
        std::string selected;
        for (const std::string &row : rows())
            if (row[0] == '>') selected = row.substr(1);
        const int16_t shown = qx5_current_screen < QX5_PRJ_BROWSER_COUNT ? kBrowser : qx5_current_screen;
        return {shown, prj::exeflag.load(), R8K2_EOL_GUI_AbortRequested(), current_dir(), selected, exit_calls};
    }

    void Prepare(From from)
    {
        const char *entry = from == From::BrowserBad ? "bad.3lf" : from == From::BrowserDevices || from == From::Dialog ? "devices" : "good.3lf";
        ASSERT_TRUE(R8K2_EOL_GUI_SelectEntry(entry));
        cycles(2);
        switch (from) {
        case From::Dialog: key(QX5_PRJ_KEY_F4); break;
        case From::Running: key(QX5_PRJ_KEY_F4); break;
        case From::Ended:
            key(QX5_PRJ_KEY_F4);
            run_task();
            break;
        case From::Exit: key(QX5_PRJ_KEY_F3); break;
        default: break;
        }
        cycles(2);
    }

    // A touch button of the shown screen.
    QRect button(int index)
    {
        const int16_t shown = qx5_current_screen;
        if (shown < QX5_PRJ_BROWSER_COUNT) {
            // The browser's buttons: a column on the right, or a row at the bottom in portrait.
            const bool portrait = width_ < height_;
            const int w = portrait ? (width_ - 40) / 4 : height_ < 300 ? 110 : 130;
            const int h = portrait ? 80 : std::min(90, (height_ - 40) / 4);
            const int x = portrait ? 8 + index * (w + 8) : width_ - 8 - w;
            const int y = portrait ? height_ - 8 - h : 8 + index * (h + 8);
            return QRect(x, y, w, h);
        }
        // The common screens: a 480x272 panel centred on the display.
        static const int kDialog[][2] = {{10, 192}, {170, 192}, {330, 192}};
        static const int kExecute[][2] = {{170, 196}, {330, 196}};
        static const int kExit[][2] = {{10, 192}, {170, 192}};
        const int(*at)[2] = shown == QX5_SCR_DIALOG ? kDialog : shown == QX5_SCR_EXECUTE ? kExecute : kExit;
        const int h = shown == QX5_SCR_EXECUTE ? 64 : 70;
        return QRect((width_ - 480) / 2 + at[index][0], (height_ - 272) / 2 + at[index][1], 140, h);
    }
};

// Where on a button a tap falls: its centre and near each corner, so that every part of it that
// lies over a button of the screen it opens is tried.
const char *const kSpots[] = {"centre", "top left", "top right", "bottom left", "bottom right"};
QPoint spot(const QRect &r, int which)
{
    const int inset = 4;
    switch (which) {
    case 1: return QPoint(r.left() + inset, r.top() + inset);
    case 2: return QPoint(r.right() - inset, r.top() + inset);
    case 3: return QPoint(r.left() + inset, r.bottom() - inset);
    case 4: return QPoint(r.right() - inset, r.bottom() - inset);
    default: return r.center();
    }
}

// Every case of the table with a tap or key press of one length on one layout: exactly the one
// action, whether the input ends before or after the screen it opened is shown.
TEST_P(Taps, EachInputDoesItsOneAction)
{
    const Layout &layout = std::get<0>(GetParam());
    const int length = std::get<1>(GetParam());
    for (const Case &c : kCases) {
        for (int where = 0; where < (c.input.key ? 1 : 5); ++where) {
            SCOPED_TRACE(std::string(c.name) + (c.input.key ? "" : std::string(" at the ") + kSpots[where]) + " held " +
                         std::to_string(length) + " cycles on " + layout.name);
            TearDown();
            old_cwd_.clear();
            Start(layout.cmdline);
            Prepare(c.from);
            if (HasFatalFailure()) return;
            if (c.input.key) {
                hold_key(c.input.index, length);
            } else {
                const QPoint p = spot(button(c.input.index), where);
                tap(p.x(), p.y(), length);
            }
            cycles(3);
            EXPECT_EQ(now(), c.expected);
            Finish();
            ASSERT_EQ(chdir(dir_.path().c_str()), 0);
            unlink(dir_.file("apps/marlin_vela_test_cfg.zip").c_str());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operator, Taps, ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::ValuesIn(kLengths)),
                         [](const ::testing::TestParamInfo<std::tuple<Layout, int>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "cycles";
                         });

// A touch held from the browser's Enter into the execution screen, moved about there and lifted
// over Abort, aborts nothing; a new press on Abort does.
TEST_F(LoaderScreens, TouchHeldAcrossTheSwitchIsIgnoredUntilLifted)
{
    Start("video=mxcfb0:480x272M-16\n");
    ASSERT_TRUE(R8K2_EOL_GUI_SelectEntry("good.3lf"));
    cycles(2);
    const QPoint enter(480 - 8 - 55, 8 + 3 * 66 + 29);
    const QPoint abort(330 + 70, 196 + 32);
    QTest::mousePress(shell_, Qt::LeftButton, Qt::NoModifier, enter);
    cycles(3);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    QTest::mouseMove(shell_, QPoint(10, 10));
    cycle();
    QTest::mouseMove(shell_, abort);
    cycles(2);
    QTest::mouseRelease(shell_, Qt::LeftButton, Qt::NoModifier, abort);
    cycles(2);
    EXPECT_FALSE(R8K2_EOL_GUI_AbortRequested());
    touch(abort.x(), abort.y());
    EXPECT_TRUE(R8K2_EOL_GUI_AbortRequested());
    run_task();
    EXPECT_EQ(prj::eol_returnvalue.load(), -144);
}

// The run's entry is the one selected when Enter (key or button) or Exe was pressed: moving the
// browser's selection before the project task takes the request changes nothing.
TEST_F(LoaderScreens, TheScriptSelectedAtEnterRuns)
{
    Start("video=mxcfb0:800x480M-16\n");
    for (bool by_key : {true, false}) {
        SCOPED_TRACE(by_key ? "key F4" : "touch F4 Enter");
        select("good.3lf");
        const std::vector<std::string> before = rows();
        if (by_key) key(QX5_PRJ_KEY_F4);
        else touch(800 - 8 - 65, 8 + 3 * (std::min(90, (480 - 40) / 4) + 8) + 45);
        ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
        key(QX5_PRJ_KEY_F1);  // moves the browser's selection behind the execution screen
        ASSERT_NE(rows(), before);
        run_task();
        EXPECT_EQ(prj::eol_returnvalue.load(), 0);
        EXPECT_EQ(Text(prj::eolscrfilename.s), "good.3lf");
        touch_back();
        ASSERT_NE(qx5_current_screen, QX5_SCR_EXECUTE);
    }
    // The dialog's Exe runs the "devices" directory even when the selection moves meanwhile.
    select("devices");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_DIALOG);
    key(QX5_PRJ_KEY_F1);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    key(QX5_PRJ_KEY_F2);
    run_task();
    EXPECT_EQ(prj::eol_returnvalue.load(), 0);
    EXPECT_EQ(Text(prj::eolscrfilename.s), "a.3lf");
}

// An abort pressed while the screen still shows the run but the run itself has ended (the
// project task is between the run's end and clearing the request) stops nothing, in particular
// not the next run.
TEST_F(LoaderScreens, AnAbortBelongsToOneRun)
{
    Start("video=mxcfb0:800x480M-16\n");
    select("good.3lf");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
    ASSERT_EQ(prj::eol_returnvalue.load(), 0);
    // The request as the screen sees it in that moment.
    prj::exeflag = 1;
    cycle();
    touch_abort();
    key(QX5_PRJ_KEY_F4);
    prj::exeflag = 0;
    cycles(2);
    touch_back();
    ASSERT_EQ(qx5_current_screen, QX5_SCR_800x480);
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
    EXPECT_EQ(prj::eol_returnvalue.load(), 0) << "the next run was aborted";
}

// Exit during a run that flashes a unit: the run is aborted first and ends (its verdict in the
// log), then the goodbye screen is shown and the process ends with status 0.
TEST_F(FlashingRun, ExitDuringARunAbortsItFirst)
{
    const std::map<std::string, std::string> files = Archive();
    Start("video=mxcfb0:800x600M-16\n", &files);
    select("unit_a.3lf");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    task_ = std::thread(executescript);
    ASSERT_TRUE(cycle_until([&] { return prj::percent >= 10 && status().rfind("writing flash: ", 0) == 0; }))
        << "percent " << prj::percent << ", status \"" << status() << "\"";

    // F3 at the browser's top level opens the exit screen during the run; Exit there.
    key(QX5_PRJ_KEY_F3);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXIT);
    touch_panel(10 + 70, 192 + 35);
    EXPECT_EQ(exit_calls, 0);
    save("exit_during_run");
    ASSERT_TRUE(cycle_until([] { return exit_calls > 0; }));
    EXPECT_EQ(exit_exeflag, 0) << "the process ended during the run";
    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(qx5_current_screen, QX5_SCR_GOODBYE);
    task_.join();
    // Refused reports end the run with -144, or with the script's error when the function whose
    // report was refused fails the script.
    EXPECT_NE(prj::eol_returnvalue.load(), 0);
    const std::string log = qx5test::ReadFile(dir_.file("mnt/floppy/marlin.log"));
    const size_t verdict = log.find("verdict of unit_a.3lf: 3lf script execution aborted by the operator - error " +
                                    std::to_string(prj::eol_returnvalue.load()) + "\n");
    const size_t bye = log.find("exit: the run has ended");
    EXPECT_NE(verdict, std::string::npos) << log;
    EXPECT_NE(bye, std::string::npos) << log;
    EXPECT_LT(verdict, bye) << log;
    EXPECT_FALSE(R8K2_EOL_GUI_AbortRequested());
}

// A run that does not end after its abort (here: the project task never takes the request) holds
// the goodbye back only for the limit; then the process ends all the same, logged.
TEST_F(LoaderScreens, ExitWaitsForTheRunOnlyUpToItsLimit)
{
    Start("video=mxcfb0:800x480M-16\n");
    qx5_prj_set_exit_wait(300);
    select("good.3lf");
    key(QX5_PRJ_KEY_F4);
    key(QX5_PRJ_KEY_F3);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXIT);
    key(QX5_PRJ_KEY_F1);
    EXPECT_EQ(qx5_current_screen, QX5_SCR_EXIT);
    EXPECT_TRUE(R8K2_EOL_GUI_AbortRequested());
    // Nothing else is taken meanwhile: Cancel, Enter and Exit again.
    key(QX5_PRJ_KEY_F2);
    key(QX5_PRJ_KEY_F4);
    touch_panel(170 + 70, 192 + 35);
    EXPECT_EQ(qx5_current_screen, QX5_SCR_EXIT);
    EXPECT_EQ(exit_calls, 0);
    QElapsedTimer waited;
    waited.start();
    while (exit_calls == 0 && waited.elapsed() < 10000) {
        QTest::qWait(20);
        cycle();
    }
    EXPECT_EQ(exit_calls, 1);
    EXPECT_EQ(exit_status, 0);
    EXPECT_GE(waited.elapsed(), 200);
    EXPECT_NE(qx5test::ReadFile(dir_.file("mnt/floppy/marlin.log")).find("exit: the run has not ended 300 ms after its abort"),
              std::string::npos);
    qx5_prj_set_exit_wait(0);
    run_task();  // the request, aborted
    EXPECT_EQ(prj::eol_returnvalue.load(), -144);
}

// A run caught where no abort reaches it (a command the script reads through io.popen; the check
// before the run starts no command, so its io.popen gives nil) holds Exit back only for
// the limit; then, before the process ends, the log's verdict line and the record's row say
// "aborted at exit" instead of leaving the row running. The run's own end adds no second verdict.
TEST_F(LoaderScreens, ExitsLimitGivesAStuckRunItsVerdict)
{
    const std::string started = dir_.file("started"), release = dir_.file("release");
    std::map<std::string, std::string> archive = kArchive;
    archive["stuck.3lf"] = "Msg=stuck\nlocal p = io.popen('touch " + started + "; while [ ! -e " + release +
                           " ]; do sleep 0.02; done')\nif p then p:read('a') p:close() end\nEnd\n";
    Start("video=mxcfb0:800x480M-16\n", &archive);
    qx5_prj_set_exit_wait(300);
    select("stuck.3lf");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    std::thread task(executescript);
    QElapsedTimer waited;
    waited.start();
    while (access(started.c_str(), F_OK) != 0 && waited.elapsed() < 60000) {
        QTest::qWait(20);
        cycle();
    }
    bool released = false;
    auto release_run = [&] {
        if (!released) qx5test::WriteFile(release, "");
        released = true;
        task.join();
    };
    if (access(started.c_str(), F_OK) != 0) {
        release_run();
        FAIL() << "the script's command never started";
    }
    key(QX5_PRJ_KEY_F3);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXIT);
    key(QX5_PRJ_KEY_F1);
    waited.restart();
    while (exit_calls == 0 && waited.elapsed() < 60000) {
        QTest::qWait(20);
        cycle();
    }
    // What the process leaves behind at its end, read before the run goes on.
    const std::string log_at_exit = qx5test::ReadFile(dir_.file("mnt/floppy/marlin.log"));
    const auto row = qx5test::RunCommand(
        {"/usr/bin/env", "sqlite3", R8K2_RECORD_GetPath(), "SELECT state, verdict_code, verdict_text, aborted FROM runs"});
    release_run();
    EXPECT_EQ(exit_calls, 1);
    EXPECT_EQ(prj::exeflag.load(), 0);
    const size_t limit = log_at_exit.find("exit: the run has not ended 300 ms after its abort");
    const size_t verdict = log_at_exit.find("verdict of stuck.3lf: aborted at exit - error -144\n");
    EXPECT_NE(limit, std::string::npos) << log_at_exit;
    EXPECT_NE(verdict, std::string::npos) << log_at_exit;
    EXPECT_LT(limit, verdict) << log_at_exit;
    EXPECT_EQ(row.output, "ended|-144|aborted at exit|1\n");
    const std::string log = qx5test::ReadFile(dir_.file("mnt/floppy/marlin.log"));
    size_t verdicts = 0;
    for (size_t at = log.find("verdict of stuck.3lf"); at != std::string::npos; at = log.find("verdict of stuck.3lf", at + 1))
        ++verdicts;
    EXPECT_EQ(verdicts, 1u) << log;
    qx5_prj_set_exit_wait(0);
}

}  // namespace
