/*
 * Drives the terminal's GPIO pins through one device descriptor and holds the shared output and
 * input state. set_gpio and get_gpio pass each result through report_pin_request, which turns it
 * into a platform code and logs a pin only when its requests start or stop failing. drive_buzzer
 * sounds the buzzer as one pin, or, with intensity on, as three pins chosen by volume. The normal
 * path logs failures, while the signal path calls the device directly. SetBuzzer decides each
 * display cycle whether it sounds.
 */
#include "qx5_outputs.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <string>

#include "R8K2_log_file_lnx.h"
#include "qx5_gpio.h"
#include "qx5_isobus.h"
#include "qx5_shell.h"

int fd_gpio = -1;
volatile unsigned char power_fail = 0;
volatile unsigned char power_fail_enable = 1;
volatile unsigned char qx5_vela_keys[QX5_NUM_VELA_KEYS];
volatile unsigned char qx5_buzzer_on = 0;
volatile unsigned char qx5_key_click_enable = 1;

namespace {

volatile bool buzzer_intensity = false;
volatile int buzzer_volume = 4;
volatile bool external_buzzer_enabled = false;

// Pins 5, 6 and 16 per volume while the buzzer sounds.
const unsigned char intensity_table[5][3] = {
    {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0},
};

// Per pin and direction, whether its requests are failing: a failure is logged when it starts
// and a recovery when it ends, not on every cycle (the CAN task reads every 10 ms).
enum Direction { kRead = 0, kWrite = 1 };
std::atomic<bool> pin_failing[2][QX5_GPIO_FILE_MAX_PIN + 1];

void clear_pin_failures()
{
    for (auto &direction : pin_failing)
        for (std::atomic<bool> &failing : direction) failing = false;
}

// The code of a platform result, logged once per change between working and failing.
R8K2_ERR_t report_pin_request(const char *name, Direction direction, uint32_t pin, int rc, int error)
{
    // Pins above QX5_GPIO_FILE_MAX_PIN have no flag, so each of their failures is logged and no
    // recovery is.
    std::atomic<bool> *failing = pin <= QX5_GPIO_FILE_MAX_PIN ? &pin_failing[direction][pin] : nullptr;
    if (rc == 0) {
        // exchange returns the old flag, so only the first success after a failure prints.
        if (failing != nullptr && failing->exchange(false)) qx5_print("GPIO: %s() on pin %u works again\n", name, pin);
        return R8K2_SUCCESS;
    }
    // EBADF with no open descriptor gives -3, since the device was never opened; any other failure
    // gives -112.
    const R8K2_ERR_t code = error == EBADF && fd_gpio < 0 ? -3 : -112;
    if (failing == nullptr || !failing->exchange(true))
        qx5_print("Error GPIO: %s() - pin %u: %s - error %d\n", name, pin, strerror(error), code);
    return code;
}

// Query, configure when needed, set: system calls only, so the signal handler can use it.
int write_pin(uint32_t pin, uint32_t value)
{
    uint32_t needs_configuring = 0;
    // Each step returns -1 and leaves errno for set_gpio to report.
    if (qx5_gpio_query_config(fd_gpio, pin, &needs_configuring) != 0) return -1;
    if (needs_configuring != 0 && qx5_gpio_configure(fd_gpio, pin) != 0) return -1;
    return qx5_gpio_set_output(fd_gpio, pin, value);
}

int write_pin_reported(uint32_t pin, uint32_t value)
{
    // Goes through set_gpio so buzzer failures are logged, unlike write_pin, which the signal path
    // uses.
    return set_gpio(pin, value) == R8K2_SUCCESS ? 0 : -1;
}

// The buzzer pins for on or off, through the given pin writer.
void drive_buzzer(int on, int (*write)(uint32_t pin, uint32_t value))
{
    if (!buzzer_intensity) {
        write(QX5_PIN_BUZZER, on ? 1 : 0);
        return;
    }
    // Off always uses row 0, with all three pins low. On uses the volume's row; for example,
    // volume 3 writes buzzer 0, fan 1, intensity 1.
    const unsigned char *pins = intensity_table[on ? buzzer_volume : 0];
    write(QX5_PIN_BUZZER, pins[0]);
    write(QX5_PIN_FAN, pins[1]);
    write(QX5_PIN_BUZZER_INTENSITY, pins[2]);
}

bool any_key_pressed()
{
    for (int i = 0; i < QX5_NUM_VELA_KEYS; ++i)
        if (qx5_vela_keys[i]) return true;
    return false;
}

}  // namespace

R8K2_ERR_t qx5_open_gpio(void)
{
    qx5_close_gpio();
    const std::string path = R8K2_TerminalPath(QX5_GPIO_DEVICE);
    // A pin-byte file stands in for the device only below a terminal root (development).
    const int allow_pin_file = path != QX5_GPIO_DEVICE ? 1 : 0;
    if (qx5_gpio_open(path.c_str(), allow_pin_file, &fd_gpio) != 0) {
        // Saved before printing, since the print may change errno.
        const int error = errno;
        qx5_print("GPIO - Device not present: FAIL\n");
        return error == EINVAL ? -3 : -112;
    }
    return R8K2_SUCCESS;
}

void qx5_close_gpio(void)
{
    qx5_gpio_close(fd_gpio);
    fd_gpio = -1;
}

R8K2_ERR_t set_gpio(uint32_t pin, uint32_t value)
{
    const int rc = write_pin(pin, value);
    return report_pin_request("set_gpio", kWrite, pin, rc, errno);
}

R8K2_ERR_t get_gpio(uint32_t pin, uint32_t *value)
{
    const int rc = qx5_gpio_read_input(fd_gpio, pin, value);
    return report_pin_request("get_gpio", kRead, pin, rc, errno);
}

void SetKeysBacklight(int on)
{
    set_gpio(QX5_PIN_KEYS_BACKLIGHT, on ? 1 : 0);
}

void SetFan(int on)
{
    set_gpio(QX5_PIN_FAN, on ? 1 : 0);
}

void InitExternalBuzzer(void)
{
    external_buzzer_enabled = true;
}

void SetExternalBuzzer(int on)
{
    if (external_buzzer_enabled) set_gpio(QX5_PIN_EXTERNAL_BUZZER, on ? 1 : 0);
}

void SetBuzzerGpioValue(int on)
{
    drive_buzzer(on, write_pin_reported);
}

void InitBuzzerIntensity(void)
{
    buzzer_intensity = true;
    buzzer_volume = 4;
}

void ReduceBuzzerIntensity(int n)
{
    // Clamps the volume to 0..4: n = 1 gives volume 3, n = 7 gives 0, and n = -2 gives 4.
    if (n < 0)
        buzzer_volume = 4;
    else if (n > 4)
        buzzer_volume = 0;
    else
        buzzer_volume = 4 - n;
}

void SetBuzzer(void)
{
    // While ISOBUS owns the buzzer the pins are not written at all, so its setting stays as it is.
    if (ISOBUSVT_cycle_status[QX5_ISOBUS_FLAG_OWNS_BUZZER]) return;
    bool sound = qx5_buzzer_on || ISOBUSVT_cycle_status[QX5_ISOBUS_FLAG_BUZZER] ||
                 (qx5_key_click_enable && any_key_pressed());
    if (power_fail) sound = false;
    SetBuzzerGpioValue(sound ? 1 : 0);
}

void SetBacklight(int on)
{
    // The path is passed through qx5_shell_quote before it reaches the shell.
    const std::string command = std::string(on ? "echo 1 > " : "echo 0 > ") +
                                qx5_shell_quote(R8K2_TerminalPath(QX5_BACKLIGHT_SWITCH));
    qx5_shell_command(command.c_str());
}

void SetPowerFailShutDown(int enable)
{
    power_fail_enable = enable ? 1 : 0;
}

int GetPowerFail(void)
{
    return power_fail;
}

void qx5_silence_buzzer(void)
{
    // fd_gpio below 0 means there is no device, so nothing is written.
    if (fd_gpio >= 0) SetBuzzerGpioValue(0);
}

void qx5_silence_buzzer_in_signal(void)
{
    if (fd_gpio >= 0) drive_buzzer(0, write_pin);
}

void qx5_outputs_reset(void)
{
    power_fail = 0;
    power_fail_enable = 1;
    for (int i = 0; i < QX5_NUM_VELA_KEYS; ++i) qx5_vela_keys[i] = 0;
    qx5_buzzer_on = 0;
    qx5_key_click_enable = 1;
    buzzer_intensity = false;
    buzzer_volume = 4;
    external_buzzer_enabled = false;
    // Cleared so the first failure of each pin is logged again.
    clear_pin_failures();
}
