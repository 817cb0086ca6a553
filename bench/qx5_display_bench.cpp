// CPU time of the display cycle on the loader's own screens, offscreen, painting included: the
// 800x600 browser with its 14 rows at rest and while the selection moves, the execution screen while a unit is programmed
// from the operator's Enter (the project task on its own thread, a simulated controller on the
// virtual bus timed at 250 kbit/s), and the failure verdict blinking after the run was aborted.
//
// Each iteration is one display cycle (draw_new_scene and the paints it asked for); its time is
// the GUI thread's CPU time (CLOCK_THREAD_CPUTIME_ID), so the run's own threads do not count.
// The cycles keep the display's 100 ms pace, so each one finds the caches and the run's progress
// as a real cycle does (back-to-back cycles would look several times cheaper). Counters: max_us
// (the dearest cycle), repaints per cycle.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../tests/runtime/qx5_gui_app.h"  // the offscreen application and the fonts
#include "R8K2_EOL_support_functions.h"
#include "R8K2_PMEMINI.h"
#include "qx5_bench_root.h"
#include "qx5_canbus_hub.h"
#include "qx5_display.h"
#include "qx5_display_shell.h"
#include "qx5_iec_strings.h"
#include "qx5_kbt_controller.h"
#include "qx5_loader_project.h"
#include "qx5_loader_screens.h"
#include "qx5_outputs.h"

namespace {

const int kBrowserScripts = 20;       // more than the 14 rows the browser shows
const size_t kImageBytes = 256 * 1024;  // programming outlasts the measured cycles
const int kPaceMs = 100;                // the display cycle's period
const int kCycles = 100;                // measured per benchmark

void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    fclose(f);
}

const char kMemoryIni[] = "[AB-12]\nHWcode=18\nCPUcode=5\nCPUnumber=0\nInternalFlashStart=0xC0\nInternalFlashEnd=0xFF\n";

// The terminal as the loader finds it: the kernel command line of an 800x600 display, the USB
// drive, the working directory apps/marlin with the configuration archive beside it, the bus
// with one controller on line 0. Built once for all benchmarks of the process.
class Station {
public:
    Station()
    {
        if (!root_.ok()) fail("no terminal root");
        const std::string &r = root_.path();
        const std::string stage = r + "/stage";
        if (system(("mkdir -p " + r + "/proc " + r + "/mnt/floppy " + r + "/apps/marlin " + stage).c_str()) != 0)
            fail("mkdir");
        write_file(r + "/proc/cmdline", "video=mxcfb0:800x600M-16\n");
        write_file(stage + "/memory.ini", kMemoryIni);
        write_file(stage + "/CPU.dat", "5: S12X\n");
        write_file(stage + "/app.s19", BenchS19Image(0xE08000u, kImageBytes));
        write_file(stage + "/a_unit.3lf",
                   "[INFO CONFIG]\nHwType=2\nNetName=250\n[COMMAND]\nMsg=Unit A: flash programming\n"
                   "BootLoader 5 3 0 AB-12\nProgramFlash \\app.s19\nRestartApplication CPU0\nEnd_Unit\nEnd\n");
        for (int i = 0; i < kBrowserScripts; ++i)
            write_file(stage + "/script_" + std::to_string(10 + i) + ".3lf", "Msg=quick\nEnd\n");
        if (system(("cd " + stage + " && zip -q -X ../apps/marlin_vela_bench_cfg.zip *").c_str()) != 0) fail("zip");

        qx5sim::CanBusOptions bus;
        bus.root = r;
        bus.bitrate_kbit = 250;
        std::string error;
        if (system(("mkdir -p " + r + "/dev").c_str()) != 0 || !hub_.Start(bus, &error)) fail(error.c_str());
        if (R8K2_PMEMINI_ParseFile((stage + "/memory.ini").c_str()) != R8K2_SUCCESS) fail("memory.ini");
        qx5sim::KbtControllerOptions unit;
        unit.boot.node_byte = 5;
        unit.boot.unit = 3;
        unit.boot.hwcode = 18;
        unit.boot.cputype = 5;
        if (R8K2_PMEMINI_GetDeviceProperties(&unit.boot.device, 18, 5, 0) != R8K2_SUCCESS) fail("AB-12");
        unit.boot.start_in_boot_loader = false;
        unit.boot.erases_itself = true;
        unit.debug_front = true;
        unit_ = std::make_unique<qx5sim::KbtControllerSim>(unit);
        if (!unit_->Start(hub_.LinePath(0), &error)) fail(error.c_str());

        if (chdir((r + "/apps/marlin").c_str()) != 0) fail("chdir");
        qx5test::gui_app();
        qx5_outputs_reset();
        qx5_prj_init_global_data();
        qx5_disp_set_project(&qx5_loader_project_display);
        shell_ = std::make_unique<qx5_Shell>(nullptr, false);
        qx5_disp_init();
        shell_->resize(800, 600);
        shell_->show();
        cycles(5);
        if (qx5_current_screen != QX5_SCR_800x600 || prj::valid_zip_file != 1) fail("no browser with the archive");
        const STRING1 *last_row = PopulateGrid(13, 0);
        if (prj::gridrows != 14 || last_row == nullptr || last_row->current_length == 0) fail("not 14 rows shown");
        qx5_free_temporary_strings();
    }

    static Station &get()
    {
        static Station station;
        return station;
    }

    // One display cycle as the timer runs it, and the paints it asked for; the GUI thread's CPU
    // time in microseconds.
    double cycle()
    {
        const double start = BenchThreadCpuSeconds();
        shell_->draw_new_scene();
        QCoreApplication::processEvents();
        return (BenchThreadCpuSeconds() - start) * 1e6;
    }
    void cycles(int n)
    {
        for (int i = 0; i < n; ++i) cycle();
    }
    // A physical key pressed for one cycle and released.
    void key(int index)
    {
        qx5_vela_keys[index] = 1;
        cycle();
        qx5_vela_keys[index] = 0;
        cycle();
    }
    std::string status()
    {
        STRING1_STORAGE<QX5_PRJ_STRING_CAPACITY> s;
        qx5_prj_set_string(s, "");
        R8K2_EOL_GUI_GetCallbackMsg(&s.s);
        return std::string(s.s.body, s.s.current_length);
    }
    // Back on the browser screen, whatever the previous benchmark left.
    void to_browser()
    {
        qx5_screen = QX5_SCR_800x600;
        cycles(2);
        if (qx5_current_screen != QX5_SCR_800x600) fail("not on the browser");
    }
    // The unit's script selected and Enter pressed; the project task started on its thread.
    void start_run()
    {
        to_browser();
        if (!R8K2_EOL_GUI_SelectEntry("a_unit.3lf")) fail("no a_unit.3lf");
        key(QX5_PRJ_KEY_F4);
        if (qx5_current_screen != QX5_SCR_EXECUTE || prj::exeflag != 1) fail("no run from Enter");
        task_ = std::thread(executescript);
    }
    void abort_run()
    {
        R8K2_EOL_GUI_SetAbortFlag();
        if (task_.joinable()) task_.join();
        cycles(2);
    }
    [[noreturn]] static void fail(const char *what)
    {
        fprintf(stderr, "display bench: %s\n", what);
        exit(1);
    }

private:
    BenchRoot root_;
    qx5sim::CanBusHub hub_;
    std::unique_ptr<qx5sim::KbtControllerSim> unit_;
    std::unique_ptr<qx5_Shell> shell_;
    std::thread task_;
};

// Times cycles, each one iteration; pace_ms > 0 keeps the display's pace between them; before
// each cycle (untimed) comes what the operator or the run does.
void measure(benchmark::State &state, Station &station, int pace_ms, void (*before)(uint64_t n) = nullptr)
{
    const uint64_t repaints = qx5_repaint_requests;
    double max_us = 0;
    uint64_t n = 0;
    for (auto _ : state) {
        if (before != nullptr) before(n++);
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(pace_ms);
        const double us = station.cycle();
        state.SetIterationTime(us / 1e6);
        if (us > max_us) max_us = us;
        if (pace_ms > 0) std::this_thread::sleep_until(next);
    }
    state.counters["max_us"] = max_us;
    state.counters["repaints_per_cycle"] = (double)(qx5_repaint_requests - repaints) / (double)state.iterations();
}

void BM_BrowserAtRest(benchmark::State &state)
{
    Station &station = Station::get();
    station.to_browser();
    measure(state, station, kPaceMs);
}
BENCHMARK(BM_BrowserAtRest)->UseManualTime()->Iterations(kCycles)->Unit(benchmark::kMicrosecond);

// The selection moving one row every cycle: two cells repainted.
void BM_BrowserScrolling(benchmark::State &state)
{
    Station &station = Station::get();
    station.to_browser();
    measure(state, station, kPaceMs, [](uint64_t n) { n % 20 < 10 ? R8K2_EOL_GUI_ScrollDown() : R8K2_EOL_GUI_ScrollUp(); });
}
BENCHMARK(BM_BrowserScrolling)->UseManualTime()->Iterations(kCycles)->Unit(benchmark::kMicrosecond);

void BM_ExecuteDuringARun(benchmark::State &state)
{
    Station &station = Station::get();
    station.start_run();
    // Into the programming itself before the first measured cycle.
    for (int i = 0; i < 600 && station.status().rfind("writing flash: ", 0) != 0; ++i) {
        station.cycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (station.status().rfind("writing flash: ", 0) != 0) Station::fail("the programming did not start");
    measure(state, station, kPaceMs);
    const bool still_running = prj::exeflag == 1;
    state.counters["run_lasted"] = still_running ? 1 : 0;
    station.abort_run();
}
// One run per process: the controller is left in its boot loader by the abort.
BENCHMARK(BM_ExecuteDuringARun)->UseManualTime()->Iterations(kCycles)->Unit(benchmark::kMicrosecond);

// After the aborted run: the red verdict shown 4 cycles of 10.
void BM_ExecuteFailureVerdict(benchmark::State &state)
{
    Station &station = Station::get();
    if (qx5_current_screen != QX5_SCR_EXECUTE || prj::exeflag != 0 || prj::eol_returnvalue == 0)
        Station::fail("no failure verdict");
    measure(state, station, kPaceMs);
}
BENCHMARK(BM_ExecuteFailureVerdict)->UseManualTime()->Iterations(kCycles)->Unit(benchmark::kMicrosecond);

}  // namespace
