// The terminal's hardware outputs and inputs on the GPIO device: key backlight, fan, buzzers,
// power relay, power-fail input, and the display backlight switch.
#ifndef QX5_OUTPUTS_H
#define QX5_OUTPUTS_H

#include <stdint.h>

#include "R8K2_support_functions.h"

#define QX5_GPIO_DEVICE "/dev/brio_gpio"
#define QX5_BACKLIGHT_SWITCH "/sys/class/graphics/fb0/bkl_enable"

// Pins of the board.
#define QX5_PIN_KEYS_BACKLIGHT 4u
#define QX5_PIN_BUZZER 5u
#define QX5_PIN_FAN 6u
#define QX5_PIN_EXTERNAL_BUZZER 11u
#define QX5_PIN_BUZZER_INTENSITY 16u
#define QX5_PIN_POWER_RELAY 18u
#define QX5_PIN_POWER_FAIL 19u

#define QX5_NUM_VELA_KEYS 15

extern int fd_gpio;
// Last value of the power-fail input (0 or 1) and whether a lasting failure shuts down (initially 1).
extern volatile unsigned char power_fail;
extern volatile unsigned char power_fail_enable;
// Pressed flags of the 15 physical keys (set by the key filter), the buzzer setting of the
// project, and whether pressed keys click (initially on).
extern volatile unsigned char qx5_vela_keys[QX5_NUM_VELA_KEYS];
extern volatile unsigned char qx5_buzzer_on;
extern volatile unsigned char qx5_key_click_enable;

// Opens "/dev/brio_gpio"; on failure prints "GPIO - Device not present: FAIL" and returns -112
// (start-up then ends the process). A regular file at the device path counts as the device
// (a pin-byte file) only below a terminal root; in production it is not present.
R8K2_ERR_t qx5_open_gpio(void);
void qx5_close_gpio(void);

// Query the pin; configure it when the answer is non-zero; then set it.
// Both give -3 while the device is not open and -112 when the request fails. A pin whose
// requests start failing is logged once, and once more when it works again.
R8K2_ERR_t set_gpio(uint32_t pin, uint32_t value);
R8K2_ERR_t get_gpio(uint32_t pin, uint32_t *value);

void SetKeysBacklight(int on);
void SetFan(int on);
void InitExternalBuzzer(void);
void SetExternalBuzzer(int on);
void SetBuzzerGpioValue(int on);
void InitBuzzerIntensity(void);
void ReduceBuzzerIntensity(int n);
// Sounds the buzzer by the project's setting, the ISOBUS hook or key clicks; never while power
// is failing; leaves it alone while the ISOBUS hook owns it. Called by the display cycle.
void SetBuzzer(void);
void SetBacklight(int on);
void SetPowerFailShutDown(int enable);
int GetPowerFail(void);
// Silences the buzzer when the GPIO device is open (exit paths).
void qx5_silence_buzzer(void);
// The same without logging: async-signal-safe, for the signal handler.
void qx5_silence_buzzer_in_signal(void);

// Back to the state of a fresh process (tests).
void qx5_outputs_reset(void);

#endif
