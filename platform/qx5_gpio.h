// The terminal's GPIO device: four requests, each passing the pair {pin, value}.
// On the terminal the device is a character device driven by ioctl. On a development machine
// (and only there) the path may name a regular file holding one byte per pin (offset = pin
// number); the same four requests act on that file, so tests can drive inputs and read outputs.
//
// This is the lowest layer: it reports like a system call (0, or -1 with errno set) and logs
// nothing, so its callers decide what a failure means and how often to say so. Every function
// is async-signal-safe (system calls only), so a signal handler may silence outputs with it.
#ifndef QX5_GPIO_H
#define QX5_GPIO_H

#include <stdint.h>

// Request codes of the device.
#define QX5_GPIO_REQ_READ_INPUT   0xC00470E2u  // in pin, out value (low byte)
#define QX5_GPIO_REQ_QUERY_CONFIG 0xC00470E4u  // in pin, out non-zero when the pin needs configuring
#define QX5_GPIO_REQ_CONFIGURE    0x400470E6u  // {pin, 0}
#define QX5_GPIO_REQ_SET_OUTPUT   0x400470E8u  // {pin, value}

// Highest pin the pin-byte file stands in for (the board has far fewer).
#define QX5_GPIO_FILE_MAX_PIN 255u

// Opens the device at path for reading and writing. A path that is not a character device is
// accepted as a pin-byte file only when allow_pin_file is non-zero (a development machine);
// otherwise it fails with ENODEV: in production a regular file there is no device.
// EINVAL for a null argument; *fd is -1 after any failure.
int qx5_gpio_open(const char *path, int allow_pin_file, int *fd);
// Closes a descriptor from qx5_gpio_open; a negative descriptor is ignored.
void qx5_gpio_close(int fd);

// The four requests. EBADF for a negative descriptor, EINVAL for a null output or a pin beyond
// QX5_GPIO_FILE_MAX_PIN on the pin-byte file; otherwise the errno of the failed request.
int qx5_gpio_read_input(int fd, uint32_t pin, uint32_t *value);
int qx5_gpio_query_config(int fd, uint32_t pin, uint32_t *answer);
int qx5_gpio_configure(int fd, uint32_t pin);
int qx5_gpio_set_output(int fd, uint32_t pin, uint32_t value);

// Called with every request before it is carried out (tests check the order of requests).
// Returns the previous observer; null removes it.
typedef void (*qx5_gpio_observer_t)(uint32_t request, uint32_t pin, uint32_t value);
qx5_gpio_observer_t qx5_gpio_set_request_observer(qx5_gpio_observer_t observer);

#endif
