/*
 * Every GPIO request passes through gpio_request. It rejects a negative descriptor and calls the
 * observer first. Then fstat chooses an ioctl for a character device or file_request for a regular
 * pin-byte file. Either path leaves the answer in words[0], which gpio_request copies to the
 * caller's result. The open function decides once whether a pin-byte file is acceptable.
 */
#include "qx5_gpio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

// Atomic, so the observer may be swapped while requests run on other threads.
std::atomic<qx5_gpio_observer_t> request_observer{nullptr};

bool is_character_device(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// The pin-byte file's answer to one request; words[0] receives the result like the driver's.
bool file_request(int fd, uint32_t request, uint32_t words[2])
{
    const uint32_t pin = words[0];
    // The pin limit applies only to the file; the character device gets any pin.
    if (pin > QX5_GPIO_FILE_MAX_PIN) {
        errno = EINVAL;
        return false;
    }
    switch (request) {
    case QX5_GPIO_REQ_READ_INPUT: {
        unsigned char byte = 0;
        // pread returns 0 bytes past the end of the file, so byte keeps its 0.
        ssize_t n = pread(fd, &byte, 1, (off_t)pin);
        if (n < 0) return false;
        words[0] = byte;  // a pin beyond the end of the file reads as 0
        return true;
    }
    case QX5_GPIO_REQ_QUERY_CONFIG: {
        // A pin the file does not reach yet has never been configured.
        struct stat st;
        if (fstat(fd, &st) != 0) return false;
        // Example: with a 10-byte file, pin 9 answers 0 (configured) and pin 10 answers 1.
        words[0] = (off_t)pin < st.st_size ? 0u : 1u;
        return true;
    }
    case QX5_GPIO_REQ_CONFIGURE:
    case QX5_GPIO_REQ_SET_OUTPUT: {
        // Configuring writes 0 at the pin's offset and grows the file. Pins skipped by a write
        // past the end read as zero. A set output keeps only the low byte of value.
        const unsigned char byte = request == QX5_GPIO_REQ_CONFIGURE ? 0 : (unsigned char)words[1];
        return pwrite(fd, &byte, 1, (off_t)pin) == 1;
    }
    default:
        errno = EINVAL;
        return false;
    }
}

int gpio_request(int fd, uint32_t request, uint32_t pin, uint32_t value, uint32_t *result)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // The observer sees each request before it runs, even one that then fails.
    qx5_gpio_observer_t observer = request_observer.load();
    if (observer != nullptr) observer(request, pin, value);

    uint32_t words[2] = {pin, value};
    bool ok;
    // The device kind is checked again on every request, not remembered from open.
    if (is_character_device(fd))
        ok = ioctl(fd, (unsigned long)request, words) >= 0;
    else
        ok = file_request(fd, request, words);
    if (!ok) return -1;
    if (result != nullptr) *result = words[0];
    return 0;
}

}  // namespace

int qx5_gpio_open(const char *path, int allow_pin_file, int *fd)
{
    // Set first, so *fd is -1 even when path alone is null.
    if (fd != nullptr) *fd = -1;
    if (path == nullptr || fd == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int opened = open(path, O_RDWR | O_CLOEXEC);
    if (opened < 0) return -1;
    // A non-device path is closed again before failing, so nothing leaks.
    if (!allow_pin_file && !is_character_device(opened)) {
        close(opened);
        errno = ENODEV;
        return -1;
    }
    *fd = opened;
    return 0;
}

void qx5_gpio_close(int fd)
{
    if (fd >= 0) close(fd);
}

int qx5_gpio_read_input(int fd, uint32_t pin, uint32_t *value)
{
    if (value == nullptr) {
        errno = EINVAL;
        return -1;
    }
    uint32_t word = 0;
    if (gpio_request(fd, QX5_GPIO_REQ_READ_INPUT, pin, 0, &word) != 0) return -1;
    *value = word & 0xFFu;
    return 0;
}

int qx5_gpio_query_config(int fd, uint32_t pin, uint32_t *answer)
{
    if (answer == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return gpio_request(fd, QX5_GPIO_REQ_QUERY_CONFIG, pin, 0, answer);
}

int qx5_gpio_configure(int fd, uint32_t pin)
{
    return gpio_request(fd, QX5_GPIO_REQ_CONFIGURE, pin, 0, nullptr);
}

int qx5_gpio_set_output(int fd, uint32_t pin, uint32_t value)
{
    return gpio_request(fd, QX5_GPIO_REQ_SET_OUTPUT, pin, value, nullptr);
}

qx5_gpio_observer_t qx5_gpio_set_request_observer(qx5_gpio_observer_t observer)
{
    // Swapped atomically; the previous observer is returned so it can be put back.
    return request_observer.exchange(observer);
}
