// The execution screen (7): the run's progress while it lasts (script, status line, progress bar,
// percentage, the script's messages), then its verdict (after a success that the production record
// could not keep, the status line says so); F3 Back once it has ended, F4 Abort
// while it is asked for or runs.
#include <algorithm>

#include "R8K2_EOL_support_functions.h"
#include "R8K2_RECORD.h"
#include "qx5_loader_screen_parts.h"

namespace qx5_loader {

namespace {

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
            // What failed and why, in the status line; the bar shows where the run stopped.
            R8K2_EOL_GUI_GetVerdictReason(&prj::callbackmsg.s);
            prj::percent = R8K2_EOL_GUI_GetVerdictPercent();
            s.message.foreground = kRed;
            prj::togglecnt = (INT)(prj::togglecnt + 1);
            qx5_prj_set_string(prj::msg, prj::togglecnt >= 1 && prj::togglecnt <= 4 ? QX5_PRJ_FAILURE_TEXT : "");
            if (prj::togglecnt >= 10) prj::togglecnt = 0;
        } else {
            qx5_prj_set_string(prj::msg, QX5_PRJ_SUCCESS_TEXT);
            // The machine is done, but the production record could not keep the run.
            if (qx5_prj_finished_runs.load() > 0 && !R8K2_RECORD_RunRecorded())
                qx5_prj_set_string(prj::callbackmsg, QX5_PRJ_NOT_RECORDED_TEXT);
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

const qx5_descriptor_SimpleText kState = {120, 28, 1, 1, &qx5_font_descriptor_ArialRegular18, state_event};
// Two lines: a failure's reason (what failed, where, the code) is longer than one line of the panel.
const qx5_descriptor_SimpleText kStatus = {kPanelWidth - 20, 38, 0, 1, &qx5_font_descriptor_ArialRegular16, status_event};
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
    s.status = text_at(&kStatus, o.x + 10, o.y + 43, kBlack, kPanelColor);
    s.bar = {&kBar, o.x + 10, o.y + 84, nullptr, 0, 100, 100, 100, 0, 0};
    s.number.descriptor = &kNumber;
    s.number.x = o.x + 356, s.number.y = o.y + 84;
    s.number.foreground = kBlack, s.number.background = kPanelColor;
    s.percent_sign = text_at(&kPercentSign, o.x + 428, o.y + 84, kBlack, kPanelColor);
    s.message = text_at(&kMessage, o.x + 10, o.y + 124, kBlack, kPanelColor);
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
    qx5_draw_indicator_GaugeBar(code, &s.bar);
    qx5_draw_indicator_Number(code, &s.number);
    qx5_draw_indicator_SimpleText(code, &s.percent_sign);
    qx5_draw_indicator_SimpleText(code, &s.message);
    qx5_draw_indicator_Touch(code, &s.back);
    qx5_draw_indicator_Touch(code, &s.abort);
}

}  // namespace qx5_loader
