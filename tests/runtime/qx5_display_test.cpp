// The display cycle on the offscreen platform: the screen-switch protocol, touch latching, the
// key filter, the stacking order, the freeing of a cycle's temporary strings, the timer thread
// and the shell's last cycle.
#include "qx5_display.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>

#include "qx5_display_fixture.h"
#include "qx5_display_shell.h"
#include "qx5_watchdog.h"

using namespace qx5test;

namespace {

using DisplayTest = DisplayFixture;

// The calls of the screens' background event functions ("all:1" etc.) among the recorded ones.
std::vector<std::string> screen_calls(const std::vector<std::string> &calls)
{
    // rfind(prefix, 0) == 0 is a prefix test. It keeps only the background calls of both screens,
    // in their recorded order.
    std::vector<std::string> screens;
    for (const std::string &call : calls)
        if (call.rfind("all:", 0) == 0 || call.rfind("number:", 0) == 0) screens.push_back(call);
    return screens;
}

struct SwitchCase {
    const char *name;
    // Each value is written to qx5_screen before one cycle, so there is one cycle per entry.
    std::vector<int16_t> requests;  // qx5_screen before each cycle
    std::vector<std::string> draws;
    int16_t shown;
};

class ScreenSwitchTest : public DisplayFixture, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ScreenSwitchTest, DrawsEachScreenWithItsCodes)
{
    const SwitchCase &c = GetParam();
    for (int16_t request : c.requests) {
        qx5_screen = request;
        cycle();
    }
    EXPECT_EQ(c.draws, screen_calls(take_calls()));
    EXPECT_EQ(c.shown, qx5_current_screen);
}

// The expected codes show 1 on entering a screen, 0 on each cycle that stays, and 2 on leaving.
// For example, requests 0, 1, 1, 0 give all:1, then all:2 followed by number:1, then number:0,
// then number:2 followed by all:1.
INSTANTIATE_TEST_SUITE_P(
    Display, ScreenSwitchTest,
    ::testing::Values(
        SwitchCase{"FirstCycleEntersTheRequestedScreen", {0, 0, 0}, {"all:1", "all:0", "all:0"}, 0},
        SwitchCase{"SwitchingToTheCurrentScreenDoesNothing", {1, 1, 1}, {"number:1", "number:0", "number:0"}, 1},
        SwitchCase{"SwitchLeavesThenEnters", {0, 1, 1, 0}, {"all:1", "all:2", "number:1", "number:0", "number:2", "all:1"}, 0},
        SwitchCase{"NoScreenLeavesTheShownOne", {0, -1, -1}, {"all:1", "all:2"}, QX5_NO_SCREEN},
        SwitchCase{"UnknownScreenShowsNone", {0, 7, 0}, {"all:1", "all:2", "all:1"}, 0}),
    [](const ::testing::TestParamInfo<SwitchCase> &info) { return std::string(info.param.name); });

// A request for the screen already shown neither re-runs init_number nor recreates widgets, so
// both the widget pointer and the value 99 survive two more cycles.
TEST_F(DisplayTest, SwitchingToTheCurrentScreenKeepsItsWidgetsAndState)
{
    qx5_screen = 1;
    cycle();
    QWidget *widget = storage.number.number.widget;
    ASSERT_NE(nullptr, widget);
    storage.number.number.value = 99;
    qx5_screen = 1;
    cycles(2);
    EXPECT_EQ(widget, storage.number.number.widget);
    EXPECT_EQ(99, storage.number.number.value);
}

// Leaving and re-entering runs init_number again, so 99 goes back to 1234 and a new widget is
// created.
TEST_F(DisplayTest, SwitchingAwayAndBackStartsFromTheInitialValues)
{
    qx5_screen = 1;
    cycle();
    storage.number.number.value = 99;
    qx5_screen = 0;
    cycle();
    qx5_screen = 1;
    cycle();
    EXPECT_EQ(1234, storage.number.number.value);
    EXPECT_NE(nullptr, storage.number.number.widget);
}

TEST_F(DisplayTest, LeavingAScreenDestroysItsWidgetsButNotTheBackground)
{
    cycle();
    const QList<QWidget *> shown = shell->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    // On screen 0 the shell's direct children are the background plus one widget for each of the
    // seven indicators that follow it.
    ASSERT_EQ(8u, (size_t)shown.size()) << "background and seven indicators";
    qx5_screen = 1;
    cycle();
    const QList<QWidget *> after = shell->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    EXPECT_EQ(2u, (size_t)after.size()) << "the background and the number";
    // The shared background is the first child both before and after the switch.
    EXPECT_TRUE(after.contains(shown.first())) << "one background for all screens";
}

TEST_F(DisplayTest, StackingFollowsTheDrawingOrder)
{
    // Screen 0 is entered second, so its widgets are created after the background already exists.
    qx5_screen = 1;
    cycle();
    qx5_screen = 0;
    cycle();
    // Qt keeps siblings bottom to top in children().
    std::vector<QWidget *> stack;
    for (QObject *child : shell->children())
        if (QWidget *w = qobject_cast<QWidget *>(child)) stack.push_back(w);
    const ScreenAll &s = storage.all;
    const std::vector<QWidget *> drawn = {s.grid.widget, s.path.widget, s.state.widget, s.bar.widget,
                                          s.percent.widget, s.up.widget, s.down.widget};
    // The extra entry is the background at the bottom of the stack.
    ASSERT_EQ(drawn.size() + 1, stack.size());
    EXPECT_EQ(std::vector<QWidget *>(stack.begin() + 1, stack.end()), drawn);
}

// ---- touch latching ----

struct LatchCase {
    const char *name;
    const char *events;  // per character: p press at (10,20), m move to (30,40), r release
    std::vector<std::vector<int>> cycles;  // pressed, x, y after each cycle
};

class TouchLatchTest : public DisplayFixture, public ::testing::WithParamInterface<LatchCase> {};

// All events are queued before the first cycle. Each cycle then takes one, and once the queue is
// empty the last state repeats.
TEST_P(TouchLatchTest, TakesOneEventPerCycle)
{
    const LatchCase &c = GetParam();
    for (const char *e = c.events; *e; ++e) {
        if (*e == 'p') QTest::mousePress(shell, Qt::LeftButton, Qt::NoModifier, QPoint(10, 20));
        if (*e == 'm') {
            QMouseEvent move(QEvent::MouseMove, QPointF(30, 40), QPointF(30, 40), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(shell, &move);
        }
        if (*e == 'r') QTest::mouseRelease(shell, Qt::LeftButton, Qt::NoModifier, QPoint(30, 40));
    }
    for (size_t i = 0; i < c.cycles.size(); ++i) {
        cycle();
        EXPECT_EQ(c.cycles[i], (std::vector<int>{qx5_mouse_pressed, qx5_mouse_x, qx5_mouse_y})) << "cycle " << i;
    }
}

// "rp" shows the order of events is kept: the press is taken on the first cycle and the
// earlier-queued release on the second.
INSTANTIATE_TEST_SUITE_P(
    Display, TouchLatchTest,
    ::testing::Values(LatchCase{"PressMoveReleaseInOneCycle", "pmr", {{1, 10, 20}, {1, 30, 40}, {0, 30, 40}, {0, 30, 40}}},
                      LatchCase{"PressOnly", "p", {{1, 10, 20}, {1, 10, 20}}},
                      LatchCase{"ReleaseBeforePressIsTakenAfterIt", "rp", {{1, 10, 20}, {0, 10, 20}}}),
    [](const ::testing::TestParamInfo<LatchCase> &info) { return std::string(info.param.name); });

// A right-button press is ignored, and while power_fail is 1 even a left press leaves
// qx5_mouse_pressed at 0.
TEST_F(DisplayTest, OnlyTheLeftButtonAndNoPowerFailCount)
{
    QTest::mousePress(shell, Qt::RightButton, Qt::NoModifier, QPoint(10, 20));
    cycle();
    EXPECT_EQ(0, qx5_mouse_pressed);
    power_fail = 1;
    QTest::mousePress(shell, Qt::LeftButton, Qt::NoModifier, QPoint(10, 20));
    cycle();
    EXPECT_EQ(0, qx5_mouse_pressed);
}

// ---- physical keys ----

TEST(KeyFilterTest, MapsTheFifteenKeysInTableOrder)
{
    gui_app();
    qx5_outputs_reset();
    // Entry i of qx5_vela_keys answers to codes[i]. The test checks exactly one entry is set while
    // its key is down, and that it clears on release.
    const int codes[QX5_NUM_VELA_KEYS] = {65, 72, 79, 86, 51, 66, 73, 80, 87, 52, 67, 74, 81, 88, 53};
    QWidget window;
    KeyFilter filter;
    window.installEventFilter(&filter);
    for (int i = 0; i < QX5_NUM_VELA_KEYS; ++i) {
        QKeyEvent press(QEvent::KeyPress, codes[i], Qt::NoModifier);
        EXPECT_TRUE(filter.eventFilter(&window, &press));
        for (int j = 0; j < QX5_NUM_VELA_KEYS; ++j) EXPECT_EQ(i == j ? 1 : 0, qx5_vela_keys[j]) << "key " << i << " entry " << j;
        QKeyEvent release(QEvent::KeyRelease, codes[i], Qt::NoModifier);
        EXPECT_TRUE(filter.eventFilter(&window, &release));
        EXPECT_EQ(0, qx5_vela_keys[i]);
    }
}

TEST(KeyFilterTest, OtherKeysPowerFailAndAutoRepeatChangeNothingButAreConsumed)
{
    gui_app();
    qx5_outputs_reset();
    QWidget window;
    KeyFilter filter;
    window.installEventFilter(&filter);
    // None of these keys has a table entry, so each maps to -1.
    for (int code : {Qt::Key_D, Qt::Key_1, Qt::Key_F1, Qt::Key_Return}) {
        QTest::keyPress(&window, (Qt::Key)code);
        EXPECT_EQ(-1, qx5_vela_key_index(code));
    }
    // An auto-repeated press is consumed (true) but sets nothing; the loop below confirms every
    // entry stays 0.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QString(), true);
    EXPECT_TRUE(filter.eventFilter(&window, &repeat));
    power_fail = 1;
    QTest::keyPress(&window, Qt::Key_A);
    for (int j = 0; j < QX5_NUM_VELA_KEYS; ++j) EXPECT_EQ(0, qx5_vela_keys[j]) << j;
    power_fail = 0;
    // Once power_fail is cleared, the same key sets entry 0 again, so the earlier press was
    // dropped only because of power_fail.
    QTest::keyPress(&window, Qt::Key_A);
    EXPECT_EQ(1, qx5_vela_keys[0]);
    QMouseEvent other(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // Non-key events are passed on (false).
    EXPECT_FALSE(filter.eventFilter(&window, &other)) << "only key events are consumed";
    // Clears entry 0 so later tests start with every key released.
    qx5_outputs_reset();
}

TEST_F(DisplayTest, KeyActsOnceOnTheCycleItBecomesPressed)
{
    cycle();
    take_calls();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_O, Qt::NoModifier);
    KeyFilter filter;
    // The filter is called directly, not installed, so only this one press reaches it.
    filter.eventFilter(shell, &press);
    cycles(3);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_O, Qt::NoModifier);
    filter.eventFilter(shell, &release);
    cycles(2);
    std::vector<std::string> keys;
    for (const std::string &call : take_calls())
        if (call.rfind("key_", 0) == 0) keys.push_back(call);
    EXPECT_EQ((std::vector<std::string>{"key_down:2", "key_up:2"}), keys);
}

// ---- the cycle ----

TEST_F(DisplayTest, TemporaryStringsAreFreedAtTheEndOfEachCycleWhileTextsStay)
{
    // After two cycles no temporary string is left. The path's drawn text still holds the value,
    // and its binding now points at the indicator's snapshot.
    cycles(2);
    EXPECT_EQ(0u, qx5_temporary_string_count());
    ASSERT_NE(nullptr, storage.all.path.drawn_text);
    EXPECT_STREQ("/devices/kbt_unit_1", storage.all.path.drawn_text);
    ASSERT_NE(nullptr, storage.all.path.text);
    EXPECT_EQ(storage.all.path.snapshot, storage.all.path.text) << "the binding moved to the indicator's copy";
}

TEST_F(DisplayTest, EachCycleCountsTheWatchdogAndItsRunTime)
{
    qx5_gui_watchdog = 0;
    const uint32_t before = qx5_display_cycles;
    cycles(3);
    // Each cycle adds 1 to the watchdog, so three cycles from 0 give 3.
    EXPECT_EQ(3u, qx5_gui_watchdog.load());
    EXPECT_EQ(before + 3, qx5_display_cycles.load());
}

TEST_F(DisplayTest, LanguageChangeRepaintsEverything)
{
    cycles(2);
    const uint64_t before = qx5_repaint_requests;
    qx5_language = 1;
    cycle();
    // After a language change, the cycle requests one repaint for each widget below the shell,
    // counted recursively.
    EXPECT_EQ((uint64_t)shell->findChildren<QWidget *>().size(), qx5_repaint_requests - before);
}

TEST(DisplayShellTest, TimerThreadDrivesCyclesAndTheLastCycleLeavesTheScreen)
{
    gui_app();
    qx5_display_reset();
    knobs() = Knobs();
    qx5_disp_set_project(&test_project);
    qx5_disp_init();
    const uint32_t before = qx5_display_cycles;
    {
        // The default-constructed shell runs its own timer. The wait polls for up to 10 s for
        // three cycles.
        qx5_Shell shell;
        QTRY_VERIFY_WITH_TIMEOUT(qx5_display_cycles >= before + 3, 10000);
        EXPECT_NE(nullptr, storage.all.grid.widget);
    }
    // Destroying the shell runs a last cycle with code 2. The last call recorded is the last
    // indicator drawn, the down button, and its widget pointers are cleared.
    EXPECT_EQ(nullptr, storage.all.grid.widget) << "destroyed by the last cycle";
    ASSERT_FALSE(knobs().calls.empty());
    EXPECT_EQ("down:2", knobs().calls.back());
    qx5_display_reset();
    qx5_free_temporary_strings();
}

}  // namespace

namespace {

// ---- knob ----

TEST(KnobTest, RotationIsClampedPerCycleAndTheRestDropped)
{
    qx5_knob_reset();
    // Each pair is (ticks added, rotation reported). For example, 40 ticks report 16, and the
    // following 0 reports 0, so the 24 ticks beyond the clamp are dropped, not carried over. The
    // clamp is ±16, as -17 reporting -16 shows.
    const std::vector<std::pair<int, int>> steps = {{40, 16}, {0, 0}, {-3, -3}, {-17, -16}, {5, 5}};
    for (const auto &step : steps) {
        qx5_knob_add_ticks(step.first);
        qx5_knob_evaluate();
        EXPECT_EQ(step.second, qx5_knob_rotation) << step.first;
    }
    qx5_knob_reset();
}

TEST(KnobTest, ShortAndLongPresses)
{
    qx5_knob_reset();
    // Cycles with the enter button down (1) or up (0); what each cycle reports.
    const std::vector<int> input = {1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    std::string events;
    for (int down : input) {
        qx5_knob_set_buttons(down != 0, false);
        qx5_knob_evaluate();
        events += qx5_knob_enter.short_press ? 'S' : qx5_knob_enter.long_press ? 'L' : '.';
    }
    EXPECT_EQ("..S.........L..", events);
    // Pressed and released between two cycles still counts as a short press.
    qx5_knob_set_buttons(true, false);
    qx5_knob_set_buttons(false, false);
    qx5_knob_evaluate();
    EXPECT_TRUE(qx5_knob_enter.short_press);
    qx5_knob_reset();
}

TEST_F(DisplayTest, KnobEnterPressesTheSelectedButtonAndADisabledOneHandsTheSelectionOn)
{
    cycle();
    qx5_knob_selected_touch = &storage.all.up;
    qx5_knob_set_buttons(true, false);
    cycle();
    EXPECT_EQ(1, storage.all.up.press_started);
    EXPECT_EQ(1, storage.all.up.pressed);
    qx5_knob_set_buttons(false, false);
    cycle();
    EXPECT_EQ(1, storage.all.up.press_ended);
    EXPECT_EQ(0, storage.all.up.pressed);
    // up is disabled directly while buttons_enabled stays 1, and the next cycle is expected to
    // move the knob selection to down.
    storage.all.up.enabled = 0;
    knobs().buttons_enabled = 1;
    cycle();
    EXPECT_EQ(&storage.all.down, qx5_knob_selected_touch) << "passed on to the next button";
    // Leaving screen 0 clears the selection, which pointed into that screen.
    qx5_screen = 1;
    cycle();
    EXPECT_EQ(nullptr, qx5_knob_selected_touch) << "the selected button's screen was left";
}

// ---- focus ----

bool accepts_left_half(void *, int x, int) { return x < 400; }
bool accepts_everything(void *, int, int) { return true; }

TEST_F(DisplayTest, TouchFocusesTheTopmostIndicatorThatAcceptsIt)
{
    int below = 0, top = 0;
    // A later entry in the list counts as higher. top accepts only x < 400, while below accepts
    // every point.
    const qx5_focusable list[] = {{&below, accepts_everything}, {&top, accepts_left_half}};
    const qx5_descriptor_ScreenModel d = {{nullptr, QX5_COLOR_NULL}, list, 2, nullptr};
    qx5_indicator_ScreenModel screen = {&d};
    qx5_draw_indicator_Screen(QX5_DRAW_CREATE, &screen);
    // Without a press, nothing is focused.
    EXPECT_EQ(nullptr, qx5_focused_indicator()) << "no touch";
    qx5_mouse_pressed = 1;
    qx5_mouse_x = 100;
    qx5_draw_indicator_Screen(QX5_DRAW_REDRAW, &screen);
    // At x = 100 both entries accept, and the higher one wins. At x = 500 only below accepts.
    EXPECT_EQ(&top, qx5_focused_indicator());
    qx5_mouse_x = 500;
    qx5_draw_indicator_Screen(QX5_DRAW_REDRAW, &screen);
    EXPECT_EQ(&below, qx5_focused_indicator());
    const qx5_focusable none[] = {{&top, accepts_left_half}};
    const qx5_descriptor_ScreenModel d2 = {{nullptr, QX5_COLOR_NULL}, none, 1, nullptr};
    screen.descriptor = &d2;
    qx5_draw_indicator_Screen(QX5_DRAW_REDRAW, &screen);
    EXPECT_EQ(nullptr, qx5_focused_indicator()) << "nothing accepts the point";
    // Resets the shared mouse state for the tests that follow.
    qx5_mouse_pressed = 0;
}

}  // namespace
