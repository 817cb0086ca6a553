// The display cycle's shared state and the screen-switch protocol.
//
// A project hands the runtime its screens once (qx5_disp_set_project); then qx5_disp_init
// starts the frame and every display cycle (qx5_Shell::draw_new_scene, qx5_display_shell.h)
// calls qx5_disp_draw. Screens are switched by writing the requested number to qx5_screen;
// the next cycle leaves the shown screen (code 2), clears the screen storage, initialises the
// new screen from its generated initial values and draws it with code 1, later cycles with 0.
//
// Everything here belongs to the GUI thread except the knob inputs, which any thread may set.
#ifndef QX5_DISPLAY_H
#define QX5_DISPLAY_H

#include <stddef.h>
#include <stdint.h>

#include <QPixmap>
#include <QRect>
#include <QWidget>

#include "qx5_color.h"

// Draw codes handed to every screen, indicator and event function.
#define QX5_DRAW_REDRAW 0u  // every cycle after the first
#define QX5_DRAW_CREATE 1u  // the first draw after the screen was entered
#define QX5_DRAW_LEAVE 2u   // the screen is left: widgets are destroyed

// Screen numbers are 16-bit; -1 (0xFFFF) is "no screen".
#define QX5_NO_SCREEN ((int16_t)-1)

// One screen of the project: its generated initialisation (copies the instance records' initial
// values into the screen storage) and its draw (the screen's event function, then each
// indicator's qx5_draw_indicator_<Kind> in painting order).
typedef struct qx5_screen_descriptor {
    const char *name;
    void (*init)(void);
    void (*draw)(uint8_t code);
} qx5_screen_descriptor;

typedef struct qx5_project_display {
    const qx5_screen_descriptor *screens;
    uint16_t screen_count;
    void *storage;  // the screens' instance records; cleared to zero on every entry to a screen
    size_t storage_size;
    void (*frame_init)(void);           // the frame's instance records (may be null)
    void (*frame_draw)(uint8_t code);   // the frame: physical keys, then backlight and buzzer
    // Text of a translation-table entry in a language, null when there is none.
    const char *(*translate)(uint16_t id, uint16_t language);
} qx5_project_display;

extern int16_t qx5_screen;          // requested by the project
extern int16_t qx5_current_screen;  // shown; QX5_NO_SCREEN before the first cycle
extern uint16_t qx5_language;

// The project's screens (kept by pointer; null removes them).
void qx5_disp_set_project(const qx5_project_display *project);
// No screen shown, screen 0 requested, language 0; initialises the frame and draws it with code 1.
void qx5_disp_init(void);
// The frame with code 0, then the screen switch and the shown screen's draw.
void qx5_disp_draw(void);
// The project's text for id in language (null when none).
const char *qx5_translate(uint16_t id, uint16_t language);

// The window every indicator widget is a child of (the qx5_Shell; tests may set any widget).
void qx5_disp_set_main_window(QWidget *window);
QWidget *qx5_disp_main_window(void);

// Touch input latched for the cycle. Mouse handlers record events; qx5_latch_touch takes one of
// them per cycle: a press, else a move, else a release. Recording is ignored during power fail.
extern int qx5_mouse_pressed;
extern int qx5_mouse_x, qx5_mouse_y;
void qx5_record_mouse_press(int x, int y);
void qx5_record_mouse_move(int x, int y);
void qx5_record_mouse_release(void);
void qx5_latch_touch(void);

// The knob. Its driver (any thread) adds rotation ticks and reports its two buttons; each cycle
// takes the ticks (at most 16 either way) and turns the buttons into short and long presses
// (long: held for 10 cycles).
void qx5_knob_add_ticks(int ticks);
void qx5_knob_set_buttons(bool enter_pressed, bool escape_pressed);
typedef struct qx5_knob_button {
    bool pressed;      // this cycle
    bool short_press;  // released before it became long; one cycle
    bool long_press;   // reached 10 cycles; one cycle
    uint32_t presses;  // presses that began since the last cycle
    uint32_t held_cycles;
} qx5_knob_button;
extern int qx5_knob_rotation;  // ticks taken this cycle
extern qx5_knob_button qx5_knob_enter, qx5_knob_escape;
void qx5_knob_evaluate(void);
void qx5_knob_reset(void);

// Stacking order equal to drawing order: the background starts it each cycle, every indicator
// widget drawn after it is raised when it is not already at its position.
void qx5_start_widget_zorder(QWidget *background);
void qx5_ensure_widget_zorder(QWidget *widget);
// Drops a widget about to be destroyed from the recorded order.
void qx5_forget_widget_zorder(QWidget *widget);

// Images of the project: a file in the working directory, or a plain colour without a file.
typedef struct qx5_image {
    const char *file;
    qx5Color color;
} qx5_image;
// The image's pixmap from the cache (null when there is no file or it cannot be read), marked
// as used in this cycle.
const QPixmap *qx5_image_get(const qx5_image *image);
// Draws the image over rect: its pixmap scaled, else its colour when valid, else nothing.
void qx5_image_draw(QPainter &painter, const QRect &rect, const qx5_image *image);
// Releases the cached images that no draw used since the last call (end of each cycle).
void qx5_image_cache_release_unused(void);
size_t qx5_image_cache_count(void);

// Asks for a repaint of the widget (or of rect inside it) and counts the request, so that tests
// and benchmarks can see what a cycle repainted.
void qx5_request_repaint(QWidget *widget, const QRect *rect = nullptr);
extern uint64_t qx5_repaint_requests;

// Base of the indicator widgets: transparent for the mouse (the main window latches touches),
// one paint at a time through qx5_painter.
class qx5_IndicatorWidget : public QWidget {
public:
    explicit qx5_IndicatorWidget(QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
    virtual void paint(QPainter &painter, const QRect &dirty) = 0;
};
extern QPainter *qx5_painter;  // the paint in progress

// Draws text into rect with the alignment bytes of the project (horizontal: 1 centred,
// 2 right, else left; vertical: 1 centred, 2 bottom, else top).
int qx5_alignment_flags(uint8_t horizontal, uint8_t vertical);

// Back to a fresh process (tests): no project, no screen, no touch, no knob, empty caches.
void qx5_display_reset(void);

#endif
