#include "qx5_loader_screens.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "R8K2_EOL_support_functions.h"
#include "R8K2_P3LF.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_indicators.h"
#include "qx5_loader_project.h"
#include "qx5_outputs.h"
#include "qx5_shell.h"
#include "qx5_shutdown.h"

int16_t previous_screen = 0;

namespace {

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

const qx5_browser_layout kLayouts[QX5_PRJ_BROWSER_COUNT] = {
    {"800x600", 800, 600, 14}, {"800x480", 800, 480, 10}, {"640x480", 640, 480, 10},
    {"480x272", 480, 272, 3},  {"600x800", 600, 800, 14}, {"480x800", 480, 800, 14},
};

int16_t browser_screen = QX5_SCR_480x272;
qx5_prj_exit_t exit_function = nullptr;

// ---- texts and strings ----

// The texts as IEC strings that live as long as the process (button labels, fixed lines).
const STRING1 *text_string(uint16_t index)
{
    static STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> strings[QX5_PRJ_TEXT_COUNT];
    static bool made = false;
    if (!made) {
        for (uint16_t i = 0; i < QX5_PRJ_TEXT_COUNT; ++i) {
            const size_t n = strlen(kTexts[i]);
            strings[i].s.maximum_length = QX5_PRJ_STRING_CAPACITY;
            strings[i].s.current_length = (uint16_t)n;
            memcpy(strings[i].s.body, kTexts[i], n + 1);
        }
        made = true;
    }
    return &strings[index < QX5_PRJ_TEXT_COUNT ? index : 0].s;
}

// ---- colours and fonts ----

constexpr qx5Color kScreenColor = qx5_rgb(0x10, 0x24, 0x48);
constexpr qx5Color kPanelColor = qx5_rgb(0xe8, 0xe8, 0xe8);
constexpr qx5Color kBlack = qx5_rgb(0, 0, 0);
constexpr qx5Color kWhite = qx5_rgb(0xff, 0xff, 0xff);
constexpr qx5Color kRed = qx5_rgb(0xd0, 0, 0);
constexpr qx5Color kRunning = qx5_rgb(0x00, 0x90, 0x00);
constexpr qx5Color kIdle = qx5_rgb(0x60, 0x60, 0x60);

const qx5_descriptor_ScreenModel kBackground = {{nullptr, kScreenColor}, nullptr, 0, nullptr};

qx5_descriptor_Touch touch_descriptor(int32_t width, int32_t height, void (*event)(uint8_t, qx5_indicator_Touch *))
{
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

// ---- the operator's actions ----

void request(int16_t screen)
{
    previous_screen = qx5_current_screen;
    qx5_screen = screen;
}

void run_selection()
{
    qx5_screen = QX5_SCR_EXECUTE;
    prj::exeflag = 1;
}

// Up one directory; at the top level the operator is asked whether to leave.
void back()
{
    uint32_t action = 0;
    const R8K2_ERR_t err = R8K2_EOL_GUI_GoingBackOneDirectory(&action);
    if (err != R8K2_SUCCESS) R8K2_LOG_printf(1, "Going back one directory failed: %d\n", (int)err);
    else if (action == R8K2_EOL_GUI_ACTION_TOP_LEVEL) request(QX5_SCR_EXIT);
}

void enter()
{
    uint32_t action = R8K2_EOL_GUI_ACTION_ENTERED;
    const R8K2_ERR_t err = R8K2_EOL_GUI_ManageEnterEvent(&action);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Enter failed: %d\n", (int)err);
    } else if (action == R8K2_EOL_GUI_ACTION_ASK_DEVICES) {
        request(QX5_SCR_DIALOG);
    } else if (action == R8K2_EOL_GUI_ACTION_RUN_SCRIPT) {
        request(QX5_SCR_EXECUTE);
        prj::exeflag = 1;
    }
}

void enter_devices_directory()
{
    R8K2_EOL_GUI_EnterCurrentDir();
    qx5_screen = previous_screen;
}

void return_to_previous() { qx5_screen = previous_screen; }

// ---- grids ----

STRING1 *grid_text(uint16_t row, uint16_t column) { return PopulateGrid(row, column); }
uint32_t grid_background(uint16_t row, uint16_t column) { return GridBackground(row, column); }

void browser_grid_event(uint8_t code, qx5_indicator_Grid *grid)
{
    if (code == QX5_DRAW_CREATE) Opengrid(grid->descriptor->row_count);
}

// ---- browser screens (0 to 5): one storage layout, six geometries ----

struct BrowserScreen {
    qx5_indicator_ScreenModel background;
    qx5_indicator_SimpleText fill;
    qx5_indicator_Grid grid;
    qx5_indicator_SimpleText path, version;
    qx5_indicator_Touch keys[4];  // F1 Up, F2 Down, F3 Back, F4 Enter
};
struct DialogScreen {
    qx5_indicator_ScreenModel background;
    qx5_indicator_SimpleText fill;
    qx5_indicator_SimpleText frame, question;
    qx5_indicator_Grid grid;
    qx5_indicator_Touch exe, enter, cancel;
};
struct ExecuteScreen {
    qx5_indicator_ScreenModel background;
    qx5_indicator_SimpleText fill;
    qx5_indicator_SimpleText frame, state, status, name;
    qx5_indicator_GaugeBar bar;
    qx5_indicator_Number number;
    qx5_indicator_SimpleText percent_sign, message;
    qx5_indicator_Touch back, abort;
};
struct ExitScreen {
    qx5_indicator_ScreenModel background;
    qx5_indicator_SimpleText fill;
    qx5_indicator_SimpleText frame, question;
    qx5_indicator_Touch exit, cancel;
};
struct GoodbyeScreen {
    qx5_indicator_ScreenModel background;
    qx5_indicator_SimpleText fill;
    qx5_indicator_SimpleText frame, farewell;
};
union ScreenStorage {
    BrowserScreen browser;
    DialogScreen dialog;
    ExecuteScreen execute;
    ExitScreen exit;
    GoodbyeScreen goodbye;
};
ScreenStorage storage;

void path_event(uint8_t code, qx5_indicator_SimpleText *t)
{
    if (code != QX5_DRAW_LEAVE && prj::valid_zip_file == 1) R8K2_EOL_GUI_GetCurrentPath(&prj::currpath.s);
    t->text = &prj::currpath.s;
}
void version_event(uint8_t, qx5_indicator_SimpleText *t) { t->text = &prj::qx5_prj_version.s; }

void browser_key_event(uint8_t, qx5_indicator_Touch *b)
{
    b->enabled = 1;
    if (!b->press_started) return;
    switch (b - storage.browser.keys) {
    case 0: R8K2_EOL_GUI_ScrollUp(); break;
    case 1: R8K2_EOL_GUI_ScrollDown(); break;
    case 2: back(); break;
    default: enter(); break;
    }
}

// Geometry of one browser layout: the path line on top, the grid below it, the version line at
// the bottom; the four buttons in a column on the right (landscape) or a row at the bottom
// (portrait).
struct BrowserGeometry {
    qx5_grid_column column;
    qx5_descriptor_Grid grid;
    qx5_descriptor_SimpleText path, version;
    qx5_descriptor_Touch key;
    int32_t key_x[4], key_y[4], version_y;
};

constexpr int32_t kMargin = 8;
constexpr int32_t kLineHeight = 30;
constexpr int32_t kMaxRowHeight = 40;

void fixed_text_event(uint8_t, qx5_indicator_SimpleText *) {}
// The screen background covers 800 x 600 only; the portrait displays are 800 high.
const qx5_descriptor_SimpleText kFill = {800, 800, 0, 0, &qx5_font_descriptor_ArialRegular16, fixed_text_event};
qx5_indicator_SimpleText fill() { qx5_indicator_SimpleText t = {}; t.descriptor = &kFill; t.foreground = t.background = kScreenColor; return t; }

BrowserGeometry make_geometry(const qx5_browser_layout &l)
{
    BrowserGeometry g = {};
    const bool portrait = l.width < l.height;
    const bool small = l.height < 300;
    const qx5_font *font = small ? &qx5_font_descriptor_ArialRegular16 : &qx5_font_descriptor_ArialRegular20;
    int32_t key_w, key_h, grid_w, grid_bottom;
    if (portrait) {
        key_w = (l.width - 5 * kMargin) / 4;
        key_h = 80;
        grid_w = l.width - 2 * kMargin;
        grid_bottom = l.height - key_h - 2 * kMargin - kLineHeight;
        for (int i = 0; i < 4; ++i) g.key_x[i] = kMargin + i * (key_w + kMargin), g.key_y[i] = l.height - kMargin - key_h;
        g.version_y = grid_bottom + kMargin / 2;
    } else {
        key_w = small ? 110 : 130;
        key_h = std::min(90, (l.height - 5 * kMargin) / 4);
        grid_w = l.width - key_w - 3 * kMargin;
        grid_bottom = l.height - kMargin - kLineHeight;
        for (int i = 0; i < 4; ++i) g.key_x[i] = l.width - kMargin - key_w, g.key_y[i] = kMargin + i * (key_h + kMargin);
        g.version_y = grid_bottom + kMargin / 2;
    }
    const int32_t grid_y = kMargin + kLineHeight + kMargin / 2;
    const int32_t row_h = std::min(kMaxRowHeight, (grid_bottom - grid_y) / l.grid_rows);
    g.column = {kMargin, grid_w, 0};
    g.grid = {kMargin, grid_y, grid_w, row_h * l.grid_rows, kBlack, qx5_rgb(0xcc, 0xff, 0xff), font, grid_text,
              nullptr, grid_background, 1, &g.column, l.grid_rows, row_h, browser_grid_event};
    g.path = {grid_w, kLineHeight, 0, 1, font, path_event};
    g.version = {grid_w, kLineHeight - 4, 0, 1, &qx5_font_descriptor_ArialRegular16, version_event};
    g.key = touch_descriptor(key_w, key_h, browser_key_event);
    return g;
}

BrowserGeometry *geometries()
{
    static BrowserGeometry g[QX5_PRJ_BROWSER_COUNT];
    static bool made = false;
    if (!made) {
        for (int i = 0; i < QX5_PRJ_BROWSER_COUNT; ++i) {
            g[i] = make_geometry(kLayouts[i]);
            g[i].grid.columns = &g[i].column;
        }
        made = true;
    }
    return g;
}

void init_browser(int screen)
{
    const BrowserGeometry &g = geometries()[screen];
    BrowserScreen s = {};
    s.background = {&kBackground};
    s.fill = fill();
    s.grid = {&g.grid, g.grid.x, g.grid.y, nullptr};
    s.path = text_at(&g.path, kMargin, kMargin, kWhite, kScreenColor);
    s.version = text_at(&g.version, kMargin, g.version_y, qx5_rgb(0xc0, 0xc0, 0xc0), kScreenColor);
    for (int i = 0; i < 4; ++i) s.keys[i] = touch_at(&g.key, g.key_x[i], g.key_y[i], (uint16_t)(2 + i));
    storage.browser = s;
}

void draw_browser(uint8_t code)
{
    BrowserScreen &s = storage.browser;
    qx5_draw_indicator_Screen(code, &s.background);
    qx5_draw_indicator_SimpleText(code, &s.fill);
    qx5_draw_indicator_Grid(code, &s.grid);
    qx5_draw_indicator_SimpleText(code, &s.path);
    qx5_draw_indicator_SimpleText(code, &s.version);
    for (auto &key : s.keys) qx5_draw_indicator_Touch(code, &key);
}

template <int N>
void init_browser_n()
{
    init_browser(N);
}

// ---- the common screens: a 480x272 panel centred on the chosen display ----

constexpr int32_t kPanelWidth = 480, kPanelHeight = 272;

struct Origin {
    int32_t x, y;
};
Origin panel_origin()
{
    const qx5_browser_layout &l = kLayouts[browser_screen];
    return {(l.width - kPanelWidth) / 2, (l.height - kPanelHeight) / 2};
}

const qx5_descriptor_SimpleText kFrame = {kPanelWidth, kPanelHeight, 0, 0, &qx5_font_descriptor_ArialRegular16, fixed_text_event};
const qx5_descriptor_SimpleText kQuestion = {kPanelWidth - 20, 100, 0, 0, &qx5_font_descriptor_ArialRegular19, fixed_text_event};

qx5_indicator_SimpleText panel_frame(Origin o)
{
    return text_at(&kFrame, o.x, o.y, kBlack, kPanelColor);
}
qx5_indicator_SimpleText panel_text(const qx5_descriptor_SimpleText *d, Origin o, int32_t x, int32_t y, uint16_t text)
{
    qx5_indicator_SimpleText t = text_at(d, o.x + x, o.y + y, kBlack, kPanelColor);
    t.text = text_string(text);
    return t;
}

// ---- dialog (6) ----

void dialog_key_event(uint8_t, qx5_indicator_Touch *b)
{
    b->enabled = 1;
    if (!b->press_started) return;
    DialogScreen &s = storage.dialog;
    if (b == &s.exe) run_selection();
    else if (b == &s.enter) enter_devices_directory();
    else return_to_previous();
}
const qx5_grid_column kDialogColumn = {0, kPanelWidth - 20, 0};
const qx5_descriptor_Grid kDialogGrid = {0, 0, kPanelWidth - 20, 36, kBlack, qx5_rgb(0xcc, 0xff, 0xff),
                                         &qx5_font_descriptor_ArialRegular20, grid_text, nullptr, grid_background,
                                         1, &kDialogColumn, 1, 36, nullptr};
const qx5_descriptor_Touch kDialogKey = touch_descriptor(140, 70, dialog_key_event);

void init_dialog()
{
    const Origin o = panel_origin();
    DialogScreen s = {};
    s.background = {&kBackground};
    s.fill = fill();
    s.frame = panel_frame(o);
    s.question = panel_text(&kQuestion, o, 10, 10, 12);
    s.grid = {&kDialogGrid, o.x + 10, o.y + 116, nullptr};
    s.exe = touch_at(&kDialogKey, o.x + 10, o.y + 192, 6);
    s.cancel = touch_at(&kDialogKey, o.x + 170, o.y + 192, 8);
    s.enter = touch_at(&kDialogKey, o.x + 330, o.y + 192, 5);
    storage.dialog = s;
}
void draw_dialog(uint8_t code)
{
    DialogScreen &s = storage.dialog;
    qx5_draw_indicator_Screen(code, &s.background);
    qx5_draw_indicator_SimpleText(code, &s.fill);
    qx5_draw_indicator_SimpleText(code, &s.frame);
    qx5_draw_indicator_SimpleText(code, &s.question);
    qx5_draw_indicator_Grid(code, &s.grid);
    qx5_draw_indicator_Touch(code, &s.exe);
    qx5_draw_indicator_Touch(code, &s.cancel);
    qx5_draw_indicator_Touch(code, &s.enter);
}

// ---- execution (7) ----

// Progress while the run lasts; afterwards the verdict, blinking in a cycle of 10 draws (4 shown)
// after a failure.
void execute_screen_event(uint8_t code, qx5_indicator_ScreenModel *)
{
    if (code == QX5_DRAW_LEAVE) return;
    ExecuteScreen &s = storage.execute;
    prj::err = R8K2_EOL_GUI_GetCallbackErr();
    prj::percent = R8K2_EOL_GUI_GetCallbackPercent();
    s.message.foreground = kBlack;
    if (prj::exeflag == 1) {
        R8K2_EOL_GUI_Get3lfMsg(&prj::msg.s);
        R8K2_EOL_GUI_GetCallbackMsg(&prj::callbackmsg.s);
    } else {
        qx5_prj_set_string(prj::callbackmsg, "");
        if (prj::eol_returnvalue != 0) {
            s.message.foreground = kRed;
            prj::togglecnt = (INT)(prj::togglecnt + 1);
            qx5_prj_set_string(prj::msg, prj::togglecnt >= 1 && prj::togglecnt <= 4 ? QX5_PRJ_FAILURE_TEXT : "");
            if (prj::togglecnt >= 10) prj::togglecnt = 0;
        } else {
            qx5_prj_set_string(prj::msg, QX5_PRJ_SUCCESS_TEXT);
        }
    }
    R8K2_EOL_GUI_Get3lfFileName(&prj::eolscrfilename.s);
}
const qx5_descriptor_ScreenModel kExecuteBackground = {{nullptr, kScreenColor}, nullptr, 0, execute_screen_event};

void state_event(uint8_t, qx5_indicator_SimpleText *t)
{
    static const STRING1 *const idle = [] {
        static STRING1_STORAGE<8> s;
        qx5_prj_set_string(s, "Ready");
        return &s.s;
    }();
    static const STRING1 *const running = [] {
        static STRING1_STORAGE<8> s;
        qx5_prj_set_string(s, "Running");
        return &s.s;
    }();
    const bool busy = prj::exeflag == 1;
    t->text = busy ? running : idle;
    t->background = busy ? kRunning : kIdle;
}
void status_event(uint8_t, qx5_indicator_SimpleText *t) { t->text = &prj::callbackmsg.s; }
void name_event(uint8_t, qx5_indicator_SimpleText *t) { t->text = &prj::eolscrfilename.s; }
void message_event(uint8_t, qx5_indicator_SimpleText *t) { t->text = &prj::msg.s; }
void percent_sign_event(uint8_t, qx5_indicator_SimpleText *t)
{
    static STRING1_STORAGE<2> sign = [] {
        STRING1_STORAGE<2> s;
        qx5_prj_set_string(s, "%");
        return s;
    }();
    t->text = &sign.s;
}
void bar_event(uint8_t, qx5_indicator_GaugeBar *g) { g->value = (int32_t)std::min<UINT>(prj::percent, 100); }
void number_event(uint8_t, qx5_indicator_Number *n) { n->value = (int32_t)prj::percent.load(); }
void execute_key_event(uint8_t, qx5_indicator_Touch *b)
{
    ExecuteScreen &s = storage.execute;
    const bool running = prj::exeflag == 1;
    b->enabled = b == &s.back ? !running : running;
    if (!b->press_started || !b->enabled) return;
    if (b == &s.back) return_to_previous();
    else R8K2_EOL_GUI_SetAbortFlag();
}

const qx5_descriptor_SimpleText kState = {120, 28, 1, 1, &qx5_font_descriptor_ArialRegular18, state_event};
const qx5_descriptor_SimpleText kStatus = {kPanelWidth - 20, 26, 0, 1, &qx5_font_descriptor_ArialRegular16, status_event};
const qx5_descriptor_SimpleText kName = {kPanelWidth - 150, 28, 0, 1, &qx5_font_descriptor_ArialRegular18, name_event};
const qx5_descriptor_SimpleText kMessage = {kPanelWidth - 20, 30, 0, 1, &qx5_font_descriptor_ArialRegular20, message_event};
const qx5_descriptor_SimpleText kPercentSign = {24, 30, 0, 1, &qx5_font_descriptor_ArialRegular20, percent_sign_event};
const qx5_descriptor_GaugeBar kBar = {
    340, 30, 0, {nullptr, qx5_rgb(0xff, 0xff, 0xff)},
    {{1, qx5_rgb(0x20, 0x60, 0xd0), QX5_COLOR_NULL, {nullptr, 0}},
     {1, qx5_rgb(0x20, 0x60, 0xd0), QX5_COLOR_NULL, {nullptr, 0}},
     {1, qx5_rgb(0x20, 0x60, 0xd0), QX5_COLOR_NULL, {nullptr, 0}}},
    bar_event};
const qx5_descriptor_Number kNumber = {70, 30, 2, 1, &qx5_font_descriptor_ArialRegular20, ".", 0, 1, number_event};
const qx5_descriptor_Touch kExecuteKey = touch_descriptor(140, 64, execute_key_event);

void init_execute()
{
    const Origin o = panel_origin();
    ExecuteScreen s = {};
    s.background = {&kExecuteBackground};
    s.fill = fill();
    s.frame = panel_frame(o);
    s.state = text_at(&kState, o.x + 10, o.y + 10, kWhite, kIdle);
    s.name = text_at(&kName, o.x + 140, o.y + 10, kBlack, kPanelColor);
    s.status = text_at(&kStatus, o.x + 10, o.y + 48, kBlack, kPanelColor);
    s.bar = {&kBar, o.x + 10, o.y + 84, nullptr, 0, 100, 100, 100, 0, 0};
    s.number.descriptor = &kNumber;
    s.number.x = o.x + 356, s.number.y = o.y + 84;
    s.number.foreground = kBlack, s.number.background = kPanelColor;
    s.percent_sign = text_at(&kPercentSign, o.x + 428, o.y + 84, kBlack, kPanelColor);
    s.message = text_at(&kMessage, o.x + 10, o.y + 124, kBlack, kPanelColor);
    s.back = touch_at(&kExecuteKey, o.x + 170, o.y + 196, 4);
    s.abort = touch_at(&kExecuteKey, o.x + 330, o.y + 196, 9);
    storage.execute = s;
}
void draw_execute(uint8_t code)
{
    ExecuteScreen &s = storage.execute;
    qx5_draw_indicator_Screen(code, &s.background);
    qx5_draw_indicator_SimpleText(code, &s.fill);
    qx5_draw_indicator_SimpleText(code, &s.frame);
    qx5_draw_indicator_SimpleText(code, &s.state);
    qx5_draw_indicator_SimpleText(code, &s.name);
    qx5_draw_indicator_SimpleText(code, &s.status);
    qx5_draw_indicator_GaugeBar(code, &s.bar);
    qx5_draw_indicator_Number(code, &s.number);
    qx5_draw_indicator_SimpleText(code, &s.percent_sign);
    qx5_draw_indicator_SimpleText(code, &s.message);
    qx5_draw_indicator_Touch(code, &s.back);
    qx5_draw_indicator_Touch(code, &s.abort);
}

// ---- exit (8) ----

void exit_key_event(uint8_t, qx5_indicator_Touch *b)
{
    b->enabled = 1;
    if (!b->press_started) return;
    if (b == &storage.exit.exit) {
        qx5_screen = QX5_SCR_GOODBYE;
        qx5_key_click_enable = 0;
    } else {
        return_to_previous();
    }
}
const qx5_descriptor_Touch kExitKey = touch_descriptor(140, 70, exit_key_event);

void init_exit()
{
    const Origin o = panel_origin();
    ExitScreen s = {};
    s.background = {&kBackground};
    s.fill = fill();
    s.frame = panel_frame(o);
    s.question = panel_text(&kQuestion, o, 10, 10, 13);
    s.exit = touch_at(&kExitKey, o.x + 10, o.y + 192, 10);
    s.cancel = touch_at(&kExitKey, o.x + 170, o.y + 192, 11);
    storage.exit = s;
}
void draw_exit(uint8_t code)
{
    ExitScreen &s = storage.exit;
    qx5_draw_indicator_Screen(code, &s.background);
    qx5_draw_indicator_SimpleText(code, &s.fill);
    qx5_draw_indicator_SimpleText(code, &s.frame);
    qx5_draw_indicator_SimpleText(code, &s.question);
    qx5_draw_indicator_Touch(code, &s.exit);
    qx5_draw_indicator_Touch(code, &s.cancel);
}

// ---- goodbye (9) ----

bool goodbye_created = false;
// The first redraw after the creation shows the farewell; then the process ends.
void goodbye_event(uint8_t code, qx5_indicator_ScreenModel *)
{
    if (code == QX5_DRAW_CREATE) {
        goodbye_created = true;
    } else if (code == QX5_DRAW_REDRAW && goodbye_created) {
        goodbye_created = false;
        if (exit_function != nullptr) exit_function(0);
        else qx5_end_process(0);
    }
}
const qx5_descriptor_ScreenModel kGoodbyeBackground = {{nullptr, kScreenColor}, nullptr, 0, goodbye_event};
const qx5_descriptor_SimpleText kFarewell = {kPanelWidth - 20, kPanelHeight - 20, 1, 1, &qx5_font_descriptor_ArialRegular19, fixed_text_event};

void init_goodbye()
{
    const Origin o = panel_origin();
    GoodbyeScreen s = {};
    s.background = {&kGoodbyeBackground};
    s.fill = fill();
    s.frame = panel_frame(o);
    s.farewell = panel_text(&kFarewell, o, 10, 10, 14);
    storage.goodbye = s;
}
void draw_goodbye(uint8_t code)
{
    GoodbyeScreen &s = storage.goodbye;
    qx5_draw_indicator_Screen(code, &s.background);
    qx5_draw_indicator_SimpleText(code, &s.fill);
    qx5_draw_indicator_SimpleText(code, &s.frame);
    qx5_draw_indicator_SimpleText(code, &s.farewell);
}

// ---- the frame: the loader's start-up and the physical keys ----

qx5_indicator_PhysicalKey frame_keys[QX5_NUM_VELA_KEYS];

// A key acts once, on the cycle on which it became pressed.
void physical_key_event(uint8_t, qx5_indicator_PhysicalKey *key)
{
    if (!key->press_started) return;
    const int16_t shown = qx5_current_screen;
    const bool browser = shown >= 0 && shown < QX5_PRJ_BROWSER_COUNT;
    switch (key->descriptor->key_index) {
    case QX5_PRJ_KEY_F1:
        if (shown == QX5_SCR_DIALOG) {
            run_selection();
        } else if (shown != QX5_SCR_GOODBYE) {
            R8K2_EOL_GUI_ScrollUp();
            if (shown == QX5_SCR_EXIT) qx5_screen = QX5_SCR_GOODBYE;
        }
        break;
    case QX5_PRJ_KEY_F2:
        if (browser || shown == QX5_SCR_EXECUTE) R8K2_EOL_GUI_ScrollDown();
        else if (shown == QX5_SCR_EXIT) return_to_previous();
        break;
    case QX5_PRJ_KEY_F3:
        if (shown == QX5_SCR_DIALOG) {
            return_to_previous();
        } else if (browser || shown == QX5_SCR_EXECUTE) {
            back();
            if (shown == QX5_SCR_EXECUTE && prj::exeflag == 0 && qx5_screen == QX5_SCR_EXECUTE) return_to_previous();
        }
        break;
    case QX5_PRJ_KEY_F4:
        if (browser || shown == QX5_SCR_EXIT) enter();
        else if (shown == QX5_SCR_DIALOG) enter_devices_directory();
        else if (shown == QX5_SCR_EXECUTE && prj::exeflag == 1) R8K2_EOL_GUI_SetAbortFlag();
        break;
    default: break;
    }
}

const qx5_descriptor_PhysicalKey *key_descriptors()
{
    static qx5_descriptor_PhysicalKey d[QX5_NUM_VELA_KEYS];
    for (uint8_t i = 0; i < QX5_NUM_VELA_KEYS; ++i) d[i] = {i, physical_key_event};
    return d;
}

// The backlight and the buzzer follow the project's variables.
qx5_indicator_Output frame_backlight;
qx5_indicator_Output frame_buzzer;
void backlight_event(uint8_t, qx5_indicator_Output *b) { b->on = prj::backlight ? 1 : 0; }
void buzzer_event(uint8_t, qx5_indicator_Output *b) { b->on = prj::buzzer ? 1 : 0; }
const qx5_descriptor_Output kBacklight = {backlight_event};
const qx5_descriptor_Output kBuzzer = {buzzer_event};

void frame_init()
{
    const qx5_descriptor_PhysicalKey *d = key_descriptors();
    for (int i = 0; i < QX5_NUM_VELA_KEYS; ++i) frame_keys[i] = {&d[i], 0, 0, 0};
    frame_backlight = {&kBacklight, 1, 1};  // lit at start, as the terminal boots
    frame_buzzer = {&kBuzzer, 0, 0};
}

void frame_draw(uint8_t code)
{
    if (code == QX5_DRAW_CREATE) qx5_loader_startup();
    for (auto &key : frame_keys) qx5_draw_indicator_PhysicalKey(code, &key);
    qx5_draw_indicator_Backlight(code, &frame_backlight);
    qx5_draw_indicator_Buzzer(code, &frame_buzzer);
}

const qx5_screen_descriptor kScreens[QX5_PRJ_SCREEN_COUNT] = {
    {"Scr800x600", init_browser_n<0>, draw_browser}, {"Scr800x480", init_browser_n<1>, draw_browser},
    {"Scr640x480", init_browser_n<2>, draw_browser}, {"Scr480x272", init_browser_n<3>, draw_browser},
    {"Scr600x800", init_browser_n<4>, draw_browser}, {"Scr480x800", init_browser_n<5>, draw_browser},
    {"DialogScreen", init_dialog, draw_dialog},      {"ExecuteScreen", init_execute, draw_execute},
    {"ExitScreen", init_exit, draw_exit},            {"Goodbyescreen", init_goodbye, draw_goodbye},
};

}  // namespace

const qx5_project_display qx5_loader_project_display = {kScreens, QX5_PRJ_SCREEN_COUNT, &storage, sizeof storage,
                                                        frame_init, frame_draw, qx5_prj_translate};

const char *qx5_prj_translate(uint16_t index, uint16_t language)
{
    return language == 0 && index < QX5_PRJ_TEXT_COUNT ? kTexts[index] : nullptr;
}

const qx5_browser_layout *qx5_browser_layout_of(int16_t screen)
{
    return screen >= 0 && screen < QX5_PRJ_BROWSER_COUNT ? &kLayouts[screen] : nullptr;
}

int16_t qx5_prj_browser_screen(void) { return browser_screen; }

int16_t qx5_screen_for_cmdline_line(const char *line)
{
    if (line == nullptr || strstr(line, "video=mxcfb") == nullptr) return -1;
    const char *colon = strchr(line, ':');
    if (colon == nullptr) return -1;
    char resolution[8] = {0};
    strncpy(resolution, colon + 1, 7);
    for (int16_t i = 0; i < QX5_PRJ_BROWSER_COUNT; ++i)
        if (i != QX5_SCR_480x272 && strcmp(resolution, kLayouts[i].resolution) == 0) return i;
    return QX5_SCR_480x272;
}

int16_t qx5_set_correct_screen(void)
{
    int16_t screen = -1;
    const std::string command = "cat " + qx5_shell_quote(R8K2_TerminalPath(QX5_PRJ_CMDLINE_FILE));
    FILE *out = popen(command.c_str(), "r");
    if (out == nullptr) {
        printf("Run \"cat /proc/cmdline\" command failed\n");
    } else {
        char line[1034];
        bool any = false;
        while (screen < 0 && fgets(line, sizeof line, out) != nullptr) {
            any = true;
            screen = qx5_screen_for_cmdline_line(line);
            if (screen < 0) {
                printf("Problem in command \"cat /proc/cmdline\"\n");
                break;
            }
        }
        if (!any) printf("Problem in command \"cat /proc/cmdline\"\n");
        while (fgets(line, sizeof line, out) != nullptr) {
        }
        pclose(out);
    }
    if (screen < 0) {
        printf("Problem in getting correct resolution, setting up the lower one\n");
        screen = QX5_SCR_480x272;
    }
    fflush(stdout);
    browser_screen = screen;
    qx5_screen = screen;
    return screen;
}

void qx5_loader_startup(void)
{
    qx5_set_correct_screen();
    R8K2_LOG_SetLogFilePath(R8K2_TerminalPath(QX5_PRJ_LOG_FILE).c_str());
    R8K2_LOG_SetVerboseLevel(4);
    R8K2_LOG_printf(3, "marlin has started\n");

    // Only an archive that was found and opened makes a browsable configuration; any failure
    // shows the operator that there is none.
    const R8K2_ERR_t found = R8K2_P3LF_LookForMarlinConfigurationZipFile("..");
    if (found != R8K2_SUCCESS) {
        if (found != -112) R8K2_LOG_printf(1, "Configuration zip file cannot be opened: %d\n", (int)found);
        qx5_prj_set_string(prj::currpath, kTexts[QX5_PRJ_NO_ZIP_TEXT]);
        GetPrjVersion();
        return;
    }
    const std::string cfg(prj::eol_cfg.s.body, prj::eol_cfg.s.current_length);
    const R8K2_ERR_t parsed = R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni(cfg.c_str());
    if (parsed != R8K2_SUCCESS) R8K2_LOG_printf(1, "Configuration directory %s not ready: %d\n", cfg.c_str(), (int)parsed);
    // An archive whose own device descriptions are damaged was closed: nothing of it may run.
    if (R8K2_P3LF_GetCfgZipFile().empty()) {
        qx5_prj_set_string(prj::currpath, kTexts[QX5_PRJ_UNUSABLE_ZIP_TEXT]);
        GetPrjVersion();
        return;
    }
    prj::valid_zip_file = 1;
    if (R8K2_EOL_GUI_GetReadyForAutoRun("autorun.txt")) {
        previous_screen = qx5_screen;
        qx5_screen = QX5_SCR_EXECUTE;
        prj::exeflag = 1;
    }
    GetPrjVersion();
}

void qx5_prj_set_exit(qx5_prj_exit_t function) { exit_function = function; }
