// The dialog (screen 6) for a runnable "devices" directory: F1 Exe runs it whole, F4 Enter
// enters it, F3 Cancel returns to the browser.
#include "qx5_loader_screen_parts.h"

namespace qx5_loader {

namespace {

const qx5_descriptor_SimpleText kQuestion = {kPanelWidth - 20, 100, 0, 0, &qx5_font_descriptor_ArialRegular19, fixed_text_event};

const qx5_grid_column kDialogColumn = {0, kPanelWidth - 20, 0};
const qx5_descriptor_Grid kDialogGrid = {0, 0, kPanelWidth - 20, 36, kBlack, qx5_rgb(0xcc, 0xff, 0xff),
                                         &qx5_font_descriptor_ArialRegular20, grid_text, nullptr, grid_background,
                                         1, &kDialogColumn, 1, 36, nullptr};
// F1 Exe, F3 Cancel and F4 Enter: the same actions as the keys.
const qx5_descriptor_Touch kDialogExe = touch_descriptor(140, 70, active_button_event<action_execute>);
const qx5_descriptor_Touch kDialogCancel = touch_descriptor(140, 70, active_button_event<action_back>);
const qx5_descriptor_Touch kDialogEnter = touch_descriptor(140, 70, active_button_event<action_enter>);

}  // namespace

void init_dialog()
{
    const Origin o = panel_origin();
    DialogScreen s = {};
    s.background = {&kBackground};
    s.fill = fill();
    s.frame = panel_frame(o);
    s.question = panel_text(&kQuestion, o, 10, 10, 12);
    s.grid = {&kDialogGrid, o.x + 10, o.y + 116, nullptr};
    s.exe = touch_at(&kDialogExe, o.x + 10, o.y + 192, 6);
    s.cancel = touch_at(&kDialogCancel, o.x + 170, o.y + 192, 8);
    s.enter = touch_at(&kDialogEnter, o.x + 330, o.y + 192, 5);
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

}  // namespace qx5_loader
