/*
 * Evaluates and draws the indicators of a screen once per cycle. Each qx5_draw_indicator_*
 * function takes a draw code (create, a normal cycle or leave) and runs the descriptor's event
 * function. The widget kinds also create, stack, move or delete a Qt widget, whose paint goes to
 * the paint_indicator overload for that instance type. These kinds keep "drawn" copies of their
 * inputs and request a repaint only when take_change finds a difference, or on create. The screen
 * keeps one process-wide background widget and sets the focused indicator from the touch, touch
 * buttons turn touch and knob input into one-cycle press flags before their event runs, and
 * outputs drive hardware only when their value changes.
 */
#include "qx5_indicators.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <algorithm>
#include <vector>

#include "qx5_outputs.h"

// ---- common ----------------------------------------------------------------------------------

// The characters of a STRING1 (a corrupt length is cut to the maximum; null is empty).
static std::string string1_text(const STRING1 *s)
{
    // A missing string reads as empty text.
    if (s == nullptr) return std::string();
    // A current length above the maximum is cut to the maximum, so current 300 with maximum 80
    // gives 80 bytes and the read stays inside the declared body.
    return std::string(s->body, std::min(s->current_length, s->maximum_length));
}

// The explicit size makes Qt decode every byte as UTF-8, including any zero bytes, instead of
// stopping at the first zero.
static QString qstring_of(const std::string &text) { return QString::fromUtf8(text.data(), (int)text.size()); }

// Steps 2 and 3 (stacking and moving) of the draw protocol shared by the widget-backed kinds.
// Returns the widget to compare and repaint, or null when there is none (left, or never created).
template <class Widget, class Instance>
static Widget *widget_protocol(uint8_t code, Instance *indicator, int width, int height)
{
    // Leave deletes the widget, but it is handed to qx5_forget_widget_zorder first, while the
    // pointer is still valid.
    if (code == QX5_DRAW_LEAVE) {
        if (indicator->widget != nullptr) {
            qx5_forget_widget_zorder(indicator->widget);
            delete indicator->widget;
            // Clearing the pointer lets a later create pass its assert, and makes any other draw
            // before that create return null.
            indicator->widget = nullptr;
        }
        return nullptr;
    }
    if (code == QX5_DRAW_CREATE) {
        // A second create without a leave in between trips this assert in debug builds.
        assert(indicator->widget == 0);
        QWidget *window = qx5_disp_main_window();
        assert(window != nullptr);
        Widget *widget = new Widget(window, indicator);
        // Only the position is checked again on later draws; the size is fixed when the widget is
        // created.
        widget->setGeometry(indicator->x, indicator->y, width, height);
        indicator->widget = widget;
        widget->show();
    }
    Widget *widget = static_cast<Widget *>(indicator->widget);
    // Null when no create has run for this instance, so callers skip comparing and repainting.
    if (widget == nullptr) return nullptr;
    // Stacking is refreshed on every draw that is not a leave, after the screen draw has called
    // qx5_start_widget_zorder.
    qx5_ensure_widget_zorder(widget);
    // The widget is moved only when the program changed x or y, so a steady indicator is not moved
    // every cycle.
    if (widget->x() != indicator->x || widget->y() != indicator->y) widget->move(indicator->x, indicator->y);
    return widget;
}

// Step 1 (the event function) and the widget steps of the draw protocol.
template <class Widget, class Instance>
static Widget *draw_protocol(uint8_t code, Instance *instance)
{
    const auto *d = instance->descriptor;
    // The event function runs before the widget steps, so it sees no widget yet on create and the
    // old widget on leave, and any x or y it sets is applied in the same cycle.
    if (d->event != nullptr) d->event(code, instance);
    return widget_protocol<Widget>(code, instance, d->width, d->height);
}

// Keeps a compared value's drawn copy current; true when it changed.
template <class T>
static bool take_change(const T &value, T &drawn)
{
    // The drawn copy is updated as part of the test, so each change is reported once.
    if (value == drawn) return false;
    drawn = value;
    return true;
}

static void fill_valid(QPainter &painter, const QRect &rect, qx5Color color)
{
    // An invalid colour leaves the area unpainted.
    if (qx5_color_is_valid(color)) painter.fillRect(rect, qx5_color_to_qcolor(color));
}

// Text in a font and colour; nothing for an invalid colour.
static void draw_text(QPainter &painter, const QRect &rect, const qx5_font *font, qx5Color color, int flags,
                      const QString &text)
{
    // Empty text sets neither font nor pen.
    if (!qx5_color_is_valid(color) || text.isEmpty()) return;
    painter.setFont(qx5_qfont(font));
    painter.setPen(qx5_color_to_qcolor(color));
    painter.drawText(rect, flags, text);
}

namespace {
// The widget of an indicator kind: paints through that kind's paint_indicator overload.
template <class Instance>
class IndicatorWidgetOf : public qx5_IndicatorWidget {
public:
    // The widget keeps the instance pointer only from the create draw to the leave draw that
    // deletes it.
    IndicatorWidgetOf(QWidget *parent, Instance *instance) : qx5_IndicatorWidget(parent), instance_(instance) {}

protected:
    // Defined at the end of the file, once every paint_indicator overload is declared.
    void paint(QPainter &painter, const QRect &dirty) override;
    Instance *instance_;
};
}  // namespace

// ---- screen background -----------------------------------------------------------------------

#define QX5_SCREEN_WIDTH 800
// Size of the background widget, which starts at the window's origin.
#define QX5_SCREEN_HEIGHT 600

namespace {
class BackgroundWidget : public qx5_IndicatorWidget {
public:
    explicit BackgroundWidget(QWidget *parent) : qx5_IndicatorWidget(parent) {}
    // Set by the screen draw; while it is null the widget paints plain black.
    const qx5_descriptor_ScreenModel *descriptor = nullptr;

protected:
    void paint(QPainter &painter, const QRect &dirty) override
    {
        // Black goes down first, so a background whose colour is QX5_COLOR_NULL shows as black.
        painter.fillRect(dirty, Qt::black);
        if (descriptor != nullptr && descriptor->background.color != QX5_COLOR_NULL)
            qx5_image_draw(painter, rect(), &descriptor->background);
    }
};
}  // namespace

// One background for the whole process, handed from screen to screen.
static QPointer<BackgroundWidget> background_widget;
// The instance pointer of the focused focus_list entry, or null; one value for the whole process,
// cleared by qx5_clear_focus and qx5_indicators_reset.
static void *focused = nullptr;

void *qx5_focused_indicator(void) { return focused; }
void qx5_clear_focus(void) { focused = nullptr; }

static void focus_under_touch(const qx5_descriptor_ScreenModel *descriptor)
{
    // Searches from the last entry to the first, so the last entry whose accepts takes the touch
    // point wins; entries without accepts are skipped, and an empty list clears the focus.
    for (size_t i = descriptor->focus_count; i-- > 0;) {
        const qx5_focusable &entry = descriptor->focus_list[i];
        if (entry.accepts != nullptr && entry.accepts(entry.instance, qx5_mouse_x, qx5_mouse_y)) {
            focused = entry.instance;
            return;
        }
    }
    focused = nullptr;
}

void qx5_draw_indicator_Screen(uint8_t code, qx5_indicator_ScreenModel *instance)
{
    const qx5_descriptor_ScreenModel *descriptor = instance->descriptor;
    // The event function runs on every code, leave included; leave then returns and keeps the
    // background shown for the next screen.
    if (descriptor->event != nullptr) descriptor->event(code, instance);
    if (code == QX5_DRAW_LEAVE) return;
    if (code == QX5_DRAW_CREATE) {
        QWidget *window = qx5_disp_main_window();
        assert(window != nullptr);
        // The background is reused from screen to screen and is rebuilt only when the QPointer has
        // gone null or the main window has changed; deleting a null pointer does nothing.
        if (background_widget.isNull() || background_widget->parentWidget() != window) {
            delete background_widget.data();
            background_widget = new BackgroundWidget(window);
            background_widget->setGeometry(0, 0, QX5_SCREEN_WIDTH, QX5_SCREEN_HEIGHT);
        }
        background_widget->show();
    }
    // A normal draw before any create does nothing more.
    if (background_widget.isNull()) return;
    // A new descriptor means another screen, so the whole background is repainted.
    if (background_widget->descriptor != descriptor) {
        background_widget->descriptor = descriptor;
        qx5_request_repaint(background_widget);
    }
    qx5_image_get(&descriptor->background);
    // Every cycle the stacking starts from the background, and the widget kinds then add theirs
    // through qx5_ensure_widget_zorder.
    qx5_start_widget_zorder(background_widget);
    // Focus is only re-evaluated while the touch is down; lifting it keeps the last focus.
    if (qx5_mouse_pressed) focus_under_touch(descriptor);
}

// ---- touch button ----------------------------------------------------------------------------

qx5_indicator_Touch *qx5_knob_selected_touch = nullptr;
// Set when the knob-selected button is disabled; the next enabled button evaluated takes over the
// selection.
static bool knob_selection_passed_on = false;

void qx5_indicators_reset(void)
{
    // Clears the knob selection, the pending hand-over and the focus together, so no stale
    // instance pointer survives.
    qx5_knob_selected_touch = nullptr;
    knob_selection_passed_on = false;
    qx5_clear_focus();
}

// One sixteenth of the side, at least a pixel: left and top when pressed, else right and bottom.
static void draw_bevel(QPainter &painter, const QRect &area, qx5Color color, bool pressed)
{
    if (!qx5_color_is_valid(color)) return;
    // For example, 160 by 48 gives a 10-pixel vertical and a 3-pixel horizontal strip; 10 by 8
    // gives 1 and 1 because of the minimum.
    const int vertical = std::max(1, area.width() / 16), horizontal = std::max(1, area.height() / 16);
    const QColor c = qx5_color_to_qcolor(color);
    if (pressed) {
        painter.fillRect(QRect(0, 0, vertical, area.height()), c);
        painter.fillRect(QRect(0, 0, area.width(), horizontal), c);
    } else {
        painter.fillRect(QRect(area.width() - vertical, 0, vertical, area.height()), c);
        painter.fillRect(QRect(0, area.height() - horizontal, area.width(), horizontal), c);
    }
}

namespace {
// The label may be a temporary string: the widget paints from its own copy.
class TouchWidget : public IndicatorWidgetOf<qx5_indicator_Touch> {
public:
    using IndicatorWidgetOf::IndicatorWidgetOf;
    std::string label;
};
}  // namespace

static void paint_indicator(QPainter &painter, const QRect &, QWidget *widget, qx5_indicator_Touch *b)
{
    const qx5_descriptor_Touch *d = b->descriptor;
    const QRect area = widget->rect();
    // A normal image selects image mode, which draws no bevel; without it the button is the fill
    // colour plus a bevel while enabled.
    if (d->image_normal.file != nullptr) {
        // Disabled takes precedence over pressed, for the image here and for the text colour
        // below.
        const qx5_image *image = !b->enabled_drawn ? &d->image_disabled : b->pressed_drawn ? &d->image_pressed : &d->image_normal;
        qx5_image_draw(painter, area, image);
    } else {
        fill_valid(painter, area, d->color);
        if (b->enabled_drawn) draw_bevel(painter, area, d->pressed_color, b->pressed_drawn);
    }
    const qx5Color text = !b->enabled_drawn ? d->text_disabled : b->pressed_drawn ? d->text_pressed : d->text_normal;
    draw_text(painter, area, d->font, text, Qt::AlignCenter, qstring_of(static_cast<TouchWidget *>(widget)->label));
}

// Turns the knob's enter key into the same press_started and press_ended flags as the touch, for
// the selected button only; these flags are combined with those the touch set this cycle.
static void evaluate_knob(qx5_indicator_Touch *b)
{
    // When the selection moves away during a knob press, the press is ended on the old button.
    if (qx5_knob_selected_touch != b) {
        if (b->knob_latch) {
            b->knob_latch = 0;
            b->press_ended = 1;
        }
        return;
    }
    // A release that was deferred last cycle is reported now; a new latch is possible from the
    // next cycle on.
    if (b->knob_repeat) {
        b->knob_repeat = 0;
        b->knob_latch = 0;
        b->press_ended = 1;
    } else if (qx5_knob_enter.pressed && !b->knob_latch && qx5_knob_enter.presses <= 1) {
        b->knob_latch = 1;
        b->press_started = 1;
    } else if (b->knob_latch && (!qx5_knob_enter.pressed || qx5_knob_enter.presses > 0)) {
        // Released; pressed again within the same cycle, the release is reported next cycle.
        if (qx5_knob_enter.pressed) {
            b->knob_repeat = 1;
        } else {
            b->knob_latch = 0;
            b->press_ended = 1;
        }
    }
}

// Tracks one touch in relation to one button. A touch that starts inside is PRESSED_HERE, sliding
// out makes it HELD_FROM_BEFORE until lifted, and lifting from PRESSED_HERE gives RELEASED for one
// cycle, then IDLE.
qx5_touch_state qx5_touch_advance(qx5_touch_state state, bool down, bool inside)
{
    if (!down) return state == QX5_TOUCH_PRESSED_HERE ? QX5_TOUCH_RELEASED : QX5_TOUCH_IDLE;
    switch (state) {
    case QX5_TOUCH_IDLE:
    case QX5_TOUCH_RELEASED:
        // The touch was up on the last cycle: this one began now.
        return inside ? QX5_TOUCH_PRESSED_HERE : QX5_TOUCH_HELD_FROM_BEFORE;
    case QX5_TOUCH_PRESSED_HERE:
        return inside ? QX5_TOUCH_PRESSED_HERE : QX5_TOUCH_HELD_FROM_BEFORE;
    case QX5_TOUCH_HELD_FROM_BEFORE:
    default:
        // A touch held from before stays so until lifted, so sliding onto the button never presses
        // it.
        return QX5_TOUCH_HELD_FROM_BEFORE;
    }
}

// The button's input for one cycle (codes 0 and 1): the touch's press lifecycle, the knob, the
// pressed state and the duration.
static void evaluate_touch(uint8_t code, qx5_indicator_Touch *b)
{
    const qx5_descriptor_Touch *d = b->descriptor;
    // Both flags are cleared each cycle, so each one lasts exactly one cycle.
    b->press_started = b->press_ended = 0;
    const bool down = qx5_mouse_pressed != 0;
    // On create, and for a disabled button, a touch that is already down is marked
    // HELD_FROM_BEFORE so it cannot press the button.
    if (code == QX5_DRAW_CREATE || !b->enabled) {
        // A touch already down belongs to what was shown before (another screen, or this button
        // while it was disabled).
        b->touch_state = down ? QX5_TOUCH_HELD_FROM_BEFORE : QX5_TOUCH_IDLE;
    }
    // A disabled button reports nothing, has no touch point or duration, and drops its latch and
    // pressed state.
    if (!b->enabled) {
        b->duration_ms = 0;
        b->knob_latch = b->knob_repeat = 0;
        b->pressed = 0;
        b->touch_x = b->touch_y = -1;
        // Hands the knob selection on instead of keeping it on a button that cannot react.
        if (qx5_knob_selected_touch == b) knob_selection_passed_on = true;
        return;
    }
    // The first enabled button evaluated after the hand-over flag becomes the knob-selected one.
    if (knob_selection_passed_on) {
        qx5_knob_selected_touch = b;
        knob_selection_passed_on = false;
    }
    // Both the right and the bottom edge belong to the button.
    const bool inside = down && qx5_mouse_x >= b->x && qx5_mouse_x <= b->x + d->width && qx5_mouse_y >= b->y &&
                        qx5_mouse_y <= b->y + d->height;
    // The touch point is relative to the button's top-left corner, and -1 when the touch is up or
    // outside.
    b->touch_x = inside ? qx5_mouse_x - b->x : -1;
    b->touch_y = inside ? qx5_mouse_y - b->y : -1;
    const qx5_touch_state before = (qx5_touch_state)b->touch_state;
    const qx5_touch_state after = qx5_touch_advance(before, down, inside);
    b->touch_state = (uint8_t)after;
    // Edges are found by comparing states, so sliding out of the button ends a press without any
    // lift.
    if (after == QX5_TOUCH_PRESSED_HERE && before != QX5_TOUCH_PRESSED_HERE) b->press_started = 1;
    if (before == QX5_TOUCH_PRESSED_HERE && after != QX5_TOUCH_PRESSED_HERE) b->press_ended = 1;
    evaluate_knob(b);
    // A toggle button flips on each press start and ignores press ends, so its duration runs as
    // long as it is toggled on.
    if (d->toggle) {
        if (b->press_started) b->pressed = !b->pressed;
    } else {
        if (b->press_started) b->pressed = 1;
        // A momentary button is cleared and its duration reset on the press end.
        if (b->press_ended) {
            b->pressed = 0;
            b->duration_ms = 0;
            return;
        }
    }
    // Each pressed cycle adds QX5_CYCLE_MS, the start cycle included, and the total stays at
    // QX5_HOLD_LIMIT_MS once reached.
    b->duration_ms = b->pressed ? std::min(b->duration_ms + QX5_CYCLE_MS, QX5_HOLD_LIMIT_MS) : 0;
}

void qx5_draw_indicator_Touch(uint8_t code, qx5_indicator_Touch *instance)
{
    const qx5_descriptor_Touch *d = instance->descriptor;
    if (code == QX5_DRAW_LEAVE) {
        // The leave draw evaluates no input and reports no press: the event function runs with
        // both flags clear, so the press of the last cycle is not acted on a second time.
        instance->press_started = instance->press_ended = 0;
        if (qx5_knob_selected_touch == instance) qx5_knob_selected_touch = nullptr;  // the storage is about to be cleared
    } else {
        // Input is evaluated before the event function, so the event sees this cycle's flags.
        evaluate_touch(code, instance);
        // A pressed button clears every other member of its group. A member already drawn this
        // cycle shows the change on its next draw.
        if (instance->pressed && d->group != nullptr)
            for (size_t i = 0; i < d->group_count; ++i)
                if (d->group[i] != instance) d->group[i]->pressed = 0;
    }
    if (d->event != nullptr) d->event(code, instance);
    TouchWidget *widget = widget_protocol<TouchWidget>(code, instance, d->width, d->height);
    if (widget == nullptr) return;
    qx5_image_get(&d->image_normal);
    qx5_image_get(&d->image_disabled);
    qx5_image_get(&d->image_pressed);
    // Uses |= rather than ||, so each drawn copy is brought up to date even after an earlier one
    // has changed.
    bool changed = take_change(instance->enabled, instance->enabled_drawn);
    changed |= take_change(instance->pressed, instance->pressed_drawn);
    // The label may be a temporary string: the widget paints from its own copy.
    changed |= take_change(string1_text(instance->label), widget->label);
    // Create always repaints, because the drawn copies may already equal the current values.
    if (changed || code == QX5_DRAW_CREATE) qx5_request_repaint(widget);
}

// ---- grid ------------------------------------------------------------------------------------

namespace {
// drawn is false until the first comparison, so every cell is stored and repainted on the first
// draw.
struct GridCell {
    std::string text;
    qx5Color foreground = QX5_COLOR_NULL, background = QX5_COLOR_NULL;
    bool drawn = false;
};

// Keeps per cell what was drawn, so that a cycle repaints only the cells that changed.
class GridWidget : public IndicatorWidgetOf<qx5_indicator_Grid> {
public:
    GridWidget(QWidget *parent, qx5_indicator_Grid *grid)
        : IndicatorWidgetOf(parent, grid), cells((size_t)grid->descriptor->row_count * grid->descriptor->column_count)
    {
    }
    std::vector<GridCell> cells;  // column by column

    // Column by column: with 4 rows, row 2 of column 3 is index 3 * 4 + 2 = 14.
    GridCell &cell(uint16_t row, uint16_t column) { return cells[(size_t)column * instance_->descriptor->row_count + row]; }
    QRect cell_rect(uint16_t row, uint16_t column) const
    {
        const qx5_descriptor_Grid *d = instance_->descriptor;
        const qx5_grid_column &c = d->columns[column];
        // Column x is converted into widget coordinates: grid x 100, column x 160 and width 80,
        // with row height 20, put row 2 at QRect(60, 40, 80, 20).
        return QRect(c.x - d->x, row * d->row_height, c.width, d->row_height);
    }
};
}  // namespace

static void paint_indicator(QPainter &painter, const QRect &dirty, QWidget *widget, qx5_indicator_Grid *grid)
{
    GridWidget *w = static_cast<GridWidget *>(widget);
    const qx5_descriptor_Grid *d = grid->descriptor;
    // The dirty area is filled with the grid background, then only the cells it touches are drawn
    // again.
    fill_valid(painter, dirty, d->background);
    for (uint16_t column = 0; column < d->column_count; ++column) {
        // Each column's own horizontal alignment, with a fixed vertical argument of 1.
        const int alignment = qx5_alignment_flags(d->columns[column].alignment, 1);
        for (uint16_t row = 0; row < d->row_count; ++row) {
            const QRect r = w->cell_rect(row, column);
            if (!r.intersects(dirty)) continue;
            const GridCell &c = w->cell(row, column);
            fill_valid(painter, r, c.background);
            draw_text(painter, r, d->font, c.foreground, alignment, qstring_of(c.text));
        }
    }
}

void qx5_draw_indicator_Grid(uint8_t code, qx5_indicator_Grid *instance)
{
    const qx5_descriptor_Grid *d = instance->descriptor;
    GridWidget *widget = draw_protocol<GridWidget>(code, instance);
    if (widget == nullptr) return;
    for (uint16_t column = 0; column < d->column_count; ++column) {
        for (uint16_t row = 0; row < d->row_count; ++row) {
            // The per-cell callbacks, where present, replace the descriptor's colours; their DWORD
            // results go through qx5_convert_dword2color.
            const qx5Color background = d->background_of ? qx5_convert_dword2color(d->background_of(row, column)) : d->background;
            const qx5Color foreground = d->foreground_of ? qx5_convert_dword2color(d->foreground_of(row, column)) : d->foreground;
            const STRING1 *text = d->text ? d->text(row, column) : nullptr;
            GridCell &cell = widget->cell(row, column);
            const char *chars = text ? text->body : "";
            const size_t length = text ? std::min(text->current_length, text->maximum_length) : 0;
            // An unchanged cell is skipped, so a cycle repaints only the rectangles of changed
            // cells.
            if (cell.drawn && cell.background == background && cell.foreground == foreground &&
                cell.text.size() == length && memcmp(cell.text.data(), chars, length) == 0)
                continue;
            cell.drawn = true;
            cell.background = background;
            cell.foreground = foreground;
            // The text is copied into the cell, so painting never reads the callback's string
            // later.
            cell.text.assign(chars, length);
            const QRect r = widget->cell_rect(row, column);
            qx5_request_repaint(widget, &r);
        }
    }
}

// Reads what the last draw recorded for a cell. It returns false with no widget or when row or
// column is out of range, and any null output pointer is skipped.
bool qx5_grid_cell(const qx5_indicator_Grid *instance, uint16_t row, uint16_t column, std::string *text,
                   qx5Color *foreground, qx5Color *background)
{
    if (instance->widget == nullptr || row >= instance->descriptor->row_count ||
        column >= instance->descriptor->column_count)
        return false;
    GridCell &cell = static_cast<GridWidget *>(instance->widget)->cell(row, column);
    if (text) *text = cell.text;
    if (foreground) *foreground = cell.foreground;
    if (background) *background = cell.background;
    return true;
}

// ---- simple text -----------------------------------------------------------------------------

int qx5_simple_text_flags(const qx5_descriptor_SimpleText *d)
{
    int flags = qx5_alignment_flags(d->horizontal_alignment, d->vertical_alignment);
    // A box with room for two lines or more breaks a long text at its blanks instead of cutting it.
    if (QFontMetrics(qx5_qfont(d->font)).lineSpacing() * 2 <= d->height) flags |= Qt::TextWordWrap;
    return flags;
}

static void paint_indicator(QPainter &painter, const QRect &dirty, QWidget *widget, qx5_indicator_SimpleText *t)
{
    fill_valid(painter, dirty, t->background_drawn);
    // With no drawn copy only the background is painted.
    if (t->drawn_text == nullptr) return;
    const qx5_descriptor_SimpleText *d = t->descriptor;
    draw_text(painter, widget->rect(), d->font, t->foreground_drawn, qx5_simple_text_flags(d),
              QString::fromUtf8(t->drawn_text));
}
using SimpleTextWidget = IndicatorWidgetOf<qx5_indicator_SimpleText>;

static void free_simple_text_copies(qx5_indicator_SimpleText *instance)
{
    // Freeing null pointers does nothing, so this is valid in any state.
    free(instance->drawn_text);
    instance->drawn_text = nullptr;
    free(instance->snapshot);
    instance->snapshot = nullptr;
}

// A malloc'd STRING1 holding text (null when memory runs out).
static STRING1 *string1_copy(const std::string &text)
{
    // Header, characters and a terminating zero; maximum and current length are equal, so the copy
    // is exactly full.
    STRING1 *copy = (STRING1 *)malloc(offsetof(STRING1, body) + text.size() + 1);
    if (copy == nullptr) return nullptr;
    copy->maximum_length = copy->current_length = (uint16_t)text.size();
    memcpy(copy->body, text.data(), text.size());
    copy->body[text.size()] = '\0';
    return copy;
}

// Keeps two malloc'd copies of the text: drawn_text, a C string used for painting and comparing,
// and snapshot, a STRING1 that instance->text is pointed at. Because of that pointer, an unchanged
// text is not copied again next cycle, and only a new pointer from the program builds a new
// snapshot.
void qx5_draw_indicator_SimpleText(uint8_t code, qx5_indicator_SimpleText *instance)
{
    SimpleTextWidget *widget = draw_protocol<SimpleTextWidget>(code, instance);
    if (widget == nullptr) {
        // Leave removes the widget, so the text pointer and both copies are dropped and the next
        // create starts empty.
        if (code == QX5_DRAW_LEAVE) {
            instance->text = nullptr;
            free_simple_text_copies(instance);
        }
        return;
    }
    bool changed = take_change(instance->foreground, instance->foreground_drawn);
    changed |= take_change(instance->background, instance->background_drawn);
    if (instance->text != nullptr) {
        const std::string text = string1_text(instance->text);
        if (instance->drawn_text == nullptr || text != instance->drawn_text) {
            free(instance->drawn_text);
            instance->drawn_text = strdup(text.c_str());
            changed = true;
        }
        // The text has already been copied into the local string, so the old snapshot can be freed
        // before the new one is built.
        if (instance->text != instance->snapshot) {
            free(instance->snapshot);
            instance->snapshot = string1_copy(text);
            instance->text = instance->snapshot;
        }
    } else if (instance->drawn_text != nullptr) {
        free_simple_text_copies(instance);
        changed = true;
    }
    if (changed || code == QX5_DRAW_CREATE) qx5_request_repaint(widget);
}

// ---- multi-state text ------------------------------------------------------------------------

static void paint_indicator(QPainter &painter, const QRect &dirty, QWidget *widget, qx5_indicator_MultiText *m)
{
    const qx5_descriptor_MultiText *d = m->descriptor;
    fill_valid(painter, dirty, m->background_drawn);
    // A state index outside the table paints only the background.
    if (m->state_drawn >= d->state_count) return;
    const qx5_multitext_state &state = d->states[m->state_drawn];
    draw_text(painter, widget->rect(), state.font, state.color,
              qx5_alignment_flags(d->horizontal_alignment, d->vertical_alignment),
              QString::fromUtf8(qx5_translate(state.text_id, qx5_language)));
}
using MultiTextWidget = IndicatorWidgetOf<qx5_indicator_MultiText>;

void qx5_draw_indicator_MultiText(uint8_t code, qx5_indicator_MultiText *instance)
{
    MultiTextWidget *widget = draw_protocol<MultiTextWidget>(code, instance);
    if (widget == nullptr) return;
    bool changed = take_change(instance->state, instance->state_drawn);
    changed |= take_change(instance->background, instance->background_drawn);
    if (changed || code == QX5_DRAW_CREATE) qx5_request_repaint(widget);
}

// ---- gauge bar -------------------------------------------------------------------------------

static int32_t bar_length(const qx5_descriptor_GaugeBar *d) { return d->direction <= 1 ? d->width : d->height; }

// Splits the bar into three zones: up to threshold1, threshold1 to threshold2, and above
// threshold2. With minimum 0, maximum 100, length 200, value 70, threshold1 50 and threshold2 80,
// the spans are {0,100}, {100,140} and an empty third one.
void qx5_gauge_spans(const qx5_indicator_GaugeBar *g, qx5_gauge_span spans[3])
{
    for (int i = 0; i < 3; ++i) spans[i] = {0, 0};
    // Equal limits would divide by zero, so every span stays empty.
    if (g->maximum == g->minimum) return;  // no geometry: an empty bar
    const int32_t length = bar_length(g->descriptor);
    auto position = [&](int32_t v) {
        // The 64-bit differences cannot overflow, and the clamp to 0..length makes values beyond
        // the limits fill to the end of the bar.
        const double p = (double)((int64_t)v - g->minimum) * length / ((double)((int64_t)g->maximum - g->minimum));
        return (int32_t)std::max(0.0, std::min((double)length, p));
    };
    spans[0] = {0, position(std::min(g->value, g->threshold1))};
    if (g->value > g->threshold1) spans[1] = {position(g->threshold1), position(std::min(g->value, g->threshold2))};
    if (g->value > g->threshold2) spans[2] = {position(g->threshold2), position(g->value)};
}

static QRect zone_rect(const QWidget *widget, uint8_t direction, const qx5_gauge_span &s)
{
    // Direction 1 grows from the right, 2 from the top down, 3 from the bottom up, and 0 or any
    // other value from the left. With direction 3, height 100 and span {20,50}, the rectangle is
    // QRect(0, 50, w, 30).
    const int w = widget->width(), h = widget->height(), n = s.end - s.begin;
    switch (direction) {
    case 1: return QRect(w - s.end, 0, n, h);
    case 2: return QRect(0, s.begin, w, n);
    case 3: return QRect(0, h - s.end, w, n);
    default: return QRect(s.begin, 0, n, h);
    }
}

static void draw_zone(QPainter &painter, const QRect &r, const qx5_gauge_zone &zone)
{
    // Modes 5 and above draw nothing; mode 0 is a plain fill in the second colour.
    if (zone.mode >= 5) return;
    if (zone.mode == 0) {
        fill_valid(painter, r, zone.color2);
        return;
    }
    fill_valid(painter, r, zone.color);
    const QPixmap *pixmap = qx5_image_get(&zone.image);
    if (pixmap == nullptr) return;
    if (zone.mode == 2) {
        // Monochrome: dark pixels in the colour, light ones in the second colour.
        QImage mono = pixmap->toImage().convertToFormat(QImage::Format_Mono);
        // Each palette entry with a grey level below 128 takes the first colour, the others the
        // second.
        for (int i = 0; i < mono.colorCount(); ++i)
            mono.setColor(i, qx5_color_to_qcolor(qGray(mono.color(i)) < 128 ? zone.color : zone.color2).rgba());
        painter.drawImage(r, mono);
    } else {
        // The other modes stretch the zone image over the zone's rectangle.
        painter.drawPixmap(r, *pixmap);
    }
}

static void paint_indicator(QPainter &painter, const QRect &dirty, QWidget *widget, qx5_indicator_GaugeBar *g)
{
    const qx5_descriptor_GaugeBar *d = g->descriptor;
    painter.fillRect(dirty, Qt::black);
    qx5_image_draw(painter, widget->rect(), &d->background);
    qx5_gauge_span spans[3];
    // Spans are computed at paint time from the instance's current fields.
    qx5_gauge_spans(g, spans);
    for (int i = 0; i < 3; ++i)
        if (spans[i].end > spans[i].begin) draw_zone(painter, zone_rect(widget, d->direction, spans[i]), d->zones[i]);
}
using GaugeBarWidget = IndicatorWidgetOf<qx5_indicator_GaugeBar>;

void qx5_draw_indicator_GaugeBar(uint8_t code, qx5_indicator_GaugeBar *instance)
{
    const qx5_descriptor_GaugeBar *d = instance->descriptor;
    GaugeBarWidget *widget = draw_protocol<GaugeBarWidget>(code, instance);
    if (widget == nullptr) return;
    qx5_image_get(&d->background);
    for (const qx5_gauge_zone &zone : d->zones) qx5_image_get(&zone.image);
    // Only the value is compared, so changing the limits or thresholds alone requests no repaint.
    if (take_change(instance->value, instance->value_drawn) || code == QX5_DRAW_CREATE) qx5_request_repaint(widget);
}

// ---- number ----------------------------------------------------------------------------------

#define QX5_NUMBER_MAX_DECIMALS 10u

std::string qx5_number_format(int32_t value, unsigned decimals, const char *separator)
{
    // The cap keeps the scale at most 10^10, which fits in 64 bits.
    decimals = std::min(decimals, QX5_NUMBER_MAX_DECIMALS);
    uint64_t scale = 1;
    for (unsigned i = 0; i < decimals; ++i) scale *= 10;
    const bool negative = value < 0;
    // Negating in 64 bits also handles the most negative 32-bit value.
    const uint64_t magnitude = negative ? (uint64_t)(-(int64_t)value) : (uint64_t)value;
    std::string text = negative ? "-" : "";
    text += std::to_string(magnitude / scale);
    if (decimals == 0) return text;
    std::string fraction = std::to_string(magnitude % scale);
    text += separator != nullptr ? separator : "";
    // Pads the fraction with zeros: -1234 with 2 decimals and "," gives "-12,34", and -5 gives
    // "-0,05".
    text += std::string(decimals - fraction.size(), '0') + fraction;
    return text;
}

namespace {
// The number's layout in a font: each piece of the text and its cell width.
struct NumberLayout {
    QStringList pieces;
    std::vector<int> widths;
    int total = 0;
};

// In proportional mode the whole text is a single piece. Otherwise each character, minus sign
// included, takes the width of the widest digit, and each separator its own width, so a changing
// number keeps its digits in place.
NumberLayout number_layout(const qx5_descriptor_Number *d, const std::string &text)
{
    const QFontMetrics metrics(qx5_qfont(d->font));
    NumberLayout layout;
    const QString all = QString::fromStdString(text);
    if (d->proportional) {
        layout.pieces << all;
        layout.widths.push_back(metrics.horizontalAdvance(all));
    } else {
        int digit = 0;
        for (char c = '0'; c <= '9'; ++c) digit = std::max(digit, metrics.horizontalAdvance(QChar(c)));
        const QString separator = QString::fromUtf8(d->separator ? d->separator : "");
        for (int i = 0; i < all.size();) {
            if (!separator.isEmpty() && all.mid(i, separator.size()) == separator) {
                layout.pieces << separator;
                layout.widths.push_back(metrics.horizontalAdvance(separator));
                i += separator.size();
            } else {
                layout.pieces << all.mid(i, 1);
                layout.widths.push_back(digit);
                ++i;
            }
        }
    }
    for (int w : layout.widths) layout.total += w;
    return layout;
}
}  // namespace

std::string qx5_number_shown(const qx5_descriptor_Number *d, int32_t value)
{
    const uint32_t line_height = d->font ? d->font->line_height : (uint32_t)QFontMetrics(qx5_qfont(nullptr)).height();
    // "%" stands for a box lower than one line of the font, and "E" for a number wider than the
    // box.
    if (d->height < 0 || (uint32_t)d->height < line_height) return "%";
    const std::string text = qx5_number_format(value, d->decimals, d->separator);
    if (number_layout(d, text).total > d->width) return "E";
    return text;
}

static void paint_indicator(QPainter &painter, const QRect &dirty, QWidget *widget, qx5_indicator_Number *n)
{
    const qx5_descriptor_Number *d = n->descriptor;
    fill_valid(painter, dirty, n->background_drawn);
    const NumberLayout layout = number_layout(d, qx5_number_shown(d, n->value_drawn));
    // Only the vertical part of the alignment is kept; each piece is centred in its own cell.
    const int vertical = qx5_alignment_flags(0, d->vertical_alignment) & Qt::AlignVertical_Mask;
    // Horizontal alignment 1 centres the row of pieces, 2 puts it on the right, and any other
    // value on the left.
    int x = d->horizontal_alignment == 1   ? (widget->width() - layout.total) / 2
            : d->horizontal_alignment == 2 ? widget->width() - layout.total
                                           : 0;
    for (int i = 0; i < layout.pieces.size(); ++i) {
        draw_text(painter, QRect(x, 0, layout.widths[i], widget->height()), d->font, n->foreground_drawn,
                  Qt::AlignHCenter | vertical, layout.pieces[i]);
        x += layout.widths[i];
    }
}
using NumberWidget = IndicatorWidgetOf<qx5_indicator_Number>;

void qx5_draw_indicator_Number(uint8_t code, qx5_indicator_Number *instance)
{
    NumberWidget *widget = draw_protocol<NumberWidget>(code, instance);
    if (widget == nullptr) return;
    bool changed = take_change(instance->foreground, instance->foreground_drawn);
    changed |= take_change(instance->background, instance->background_drawn);
    changed |= take_change(instance->value, instance->value_drawn);
    if (changed || code == QX5_DRAW_CREATE) qx5_request_repaint(widget);
}

// ---- physical key ----------------------------------------------------------------------------

void qx5_draw_indicator_PhysicalKey(uint8_t code, qx5_indicator_PhysicalKey *instance)
{
    const qx5_descriptor_PhysicalKey *d = instance->descriptor;
    // A key index outside the key table skips everything, the event function included.
    if (d->key_index >= QX5_NUM_VELA_KEYS) return;
    // Leave evaluates no key, so the flags keep their values from the last cycle.
    if (code != QX5_DRAW_LEAVE) {
        instance->press_started = instance->press_ended = 0;
        if (qx5_vela_keys[d->key_index]) {
            // A hold_ms of zero means the key was up last cycle, so this is the first cycle of a
            // press.
            if (instance->hold_ms == 0) instance->press_started = 1;
            instance->hold_ms = std::min(instance->hold_ms + QX5_CYCLE_MS, QX5_HOLD_LIMIT_MS);
        } else if (instance->hold_ms != 0) {
            instance->press_ended = 1;
            instance->hold_ms = 0;
        }
    }
    if (d->event != nullptr) d->event(code, instance);
}

// ---- frame outputs ---------------------------------------------------------------------------

// The event function, then the output driven when its value changed; leaving drives nothing.
static void draw_output(uint8_t code, qx5_indicator_Output *instance, void (*drive)(int on))
{
    const qx5_descriptor_Output *d = instance->descriptor;
    if (d->event != nullptr) d->event(code, instance);
    if (code == QX5_DRAW_LEAVE) return;
    // Any nonzero value counts as on, so 5 and 1 drive the same state and never count as a change.
    const uint8_t on = instance->on ? 1 : 0;
    if (take_change(on, instance->on_driven)) drive(on);
}

// Stores the buzzer setting as 0 or 1.
static void set_buzzer_setting(int on) { qx5_buzzer_on = on ? 1 : 0; }

void qx5_draw_indicator_Backlight(uint8_t code, qx5_indicator_Output *instance)
{
    // SetBacklight receives 0 or 1, and only when the value changed.
    draw_output(code, instance, SetBacklight);
}

void qx5_draw_indicator_Buzzer(uint8_t code, qx5_indicator_Output *instance)
{
    draw_output(code, instance, set_buzzer_setting);
}

// The paint_indicator overload is chosen by the Instance type, and each one is declared above this
// point.
template <class Instance>
void IndicatorWidgetOf<Instance>::paint(QPainter &painter, const QRect &dirty)
{
    paint_indicator(painter, dirty, this, instance_);
}
