// qx5-tasks-demo: runs the loader application's four periodic tasks (CAN, I/O, CPU statistics
// and a stand-in for the project task) for a few seconds against a GPIO pin-byte file, with a
// stand-in display cycle every 100 ms, toggles the power-fail input from outside, and prints
// each task's statistics.
//
// Usage: qx5-tasks-demo [--seconds N] [--no-toggle]
// The terminal root is $QX5_ROOT, or a temporary one made (and removed) by the demo. Shell
// commands of the runtime are printed, never run.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "R8K2_support_functions.h"
#include "qx5_cpu_load.h"
#include "qx5_isobus.h"
#include "qx5_loader_tasks.h"
#include "qx5_outputs.h"
#include "qx5_shell.h"
#include "qx5_shutdown.h"
#include "qx5_tool_common.h"
#include "qx5_watchdog.h"

namespace {

std::atomic<uint32_t> project_cycles{0};

void demo_project_task()
{
    ++project_cycles;
}

int printing_runner(const char *command)
{
    printf("shell (not run): %s\n", command);
    return 0;
}

bool set_pin_from_outside(const std::string &gpio_file, uint32_t pin, unsigned char value)
{
    int fd = open(gpio_file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = pwrite(fd, &value, 1, (off_t)pin) == 1;
    close(fd);
    return ok;
}

// The world outside the terminal: the supply fails for a while, then comes back. Each change
// is held until the CAN task has seen it.
void power_supply(const std::string &gpio_file, double seconds)
{
    using namespace std::chrono;
    const auto hold = duration_cast<milliseconds>(duration<double>(seconds / 3));
    std::this_thread::sleep_for(hold);
    for (unsigned char value : {1, 0}) {
        const auto changed = steady_clock::now();
        printf("outside: power-fail input := %d\n", value);
        if (!set_pin_from_outside(gpio_file, QX5_PIN_POWER_FAIL, value)) {
            printf("outside: cannot write %s\n", gpio_file.c_str());
            return;
        }
        while (GetPowerFail() != value) std::this_thread::sleep_for(milliseconds(1));
        printf("CAN task: power fail %d seen after %lld ms\n", value,
               (long long)duration_cast<milliseconds>(steady_clock::now() - changed).count());
        if (value == 1) {
            std::this_thread::sleep_for(hold);
            // Shutdown comes at 1000 cycles (10 s); the display cycle must have seen it too.
            printf("CAN task: %u consecutive failing cycles counted\n", qx5_power_fail_cycles());
        }
    }
}

void print_statistic(int slot, const char *name)
{
    uint32_t exec_min, exec_max, exec_avg, lat_min, lat_max, lat_avg;
    const qx5_task_attr_t &t = glb_task_attr[slot];
    if (get_periodic_task_statistic(slot, &exec_min, &exec_max, &exec_avg, &lat_min, &lat_max, &lat_avg) != 0) {
        printf("slot %d %-16s period %4d ms: no cycle measured\n", slot, name, t.period);
        return;
    }
    // The first cycle never sets the latency minimum: with one cycle there is none.
    const std::string lat_min_text = lat_min == UINT32_MAX ? "-" : std::to_string(lat_min);
    printf("slot %d %-16s period %4d ms: %5u cycles, exec min/avg/max %u/%u/%u us, latency min/avg/max %s/%u/%u us\n",
           slot, name, t.period, t.cycle_count.load(), exec_min, exec_avg, exec_max, lat_min_text.c_str(), lat_avg,
           lat_max);
}

const char kUsage[] = "usage: qx5-tasks-demo [--seconds N] [--no-toggle]\n"
                      "  Runs the loader's four periodic tasks (CAN, I/O, CPU statistics, project task)\n"
                      "  against a GPIO pin file below $QX5_ROOT (or a temporary root), toggles the\n"
                      "  power-fail input, and prints each task's timing statistics.\n"
                      "  --seconds N  how long (default 3)\n"
                      "  --no-toggle  leave the power-fail input alone\n"
                      "  -h, --help   this text\n"
                      "  exit status: 0 done, 1 the GPIO file or a task could not be set up, 2 bad arguments\n";

int usage()
{
    return qx5tool::Usage(kUsage, false);
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = 3.0;
    bool toggle = true;
    for (int i = 1; i < argc; ++i) {
        if (qx5tool::IsHelp(argv[i])) return qx5tool::Usage(kUsage, true);
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            char *end = nullptr;
            seconds = strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || !(seconds > 0 && seconds <= 3600)) return usage();
        } else if (strcmp(argv[i], "--no-toggle") == 0) {
            toggle = false;
        } else {
            return usage();
        }
    }

    std::string own_root;
    const char *root = getenv("QX5_ROOT");
    if (root == nullptr || root[0] == '\0') {
        char tmpl[] = "/tmp/qx5-tasks-demo.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("qx5-tasks-demo: mkdtemp");
            return 1;
        }
        own_root = tmpl;
        setenv("QX5_ROOT", tmpl, 1);
    }
    const std::string gpio_file = R8K2_TerminalPath(QX5_GPIO_DEVICE);
    std::error_code ec;
    std::filesystem::create_directories(R8K2_TerminalPath("/dev"), ec);
    std::filesystem::create_directories(R8K2_TerminalPath("/tmp"), ec);
    struct stat st;
    if (stat(gpio_file.c_str(), &st) != 0) {
        FILE *f = fopen(gpio_file.c_str(), "wb");
        if (f != nullptr) fclose(f);
    }
    printf("terminal root: %s\nGPIO pin file: %s (pin 19 is the power-fail input)\n", getenv("QX5_ROOT"),
           gpio_file.c_str());

    qx5_shell_set_runner(printing_runner);
    if (qx5_open_gpio() != R8K2_SUCCESS) return 1;
    set_gpio(QX5_PIN_POWER_RELAY, 1);

    const qx5_task_table_entry_t table[] = {{1, 500, 0, demo_project_task}, {0, 0, 0, nullptr}};
    if (qx5_define_loader_tasks(table) != 0) {
        fprintf(stderr, "qx5-tasks-demo: cannot define the tasks\n");
        return 1;
    }
    qx5_app_up_and_running = 1;
    qx5_start_loader_tasks();
    qx5_start_idle_thread(nullptr);

    std::thread supply;
    if (toggle) supply = std::thread(power_supply, gpio_file, seconds);

    // The display cycle's part in the watch: ISOBUS cycle, buzzer, GUI watchdog.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        ISOBUSVT_cycle();
        SetBuzzer();
        ++qx5_gui_watchdog;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (supply.joinable()) supply.join();

    qx5_app_up_and_running = 0;
    qx5_join_idle_thread();
    qx5_stop_loader_tasks();

    print_statistic(QX5_SLOT_CAN_TASK, "CAN task");
    print_statistic(QX5_SLOT_IO_TASK, "I/O task");
    print_statistic(QX5_SLOT_CPU_TASK, "CPU statistics");
    print_statistic(QX5_SLOT_FIRST_PROJECT_TASK, "project task");
    printf("CAN task run time: %u ms, heartbeat: %u, CPU load: %u %%, application: %u %%, project cycles: %u\n",
           qx5_task_run_time_CAN_bus_task, qx5_watchdog_heartbeat(), qx5_CPU_load, qx5_app_CPU_load,
           project_cycles.load());

    qx5_close_gpio();
    if (!own_root.empty()) std::filesystem::remove_all(own_root, ec);
    return 0;
}
