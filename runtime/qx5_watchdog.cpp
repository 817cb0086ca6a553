#include "qx5_watchdog.h"

#include <thread>

#include "R8K2_log_file_lnx.h"
#include "qx5_clock.h"

std::atomic<uint32_t> qx5_gui_watchdog{0};

namespace {

volatile uint32_t local_heartbeat = 0;
std::atomic<volatile uint32_t *> heartbeat{&local_heartbeat};
std::atomic<bool> kick_stop{false};
// Never destroyed: a process that ends while the thread still runs (a failed start-up step, an
// exit from anywhere) must not meet the destructor of a joinable std::thread, which terminates.
std::thread &kick_thread = *new std::thread;

void kick_loop()
{
    qx5_sleep_ms(5);
    qx5_gui_watchdog = 0;
    while (!kick_stop) {
        qx5_sleep_ms(100);
        if (++qx5_gui_watchdog > 25) {
            qx5_print("during isobus initialization, kick watchdog periodically\n");
            qx5_CanWatchdog();
        }
    }
}

}  // namespace

void qx5_CanWatchdog(void)
{
    if (qx5_gui_watchdog.exchange(0) != 0) {
        volatile uint32_t *counter = heartbeat.load();
        *counter = *counter + 1;
    }
}

void qx5_watchdog_set_heartbeat(volatile uint32_t *counter)
{
    heartbeat = counter != nullptr ? counter : &local_heartbeat;
}

uint32_t qx5_watchdog_heartbeat(void)
{
    return *heartbeat.load();
}

void qx5_start_watchdog_kick(void)
{
    if (kick_thread.joinable()) return;
    kick_stop = false;
    kick_thread = std::thread(kick_loop);
}

void qx5_request_stop_watchdog_kick(void)
{
    kick_stop = true;
}

void qx5_stop_watchdog_kick(void)
{
    kick_stop = true;
    if (kick_thread.joinable()) kick_thread.join();
}
