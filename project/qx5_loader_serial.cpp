// The serial number prompt (screen 10), shown before a run when the archive asks for the machine's
// serial number: a barcode scanner's line (typed like a keyboard, ended by Enter) or the on-screen
// keys for a short number fill the field; OK (or Enter) takes it when it is a serial number and
// starts the run, which keeps it in its record; an empty or unusable one is refused with its reason
// on the screen. Cancel (or Escape) means no run: the screen says so, and Back returns to the
// browser. While the field is asked for, every key press is text (the physical keys' codes are
// letters and digits too): the on-screen buttons act; once cancelled, F3 acts as Back.
#include <string>

#include "R8K2_EOL_support_functions.h"
#include "R8K2_RECORD.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_loader_screen_parts.h"
#include "qx5_typed_text.h"

namespace qx5_loader {

bool archive_asks_serial = false;

namespace {

const char kQuestion[] = "Scan or type the machine's serial number, then press Enter or OK";
const char kCancelledText[] = "No run: the machine's serial number was not given";
const char *const kLabels[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "Del", "OK", "Clear", "Cancel", "F3\nBack"};
enum { kDel = 10, kOk, kClear, kCancel, kBack, kLabelCount };

bool cancelled = false;  // Cancel was pressed: no run, the screen says so
std::string serial;      // what was typed so far
std::string notice;      // why the last OK was refused, or that the run was cancelled
std::string given;       // the command line's serial number, until the prompt takes it

STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> question_string, field_string, notice_string;

const STRING1 *label(int index)
{
    static STRING1_STORAGE<16> labels[kLabelCount];
    qx5_prj_set_string(labels[index], kLabels[index]);
    return &labels[index].s;
}

void take(char c)
{
    if (c == QX5_TYPED_ENTER) {
        serial_ok();
    } else if (c == QX5_TYPED_ESCAPE) {
        serial_cancel();
    } else if (c == QX5_TYPED_BACKSPACE) {
        if (!serial.empty()) serial.pop_back();
    } else if (serial.size() < R8K2_RECORD_SERIAL_MAX + 1) {
        // One character more than a serial number holds: OK then says it is too long.
        serial += c;
        notice.clear();
    }
}

void question_event(uint8_t, qx5_indicator_SimpleText *t)
{
    qx5_prj_set_string(question_string, cancelled ? "" : kQuestion);
    t->text = &question_string.s;
}
// The field shows the typed text with a cursor while it is asked for.
void field_event(uint8_t code, qx5_indicator_SimpleText *t)
{
    if (code != QX5_DRAW_LEAVE && !cancelled && !given.empty()) {
        serial = given;
        given.clear();
        serial_ok();
    } else if (code != QX5_DRAW_LEAVE && !cancelled) {
        for (char c : qx5_typed_text_fetch()) take(c);
    }
    qx5_prj_set_string(field_string, cancelled ? "" : (serial + "_").c_str());
    t->text = &field_string.s;
    t->background = cancelled ? kPanelColor : kWhite;
}
void notice_event(uint8_t, qx5_indicator_SimpleText *t)
{
    qx5_prj_set_string(notice_string, notice.c_str());
    t->text = &notice_string.s;
    t->foreground = cancelled ? kBlack : kRed;
}

// The keypad and OK/Clear act while the number is asked for; Cancel becomes Back once pressed.
template <int Digit>
void digit_event(uint8_t, qx5_indicator_Touch *button)
{
    button->enabled = cancelled ? 0 : 1;
    if (button->press_started && button->enabled) take((char)('0' + Digit));
}
void del_event(uint8_t, qx5_indicator_Touch *button)
{
    button->enabled = cancelled ? 0 : 1;
    if (button->press_started && button->enabled) take(QX5_TYPED_BACKSPACE);
}
void ok_event(uint8_t, qx5_indicator_Touch *button)
{
    button->enabled = cancelled ? 0 : 1;
    act(button, serial_ok);
}
void clear_event(uint8_t, qx5_indicator_Touch *button)
{
    button->enabled = cancelled ? 0 : 1;
    if (button->press_started && button->enabled) serial.clear(), notice.clear();
}
void cancel_event(uint8_t, qx5_indicator_Touch *button)
{
    button->enabled = 1;
    button->label = label(cancelled ? kBack : kCancel);
    act(button, cancelled ? action_back : serial_cancel);
}

const qx5_descriptor_SimpleText kQuestionBox = {kPanelWidth - 20, 40, 0, 1, &qx5_font_descriptor_ArialRegular16, question_event};
const qx5_descriptor_SimpleText kFieldBox = {kPanelWidth - 20, 36, 0, 1, &qx5_font_descriptor_ArialRegular20, field_event};
const qx5_descriptor_SimpleText kNoticeBox = {kPanelWidth - 20, 26, 0, 1, &qx5_font_descriptor_ArialRegular16, notice_event};

constexpr int32_t kKeyWidth = 38, kKeyHeight = 66, kKeyGap = 4, kKeyRow = 120;
void (*const kDigitEvents[10])(uint8_t, qx5_indicator_Touch *) = {
    digit_event<0>, digit_event<1>, digit_event<2>, digit_event<3>, digit_event<4>,
    digit_event<5>, digit_event<6>, digit_event<7>, digit_event<8>, digit_event<9>};
const qx5_descriptor_Touch *digit_descriptors()
{
    static qx5_descriptor_Touch d[10];
    static bool made = false;
    if (!made) {
        for (int i = 0; i < 10; ++i) d[i] = touch_descriptor(kKeyWidth, kKeyHeight, kDigitEvents[i]);
        made = true;
    }
    return d;
}
const qx5_descriptor_Touch kDelButton = touch_descriptor(kKeyWidth, kKeyHeight, del_event);
const qx5_descriptor_Touch kOkButton = touch_descriptor(140, 70, ok_event);
const qx5_descriptor_Touch kClearButton = touch_descriptor(140, 70, clear_event);
const qx5_descriptor_Touch kCancelButton = touch_descriptor(140, 70, cancel_event);

qx5_indicator_Touch button_at(const qx5_descriptor_Touch *d, int32_t x, int32_t y, int text)
{
    qx5_indicator_Touch t = touch_at(d, x, y, 0);
    t.label = label(text);
    return t;
}

}  // namespace

void serial_ok()
{
    if (cancelled) return;
    std::string why;
    if (!R8K2_RECORD_SerialValid(serial.c_str(), &why)) {
        notice = why;
        R8K2_LOG_printf(2, "serial number refused: %s\n", why.c_str());
        return;
    }
    R8K2_RECORD_SetMachineSerial(serial.c_str());
    R8K2_LOG_printf(3, "machine serial number: %s\n", serial.c_str());
    qx5_typed_text_take(false);
    start_run();
}

void serial_cancel()
{
    if (cancelled) return;
    cancelled = true;
    notice = kCancelledText;
    R8K2_EOL_GUI_ForgetAutoRun();  // a cancelled autorun: the next run is the operator's
    qx5_typed_text_take(false);
    R8K2_LOG_printf(2, "no run: the operator cancelled the machine's serial number\n");
}

bool serial_cancelled() { return cancelled; }
std::string serial_typed() { return serial; }
std::string serial_notice() { return notice; }

void init_serial()
{
    const Origin o = panel_origin();
    SerialScreen s = {};
    s.background = {&kBackground};
    s.fill = fill();
    s.frame = panel_frame(o);
    s.question = text_at(&kQuestionBox, o.x + 10, o.y + 8, kBlack, kPanelColor);
    s.field = text_at(&kFieldBox, o.x + 10, o.y + 50, kBlack, kWhite);
    s.notice = text_at(&kNoticeBox, o.x + 10, o.y + 90, kRed, kPanelColor);
    const qx5_descriptor_Touch *d = digit_descriptors();
    for (int i = 0; i < 10; ++i) s.digits[i] = button_at(&d[i], o.x + 11 + i * (kKeyWidth + kKeyGap), o.y + kKeyRow, i);
    s.del = button_at(&kDelButton, o.x + 11 + 10 * (kKeyWidth + kKeyGap), o.y + kKeyRow, kDel);
    s.ok = button_at(&kOkButton, o.x + 10, o.y + 192, kOk);
    s.clear = button_at(&kClearButton, o.x + 170, o.y + 192, kClear);
    s.cancel = button_at(&kCancelButton, o.x + 330, o.y + 192, kCancel);
    storage.serial = s;
    cancelled = false;
    serial.clear();
    notice.clear();
}

void draw_serial(uint8_t code)
{
    SerialScreen &s = storage.serial;
    if (code == QX5_DRAW_CREATE) qx5_typed_text_take(true);
    qx5_draw_indicator_Screen(code, &s.background);
    qx5_draw_indicator_SimpleText(code, &s.fill);
    qx5_draw_indicator_SimpleText(code, &s.frame);
    qx5_draw_indicator_SimpleText(code, &s.question);
    qx5_draw_indicator_SimpleText(code, &s.field);
    qx5_draw_indicator_SimpleText(code, &s.notice);
    for (auto &digit : s.digits) qx5_draw_indicator_Touch(code, &digit);
    qx5_draw_indicator_Touch(code, &s.del);
    qx5_draw_indicator_Touch(code, &s.ok);
    qx5_draw_indicator_Touch(code, &s.clear);
    qx5_draw_indicator_Touch(code, &s.cancel);
    if (code == QX5_DRAW_LEAVE) qx5_typed_text_take(false);
}

}  // namespace qx5_loader

void qx5_loader_give_serial(const char *serial)
{
    qx5_loader::given = serial != nullptr ? serial : "";
}
