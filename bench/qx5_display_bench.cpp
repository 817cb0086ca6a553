// CPU time of one 100 ms display cycle on the offscreen platform, painting included: a browser
// screen with a 14-row grid at rest (nothing changes, nothing is repainted), and the same screen
// while a run reports progress (gauge, number and message line change every cycle, the grid's
// texts are made afresh as temporary strings every cycle either way).
#include <benchmark/benchmark.h>

#include <string>

#include "qx5_display.h"
#include "qx5_display_shell.h"
#include "qx5_fonts.h"
#include "qx5_iec_strings.h"
#include "qx5_indicators.h"
#include "../tests/runtime/qx5_gui_app.h"  // the offscreen application and the fonts

namespace {

const int kRows = 14;
int progress = 0;
int selected_row = 3;

struct Browser {
    qx5_indicator_ScreenModel background;
    qx5_indicator_Grid grid;
    qx5_indicator_SimpleText path, message;
    qx5_indicator_GaugeBar bar;
    qx5_indicator_Number percent;
    qx5_indicator_Touch buttons[4];
} browser;
qx5_indicator_PhysicalKey keys[QX5_NUM_VELA_KEYS];

STRING1 *cell_text(uint16_t row, uint16_t)
{
    const std::string name = "script_" + std::to_string(row) + ".3lf";
    return qx5_iec_new_string(name.data(), name.size());
}
uint32_t cell_background(uint16_t row, uint16_t) { return row == selected_row ? 0xffff55u : 0xccffffu; }
void path_event(uint8_t, qx5_indicator_SimpleText *t) { t->text = qx5_iec_new_string("/devices/unit_1", 15); }
void message_event(uint8_t, qx5_indicator_SimpleText *t)
{
    const std::string text = "writing block " + std::to_string(progress);
    t->text = qx5_iec_new_string(text.data(), text.size());
}
void bar_event(uint8_t, qx5_indicator_GaugeBar *g) { g->value = progress % 101; }
void percent_event(uint8_t, qx5_indicator_Number *n) { n->value = progress % 101; }
void button_event(uint8_t, qx5_indicator_Touch *b) { b->enabled = 1; }

const qx5_grid_column columns[] = {{10, 780, 0}};
const qx5_descriptor_Grid grid_d = {10, 60, 780, kRows * 30, qx5_rgb(0, 0, 0), qx5_rgb(0xcc, 0xff, 0xff),
                                    &qx5_font_descriptor_ArialRegular20, cell_text, nullptr, cell_background,
                                    1, columns, kRows, 30, nullptr};
const qx5_descriptor_ScreenModel background_d = {{nullptr, qx5_rgb(0x20, 0x20, 0x60)}, nullptr, 0, nullptr};
const qx5_descriptor_SimpleText path_d = {780, 26, 0, 1, &qx5_font_descriptor_ArialRegular20, path_event};
const qx5_descriptor_SimpleText message_d = {500, 26, 0, 1, &qx5_font_descriptor_ArialRegular20, message_event};
const qx5_descriptor_GaugeBar bar_d = {300, 24, 0, {nullptr, qx5_rgb(0x40, 0x40, 0x40)},
                                       {{1, qx5_rgb(0, 0xc0, 0), QX5_COLOR_NULL, {nullptr, 0}},
                                        {5, QX5_COLOR_NULL, QX5_COLOR_NULL, {nullptr, 0}},
                                        {5, QX5_COLOR_NULL, QX5_COLOR_NULL, {nullptr, 0}}},
                                       bar_event};
const qx5_descriptor_Number percent_d = {80, 26, 2, 1, &qx5_font_descriptor_ArialRegular20, ".", 0, 0, percent_event};
STRING1_STORAGE<8> label = {{8, 2, {'F'}}};
const qx5_descriptor_Touch button_d = {180, 50, &qx5_font_descriptor_ArialRegular18, qx5_rgb(0, 0, 0),
                                       qx5_rgb(0x80, 0x80, 0x80), qx5_rgb(0xff, 0xff, 0xff), qx5_rgb(0xc0, 0xc0, 0xc0),
                                       qx5_rgb(0x40, 0x40, 0x40), {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, 0,
                                       nullptr, 0, button_event};

void init_browser()
{
    browser = Browser{};
    browser.background = {&background_d};
    browser.grid = {&grid_d, 10, 60, nullptr};
    browser.path.descriptor = &path_d;
    browser.path.x = 10, browser.path.y = 20;
    browser.message.descriptor = &message_d;
    browser.message.x = 10, browser.message.y = 490;
    for (qx5_indicator_SimpleText *t : {&browser.path, &browser.message}) {
        t->foreground = qx5_rgb(0xff, 0xff, 0xff);
        t->background = qx5_rgb(0, 0, 0x80);
    }
    browser.bar.descriptor = &bar_d;
    browser.bar.x = 520, browser.bar.y = 490;
    browser.bar.maximum = 100, browser.bar.threshold1 = 100, browser.bar.threshold2 = 100;
    browser.percent.descriptor = &percent_d;
    browser.percent.x = 700, browser.percent.y = 520;
    browser.percent.foreground = qx5_rgb(0xff, 0xff, 0xff);
    browser.percent.background = qx5_rgb(0, 0, 0);
    for (int i = 0; i < 4; ++i) {
        browser.buttons[i].descriptor = &button_d;
        browser.buttons[i].x = 10 + i * 195, browser.buttons[i].y = 540;
        browser.buttons[i].label = &label.s;
    }
}
void draw_browser(uint8_t code)
{
    qx5_draw_indicator_Screen(code, &browser.background);
    qx5_draw_indicator_Grid(code, &browser.grid);
    qx5_draw_indicator_SimpleText(code, &browser.path);
    qx5_draw_indicator_SimpleText(code, &browser.message);
    qx5_draw_indicator_GaugeBar(code, &browser.bar);
    qx5_draw_indicator_Number(code, &browser.percent);
    for (qx5_indicator_Touch &b : browser.buttons) qx5_draw_indicator_Touch(code, &b);
}
void frame_init()
{
    static qx5_descriptor_PhysicalKey d[QX5_NUM_VELA_KEYS];
    for (uint8_t i = 0; i < QX5_NUM_VELA_KEYS; ++i) {
        d[i] = {i, nullptr};
        keys[i] = {&d[i], 0, 0, 0};
    }
}
void frame_draw(uint8_t code)
{
    for (auto &key : keys) qx5_draw_indicator_PhysicalKey(code, &key);
}
const qx5_screen_descriptor screens[] = {{"Browser", init_browser, draw_browser}};
const qx5_project_display project = {screens, 1, &browser, sizeof browser, frame_init, frame_draw, nullptr};

void run_cycles(benchmark::State &state, bool running)
{
    qx5test::gui_app();
    qx5_disp_set_project(&project);
    qx5_disp_init();
    qx5_Shell shell(nullptr, false);
    shell.resize(800, 600);
    shell.show();
    for (int i = 0; i < 5; ++i) {  // enter the screen and paint it once
        shell.draw_new_scene();
        QCoreApplication::processEvents();
    }
    const uint64_t repaints = qx5_repaint_requests;
    for (auto _ : state) {
        if (running) ++progress;
        shell.draw_new_scene();
        QCoreApplication::processEvents();  // the repaints the cycle asked for
    }
    state.counters["repaints_per_cycle"] =
        benchmark::Counter((double)(qx5_repaint_requests - repaints) / (double)state.iterations());
}

void BM_DisplayCycleAtRest(benchmark::State &state) { run_cycles(state, false); }
BENCHMARK(BM_DisplayCycleAtRest)->Unit(benchmark::kMicrosecond);

void BM_DisplayCycleDuringARun(benchmark::State &state) { run_cycles(state, true); }
BENCHMARK(BM_DisplayCycleDuringARun)->Unit(benchmark::kMicrosecond);

}  // namespace
