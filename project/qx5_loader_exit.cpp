// The exit screen (8), asking before the application is left (F1 Exit, F2 Cancel), and the
// goodbye screen (9), which ends the process. Exit during a run waits for the run's end.
#include <unistd.h>

#include "qx5_loader_screen_parts.h"
#include "qx5_shutdown.h"

namespace qx5_loader {

namespace {

qx5_prj_exit_t exit_function = nullptr;

// While the run is being aborted before the goodbye, the question gives way to this text and
// both buttons are inactive.
const char kStoppingText[] = "Stopping the run before marlin shuts down\n please wait";

// F1 Exit and F2 Cancel: the same actions as the keys.
template <void (*Action)()>
void exit_button_event(uint8_t, qx5_indicator_Touch *b)
{
    b->enabled = !leaving();
    act(b, Action);
}
const qx5_descriptor_Touch kExitExit = touch_descriptor(140, 70, exit_button_event<action_exit>);
const qx5_descriptor_Touch kExitCancel = touch_descriptor(140, 70, exit_button_event<action_back>);

void exit_question_event(uint8_t, qx5_indicator_SimpleText *t)
{
    static STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> stopping = [] {
        STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> s;
        qx5_prj_set_string(s, kStoppingText);
        return s;
    }();
    t->text = leaving() ? &stopping.s : text_string(13);
}
const qx5_descriptor_SimpleText kExitQuestion = {kPanelWidth - 20, 100, 0, 0, &qx5_font_descriptor_ArialRegular19, exit_question_event};

// After Exit during a run: the goodbye once the run has ended.
void exit_screen_event(uint8_t code, qx5_indicator_ScreenModel *)
{
    if (code != QX5_DRAW_LEAVE) follow_the_run_out();
}
const qx5_descriptor_ScreenModel kExitBackground = {{nullptr, kScreenColor}, nullptr, 0, exit_screen_event};

bool goodbye_created = false;
// The first redraw after the creation shows the farewell; then the process ends. The farewell
// tells the operator to remove the USB drive: what was written to it (the log with the last
// run's verdict) is on it before the farewell is shown.
void goodbye_event(uint8_t code, qx5_indicator_ScreenModel *)
{
    if (code == QX5_DRAW_CREATE) {
        sync();
        goodbye_created = true;
    } else if (code == QX5_DRAW_REDRAW && goodbye_created) {
        goodbye_created = false;
        if (exit_function != nullptr) exit_function(0);
        else qx5_end_process(0);
    }
}
const qx5_descriptor_ScreenModel kGoodbyeBackground = {{nullptr, kScreenColor}, nullptr, 0, goodbye_event};
const qx5_descriptor_SimpleText kFarewell = {kPanelWidth - 20, kPanelHeight - 20, 1, 1, &qx5_font_descriptor_ArialRegular19, fixed_text_event};

}  // namespace

void init_exit()
{
    const Origin o = panel_origin();
    ExitScreen s = {};
    s.background = {&kExitBackground};
    s.fill = fill();
    s.frame = panel_frame(o);
    s.question = panel_text(&kExitQuestion, o, 10, 10, 13);
    s.exit = touch_at(&kExitExit, o.x + 10, o.y + 192, 10);
    s.cancel = touch_at(&kExitCancel, o.x + 170, o.y + 192, 11);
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

}  // namespace qx5_loader

void qx5_prj_set_exit(qx5_prj_exit_t function) { qx5_loader::exit_function = function; }
