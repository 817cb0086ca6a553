// The execution screen (7): the run's progress while it lasts (state, script, status lines, the
// unit of a run of several beside the bar of the whole run's progress, percentage, the script's
// messages; the manual-reset
// prompt for as long as the node scan waits for it), then its verdict: PASS on green or FAIL on
// red beside the script, the whole reason of a failure in the status lines (a long path shortened
// from its left, its file:line kept), what a run of several scripts did after its success (and
// when the production record could not keep the run, that too). F3 Back once it has ended, F4
// Abort while it is asked for or runs. While a run programs both CAN lines at once the status
// lines show one progress line per line (unit, step, percentage), and its verdict each line's
// result.
#include <algorithm>
#include <string>
#include <vector>

#include <QFontMetrics>
#include <QString>

#include "R8K2_EOL_support_functions.h"
#include "R8K2_RECORD.h"
#include "qx5_fonts.h"
#include "qx5_loader_screen_parts.h"

namespace qx5_loader {

namespace {

constexpr qx5Color kPass = qx5_rgb(0x00, 0x90, 0x00);
constexpr qx5Color kRunningColor = qx5_rgb(0x20, 0x60, 0xd0);
const char kResetPrompt[] = "*** PLEASE RESET DEVICE NOW ***";

// What the screen shows beside the published values: the state's word, the run's name (the script,
// or both CAN lines), the unit of how many, the status lines fitted to their box.
STRING1_STORAGE<8> state_word;
STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> shown_name;
STRING1_STORAGE<24> shown_unit;
STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> shown_status;

void status_event(uint8_t, qx5_indicator_SimpleText *t);
// Four lines: a failure's reason (what failed, where, the code) is longer than one line.
const qx5_descriptor_SimpleText kStatus = {kPanelWidth - 20, 78, 0, 0, &qx5_font_descriptor_ArialRegular16, status_event};

bool fits(const QFontMetrics &metrics, const QString &text, const qx5_descriptor_SimpleText *box)
{
    const QRect needed = metrics.boundingRect(QRect(0, 0, box->width, box->height), qx5_simple_text_flags(box), text);
    return needed.width() <= box->width && needed.height() <= box->height;
}

// A path one directory shorter from its left: "a/b/c.s19:12:" gives ".../b/c.s19:12:", then
// ".../c.s19:12:"; false when only the file's name is left.
bool shorten_path(QString *word)
{
    const QString rest = word->startsWith(".../") ? word->mid(4) : *word;
    const int slash = rest.indexOf('/');
    if (slash < 0) return false;
    *word = ".../" + rest.mid(slash + 1);
    return true;
}

}  // namespace

std::string fit_to_box(const std::string &text, const qx5_descriptor_SimpleText *box)
{
    const QFontMetrics metrics(qx5_qfont(box->font));
    QString shown = QString::fromUtf8(text.c_str());
    QStringList words = shown.split(' ');
    // A path wider than a line would be broken anywhere, its file's name too: each one first loses
    // directories until it fits on one line.
    bool shortened = false;
    for (QString &w : words)
        while (metrics.horizontalAdvance(w) > box->width && shorten_path(&w)) shortened = true;
    if (shortened) shown = words.join(' ');
    if (fits(metrics, shown, box)) return shown.toStdString();
    for (;;) {
        // Then the longest path that can still lose a directory, until the whole text fits.
        int longest = -1;
        QString shorter;
        for (int i = 0; i < words.size(); ++i) {
            QString w = words[i];
            if (shorten_path(&w) && (longest < 0 || words[i].size() > words[longest].size())) {
                longest = i;
                shorter = w;
            }
        }
        if (longest < 0) break;
        words[longest] = shorter;
        shown = words.join(' ');
        if (fits(metrics, shown, box)) return shown.toStdString();
    }
    while (shown.size() > 0 && !fits(metrics, shown + "...", box)) shown.chop(1);
    return (shown + "...").toStdString();
}

namespace {

// Each line's progress while both run, or each line's result after a run that ran both; empty
// otherwise.
std::string lines_text(R8K2_ERR_t (*get)(uint32_t, STRING1 *))
{
    std::string text;
    for (uint32_t line = 0; line < 2; ++line) {
        STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> one;
        qx5_prj_set_string(one, "");
        get(line, &one.s);
        if (one.s.current_length == 0) continue;
        text += (text.empty() ? "" : "\n") + std::string(one.s.body, one.s.current_length);
    }
    return text;
}

void show_lines(R8K2_ERR_t (*get)(uint32_t, STRING1 *))
{
    const std::string text = lines_text(get);
    if (!text.empty()) qx5_prj_set_string(prj::callbackmsg, text.c_str());
}

// Progress while the run lasts; afterwards the verdict, blinking in a cycle of 10 draws (4 shown)
// after a failure.
void execute_screen_event(uint8_t code, qx5_indicator_ScreenModel *)
{
    if (code == QX5_DRAW_LEAVE) return;
    ExecuteScreen &s = storage.execute;
    prj::err = R8K2_EOL_GUI_GetCallbackErr();
    // The bar counts the whole run, so that it only moves forward; the status lines say what the
    // step does.
    prj::percent = R8K2_EOL_GUI_GetRunPercent();
    s.message.foreground = kBlack;
    s.status.foreground = kBlack;
    if (prj::exeflag == 1) {
        R8K2_EOL_GUI_Get3lfMsg(&prj::msg.s);
        R8K2_EOL_GUI_GetCallbackMsg(&prj::callbackmsg.s);
        if (R8K2_EOL_GUI_BothLinesRunning()) {
            show_lines(R8K2_EOL_GUI_GetLineProgress);
            // The bar follows the line that is behind.
            prj::percent = std::min(R8K2_EOL_GUI_GetLinePercent(0), R8K2_EOL_GUI_GetLinePercent(1));
        }
        // The scan waits for the operator's hand: the prompt stays until it has ended.
        if (R8K2_EOL_GUI_ManualResetAwaited()) {
            qx5_prj_set_string(prj::msg, kResetPrompt);
            s.message.foreground = kRed;
        }
    } else {
        qx5_prj_set_string(prj::callbackmsg, "");
        if (prj::eol_returnvalue != 0) {
            // What failed and why, in the status lines; the bar shows where the run stopped.
            R8K2_EOL_GUI_GetVerdictReason(&prj::callbackmsg.s);
            show_lines(R8K2_EOL_GUI_GetLineVerdict);
            prj::percent = R8K2_EOL_GUI_GetVerdictPercent();
            s.message.foreground = kRed;
            s.status.foreground = kRed;
            prj::togglecnt = (INT)(prj::togglecnt + 1);
            qx5_prj_set_string(prj::msg, prj::togglecnt >= 1 && prj::togglecnt <= 4 ? QX5_PRJ_FAILURE_TEXT : "");
            if (prj::togglecnt >= 10) prj::togglecnt = 0;
        } else {
            qx5_prj_set_string(prj::msg, QX5_PRJ_SUCCESS_TEXT);
            // What a run of several scripts did; the machine is done, but the production record
            // could not keep the run.
            R8K2_EOL_GUI_GetSuccessText(&prj::callbackmsg.s);
            show_lines(R8K2_EOL_GUI_GetLineVerdict);
            if (qx5_prj_finished_runs.load() > 0 && !R8K2_RECORD_RunRecorded()) {
                const std::string done(prj::callbackmsg.s.body, prj::callbackmsg.s.current_length);
                qx5_prj_set_string(prj::callbackmsg,
                                   (std::string(QX5_PRJ_NOT_RECORDED_TEXT) + (done.empty() ? "" : "; " + done)).c_str());
            }
        }
    }
    R8K2_EOL_GUI_Get3lfFileName(&prj::eolscrfilename.s);
    uint32_t unit = 0, units = 0;
    R8K2_EOL_GUI_GetRunUnit(&unit, &units);
    std::string name(prj::eolscrfilename.s.body, prj::eolscrfilename.s.current_length);
    const bool both_lines =
        R8K2_EOL_GUI_BothLinesRunning() || (prj::exeflag != 1 && !lines_text(R8K2_EOL_GUI_GetLineVerdict).empty());
    if (both_lines) name += "   both CAN lines";
    qx5_prj_set_string(shown_name, name.c_str());
    qx5_prj_set_string(shown_unit, !both_lines && units > 0 ? ("unit " + std::to_string(unit) + " of " + std::to_string(units)).c_str() : "");
    qx5_prj_set_string(shown_status,
                       fit_to_box(std::string(prj::callbackmsg.s.body, prj::callbackmsg.s.current_length), &kStatus).c_str());
}
const qx5_descriptor_ScreenModel kExecuteBackground = {{nullptr, kScreenColor}, nullptr, 0, execute_screen_event};

// The run's state in one word and colour: Running, then PASS on green or FAIL on red.
void state_event(uint8_t, qx5_indicator_SimpleText *t)
{
    const bool busy = prj::exeflag == 1;
    const bool ended = qx5_prj_finished_runs.load() > 0;
    const bool passed = prj::eol_returnvalue == 0;
    qx5_prj_set_string(state_word, busy ? "Running" : !ended ? "Ready" : passed ? "PASS" : "FAIL");
    t->text = &state_word.s;
    t->background = busy ? kRunningColor : !ended ? kIdle : passed ? kPass : kRed;
}
void status_event(uint8_t, qx5_indicator_SimpleText *t) { t->text = &shown_status.s; }
void name_event(uint8_t, qx5_indicator_SimpleText *t) { t->text = &shown_name.s; }
void unit_event(uint8_t, qx5_indicator_SimpleText *t) { t->text = &shown_unit.s; }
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
// F3 Back, active once the run has ended; F4 Abort, active while it is asked for or runs.
void execute_back_event(uint8_t, qx5_indicator_Touch *b)
{
    b->enabled = !run_active();
    act(b, action_back);
}
void execute_abort_event(uint8_t, qx5_indicator_Touch *b)
{
    b->enabled = run_active();
    act(b, action_abort);
}

const qx5_descriptor_SimpleText kState = {120, 28, 1, 1, &qx5_font_descriptor_ArialRegular23, state_event};
const qx5_descriptor_SimpleText kName = {kPanelWidth - 150, 28, 0, 1, &qx5_font_descriptor_ArialRegular18, name_event};
const qx5_descriptor_SimpleText kUnit = {108, 30, 0, 1, &qx5_font_descriptor_ArialRegular18, unit_event};
const qx5_descriptor_SimpleText kMessage = {kPanelWidth - 20, 34, 0, 1, &qx5_font_descriptor_ArialRegular20, message_event};
const qx5_descriptor_SimpleText kPercentSign = {24, 30, 0, 1, &qx5_font_descriptor_ArialRegular20, percent_sign_event};
const qx5_descriptor_GaugeBar kBar = {
    226, 30, 0, {nullptr, qx5_rgb(0xff, 0xff, 0xff)},
    {{1, qx5_rgb(0x20, 0x60, 0xd0), QX5_COLOR_NULL, {nullptr, 0}},
     {1, qx5_rgb(0x20, 0x60, 0xd0), QX5_COLOR_NULL, {nullptr, 0}},
     {1, qx5_rgb(0x20, 0x60, 0xd0), QX5_COLOR_NULL, {nullptr, 0}}},
    bar_event};
const qx5_descriptor_Number kNumber = {70, 30, 2, 1, &qx5_font_descriptor_ArialRegular20, ".", 0, 1, number_event};
const qx5_descriptor_Touch kExecuteBack = touch_descriptor(140, 64, execute_back_event);
const qx5_descriptor_Touch kExecuteAbort = touch_descriptor(140, 64, execute_abort_event);

}  // namespace

void init_execute()
{
    const Origin o = panel_origin();
    ExecuteScreen s = {};
    s.background = {&kExecuteBackground};
    s.fill = fill();
    s.frame = panel_frame(o);
    s.state = text_at(&kState, o.x + 10, o.y + 10, kWhite, kIdle);
    s.name = text_at(&kName, o.x + 140, o.y + 10, kBlack, kPanelColor);
    s.status = text_at(&kStatus, o.x + 10, o.y + 42, kBlack, kPanelColor);
    s.unit = text_at(&kUnit, o.x + 10, o.y + 122, kBlack, kPanelColor);
    s.bar = {&kBar, o.x + 124, o.y + 122, nullptr, 0, 100, 100, 100, 0, 0};
    s.number.descriptor = &kNumber;
    s.number.x = o.x + 356, s.number.y = o.y + 122;
    s.number.foreground = kBlack, s.number.background = kPanelColor;
    s.percent_sign = text_at(&kPercentSign, o.x + 428, o.y + 122, kBlack, kPanelColor);
    s.message = text_at(&kMessage, o.x + 10, o.y + 156, kBlack, kPanelColor);
    s.back = touch_at(&kExecuteBack, o.x + 170, o.y + 196, 4);
    s.abort = touch_at(&kExecuteAbort, o.x + 330, o.y + 196, 9);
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
    qx5_draw_indicator_SimpleText(code, &s.unit);
    qx5_draw_indicator_GaugeBar(code, &s.bar);
    qx5_draw_indicator_Number(code, &s.number);
    qx5_draw_indicator_SimpleText(code, &s.percent_sign);
    qx5_draw_indicator_SimpleText(code, &s.message);
    qx5_draw_indicator_Touch(code, &s.back);
    qx5_draw_indicator_Touch(code, &s.abort);
}

}  // namespace qx5_loader
