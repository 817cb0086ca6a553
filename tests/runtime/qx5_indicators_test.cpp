// The indicator kinds on the offscreen platform: touch input evaluation (edges, hold, toggle,
// group, disabled), the physical key's hold, the frame's backlight and buzzer, grid cells (empty texts, per-cell repaint), the
// number's text ("E", "%"), the gauge bar's zones, repaints only of what changed, and a picture
// of a screen with every kind saved in the build tree.
#include "qx5_indicators.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <algorithm>
#include <deque>
#include <QTest>

#include "qx5_display_fixture.h"
#include "qx5_gpio_fixture.h"  // the shell-command recorder

using namespace qx5test;

namespace {

using IndicatorsTest = DisplayFixture;

// Presses the left button at (x, y) in shell coordinates. The tests follow it with a cycle so the
// indicators evaluate the touch.
void touch(qx5_Shell *shell, int x, int y) { QTest::mousePress(shell, Qt::LeftButton, Qt::NoModifier, QPoint(x, y)); }
// Releases the left button at (x, y). The press ends only on the next cycle.
void lift(qx5_Shell *shell, int x, int y) { QTest::mouseRelease(shell, Qt::LeftButton, Qt::NoModifier, QPoint(x, y)); }

// ---- touch button ----

struct EdgeCase {
    const char *name;
    int x, y;  // the "up" button spans (600, 100) to (720, 160), edges included
    // Whether the point must count as a touch of "up".
    bool inside;
};

class TouchEdgeTest : public DisplayFixture, public ::testing::WithParamInterface<EdgeCase> {};

// A first cycle runs before the touch, so the press starts from a touch that was up before. Touch
// coordinates are relative to the button's top left corner: (720, 130) gives (120, 30), and -1
// when the touch is outside.
TEST_P(TouchEdgeTest, BothEdgesBelongToTheButton)
{
    const EdgeCase &c = GetParam();
    cycle();
    touch(shell, c.x, c.y);
    cycle();
    const qx5_indicator_Touch &up = storage.all.up;
    EXPECT_EQ(c.inside, (bool)up.press_started);
    EXPECT_EQ(c.inside, (bool)up.pressed);
    EXPECT_EQ(c.inside ? c.x - 600 : -1, up.touch_x);
    EXPECT_EQ(c.inside ? c.y - 100 : -1, up.touch_y);
}

INSTANTIATE_TEST_SUITE_P(Indicators, TouchEdgeTest,
                         ::testing::Values(EdgeCase{"TopLeftCorner", 600, 100, true},
                                           EdgeCase{"RightEdge", 720, 130, true},
                                           EdgeCase{"BottomEdge", 650, 160, true},
                                           EdgeCase{"BottomRightCorner", 720, 160, true},
                                           EdgeCase{"RightOfTheRightEdge", 721, 130, false},
                                           EdgeCase{"BelowTheBottomEdge", 650, 161, false},
                                           EdgeCase{"LeftOfTheLeftEdge", 599, 130, false},
                                           EdgeCase{"AboveTheTopEdge", 650, 99, false}),
                         [](const ::testing::TestParamInfo<EdgeCase> &info) { return std::string(info.param.name); });

TEST_F(IndicatorsTest, TouchButtonReportsPressAndReleaseOnceEach)
{
    cycle();
    touch(shell, 650, 130);
    std::vector<std::vector<int>> seen;
    // The touch is lifted before the third cycle. The cycles record 100 ms, then 200 ms while
    // held, then press_ended with duration 0, and after a further cycle every field is 0.
    for (int i = 0; i < 3; ++i) {
        if (i == 2) lift(shell, 650, 130);
        cycle();
        const qx5_indicator_Touch &up = storage.all.up;
        seen.push_back({up.press_started, up.press_ended, up.pressed, (int)up.duration_ms});
    }
    cycle();
    const qx5_indicator_Touch &up = storage.all.up;
    seen.push_back({up.press_started, up.press_ended, up.pressed, (int)up.duration_ms});
    EXPECT_EQ((std::vector<std::vector<int>>{{1, 0, 1, 100}, {0, 0, 1, 200}, {0, 1, 0, 0}, {0, 0, 0, 0}}), seen);
}

// Hold time of a touch button and of a physical key after a number of cycles held.
struct HoldCase {
    const char *name;
    int cycles;
    uint32_t expected;
};

class HoldTest : public DisplayFixture, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldTest, DurationGrowsByACyclePerCycleAndStopsAtSixtySeconds)
{
    const HoldCase &c = GetParam();
    cycle();
    touch(shell, 650, 130);
    // Raw state of physical key 3. Its indicator in frame_keys must count the same hold time as
    // the touch button.
    qx5_vela_keys[3] = 1;
    cycles(c.cycles);
    EXPECT_EQ(c.expected, storage.all.up.duration_ms) << "touch button";
    EXPECT_EQ(c.expected, frame_keys[3].hold_ms) << "physical key";
    // press_started is set only on the first held cycle, so it is seen only when a single cycle
    // ran.
    EXPECT_EQ(c.cycles == 1, (bool)frame_keys[3].press_started);
    qx5_vela_keys[3] = 0;
    cycle();
    EXPECT_EQ(1, frame_keys[3].press_ended);
    EXPECT_EQ(0u, frame_keys[3].hold_ms);
}

// Each cycle adds 100 ms, so 599 cycles give 59900. From 600 cycles on, the hold stays at 60000.
INSTANTIATE_TEST_SUITE_P(Indicators, HoldTest,
                         ::testing::Values(HoldCase{"OneCycle", 1, 100}, HoldCase{"JustBelowTheLimit", 599, 59900},
                                           HoldCase{"AtTheLimit", 600, 60000}, HoldCase{"LongerThanAMinute", 700, 60000}),
                         [](const ::testing::TestParamInfo<HoldCase> &info) { return std::string(info.param.name); });

// Key number 15 is beyond the key table, so drawing it must neither call its event nor count hold
// time, even though key 0 is down.
TEST_F(IndicatorsTest, PhysicalKeyBeyondTheTableDoesNothing)
{
    bool called = false;
    // The descriptor takes a function pointer, so the lambda cannot capture. It reaches the local
    // flag through this static pointer instead.
    static bool *flag;
    flag = &called;
    const qx5_descriptor_PhysicalKey d = {15, [](uint8_t, qx5_indicator_PhysicalKey *) { *flag = true; }};
    qx5_indicator_PhysicalKey key = {&d, 0, 0, 0};
    qx5_vela_keys[0] = 1;
    qx5_draw_indicator_PhysicalKey(0, &key);
    EXPECT_FALSE(called);
    EXPECT_EQ(0u, key.hold_ms);
}

// ---- frame outputs ----

// Each output follows its variable on the cycle that changes it, and only then: the backlight's
// shell command is not repeated, and a buzzer setting written by someone else is not overridden.
TEST_F(IndicatorsTest, FrameOutputsAreDrivenOnlyWhenTheirVariableChanges)
{
    shell_commands().clear();
    // Shell commands are recorded instead of being run.
    qx5_shell_set_runner(record_shell_command);
    const std::string path = R8K2_TerminalPath(QX5_BACKLIGHT_SWITCH);
    cycles(3);
    EXPECT_TRUE(shell_commands().empty()) << "the backlight is on at start";
    EXPECT_EQ(0, qx5_buzzer_on);

    // Another writer of the buzzer setting leaves this mark: it stays until the variable changes.
    const unsigned char kOtherWriter = 7;
    qx5_buzzer_on = kOtherWriter;
    // Each step sets both variables, runs one cycle, then marks the buzzer again and runs five
    // more. Step 2 changes the buzzer from 0 to 1, so the setting becomes 1. Step 3 keeps it at 1,
    // so mark 7 stays. A backlight command is added only when the backlight value changes.
    const struct {
        uint8_t backlight, buzzer;
        unsigned char setting;              // the buzzer setting after the cycle
        std::vector<std::string> commands;  // all so far
    } steps[] = {
        {0, 0, kOtherWriter, {"echo 0 > " + path}},
        {0, 1, 1, {"echo 0 > " + path}},
        {1, 1, kOtherWriter, {"echo 0 > " + path, "echo 1 > " + path}},
        {1, 0, 0, {"echo 0 > " + path, "echo 1 > " + path}},
    };
    for (const auto &step : steps) {
        const std::string name = std::to_string(step.backlight) + "/" + std::to_string(step.buzzer);
        knobs().backlight = step.backlight;
        knobs().buzzer = step.buzzer;
        cycle();
        EXPECT_EQ(step.setting, qx5_buzzer_on) << name;
        qx5_buzzer_on = kOtherWriter;
        cycles(5);
        EXPECT_EQ(kOtherWriter, qx5_buzzer_on) << name;
        EXPECT_EQ(step.commands, shell_commands()) << name;
    }
    // Puts back the default runner so later tests run real commands.
    qx5_shell_set_runner(nullptr);
}

TEST_F(IndicatorsTest, PressingAButtonOfAGroupReleasesTheOthers)
{
    cycle();
    // "up" is set pressed directly. Pressing "down" of the same group must clear it.
    storage.all.up.pressed = 1;
    touch(shell, 650, 200);  // on "down"
    cycle();
    EXPECT_EQ(1, storage.all.down.pressed);
    EXPECT_EQ(0, storage.all.up.pressed);
}

TEST_F(IndicatorsTest, DisabledButtonIgnoresTouches)
{
    cycle();
    touch(shell, 650, 130);
    cycles(3);
    ASSERT_EQ(1, storage.all.up.pressed);
    knobs().buttons_enabled = 0;
    // Repaints are counted as differences from this point.
    uint64_t before = qx5_repaint_requests;
    cycle();  // evaluated while still enabled; the event function then disables both buttons
    EXPECT_EQ(2u, qx5_repaint_requests - before) << "both buttons repainted as disabled";
    before = qx5_repaint_requests;
    cycle();
    const qx5_indicator_Touch &up = storage.all.up;
    // The still-held touch is marked held-from-before, so it cannot press once the button is
    // enabled again. The position reads -1, -1.
    EXPECT_EQ((std::vector<int>{0, 0, QX5_TOUCH_HELD_FROM_BEFORE, 0, -1, -1}),
              (std::vector<int>{up.pressed, up.press_started, up.touch_state, (int)up.duration_ms, up.touch_x, up.touch_y}));
    EXPECT_EQ(1u, qx5_repaint_requests - before) << "the pressed button is released";
    before = qx5_repaint_requests;
    cycles(2);
    // Nothing changes while disabled, so nothing is repainted.
    EXPECT_EQ(0u, qx5_repaint_requests - before);
}

// The press lifecycle, one cycle at a time: a press starts only from a touch that was up on the
// cycle before and is inside; anything else held is ignored until lifted.
TEST(TouchLifecycle, EveryStateAndInput)
{
    const qx5_touch_state I = QX5_TOUCH_IDLE, P = QX5_TOUCH_PRESSED_HERE, H = QX5_TOUCH_HELD_FROM_BEFORE,
                          R = QX5_TOUCH_RELEASED;
    // Each row gives the state before, whether the touch is down and inside on this cycle, and the
    // state it must advance to. Sliding off a press gives held-from-before rather than released,
    // so coming back cannot press again.
    const struct {
        qx5_touch_state from;
        bool down, inside;
        qx5_touch_state to;
    } cases[] = {
        {I, false, false, I}, {I, true, true, P}, {I, true, false, H},   // a new touch
        {R, false, false, I}, {R, true, true, P}, {R, true, false, H},   // the same after a release
        {P, true, true, P},   {P, true, false, H}, {P, false, false, R}, // held, slid off, lifted
        {H, true, true, H},   {H, true, false, H}, {H, false, false, I}, // ignored until lifted
    };
    for (const auto &c : cases)
        EXPECT_EQ(qx5_touch_advance(c.from, c.down, c.inside), c.to) << c.from << " " << c.down << c.inside;
}

// The leave draw runs the event function with no press: a press is acted on once, on its cycle.
TEST_F(IndicatorsTest, LeaveDrawReportsNoPress)
{
    cycle();
    touch(shell, 650, 130);
    cycle();         // the press: "up" drawn with code 0
    qx5_screen = 1;  // the press's action switches the screen
    cycle();         // the switch: "up" drawn with code 2
    // The event recorded a press only on the press's cycle. The leave draw's call "up:2" reached
    // the event but added no press.
    EXPECT_EQ(knobs().presses, (std::vector<std::string>{"up:0"}));
    const std::vector<std::string> calls = take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "up:2"), calls.end()) << "the leave draw ran the event";
}

// A touch held while the screen with the button is entered, moved about on it and lifted: no
// press; the next touch presses.
TEST_F(IndicatorsTest, TouchHeldIntoANewScreenIsIgnoredUntilLifted)
{
    qx5_screen = 1;
    cycle();
    touch(shell, 650, 130);  // on screen 1, where "up" of screen 0 will be
    cycle();
    qx5_screen = 0;
    cycles(2);
    QTest::mouseMove(shell, QPoint(650, 200));  // onto "down"
    cycle();
    QTest::mouseMove(shell, QPoint(650, 130));  // back onto "up"
    cycles(2);
    // Moving the held touch between buttons never turns it into a press.
    EXPECT_EQ(QX5_TOUCH_HELD_FROM_BEFORE, storage.all.up.touch_state);
    lift(shell, 650, 130);
    cycle();
    EXPECT_TRUE(knobs().presses.empty());
    EXPECT_EQ(0, storage.all.up.pressed);
    touch(shell, 650, 130);
    cycle();
    EXPECT_EQ(knobs().presses, (std::vector<std::string>{"up:0"}));
}

// A touch that began beside a button and slides onto it does not press it; a press that slides
// off ends and does not start again when it comes back.
TEST_F(IndicatorsTest, SlidingOntoOrBackOntoAButtonDoesNotPressIt)
{
    cycle();
    touch(shell, 650, 20);
    cycle();
    QTest::mouseMove(shell, QPoint(650, 130));
    cycles(2);
    // A touch that started outside the button stays ignored after sliding onto it.
    EXPECT_TRUE(knobs().presses.empty());
    lift(shell, 650, 130);
    cycle();
    touch(shell, 650, 130);
    cycle();
    EXPECT_EQ(1, storage.all.up.pressed);
    QTest::mouseMove(shell, QPoint(650, 20));
    cycle();
    // Sliding off ends the press on that cycle.
    EXPECT_EQ(1, storage.all.up.press_ended);
    QTest::mouseMove(shell, QPoint(650, 130));
    cycles(2);
    // Coming back onto the button does not press it again.
    EXPECT_EQ(0, storage.all.up.pressed);
    EXPECT_EQ(knobs().presses, (std::vector<std::string>{"up:0"}));
}

// A touch that began while the button was disabled does not press it when it is enabled.
TEST_F(IndicatorsTest, TouchFromWhileDisabledIsIgnoredOnceEnabled)
{
    knobs().buttons_enabled = 0;
    cycles(2);
    touch(shell, 650, 130);
    cycles(2);
    knobs().buttons_enabled = 1;
    cycles(3);
    // The touch began while disabled, so enabling does not turn it into a press. Only a new touch
    // after the lift presses.
    EXPECT_TRUE(knobs().presses.empty());
    lift(shell, 650, 130);
    cycle();
    touch(shell, 650, 130);
    cycle();
    EXPECT_EQ(knobs().presses, (std::vector<std::string>{"up:0"}));
}

struct ToggleCase {
    const char *name;
    uint8_t toggle;
    std::vector<int> pressed;  // after press, release, press, release
};

class ToggleTest : public DisplayFixture, public ::testing::WithParamInterface<ToggleCase> {};

TEST_P(ToggleTest, PressedStateFollowsTheKindOfButton)
{
    const ToggleCase &c = GetParam();
    // A copy of the shared descriptor without group or event, so only the press logic runs. It is
    // used for a standalone button at (10, 10), and the point (20, 20) lies inside it.
    qx5_descriptor_Touch d = button_descriptor;
    d.toggle = c.toggle;
    d.group = nullptr;
    d.event = nullptr;
    qx5_indicator_Touch b = {};
    b.descriptor = &d;
    b.x = 10, b.y = 10;
    b.enabled = 1;
    qx5_draw_indicator_Touch(QX5_DRAW_CREATE, &b);
    std::vector<int> pressed;
    for (int step = 0; step < 4; ++step) {
        // Even steps touch and odd steps lift, and each step is one redraw.
        qx5_mouse_pressed = step % 2 == 0;
        qx5_mouse_x = qx5_mouse_y = 20;
        qx5_draw_indicator_Touch(QX5_DRAW_REDRAW, &b);
        pressed.push_back(b.pressed);
    }
    // LEAVE destroys the widget and leaves the pointer null.
    qx5_draw_indicator_Touch(QX5_DRAW_LEAVE, &b);
    EXPECT_EQ(nullptr, b.widget);
    EXPECT_EQ(c.pressed, pressed);
}

// A momentary button follows the touch. A toggle flips on each press and ignores lifts: 1, 1, 0,
// 0.
INSTANTIATE_TEST_SUITE_P(Indicators, ToggleTest,
                         ::testing::Values(ToggleCase{"Momentary", 0, {1, 0, 1, 0}}, ToggleCase{"Toggle", 1, {1, 1, 0, 0}}),
                         [](const ::testing::TestParamInfo<ToggleCase> &info) { return std::string(info.param.name); });

TEST_F(IndicatorsTest, CreatingAWidgetTwiceStopsTheProcess)
{
    cycle();
    // The cycle already created the number's widget, so a second CREATE fails the assertion whose
    // text the death test matches.
    EXPECT_DEATH(qx5_draw_indicator_Number(QX5_DRAW_CREATE, &storage.all.percent), "indicator->widget == 0");
}

// ---- grid ----

TEST_F(IndicatorsTest, GridCellsWithoutTextAreEmptyAndColouredByRow)
{
    // Row 2 is selected. Cell (1, 0) has no text and gets the unselected row colour, and row 2
    // gets the selected colour.
    knobs().selected_row = 2;
    cycle();
    std::string text;
    qx5Color foreground, background;
    ASSERT_TRUE(qx5_grid_cell(&storage.all.grid, 1, 0, &text, &foreground, &background));
    EXPECT_EQ("", text) << "the text callback returned nothing";
    EXPECT_EQ(qx5_rgb(0xcc, 0xff, 0xff), background);
    EXPECT_EQ(qx5_rgb(0, 0, 0), foreground) << "no foreground callback: the default";
    // A null foreground pointer is accepted when only the text and background are wanted.
    ASSERT_TRUE(qx5_grid_cell(&storage.all.grid, 2, 0, &text, nullptr, &background));
    EXPECT_EQ("entry_2.3lf", text);
    EXPECT_EQ(qx5_rgb(0xff, 0xff, 0x55), background);
    // Row 14 is outside the grid, so the call returns false.
    EXPECT_FALSE(qx5_grid_cell(&storage.all.grid, 14, 0, &text, nullptr, nullptr));
}

// ---- repaints ----

struct RepaintCase {
    const char *name;
    void (*change)();
    uint64_t repaints;
};

class RepaintTest : public DisplayFixture, public ::testing::WithParamInterface<RepaintCase> {};

// Three cycles bring the screen to rest. The change must then cost exactly the given number of
// repaints, and the two cycles after it none.
TEST_P(RepaintTest, OnlyWhatChangedIsRepainted)
{
    const RepaintCase &c = GetParam();
    cycles(3);
    const uint64_t before = qx5_repaint_requests;
    c.change();
    cycle();
    EXPECT_EQ(c.repaints, qx5_repaint_requests - before);
    const uint64_t after = qx5_repaint_requests;
    cycles(2);
    EXPECT_EQ(0u, qx5_repaint_requests - after) << "at rest again";
}

// Writing 40 again to percent and bar_value repaints nothing because they already hold 40. Moving
// the selection repaints two cells, the old row's and the new row's, and any other change repaints
// one indicator.
INSTANTIATE_TEST_SUITE_P(
    Indicators, RepaintTest,
    ::testing::Values(RepaintCase{"AtRest", [] {}, 0},
                      RepaintCase{"SameValuesAgain", [] { knobs().percent = 40; knobs().bar_value = 40; }, 0},
                      RepaintCase{"OneGridText", [] { knobs().grid_texts[5] = "new.3lf"; }, 1},
                      RepaintCase{"GridSelectionMovesTwoCells", [] { knobs().selected_row = 1; }, 2},
                      RepaintCase{"SimpleText", [] { knobs().path = "/devices"; }, 1},
                      RepaintCase{"SimpleTextColour", [] { storage.all.path.foreground = qx5_rgb(1, 2, 3); }, 1},
                      RepaintCase{"SimpleTextGone", [] { knobs().path_temporary = false; storage.all.path.text = nullptr; }, 1},
                      RepaintCase{"MultiTextState", [] { knobs().state = 0; }, 1},
                      RepaintCase{"GaugeValue", [] { knobs().bar_value = 41; }, 1},
                      RepaintCase{"NumberValue", [] { knobs().percent = 41; }, 1},
                      RepaintCase{"ButtonPressed", [] { storage.all.down.pressed = 1; storage.all.down.touch_state = QX5_TOUCH_IDLE; }, 1}),
    [](const ::testing::TestParamInfo<RepaintCase> &info) { return std::string(info.param.name); });

TEST_F(IndicatorsTest, SimpleTextThatDisappearsIsFreed)
{
    cycle();
    knobs().path_temporary = false;
    storage.all.path.text = nullptr;
    cycle();
    // Once the text is gone, the indicator releases both its drawn copy and its snapshot.
    EXPECT_EQ(nullptr, storage.all.path.drawn_text);
    EXPECT_EQ(nullptr, storage.all.path.snapshot);
}

// ---- number ----

struct FormatCase {
    int32_t value;
    unsigned decimals;
    const char *separator;
    const char *text;
};

TEST(NumberFormatTest, IntegerPartSeparatorAndZeroPaddedFraction)
{
    // The value is an integer scaled by 10 to the power of decimals. 1234 with 2 gives "12,34",
    // and the fraction is zero-padded, so 5 with 3 gives "0.005". INT32_MIN with 10 gives all ten
    // digits after the point, and 7 with 12 shows ten decimals.
    const FormatCase cases[] = {
        {1234, 2, ",", "12,34"},  {5, 3, ".", "0.005"},       {-5, 1, ".", "-0.5"},
        {0, 0, ".", "0"},         {-42, 0, ".", "-42"},       {100, 2, ".", "1.00"},
        {INT32_MIN, 10, ".", "-0.2147483648"},                {7, 12, ".", "0.0000000007"},
    };
    for (const FormatCase &c : cases)
        EXPECT_EQ(c.text, qx5_number_format(c.value, c.decimals, c.separator)) << c.value << " with " << c.decimals;
}

struct ShownCase {
    const char *name;
    int32_t width, height;
    uint8_t proportional;
    int32_t value;
    const char *shown;
};

class NumberShownTest : public ::testing::TestWithParam<ShownCase> {};

TEST_P(NumberShownTest, TooWideShowsEAndTooLowShowsPercent)
{
    gui_app();
    const ShownCase &c = GetParam();
    qx5_descriptor_Number d = percent_descriptor;  // Courier New 23, line height 26, one decimal
    d.width = c.width;
    d.height = c.height;
    d.proportional = c.proportional;
    EXPECT_EQ(c.shown, qx5_number_shown(&d, c.value));
}

// With a line height of 26, a height of 26 still shows "40.5" while 25 shows "%". 40 pixels are
// too narrow for the text and show "E".
INSTANTIATE_TEST_SUITE_P(Indicators, NumberShownTest,
                         ::testing::Values(ShownCase{"Fits", 90, 30, 0, 405, "40.5"},
                                           ShownCase{"TooWide", 40, 30, 0, 405, "E"},
                                           ShownCase{"TooWideProportional", 40, 30, 1, 123456, "E"},
                                           ShownCase{"ExactlyTheLineHeight", 90, 26, 0, 405, "40.5"},
                                           ShownCase{"LowerThanTheLineHeight", 90, 25, 0, 405, "%"}),
                         [](const ::testing::TestParamInfo<ShownCase> &info) { return std::string(info.param.name); });

// ---- gauge bar ----

struct GaugeCase {
    const char *name;
    int32_t minimum, value, maximum;
    // Zones the value does not reach have begin and end 0.
    std::vector<int32_t> spans;  // begin, end of zones 1 to 3
};

class GaugeTest : public ::testing::TestWithParam<GaugeCase> {};

TEST_P(GaugeTest, ZonesSpanFromThresholdToValue)
{
    const GaugeCase &c = GetParam();
    qx5_indicator_GaugeBar g = {};
    g.descriptor = &bar_descriptor;  // 400 pixels long; thresholds 50 and 80 below
    g.minimum = c.minimum, g.threshold1 = 50, g.threshold2 = 80, g.maximum = c.maximum, g.value = c.value;
    qx5_gauge_span spans[3];
    qx5_gauge_spans(&g, spans);
    EXPECT_EQ(c.spans, (std::vector<int32_t>{spans[0].begin, spans[0].end, spans[1].begin, spans[1].end,
                                             spans[2].begin, spans[2].end}));
}

// On the 400-pixel bar from 0 to 100, value 60 fills zone 1 from 0 to threshold 50 at 200 and zone
// 2 from 200 to 60 × 4 = 240. 33 of 99 gives 133.3, cut to 133. Values are clamped to the range,
// and an empty range fills nothing.
INSTANTIATE_TEST_SUITE_P(Indicators, GaugeTest,
                         ::testing::Values(GaugeCase{"FirstZone", 0, 40, 100, {0, 160, 0, 0, 0, 0}},
                                           GaugeCase{"AtTheFirstThreshold", 0, 50, 100, {0, 200, 0, 0, 0, 0}},
                                           GaugeCase{"SecondZone", 0, 60, 100, {0, 200, 200, 240, 0, 0}},
                                           GaugeCase{"ThirdZone", 0, 90, 100, {0, 200, 200, 320, 320, 360}},
                                           GaugeCase{"Truncated", 0, 33, 99, {0, 133, 0, 0, 0, 0}},
                                           GaugeCase{"BelowTheMinimum", 0, -10, 100, {0, 0, 0, 0, 0, 0}},
                                           GaugeCase{"AboveTheMaximum", 0, 150, 100, {0, 200, 200, 320, 320, 400}},
                                           GaugeCase{"MinimumEqualsMaximum", 100, 100, 100, {0, 0, 0, 0, 0, 0}}),
                         [](const ::testing::TestParamInfo<GaugeCase> &info) { return std::string(info.param.name); });

}  // namespace

// ---- picture ----

static QRgb pixel(const QImage &image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }

namespace {

TEST_F(IndicatorsTest, ScreenWithEveryKindIsSavedAsAPicture)
{
    knobs().selected_row = 2;
    knobs().bar_value = 90;
    knobs().percent = 905;
    knobs().grid_texts[4] = "a_rather_long_directory_name_for_a_device/";
    shell->show();
    cycle();
    // Pressed directly, so the picture shows one pressed and one released bevel.
    storage.all.down.pressed = 1;
    cycle();
    const QImage image = shell->grab().toImage();
    const QString path = QDir::current().absoluteFilePath("qx5_indicators_screen.png");
    ASSERT_TRUE(image.save(path)) << path.toStdString();
    std::printf("screen picture: %s\n", path.toLocal8Bit().constData());
    // Grid rows start at y 20 and are 26 pixels high. Each sample is 2 pixels into row 2, the
    // selected one, and into row 1.
    EXPECT_EQ(0xffff55u, pixel(image, 25, 20 + 2 * 26 + 2)) << "selected row";
    EXPECT_EQ(0xccffffu, pixel(image, 25, 20 + 1 * 26 + 2)) << "other row";
    // Value 90 of 100 on 400 pixels: zone 1 runs from 0 to 200, zone 2 from 200 to 320, zone 3
    // from 320 to 360, and background after that. The samples at 250, 340 and 390 fall into the
    // second zone, the third zone and the background.
    EXPECT_EQ(0x00c000u, pixel(image, 25, 450)) << "gauge zone 1";
    EXPECT_EQ(0xffc000u, pixel(image, 20 + 250, 450)) << "gauge zone 2";
    EXPECT_EQ(0xff0000u, pixel(image, 20 + 340, 450)) << "gauge zone 3";
    EXPECT_EQ(0x404040u, pixel(image, 20 + 390, 450)) << "gauge background beyond the value";
    EXPECT_EQ(0x202060u, pixel(image, 790, 590)) << "screen background";
    EXPECT_EQ(0x404040u, pixel(image, 601, 181)) << "pressed button: bevel at the top left";
    EXPECT_EQ(0x404040u, pixel(image, 718, 158)) << "released button: bevel at the bottom right";
}

}  // namespace

namespace {

// ---- images ----

class ImagesTest : public DisplayFixture {
protected:
    void SetUp() override
    {
        DisplayFixture::SetUp();
        ASSERT_TRUE(dir.isValid());
        // A picture whose left half is black and right half white.
        QImage halves(20, 10, QImage::Format_RGB32);
        // The picture is filled white, then its left ten columns are painted black.
        halves.fill(Qt::white);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) halves.setPixel(x, y, qRgb(0, 0, 0));
        ASSERT_TRUE(halves.save(file("halves.png")));
        QImage red(10, 10, QImage::Format_RGB32);
        red.fill(qRgb(0xff, 0, 0));
        ASSERT_TRUE(red.save(file("red.png")));
        QImage blue(10, 10, QImage::Format_RGB32);
        blue.fill(qRgb(0, 0, 0xff));
        ASSERT_TRUE(blue.save(file("blue.png")));
    }
    QString file(const char *name) { return dir.filePath(name); }
    // The deque keeps each string in place as more are added, so the returned c_str stays valid
    // for the descriptors.
    const char *path(const char *name)
    {
        paths.push_back(file(name).toStdString());
        return paths.back().c_str();
    }
    QTemporaryDir dir;
    std::deque<std::string> paths;
};

TEST_F(ImagesTest, ButtonImagesGaugeModesAndTheCacheOfACycle)
{
    cycle();
    qx5_descriptor_Touch button = button_descriptor;
    button.group = nullptr;
    button.event = nullptr;
    // missing.png is never written, so the disabled image falls back to its grey colour and a
    // message is printed.
    button.image_normal = {path("red.png"), QX5_COLOR_NULL};
    button.image_pressed = {path("blue.png"), QX5_COLOR_NULL};
    button.image_disabled = {path("missing.png"), qx5_rgb(0x80, 0x80, 0x80)};
    qx5_indicator_Touch normal = {}, pressed = {}, disabled = {};
    for (qx5_indicator_Touch *b : {&normal, &pressed, &disabled}) {
        b->descriptor = &button;
        b->enabled = 1;
    }
    normal.x = 20, normal.y = 500;
    pressed.x = 150, pressed.y = 500, pressed.pressed = 1;
    disabled.x = 280, disabled.y = 500, disabled.enabled = 0;
    qx5_descriptor_GaugeBar gauge = bar_descriptor;
    gauge.event = nullptr;
    gauge.width = 200;
    // Value 100 of 100 on 200 pixels with thresholds 50 and 75 puts zone 1 at x 420 to 520, zone 2
    // at 520 to 570 and zone 3 at 570 to 620. The samples show mode 2 painting the halves picture
    // in two colours, mode 0 the second colour, and mode 5 nothing.
    gauge.zones[0] = {2, qx5_rgb(0, 0, 0xff), qx5_rgb(0xff, 0xff, 0), {path("halves.png"), QX5_COLOR_NULL}};
    gauge.zones[1] = {0, qx5_rgb(0xff, 0, 0), qx5_rgb(0, 0xff, 0), {nullptr, 0}};
    gauge.zones[2] = {5, qx5_rgb(0xff, 0, 0), qx5_rgb(0xff, 0, 0), {nullptr, 0}};
    qx5_indicator_GaugeBar bar = {};
    bar.descriptor = &gauge;
    bar.x = 420, bar.y = 520;
    bar.maximum = 100, bar.threshold1 = 50, bar.threshold2 = 75, bar.value = 100;
    auto draw = [&](uint8_t code) {
        for (qx5_indicator_Touch *b : {&normal, &pressed, &disabled}) qx5_draw_indicator_Touch(code, b);
        qx5_draw_indicator_GaugeBar(code, &bar);
    };
    // Standard output is captured to find the message for the unreadable image.
    testing::internal::CaptureStdout();
    draw(QX5_DRAW_CREATE);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("cannot read image"));
    const QImage image = shell->grab().toImage();
    image.save(QDir::current().absoluteFilePath("qx5_indicators_images.png"));
    EXPECT_EQ(0xff0000u, pixel(image, 25, 505)) << "normal image";
    EXPECT_EQ(0x0000ffu, pixel(image, 155, 505)) << "pressed image";
    EXPECT_EQ(0x808080u, pixel(image, 285, 505)) << "disabled: unreadable image, its colour";
    EXPECT_EQ(0x0000ffu, pixel(image, 425, 525)) << "mode 2: dark half in the colour";
    EXPECT_EQ(0xffff00u, pixel(image, 515, 525)) << "mode 2: light half in the second colour";
    EXPECT_EQ(0x00ff00u, pixel(image, 560, 525)) << "mode 0: the second colour";
    EXPECT_EQ(0x404040u, pixel(image, 610, 525)) << "mode 5: nothing over the background";
    const size_t cached = qx5_image_cache_count();
    // The unreadable file is cached as well, so there are four entries.
    EXPECT_EQ(4u, cached) << "red, blue, missing, halves";
    draw(QX5_DRAW_LEAVE);
    cycle();  // nothing used them in this cycle
    cycle();
    // After LEAVE, two cycles without use empty the cache.
    EXPECT_EQ(0u, qx5_image_cache_count());
}

}  // namespace
