// A small project for the display suites: screen 0 holds one indicator of every kind the loader
// uses, screen 1 a background and a number; the frame holds the 15 physical keys, the backlight
// and the buzzer. Event functions record their calls and take their values from the fixture's
// knobs. Cycles run on a qx5_Shell without its timer, on the offscreen platform.
#ifndef QX5_DISPLAY_FIXTURE_H
#define QX5_DISPLAY_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <QApplication>
#include <map>
#include <string>
#include <vector>

#include "qx5_display.h"
#include "qx5_display_shell.h"
#include "qx5_fonts.h"
#include "qx5_gui_app.h"
#include "qx5_iec_strings.h"
#include "qx5_indicators.h"
#include "qx5_outputs.h"

namespace qx5test {

// Screen 0's indicators in the order draw_all draws them; init_all fills every member on entry,
// and the stacking test expects the widgets in this same order above the background.
struct ScreenAll {
    qx5_indicator_ScreenModel background;
    qx5_indicator_Grid grid;
    qx5_indicator_SimpleText path;
    qx5_indicator_MultiText state;
    qx5_indicator_GaugeBar bar;
    qx5_indicator_Number percent;
    qx5_indicator_Touch up, down;
};
struct ScreenNumber {
    qx5_indicator_ScreenModel background;
    qx5_indicator_Number number;
};
// Both screens share one block of storage, which test_project hands over with sizeof storage. Only
// the member of the screen being shown holds meaningful values, and each init function overwrites
// its member whole.
union ScreenStorage {
    ScreenAll all;
    ScreenNumber number;
};

// What the event functions read and record.
struct Knobs {
    // Filled in call order by record(). take_calls() empties it, so each take returns only the
    // calls made since the previous one.
    std::vector<std::string> calls;         // "<element>:<code>"
    // SetUp fills rows 0, 2, …, 12. Every odd row, and any row not in the map, makes grid_text
    // return nullptr.
    std::map<int, std::string> grid_texts;  // row -> text; rows without an entry return nothing
    // grid_background compares each row against this to pick the highlight value.
    int selected_row = 0;
    std::string path = "/devices/kbt_unit_1";
    // When false, path_event leaves the indicator's text pointer as it is instead of binding a
    // fresh temporary string.
    bool path_temporary = true;  // the event function binds a temporary string
    uint8_t state = 1;
    int32_t bar_value = 40;
    int32_t percent = 40;
    uint8_t buttons_enabled = 1;
    std::vector<std::string> presses;  // "<button>:<code>" for every event call that saw a press start
    uint8_t backlight = 1, buzzer = 0;  // the frame's outputs
};
// A function-local static gives every inline user in every translation unit the same instance.
// SetUp resets it by assigning a default-constructed Knobs.
inline Knobs &knobs()
{
    static Knobs k;
    return k;
}
// For example, record("grid", 2) appends "grid:2".
inline void record(const char *element, uint8_t code) { knobs().calls.push_back(std::string(element) + ":" + std::to_string(code)); }

// An inline variable has one definition shared by all files that include this header, so the tests
// and the screen code see the same storage.
inline ScreenStorage storage;
inline qx5_indicator_PhysicalKey frame_keys[QX5_NUM_VELA_KEYS];
inline qx5_indicator_Output frame_backlight;
inline qx5_indicator_Output frame_buzzer;

// The display suite expects these strings to be gone after each cycle
// (qx5_temporary_string_count() is 0), and TearDown frees any that remain.
inline STRING1 *temporary_text(const std::string &text) { return qx5_iec_new_string(text.data(), text.size()); }

// ---- screen 0: one indicator of each kind ----
inline STRING1 *grid_text(uint16_t row, uint16_t)
{
    auto it = knobs().grid_texts.find(row);
    // A missing row yields nullptr, not an empty string.
    return it == knobs().grid_texts.end() ? nullptr : temporary_text(it->second);
}
// Only the row equal to selected_row gets 0xffff55; every other row gets 0xccffff. With the
// default selected_row of 0, row 0 is the only row that differs.
inline uint32_t grid_background(uint16_t row, uint16_t) { return row == knobs().selected_row ? 0xffff55u : 0xccffffu; }
inline void all_background_event(uint8_t code, qx5_indicator_ScreenModel *) { record("all", code); }
inline void grid_event(uint8_t code, qx5_indicator_Grid *) { record("grid", code); }
inline void path_event(uint8_t code, qx5_indicator_SimpleText *t)
{
    record("path", code);
    // This binds a new temporary string on every call. The display test then expects the
    // indicator's text to equal its snapshot after the cycle, and drawn_text to hold the path.
    if (knobs().path_temporary) t->text = temporary_text(knobs().path);
}
inline void state_event(uint8_t code, qx5_indicator_MultiText *m)
{
    record("state", code);
    m->state = knobs().state;
}
inline void bar_event(uint8_t code, qx5_indicator_GaugeBar *g)
{
    record("bar", code);
    g->value = knobs().bar_value;
}
inline void percent_event(uint8_t code, qx5_indicator_Number *n)
{
    record("percent", code);
    n->value = knobs().percent;
}
inline void button_event(uint8_t code, qx5_indicator_Touch *b)
{
    // The button is told apart by address. Any Touch that is not storage.all.up is recorded as
    // "down".
    const char *name = b == &storage.all.up ? "up" : "down";
    record(name, code);
    // This logs only the calls that see press_started set, so a held button adds one entry, not
    // one per cycle.
    if (b->press_started) knobs().presses.push_back(std::string(name) + ":" + std::to_string(code));
    // enabled is rewritten from the knob on every call, so a test changes it through
    // knobs().buttons_enabled.
    b->enabled = knobs().buttons_enabled;
}

inline const qx5_grid_column grid_columns[] = {{20, 560, 0}};
// The height is 14 * 26 = 364, matching the 14 and 26 given near the end of the same initializer.
// SetUp's texts then cover the even rows of those 14.
inline const qx5_descriptor_Grid grid_descriptor = {
    20, 20, 560, 14 * 26, qx5_rgb(0, 0, 0), qx5_rgb(0xcc, 0xff, 0xff), &qx5_font_descriptor_ArialRegular20,
    grid_text, nullptr, grid_background, 1, grid_columns, 14, 26, grid_event};
inline const qx5_descriptor_ScreenModel all_background_descriptor = {{nullptr, qx5_rgb(0x20, 0x20, 0x60)}, nullptr, 0, all_background_event};
inline const qx5_descriptor_SimpleText path_descriptor = {560, 26, 0, 1, &qx5_font_descriptor_ArialRegular20, path_event};
// Only language 0 is translated. For example, translate(2, 0) gives "running", while translate(1,
// 1) or translate(3, 0) gives nullptr.
inline const char *translate(uint16_t id, uint16_t language)
{
    static const char *const texts[] = {"", "idle", "running"};
    return language == 0 && id < 3 ? texts[id] : nullptr;
}
// The values 1 and 2 match the translate ids for "idle" and "running". Knobs::state starts at 1.
inline const qx5_multitext_state states[] = {
    {1, &qx5_font_descriptor_ArialRegular20, qx5_rgb(0, 0x80, 0)},
    {2, &qx5_font_descriptor_ArialRegular20, qx5_rgb(0xff, 0, 0)},
};
inline const qx5_descriptor_MultiText state_descriptor = {150, 30, 1, 1, 2, states, state_event};
inline const qx5_descriptor_GaugeBar bar_descriptor = {
    400, 30, 0, {nullptr, qx5_rgb(0x40, 0x40, 0x40)},
    {{1, qx5_rgb(0, 0xc0, 0), QX5_COLOR_NULL, {nullptr, 0}},
     {1, qx5_rgb(0xff, 0xc0, 0), QX5_COLOR_NULL, {nullptr, 0}},
     {1, qx5_rgb(0xff, 0, 0), QX5_COLOR_NULL, {nullptr, 0}}},
    bar_event};
inline const qx5_descriptor_Number percent_descriptor = {
    90, 30, 2, 1, &qx5_font_descriptor_CourierNewRegular23, ".", 1, 0, percent_event};
// Both screen 0 buttons form one group. The knob test expects the selection to pass from up to
// down through it.
inline qx5_indicator_Touch *const button_group[] = {&storage.all.up, &storage.all.down};
inline const qx5_descriptor_Touch button_descriptor = {
    120, 60, &qx5_font_descriptor_ArialRegular18, qx5_rgb(0, 0, 0), qx5_rgb(0x80, 0x80, 0x80), qx5_rgb(0xff, 0xff, 0xff),
    qx5_rgb(0xc0, 0xc0, 0xc0), qx5_rgb(0x40, 0x40, 0x40), {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, 0,
    button_group, 2, button_event};

// A label that lives as long as the process.
inline const STRING1 *label(const char *text)
{
    // The map is keyed by text, so each label is built once, and later calls with the same text
    // return the same pointer for the life of the process.
    static std::map<std::string, std::vector<unsigned char>> labels;
    std::vector<unsigned char> &bytes = labels[text];
    if (bytes.empty()) {
        const size_t n = strlen(text);
        // The buffer is zero-filled and sized 4 + n + 1. For example, "F1\nUp" has n = 5 and gets
        // 10 bytes, with a 0 after the text.
        bytes.assign(4 + n + 1, 0);
        STRING1 *s = (STRING1 *)bytes.data();
        // Both lengths are set to n, so the label is exactly full.
        s->maximum_length = s->current_length = (uint16_t)n;
        memcpy(s->body, text, n);
    }
    return (const STRING1 *)bytes.data();
}

inline void init_all()
{
    // The zero-initialized copy is assigned whole to storage.all. Every field not set here, such
    // as widget pointers and press flags, therefore starts at zero each time the screen is
    // entered, and the other screen's leftovers are wiped.
    ScreenAll initial = {};
    initial.background = {&all_background_descriptor};
    initial.grid = {&grid_descriptor, 20, 20, nullptr};
    initial.path.descriptor = &path_descriptor;
    initial.path.x = 20, initial.path.y = 400;
    initial.path.foreground = qx5_rgb(0xff, 0xff, 0xff);
    initial.path.background = qx5_rgb(0, 0, 0x80);
    initial.state.descriptor = &state_descriptor;
    initial.state.x = 600, initial.state.y = 20;
    initial.state.background = qx5_rgb(0xff, 0xff, 0xff);
    initial.bar.descriptor = &bar_descriptor;
    initial.bar.x = 20, initial.bar.y = 440;
    initial.bar.minimum = 0, initial.bar.threshold1 = 50, initial.bar.threshold2 = 80, initial.bar.maximum = 100;
    initial.percent.descriptor = &percent_descriptor;
    initial.percent.x = 430, initial.percent.y = 440;
    initial.percent.foreground = qx5_rgb(0xff, 0xff, 0xff);
    initial.percent.background = qx5_rgb(0, 0, 0);
    initial.up.descriptor = &button_descriptor;
    initial.up.x = 600, initial.up.y = 100;
    initial.up.label = label("F1\nUp");
    // down copies up's descriptor, x and label first, then gets its own y and label.
    initial.down = initial.up;
    initial.down.y = 180;
    initial.down.label = label("F2\nDown");
    storage.all = initial;
}
// The call order sets the stacking: the background is drawn first, and each later indicator sits
// above the one before.
inline void draw_all(uint8_t code)
{
    ScreenAll &s = storage.all;
    qx5_draw_indicator_Screen(code, &s.background);
    qx5_draw_indicator_Grid(code, &s.grid);
    qx5_draw_indicator_SimpleText(code, &s.path);
    qx5_draw_indicator_MultiText(code, &s.state);
    qx5_draw_indicator_GaugeBar(code, &s.bar);
    qx5_draw_indicator_Number(code, &s.percent);
    qx5_draw_indicator_Touch(code, &s.up);
    qx5_draw_indicator_Touch(code, &s.down);
}

// ---- screen 1: a number the test may change ----
inline void number_background_event(uint8_t code, qx5_indicator_ScreenModel *) { record("number", code); }
inline const qx5_descriptor_ScreenModel number_background_descriptor = {{nullptr, QX5_COLOR_NULL}, nullptr, 0, number_background_event};
// With no event function, the value stays whatever init_number or a test writes. It starts at 1234
// on every entry.
inline const qx5_descriptor_Number number_descriptor = {200, 40, 0, 1, &qx5_font_descriptor_ArialRegular26, ",", 2, 1, nullptr};
inline void init_number()
{
    ScreenNumber initial = {};
    initial.background = {&number_background_descriptor};
    initial.number.descriptor = &number_descriptor;
    initial.number.x = 100, initial.number.y = 100;
    initial.number.foreground = qx5_rgb(0xff, 0xff, 0);
    initial.number.background = qx5_rgb(0, 0, 0);
    initial.number.value = 1234;
    storage.number = initial;
}
inline void draw_number(uint8_t code)
{
    qx5_draw_indicator_Screen(code, &storage.number.background);
    qx5_draw_indicator_Number(code, &storage.number.number);
}

// ---- frame ----
inline void key_event(uint8_t code, qx5_indicator_PhysicalKey *key)
{
    // Only press edges are recorded, using the descriptor's key_index. The display test expects
    // Qt::Key_O held for three cycles to give a single "key_down:2", and its release a single
    // "key_up:2".
    if (key->press_started || key->press_ended)
        record(key->press_started ? "key_down" : "key_up", key->descriptor->key_index);
    (void)code;
}
inline const qx5_descriptor_PhysicalKey *key_descriptors()
{
    static qx5_descriptor_PhysicalKey d[QX5_NUM_VELA_KEYS];
    // The static table is refilled on each call. Entry i carries index i, so frame_keys[i] answers
    // for key i.
    for (uint8_t i = 0; i < QX5_NUM_VELA_KEYS; ++i) d[i] = {i, key_event};
    return d;
}
inline void backlight_event(uint8_t, qx5_indicator_Output *b) { b->on = knobs().backlight; }
inline void buzzer_event(uint8_t, qx5_indicator_Output *b) { b->on = knobs().buzzer; }
inline const qx5_descriptor_Output backlight_descriptor = {backlight_event};
inline const qx5_descriptor_Output buzzer_descriptor = {buzzer_event};
inline void frame_init()
{
    const qx5_descriptor_PhysicalKey *d = key_descriptors();
    // All three flag fields start at 0, so no key is down before the first cycle.
    for (int i = 0; i < QX5_NUM_VELA_KEYS; ++i) frame_keys[i] = {&d[i], 0, 0, 0};
    // The starting on-values, 1 for the backlight and 0 for the buzzer, match the knob defaults.
    frame_backlight = {&backlight_descriptor, 1, 1};
    frame_buzzer = {&buzzer_descriptor, 0, 0};
}
inline void frame_draw(uint8_t code)
{
    for (auto &key : frame_keys) qx5_draw_indicator_PhysicalKey(code, &key);
    qx5_draw_indicator_Backlight(code, &frame_backlight);
    qx5_draw_indicator_Buzzer(code, &frame_buzzer);
}

// A screen's number is its index here: 0 is "All" and 1 is "Number". The switch tests expect
// requests such as -1 or 7 to show no screen.
inline const qx5_screen_descriptor test_screens[] = {{"All", init_all, draw_all}, {"Number", init_number, draw_number}};
inline const qx5_project_display test_project = {test_screens, 2, &storage, sizeof storage, frame_init, frame_draw, translate};

// Fresh runtime state, a shell without its timer as the main window, the test project.
class DisplayFixture : public ::testing::Test {
protected:
    // Runtime and output state are reset before the knobs are refilled. The project is set before
    // qx5_disp_init, and cycles are then driven only by cycle().
    void SetUp() override
    {
        gui_app();
        qx5_display_reset();
        qx5_outputs_reset();
        knobs() = Knobs();
        // Seven texts are made, for rows 0 to 12. For example, row 4 gets "entry_4.3lf".
        for (int row = 0; row < 14; row += 2) knobs().grid_texts[row] = "entry_" + std::to_string(row) + ".3lf";
        shell = new qx5_Shell(nullptr, false);
        shell->resize(800, 600);
        qx5_disp_set_project(&test_project);
        qx5_disp_init();
    }
    void TearDown() override
    {
        delete shell;  // leaves the shown screen in its last cycle
        qx5_display_reset();
        qx5_outputs_reset();
        // This comes after the resets, so it also catches strings made during the shell's last
        // cycle.
        qx5_free_temporary_strings();
    }
    void cycle() { shell->draw_new_scene(); }
    void cycles(int n)
    {
        for (int i = 0; i < n; ++i) cycle();
    }
    std::vector<std::string> take_calls()
    {
        std::vector<std::string> calls;
        // Swapping with an empty vector hands back the recorded calls and leaves knobs().calls
        // empty in one step.
        calls.swap(knobs().calls);
        return calls;
    }
    qx5_Shell *shell = nullptr;
};

}  // namespace qx5test

#endif
