/*
 * Runs the display side of each cycle. It holds the project's screen table and switches screens
 * when the project writes a new number to qx5_screen, always calling the leave, init and create
 * steps in that order. It latches the touch and knob input gathered between cycles into the
 * globals the screens read. It keeps the widget stacking order equal to the drawing order, and it
 * caches image pixmaps, sweeping out those no draw used. All of this state is file-level and is
 * returned to its start values by qx5_display_reset.
 */
#include "qx5_display.h"

#include <assert.h>
#include <string.h>

#include <QHash>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <mutex>
#include <vector>

#include "R8K2_log_file_lnx.h"
#include "qx5_indicators.h"
#include "qx5_outputs.h"

// Starts at 0, so the first qx5_disp_draw after qx5_disp_init enters screen 0.
int16_t qx5_screen = 0;
int16_t qx5_current_screen = QX5_NO_SCREEN;
uint16_t qx5_language = 0;

// Borrowed, not owned: the descriptor must outlive its use here, and every function below treats
// null as "no project".
static const qx5_project_display *project = nullptr;
// QPointer turns null when the widget is destroyed, so qx5_disp_main_window returns null rather
// than a dangling pointer after the shell is gone.
static QPointer<QWidget> main_window;

void qx5_disp_set_project(const qx5_project_display *display) { project = display; }
void qx5_disp_set_main_window(QWidget *window) { main_window = window; }
QWidget *qx5_disp_main_window(void) { return main_window.data(); }

const char *qx5_translate(uint16_t id, uint16_t language)
{
    // Null both without a project and without a translation table, so callers need only one check.
    if (project == nullptr || project->translate == nullptr) return nullptr;
    return project->translate(id, language);
}

// ---- screens ---------------------------------------------------------------------------------

void qx5_disp_init(void)
{
    qx5_current_screen = QX5_NO_SCREEN;
    qx5_screen = 0;
    qx5_language = 0;
    if (project == nullptr) return;
    if (project->frame_init != nullptr) project->frame_init();
    if (project->frame_draw != nullptr) project->frame_draw(QX5_DRAW_CREATE);
}

static bool screen_exists(int16_t number)
{
    // Rejects every negative number, QX5_NO_SCREEN included, and anything at or past screen_count.
    return project != nullptr && number >= 0 && number < (int)project->screen_count;
}

static void enter_screen(int16_t number)
{
    // Cleared before the check, so a failed entry leaves no screen shown rather than the previous
    // one.
    qx5_current_screen = QX5_NO_SCREEN;
    if (!screen_exists(number)) {
        // -1 asks for no screen (the main window's last cycle); anything else is the project's error.
        if (number != QX5_NO_SCREEN) qx5_print("display: screen %d does not exist\n", number);
        return;
    }
    qx5_current_screen = number;
    // Zeroed before init, so nothing of the previous screen's instance records carries over into
    // the new one.
    if (project->storage != nullptr) memset(project->storage, 0, project->storage_size);
    const qx5_screen_descriptor &screen = project->screens[number];
    if (screen.init != nullptr) screen.init();
    if (screen.draw != nullptr) screen.draw(QX5_DRAW_CREATE);
}

void qx5_disp_draw(void)
{
    if (project == nullptr) return;
    if (project->frame_draw != nullptr) project->frame_draw(QX5_DRAW_REDRAW);
    // Trace after qx5_disp_init: current is -1 and requested is 0, so this cycle only enters
    // screen 0 (init, then create). A redraw with code 0 comes first on the next cycle.
    if (qx5_current_screen == QX5_NO_SCREEN) {
        // A request for a screen that does not exist is logged once and dropped.
        if (qx5_screen != QX5_NO_SCREEN) enter_screen(qx5_screen);
        // Setting the request to -1 stops a bad number from being retried every cycle; later
        // cycles draw only the frame until the project writes a valid number.
        if (qx5_current_screen == QX5_NO_SCREEN) qx5_screen = QX5_NO_SCREEN;
        return;
    }
    // On a switch, focus is cleared and the old screen gets code 2 before the new one is entered;
    // neither gets a code 0 redraw in this cycle.
    if (qx5_screen != qx5_current_screen) {
        qx5_clear_focus();
        const qx5_screen_descriptor &shown = project->screens[qx5_current_screen];
        if (shown.draw != nullptr) shown.draw(QX5_DRAW_LEAVE);
        enter_screen(qx5_screen);
        if (qx5_current_screen == QX5_NO_SCREEN) qx5_screen = QX5_NO_SCREEN;
        return;
    }
    const qx5_screen_descriptor &shown = project->screens[qx5_current_screen];
    if (shown.draw != nullptr) shown.draw(QX5_DRAW_REDRAW);
}

// ---- touch -----------------------------------------------------------------------------------

int qx5_mouse_pressed = 0;
int qx5_mouse_x = 0, qx5_mouse_y = 0;

// Written by the mouse handlers between cycles and consumed by qx5_latch_touch; each kind keeps
// only its latest coordinates.
static struct {
    bool press, move, release;
    int press_x, press_y, move_x, move_y;
} pending;

void qx5_record_mouse_press(int x, int y)
{
    // While power_fail is set, touches are dropped outright rather than held for later.
    if (power_fail) return;
    pending.press = true;
    pending.press_x = x;
    pending.press_y = y;
}

void qx5_record_mouse_move(int x, int y)
{
    if (power_fail) return;
    pending.move = true;
    pending.move_x = x;
    pending.move_y = y;
}

void qx5_record_mouse_release(void)
{
    if (power_fail) return;
    pending.release = true;
}

// Takes one event per cycle, the press first. A tap whose press and release both arrive before a
// cycle shows pressed = 1 in that cycle and 0 in the next, because the release stays pending, so
// even a quick tap is seen for at least one cycle.
void qx5_latch_touch(void)
{
    if (pending.press) {
        pending.press = false;
        qx5_mouse_pressed = 1;
        qx5_mouse_x = pending.press_x;
        qx5_mouse_y = pending.press_y;
    } else if (pending.move) {
        pending.move = false;
        qx5_mouse_x = pending.move_x;
        qx5_mouse_y = pending.move_y;
    } else if (pending.release) {
        pending.release = false;
        qx5_mouse_pressed = 0;
    }
}

// ---- knob ------------------------------------------------------------------------------------

#define QX5_KNOB_MAX_TICKS 16
// At the shell's 100 ms period, this is one second of holding.
#define QX5_KNOB_LONG_CYCLES 10u

// Guards only the raw inputs shared with the driver thread; the qx5_knob_* results are written by
// qx5_knob_evaluate alone.
static std::mutex knob_mutex;
static int knob_ticks = 0;
static bool knob_enter_input = false, knob_escape_input = false;
static uint32_t knob_enter_presses = 0, knob_escape_presses = 0;
int qx5_knob_rotation = 0;
qx5_knob_button qx5_knob_enter, qx5_knob_escape;

void qx5_knob_add_ticks(int ticks)
{
    std::lock_guard<std::mutex> lock(knob_mutex);
    knob_ticks += ticks;
}

void qx5_knob_set_buttons(bool enter_pressed, bool escape_pressed)
{
    std::lock_guard<std::mutex> lock(knob_mutex);
    // Counts rising edges, so a press and release that both fall between two cycles still reach
    // the next evaluation as one press.
    if (enter_pressed && !knob_enter_input) ++knob_enter_presses;
    if (escape_pressed && !knob_escape_input) ++knob_escape_presses;
    knob_enter_input = enter_pressed;
    knob_escape_input = escape_pressed;
}

// Trace: held for three cycles, then released gives short_press on the release cycle. Held for ten
// gives long_press on the tenth and no short_press on release. A press that begins and ends
// between cycles arrives as pressed = false, presses = 1 and gives short_press.
static void evaluate_button(qx5_knob_button &button, bool pressed, uint32_t presses)
{
    button.presses = presses;
    button.short_press = false;
    button.long_press = false;
    if (pressed) {
        // held_cycles stops at the limit, so long_press is true on exactly one cycle however long
        // the button is held.
        if (button.held_cycles < QX5_KNOB_LONG_CYCLES && ++button.held_cycles == QX5_KNOB_LONG_CYCLES)
            button.long_press = true;
    } else {
        if ((button.pressed || presses > 0) && button.held_cycles < QX5_KNOB_LONG_CYCLES) button.short_press = true;
        button.held_cycles = 0;
    }
    button.pressed = pressed;
}

void qx5_knob_evaluate(void)
{
    bool enter, escape;
    uint32_t enter_presses, escape_presses;
    {
        std::lock_guard<std::mutex> lock(knob_mutex);
        // Ticks beyond the cycle's limit are dropped, not carried: a fast spin must not run on.
        qx5_knob_rotation = knob_ticks > QX5_KNOB_MAX_TICKS    ? QX5_KNOB_MAX_TICKS
                            : knob_ticks < -QX5_KNOB_MAX_TICKS ? -QX5_KNOB_MAX_TICKS
                                                               : knob_ticks;
        knob_ticks = 0;
        enter = knob_enter_input;
        escape = knob_escape_input;
        enter_presses = knob_enter_presses;
        escape_presses = knob_escape_presses;
        knob_enter_presses = knob_escape_presses = 0;
    }
    evaluate_button(qx5_knob_enter, enter, enter_presses);
    evaluate_button(qx5_knob_escape, escape, escape_presses);
}

void qx5_knob_reset(void)
{
    std::lock_guard<std::mutex> lock(knob_mutex);
    knob_ticks = 0;
    knob_enter_input = knob_escape_input = false;
    knob_enter_presses = knob_escape_presses = 0;
    qx5_knob_rotation = 0;
    // A value-initialised qx5_knob_button has every flag false and every counter zero.
    qx5_knob_enter = qx5_knob_button();
    qx5_knob_escape = qx5_knob_button();
}

// ---- stacking order ---------------------------------------------------------------------------

static std::vector<QWidget *> zorder;
static size_t zorder_position = 0;

void qx5_start_widget_zorder(QWidget *background)
{
    // The background is lowered only when it changes, so a steady scene makes no lower or raise
    // calls at all.
    if (zorder.empty() || zorder[0] != background) {
        background->lower();
        zorder.assign(1, background);
    }
    zorder_position = 1;
}

void qx5_ensure_widget_zorder(QWidget *widget)
{
    // Example: recorded [bg, A, B, C], drawn bg, A, C, B. C mismatches B at index 2, so C is
    // raised and the record becomes [bg, A, C]. B then lies past the end, so it is raised and
    // appended, giving [bg, A, C, B].
    if (zorder_position < zorder.size() && zorder[zorder_position] == widget) {
        ++zorder_position;
        return;
    }
    widget->raise();
    // Entries after this position are no longer known to lie above the raised widget, so they are
    // dropped and raised again as they are drawn.
    zorder.resize(zorder_position);
    zorder.push_back(widget);
    ++zorder_position;
}

void qx5_forget_widget_zorder(QWidget *widget)
{
    for (size_t i = 0; i < zorder.size(); ++i) {
        if (zorder[i] == widget) {
            // A later widget allocated at the same address must not pass for this one.
            zorder.resize(i);
            // Later entries go too, so the widgets after the forgotten one are raised again in the
            // next cycle.
            if (zorder_position > i) zorder_position = i;
            return;
        }
    }
}

// ---- images ----------------------------------------------------------------------------------

struct CachedImage {
    QPixmap pixmap;
    bool used;
};
static QHash<QString, CachedImage> image_cache;

const QPixmap *qx5_image_get(const qx5_image *image)
{
    // An absent or empty file name returns null without creating a cache entry, so qx5_image_draw
    // falls back to the colour.
    if (image == nullptr || image->file == nullptr || image->file[0] == '\0') return nullptr;
    const QString file = QString::fromUtf8(image->file);
    auto it = image_cache.find(file);
    if (it == image_cache.end()) {
        QPixmap pixmap(file);
        // A file that cannot be read is still cached, as a null pixmap, so it is logged and
        // retried only once for as long as draws keep asking for it.
        if (pixmap.isNull()) qx5_print("display: cannot read image %s\n", image->file);
        it = image_cache.insert(file, CachedImage{pixmap, true});
    }
    it->used = true;
    return it->pixmap.isNull() ? nullptr : &it->pixmap;
}

void qx5_image_draw(QPainter &painter, const QRect &rect, const qx5_image *image)
{
    if (image == nullptr) return;
    const QPixmap *pixmap = qx5_image_get(image);
    if (pixmap != nullptr)
        painter.drawPixmap(rect, *pixmap);
    else if (qx5_color_is_valid(image->color))
        painter.fillRect(rect, qx5_color_to_qcolor(image->color));
}

size_t qx5_image_cache_count(void) { return (size_t)image_cache.size(); }

// An entry added or used in this cycle has used = true and survives this sweep; only entries left
// unused for a whole cycle are erased. Erasing frees the pixmap, so a pointer from qx5_image_get
// must not be kept past the cycle.
void qx5_image_cache_release_unused(void)
{
    for (auto it = image_cache.begin(); it != image_cache.end();) {
        if (!it->used) {
            it = image_cache.erase(it);
        } else {
            it->used = false;
            ++it;
        }
    }
}

// ---- painting --------------------------------------------------------------------------------

uint64_t qx5_repaint_requests = 0;
QPainter *qx5_painter = nullptr;

void qx5_request_repaint(QWidget *widget, const QRect *rect)
{
    // Counts requests, not paints: Qt may merge several updates into one paint event.
    ++qx5_repaint_requests;
    if (rect != nullptr)
        widget->update(*rect);
    else
        widget->update();
}

qx5_IndicatorWidget::qx5_IndicatorWidget(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Qt does not clear the widget before painting, so paint must cover the whole dirty rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
}

void qx5_IndicatorWidget::paintEvent(QPaintEvent *event)
{
    // Paints must not nest, since qx5_painter can name only one painter; it is null again once
    // paint returns.
    assert(qx5_painter == 0);
    QPainter painter(this);
    qx5_painter = &painter;
    paint(painter, event->rect());
    qx5_painter = nullptr;
}

int qx5_alignment_flags(uint8_t horizontal, uint8_t vertical)
{
    // Example: (1, 2) gives AlignHCenter | AlignBottom; 0 or any value above 2 falls back to left
    // or top.
    const int h = horizontal == 1 ? Qt::AlignHCenter : horizontal == 2 ? Qt::AlignRight : Qt::AlignLeft;
    const int v = vertical == 1 ? Qt::AlignVCenter : vertical == 2 ? Qt::AlignBottom : Qt::AlignTop;
    return h | v;
}

void qx5_display_reset(void)
{
    project = nullptr;
    qx5_screen = 0;
    qx5_current_screen = QX5_NO_SCREEN;
    qx5_language = 0;
    // Drops every pending touch flag along with its coordinates.
    pending = {};
    qx5_mouse_pressed = 0;
    qx5_mouse_x = qx5_mouse_y = 0;
    qx5_knob_reset();
    zorder.clear();
    zorder_position = 0;
    image_cache.clear();
    qx5_repaint_requests = 0;
    qx5_indicators_reset();
}
