// The indicators (screen elements) the loader's screens use, and their draw functions.
//
// Every indicator is an instance record in the screen storage whose first member points to the
// indicator's constant descriptor (generated with the project). The descriptor holds the fixed
// geometry, fonts, colours, images and the event function qx5_event_ind_<screen>_<element>;
// the instance holds the position (x, y; the project may move it), the widget (null while the
// screen is not shown) and the variable state. A screen's generated draw function calls
// qx5_draw_indicator_<Kind>(code, instance) for each of its indicators in painting order,
// starting with the screen background; the frame calls qx5_draw_indicator_PhysicalKey for its
// keys. Codes: QX5_DRAW_CREATE (1) on entering the screen, QX5_DRAW_REDRAW (0) each following
// cycle, QX5_DRAW_LEAVE (2) when the screen is left.
//
// Each draw first calls the event function (the touch button after its input evaluation) so
// that the project can set the state (texts, values, colours, enabled flag); on the leave draw
// (code 2) the event function still runs, but a touch button's input is not evaluated and both
// its event flags are clear, so a press is never acted on twice; then the widget is
// created (code 1), destroyed (code 2) or refreshed (code 0): stacked in drawing order, moved
// when the instance moved, and repainted only when the compared state changed.
//
// Alignment bytes: horizontal 1 centred, 2 right, else left; vertical 1 centred, 2 bottom,
// else top. Texts are STRING1 values in UTF-8.
//
// A screen of the project, in outline:
//   struct Scr_t { qx5_indicator_ScreenModel bg; qx5_indicator_Grid grid; qx5_indicator_Touch f1; };
//   union { Scr_t scr; ... } screen_storage;             // cleared on every screen entry
//   void qx5_init_ind_Scr(void) { screen_storage.scr = Scr_initial; }  // constant initial records
//   void qx5_draw_ind_Scr(uint8_t code) {
//       qx5_event_ind_Scr(code);                          // the screen's own event, if any
//       qx5_draw_indicator_Screen(code, &screen_storage.scr.bg);  // always first
//       qx5_draw_indicator_Grid(code, &screen_storage.scr.grid);
//       qx5_draw_indicator_Touch(code, &screen_storage.scr.f1);
//   }
// and the screens, storage, frame and translation table handed over in one qx5_project_display
// (qx5_display.h). Event functions set the variable state, e.g. for a touch button
//   void qx5_event_ind_Scr_f1(uint8_t code, qx5_indicator_Touch *b)
//   { b->enabled = 1; if (b->press_started) ...; }
// A text bound by an event function may be a temporary string of the cycle: the indicator keeps
// its own copy.
#ifndef QX5_INDICATORS_H
#define QX5_INDICATORS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "R8K2_support_functions.h"
#include "qx5_color.h"
#include "qx5_display.h"
#include "qx5_fonts.h"
#include "qx5_outputs.h"  // qx5_vela_keys

#define QX5_HOLD_LIMIT_MS 60000u   // durations and hold times stop growing here
#define QX5_CYCLE_MS 100u

// ---- screen background ----------------------------------------------------------------------

struct qx5_indicator_ScreenModel;
// A focusable indicator of a screen: touch tests decide which one takes the focus.
typedef struct qx5_focusable {
    void *instance;
    bool (*accepts)(void *instance, int x, int y);
} qx5_focusable;
typedef struct qx5_descriptor_ScreenModel {
    qx5_image background;                 // painted over 800 x 600; black when its colour is null
    const qx5_focusable *focus_list;      // in painting order (the last one is on top)
    size_t focus_count;
    void (*event)(uint8_t code, struct qx5_indicator_ScreenModel *instance);
} qx5_descriptor_ScreenModel;
typedef struct qx5_indicator_ScreenModel {
    const qx5_descriptor_ScreenModel *descriptor;
} qx5_indicator_ScreenModel;
void qx5_draw_indicator_Screen(uint8_t code, qx5_indicator_ScreenModel *instance);
// The focused indicator's instance (null: none). The focus is cleared on every screen switch.
void *qx5_focused_indicator(void);
void qx5_clear_focus(void);

// ---- touch button ---------------------------------------------------------------------------

// The press lifecycle of a touch button, advanced once per display cycle (qx5_touch_advance).
// A button reports a press only for a touch that began on it while it was shown and enabled: a
// touch already down when the button was created (held across a screen switch), one that began
// elsewhere and slid onto it, or one that began while it was disabled is ignored until it is
// lifted. A press that slides off ends there and does not start again when it slides back.
typedef enum qx5_touch_state {
    QX5_TOUCH_IDLE = 0,          // no touch
    QX5_TOUCH_PRESSED_HERE,      // a press that began on the button is held on it
    QX5_TOUCH_HELD_FROM_BEFORE,  // a touch that is not the button's own is down: ignored
    QX5_TOUCH_RELEASED,          // the button's press was lifted on this cycle
} qx5_touch_state;
// The state after one cycle from state, with the touch down or not and, when down, inside the
// button or not. Events: press started when the result is PRESSED_HERE and state was not;
// press ended when state was PRESSED_HERE and the result is not.
qx5_touch_state qx5_touch_advance(qx5_touch_state state, bool down, bool inside);

struct qx5_indicator_Touch;
typedef struct qx5_descriptor_Touch {
    int32_t width, height;
    const qx5_font *font;
    qx5Color text_normal, text_disabled, text_pressed;
    qx5Color color;          // face without images
    qx5Color pressed_color;  // bevel without images
    qx5_image image_normal, image_disabled, image_pressed;  // used when image_normal has a file
    uint8_t toggle;          // each press flips the pressed state
    struct qx5_indicator_Touch *const *group;  // the other buttons of its group (may be null)
    size_t group_count;
    void (*event)(uint8_t code, struct qx5_indicator_Touch *instance);
} qx5_descriptor_Touch;
typedef struct qx5_indicator_Touch {
    const qx5_descriptor_Touch *descriptor;
    int32_t x, y;
    QWidget *widget;
    const STRING1 *label;
    uint8_t enabled;
    uint8_t pressed;
    uint8_t touch_state;                 // qx5_touch_state
    uint8_t knob_latch, knob_repeat;
    uint8_t press_started, press_ended;  // valid for the cycle that set them; never on a leave draw
    uint32_t duration_ms;                // while pressed, up to 60000
    int32_t touch_x, touch_y;            // inside the button, -1 when not touched
    uint8_t enabled_drawn, pressed_drawn;
} qx5_indicator_Touch;
void qx5_draw_indicator_Touch(uint8_t code, qx5_indicator_Touch *instance);
// The button the knob acts on (null: none). A disabled selected button hands it to the next
// enabled button drawn.
extern qx5_indicator_Touch *qx5_knob_selected_touch;
// No knob selection and no focus (part of qx5_display_reset).
void qx5_indicators_reset(void);

// ---- grid -----------------------------------------------------------------------------------

typedef struct qx5_grid_column {
    int32_t x;  // absolute screen coordinate
    int32_t width;
    uint8_t alignment;  // 1 centred, 2 right, else left; always vertically centred
} qx5_grid_column;
struct qx5_indicator_Grid;
typedef struct qx5_descriptor_Grid {
    int32_t x, y, width, height;
    qx5Color foreground, background;  // defaults when a colour callback is missing
    const qx5_font *font;
    STRING1 *(*text)(uint16_t row, uint16_t column);  // null result: empty cell
    uint32_t (*foreground_of)(uint16_t row, uint16_t column);  // 0xRRGGBB
    uint32_t (*background_of)(uint16_t row, uint16_t column);  // 0xRRGGBB
    uint16_t column_count;
    const qx5_grid_column *columns;
    uint16_t row_count;
    int32_t row_height;
    void (*event)(uint8_t code, struct qx5_indicator_Grid *instance);
} qx5_descriptor_Grid;
typedef struct qx5_indicator_Grid {
    const qx5_descriptor_Grid *descriptor;
    int32_t x, y;
    QWidget *widget;
} qx5_indicator_Grid;
void qx5_draw_indicator_Grid(uint8_t code, qx5_indicator_Grid *instance);
// What the grid's widget holds for a cell (false when there is no widget or no such cell).
bool qx5_grid_cell(const qx5_indicator_Grid *instance, uint16_t row, uint16_t column, std::string *text,
                   qx5Color *foreground, qx5Color *background);

// ---- simple text ----------------------------------------------------------------------------

struct qx5_indicator_SimpleText;
typedef struct qx5_descriptor_SimpleText {
    int32_t width, height;
    uint8_t horizontal_alignment, vertical_alignment;
    const qx5_font *font;
    void (*event)(uint8_t code, struct qx5_indicator_SimpleText *instance);
} qx5_descriptor_SimpleText;
typedef struct qx5_indicator_SimpleText {
    const qx5_descriptor_SimpleText *descriptor;
    int32_t x, y;
    QWidget *widget;
    qx5Color foreground, foreground_drawn;
    qx5Color background, background_drawn;
    const STRING1 *text;  // bound by the event function; may be a temporary string
    char *drawn_text;     // owned copy of what is shown
    STRING1 *snapshot;    // owned copy the binding is moved to after each draw
} qx5_indicator_SimpleText;
void qx5_draw_indicator_SimpleText(uint8_t code, qx5_indicator_SimpleText *instance);
// The Qt text flags a simple text is drawn with: its alignment, and word wrapping when its box
// has room for two lines of its font.
int qx5_simple_text_flags(const qx5_descriptor_SimpleText *descriptor);

// ---- multi-state text -----------------------------------------------------------------------

typedef struct qx5_multitext_state {
    uint16_t text_id;  // translated through qx5_translate
    const qx5_font *font;
    qx5Color color;
} qx5_multitext_state;
struct qx5_indicator_MultiText;
typedef struct qx5_descriptor_MultiText {
    int32_t width, height;
    uint8_t horizontal_alignment, vertical_alignment;
    uint8_t state_count;
    const qx5_multitext_state *states;
    void (*event)(uint8_t code, struct qx5_indicator_MultiText *instance);
} qx5_descriptor_MultiText;
typedef struct qx5_indicator_MultiText {
    const qx5_descriptor_MultiText *descriptor;
    int32_t x, y;
    QWidget *widget;
    qx5Color background, background_drawn;
    uint8_t state, state_drawn;
} qx5_indicator_MultiText;
void qx5_draw_indicator_MultiText(uint8_t code, qx5_indicator_MultiText *instance);

// ---- gauge bar ------------------------------------------------------------------------------

// Zone modes: 0 box in color2; 2 box in color with the monochrome image in color and color2;
// 1, 3, 4 box in color with the image; 5 and above nothing.
typedef struct qx5_gauge_zone {
    uint8_t mode;
    qx5Color color, color2;
    qx5_image image;
} qx5_gauge_zone;
struct qx5_indicator_GaugeBar;
typedef struct qx5_descriptor_GaugeBar {
    int32_t width, height;
    uint8_t direction;  // 0 from the left, 1 from the right, 2 from the top, 3 from the bottom
    qx5_image background;
    qx5_gauge_zone zones[3];
    void (*event)(uint8_t code, struct qx5_indicator_GaugeBar *instance);
} qx5_descriptor_GaugeBar;
typedef struct qx5_indicator_GaugeBar {
    const qx5_descriptor_GaugeBar *descriptor;
    int32_t x, y;
    QWidget *widget;
    int32_t minimum, threshold1, threshold2, maximum, value;
    int32_t value_drawn;
} qx5_indicator_GaugeBar;
void qx5_draw_indicator_GaugeBar(uint8_t code, qx5_indicator_GaugeBar *instance);
// The three zones' spans along the bar's length axis, in pixels from where the bar grows;
// a zone not drawn has begin == end. A bar whose minimum equals its maximum is empty.
typedef struct qx5_gauge_span {
    int32_t begin, end;
} qx5_gauge_span;
void qx5_gauge_spans(const qx5_indicator_GaugeBar *instance, qx5_gauge_span spans[3]);

// ---- number ---------------------------------------------------------------------------------

struct qx5_indicator_Number;
typedef struct qx5_descriptor_Number {
    int32_t width, height;
    uint8_t horizontal_alignment, vertical_alignment;
    const qx5_font *font;
    const char *separator;  // decimal separator text
    uint8_t decimals;       // 0 to 10
    uint8_t proportional;   // 0: fixed layout, every digit as wide as the widest
    void (*event)(uint8_t code, struct qx5_indicator_Number *instance);
} qx5_descriptor_Number;
typedef struct qx5_indicator_Number {
    const qx5_descriptor_Number *descriptor;
    int32_t x, y;
    QWidget *widget;
    qx5Color foreground, foreground_drawn;
    qx5Color background, background_drawn;
    int32_t value, value_drawn;
} qx5_indicator_Number;
void qx5_draw_indicator_Number(uint8_t code, qx5_indicator_Number *instance);
// The value as printed: integer part, separator, fractional part of `decimals` digits.
std::string qx5_number_format(int32_t value, unsigned decimals, const char *separator);
// What the widget shows for value: the printed value, "E" when it is wider than the widget,
// "%" when the widget is lower than the font's line height.
std::string qx5_number_shown(const qx5_descriptor_Number *descriptor, int32_t value);

// ---- physical key ---------------------------------------------------------------------------

struct qx5_indicator_PhysicalKey;
typedef struct qx5_descriptor_PhysicalKey {
    uint8_t key_index;  // entry of qx5_vela_keys, 0 to 14
    void (*event)(uint8_t code, struct qx5_indicator_PhysicalKey *instance);
} qx5_descriptor_PhysicalKey;
typedef struct qx5_indicator_PhysicalKey {
    const qx5_descriptor_PhysicalKey *descriptor;
    uint8_t press_started, press_ended;  // one cycle each
    uint32_t hold_ms;                    // 0 to 60000
} qx5_indicator_PhysicalKey;
void qx5_draw_indicator_PhysicalKey(uint8_t code, qx5_indicator_PhysicalKey *instance);

// ---- frame outputs: display backlight and buzzer --------------------------------------------

// Drawn by the frame after the physical keys, one record kind for both outputs. The event
// function sets `on` from a project variable; the output is driven only when that differs from
// what was last driven (the initial record holds the output's state at start: backlight on,
// buzzer off). The backlight switch is a shell command, too slow for every cycle, and the buzzer
// setting may have other writers that a per-cycle copy would override.
struct qx5_indicator_Output;
typedef struct qx5_descriptor_Output {
    void (*event)(uint8_t code, struct qx5_indicator_Output *instance);
} qx5_descriptor_Output;
typedef struct qx5_indicator_Output {
    const qx5_descriptor_Output *descriptor;
    uint8_t on, on_driven;
} qx5_indicator_Output;
// Drives SetBacklight.
void qx5_draw_indicator_Backlight(uint8_t code, qx5_indicator_Output *instance);
// Drives the buzzer setting qx5_buzzer_on, which the display cycle's SetBuzzer sounds.
void qx5_draw_indicator_Buzzer(uint8_t code, qx5_indicator_Output *instance);

#endif
