// The loader's screens: the screen table and the screens' storage handed to the display runtime,
// the table of texts, and the pieces every screen uses. Each screen is in a file of its own
// (qx5_loader_screen_parts.h lists them).
#include "qx5_loader_screens.h"

#include <string.h>

#include "qx5_loader_screen_parts.h"

namespace qx5_loader {

// Screens refer to these texts by index (10 and 11 label the exit buttons, 13 is the exit
// question, 14 the farewell), so the order must stay; entry 0 is empty and is what text_string
// falls back to.
const char *const kTexts[QX5_PRJ_TEXT_COUNT] = {
    "",
    "Please press F3 to go back",
    "F1\nUp",
    "F2\nDown",
    "F3\nBack",
    "F4\nEnter",
    "F1\nExe",
    "F2\nEnter",
    "F3\nCancel",
    "F4\nAbort",
    "F1\nExit",
    "F2\nCancel",
    "Please press:\n F1 to execute scripts from directory\n F3 to cancel\n F4 to enter directory",
    "Please press:\n F1 to exit marlin\n F2 to cancel",
    "Marlin is shutting down\n you can now safely remove your USB drive\n please wait for application restart",
    "*** NO VALID ZIP FILE WAS FOUND ***",
    "*** THE ZIP FILE CANNOT BE USED ***",
};

// Position i is browser screen i: init_browser_n<i> in kScreens and browser_screen index this
// table, and qx5_screen_for_cmdline_line matches the first field against the resolution in the
// command line.
const qx5_browser_layout kLayouts[QX5_PRJ_BROWSER_COUNT] = {
    {"800x600", 800, 600, 14}, {"800x480", 800, 480, 10}, {"640x480", 640, 480, 10},
    {"480x272", 480, 272, 3},  {"600x800", 600, 800, 14}, {"480x800", 480, 800, 14},
};

// Starts on the smallest layout; qx5_set_correct_screen replaces it at start-up and falls back to
// this same value.
int16_t browser_screen = QX5_SCR_480x272;

// ---- texts and strings ----

const STRING1 *text_string(uint16_t index)
{
    static STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> strings[QX5_PRJ_TEXT_COUNT];
    static bool made = false;
    // The strings are built on the first call and kept for the process, so the pointers handed to
    // labels stay valid across screen switches.
    if (!made) {
        for (uint16_t i = 0; i < QX5_PRJ_TEXT_COUNT; ++i) {
            const size_t n = strlen(kTexts[i]);
            strings[i].s.maximum_length = QX5_PRJ_STRING_CAPACITY;
            strings[i].s.current_length = (uint16_t)n;
            memcpy(strings[i].s.body, kTexts[i], n + 1);
        }
        made = true;
    }
    // An index past the table gives the empty text instead of reading beyond it.
    return &strings[index < QX5_PRJ_TEXT_COUNT ? index : 0].s;
}

// ---- indicator records ----

const qx5_descriptor_ScreenModel kBackground = {{nullptr, kScreenColor}, nullptr, 0, nullptr};

qx5_descriptor_Touch touch_descriptor(int32_t width, int32_t height, void (*event)(uint8_t, qx5_indicator_Touch *))
{
    // Every button shares this font and these colours; only its size and event differ.
    return {width, height, &qx5_font_descriptor_ArialRegular18, kBlack, qx5_rgb(0xa0, 0xa0, 0xa0), kWhite,
            qx5_rgb(0xd8, 0xd8, 0xd8), qx5_rgb(0x50, 0x50, 0x50), {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, 0,
            nullptr, 0, event};
}

qx5_indicator_Touch touch_at(const qx5_descriptor_Touch *d, int32_t x, int32_t y, uint16_t label)
{
    qx5_indicator_Touch t = {};
    t.descriptor = d;
    t.x = x, t.y = y;
    t.label = text_string(label);
    t.enabled = 1;
    t.touch_x = t.touch_y = -1;
    return t;
}

qx5_indicator_SimpleText text_at(const qx5_descriptor_SimpleText *d, int32_t x, int32_t y, qx5Color fg, qx5Color bg)
{
    qx5_indicator_SimpleText t = {};
    t.descriptor = d;
    t.x = x, t.y = y;
    t.foreground = fg;
    t.background = bg;
    return t;
}

STRING1 *grid_text(uint16_t row, uint16_t column) { return PopulateGrid(row, column); }
uint32_t grid_background(uint16_t row, uint16_t column) { return GridBackground(row, column); }

void fixed_text_event(uint8_t, qx5_indicator_SimpleText *) {}

namespace {
// The screen background covers 800 x 600 only; the portrait displays are 800 high.
const qx5_descriptor_SimpleText kFill = {800, 800, 0, 0, &qx5_font_descriptor_ArialRegular16, fixed_text_event};
const qx5_descriptor_SimpleText kFrame = {kPanelWidth, kPanelHeight, 0, 0, &qx5_font_descriptor_ArialRegular16, fixed_text_event};
}  // namespace

qx5_indicator_SimpleText fill()
{
    qx5_indicator_SimpleText t = {};
    t.descriptor = &kFill;
    // Text and background are both the screen colour, so the block is plain; it is drawn right
    // after the background to cover what that leaves bare.
    t.foreground = t.background = kScreenColor;
    return t;
}

// ---- the common screens' panel ----

Origin panel_origin()
{
    const qx5_browser_layout &l = kLayouts[browser_screen];
    // Centres the panel on the chosen layout: 800x600 gives (160, 164), and 480x272 gives (0, 0).
    return {(l.width - kPanelWidth) / 2, (l.height - kPanelHeight) / 2};
}

qx5_indicator_SimpleText panel_frame(Origin o)
{
    return text_at(&kFrame, o.x, o.y, kBlack, kPanelColor);
}
qx5_indicator_SimpleText panel_text(const qx5_descriptor_SimpleText *d, Origin o, int32_t x, int32_t y, uint16_t text)
{
    // x and y are relative to the panel's corner; every panel text is black on the panel colour.
    qx5_indicator_SimpleText t = text_at(d, o.x + x, o.y + y, kBlack, kPanelColor);
    t.text = text_string(text);
    return t;
}

// Holds one screen's storage at a time: each init function writes its whole member, and the
// runtime gets the union's address and size.
ScreenStorage storage;

namespace {

// Turns the layout index into an init function without arguments, as the screen table needs.
template <int N>
void init_browser_n()
{
    init_browser(N);
}

const qx5_screen_descriptor kScreens[QX5_PRJ_SCREEN_COUNT] = {
    {"Scr800x600", init_browser_n<0>, draw_browser}, {"Scr800x480", init_browser_n<1>, draw_browser},
    {"Scr640x480", init_browser_n<2>, draw_browser}, {"Scr480x272", init_browser_n<3>, draw_browser},
    {"Scr600x800", init_browser_n<4>, draw_browser}, {"Scr480x800", init_browser_n<5>, draw_browser},
    {"DialogScreen", init_dialog, draw_dialog},      {"ExecuteScreen", init_execute, draw_execute},
    {"ExitScreen", init_exit, draw_exit},            {"Goodbyescreen", init_goodbye, draw_goodbye},
    {"SerialScreen", init_serial, draw_serial},
};

}  // namespace

}  // namespace qx5_loader

using namespace qx5_loader;

// The runtime gets the screens, their shared storage and its size, the frame's init and draw, and
// the translator.
const qx5_project_display qx5_loader_project_display = {kScreens, QX5_PRJ_SCREEN_COUNT, &storage, sizeof storage,
                                                        frame_init, frame_draw, qx5_prj_translate};

const char *qx5_prj_translate(uint16_t index, uint16_t language)
{
    // Only language 0 is known; any other language, or an index past the table, gives null.
    return language == 0 && index < QX5_PRJ_TEXT_COUNT ? kTexts[index] : nullptr;
}

const qx5_browser_layout *qx5_browser_layout_of(int16_t screen)
{
    // A screen outside the browser range has no layout and gives null.
    return screen >= 0 && screen < QX5_PRJ_BROWSER_COUNT ? &kLayouts[screen] : nullptr;
}

int16_t qx5_prj_browser_screen(void) { return browser_screen; }
