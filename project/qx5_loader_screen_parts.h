// Inside the loader's screens, shared by their files (not for the rest of the program):
//   qx5_loader_screens.cpp  the screen table, the screens' storage, the texts and the pieces
//                           every screen uses (colours, indicator records, the common panel)
//   qx5_loader_actions.cpp  the operator's actions, one function each, for keys and buttons
//   qx5_loader_frame.cpp    the frame: the physical keys with their key table, the backlight and
//                           buzzer, the loader's start-up and the screen choice
//   qx5_loader_browser.cpp  the six browser screens
//   qx5_loader_dialog.cpp   the "devices" dialog
//   qx5_loader_execute.cpp  the execution screen with its verdict
//   qx5_loader_exit.cpp     the exit and goodbye screens
//   qx5_loader_serial.cpp   the machine's serial number asked before a run
#ifndef QX5_LOADER_SCREEN_PARTS_H
#define QX5_LOADER_SCREEN_PARTS_H

#include <stdint.h>

#include <string>

#include "qx5_indicators.h"
#include "qx5_loader_project.h"
#include "qx5_loader_screens.h"

namespace qx5_loader {

// ---- texts and layouts ----

extern const char *const kTexts[QX5_PRJ_TEXT_COUNT];
// The texts as IEC strings that live as long as the process (button labels, fixed lines).
const STRING1 *text_string(uint16_t index);
extern const qx5_browser_layout kLayouts[QX5_PRJ_BROWSER_COUNT];
extern int16_t browser_screen;  // the browser chosen for the display

// ---- colours and indicator records ----

constexpr qx5Color kScreenColor = qx5_rgb(0x10, 0x24, 0x48);
constexpr qx5Color kPanelColor = qx5_rgb(0xe8, 0xe8, 0xe8);
constexpr qx5Color kBlack = qx5_rgb(0, 0, 0);
constexpr qx5Color kWhite = qx5_rgb(0xff, 0xff, 0xff);
constexpr qx5Color kRed = qx5_rgb(0xd0, 0, 0);
constexpr qx5Color kRunning = qx5_rgb(0x00, 0x90, 0x00);
constexpr qx5Color kIdle = qx5_rgb(0x60, 0x60, 0x60);

extern const qx5_descriptor_ScreenModel kBackground;  // plain, no event
qx5_descriptor_Touch touch_descriptor(int32_t width, int32_t height, void (*event)(uint8_t, qx5_indicator_Touch *));
qx5_indicator_Touch touch_at(const qx5_descriptor_Touch *d, int32_t x, int32_t y, uint16_t label);
qx5_indicator_SimpleText text_at(const qx5_descriptor_SimpleText *d, int32_t x, int32_t y, qx5Color fg, qx5Color bg);
void fixed_text_event(uint8_t, qx5_indicator_SimpleText *);
// The screen colour over the whole display (the background covers 800 x 600 only).
qx5_indicator_SimpleText fill();
// The browser's cells, for the browsers' and the dialog's grids.
STRING1 *grid_text(uint16_t row, uint16_t column);
uint32_t grid_background(uint16_t row, uint16_t column);

// The common screens (dialog, execution, exit, goodbye): a 480x272 panel centred on the display.
constexpr int32_t kPanelWidth = 480, kPanelHeight = 272;
struct Origin {
    int32_t x, y;
};
Origin panel_origin();
qx5_indicator_SimpleText panel_frame(Origin o);
qx5_indicator_SimpleText panel_text(const qx5_descriptor_SimpleText *d, Origin o, int32_t x, int32_t y, uint16_t text);

// The text as the box (its font, size and line breaking) shows it whole: its paths (words with a
// "/") shortened from the left one directory at a time ("devices/line_3/unit_a/app.s19:12:" to
// ".../unit_a/app.s19:12:", down to ".../app.s19:12:"), first each one wider than a line (which
// would be broken anywhere) until it fits on one, then the longest until the whole text fits; a
// text that still does not fit loses its end, marked "...". A text without such a path that fits
// is unchanged.
std::string fit_to_box(const std::string &text, const qx5_descriptor_SimpleText *box);

// ---- the screens' storage (cleared on every screen entry) ----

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
    qx5_indicator_SimpleText frame, state, status, name, unit;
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
struct SerialScreen {
    qx5_indicator_ScreenModel background;
    qx5_indicator_SimpleText fill;
    qx5_indicator_SimpleText frame, question, field, notice;
    qx5_indicator_Touch digits[10], del;
    qx5_indicator_Touch ok, clear, cancel;
};
union ScreenStorage {
    BrowserScreen browser;
    DialogScreen dialog;
    ExecuteScreen execute;
    ExitScreen exit;
    GoodbyeScreen goodbye;
    SerialScreen serial;
};
extern ScreenStorage storage;

// ---- the operator's actions (qx5_loader_actions.cpp) ----
//
// One function per action, called alike by the physical keys (the frame's key table) and the
// touch buttons; each acts on the screen shown and guards itself. None acts while a screen
// switch is pending (the operator acted on a screen that is going away) or while the application
// is leaving.

bool shown_is_browser();
bool run_active();  // a run is asked for or in progress (exeflag)
bool leaving();     // Exit was pressed during a run: waiting for its end

void action_up();
void action_down();
void action_back();
void action_enter();
void action_execute();
void action_abort();
void action_exit();

// A touch button acts on the cycle its press began (the runtime reports only presses that began
// on the button while it was shown and enabled, and none on the leave draw).
void act(const qx5_indicator_Touch *button, void (*action)());
// The event function of a button that is always active and does Action.
template <void (*Action)()>
void active_button_event(uint8_t, qx5_indicator_Touch *button)
{
    button->enabled = 1;
    act(button, Action);
}

// While leaving, each draw of the exit screen: the goodbye screen once the run has ended, or
// once the wait has lasted its limit (both logged).
void follow_the_run_out();
// Hands the requested run to the project task and wakes it, so that the run starts now rather
// than at the task's next period.
void hand_run_to_project_task();
// No exit pending (the frame's creation).
void reset_actions();
// The selected entry becomes the run's entry and the execution screen is shown; when the archive
// asks for the machine's serial number and the prompt is not shown, the prompt is shown first.
void start_run();

// ---- the serial number prompt (qx5_loader_serial.cpp) ----

// Whether the opened archive asks for the machine's serial number before each run (start-up).
extern bool archive_asks_serial;
// OK: the typed serial number starts the run when it is one, else the prompt says why.
void serial_ok();
// Cancel: no run; the prompt says so until Back.
void serial_cancel();
bool serial_cancelled();
// What the prompt holds: the typed text and its notice (a refusal's reason, or no run).
std::string serial_typed();
std::string serial_notice();

// ---- the screens ----

void init_browser(int screen);
void draw_browser(uint8_t code);
void init_dialog();
void draw_dialog(uint8_t code);
void init_execute();
void draw_execute(uint8_t code);
void init_exit();
void draw_exit(uint8_t code);
void init_goodbye();
void draw_goodbye(uint8_t code);
void init_serial();
void draw_serial(uint8_t code);
void frame_init();
void frame_draw(uint8_t code);

}  // namespace qx5_loader

#endif
