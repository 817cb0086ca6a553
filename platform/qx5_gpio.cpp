#include "qx5_gpio.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "R8K2_log_file_lnx.h"

namespace {

std::atomic<qx5_gpio_observer_t> request_observer{nullptr};

const char *request_name(uint32_t request)
{
    switch (request) {
    case QX5_GPIO_REQ_READ_INPUT: return "qx5_gpio_read_input";
    case QX5_GPIO_REQ_QUERY_CONFIG: return "qx5_gpio_query_config";
    case QX5_GPIO_REQ_CONFIGURE: return "qx5_gpio_configure";
    default: return "qx5_gpio_set_output";
    }
}

bool is_character_device(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// The pin-byte file's answer to one request; words[0] receives the result like the driver's.
bool file_request(int fd, uint32_t request, uint32_t words[2])
{
    const uint32_t pin = words[0];
    if (pin > QX5_GPIO_FILE_MAX_PIN) {
        errno = EINVAL;
        return false;
    }
    switch (request) {
    case QX5_GPIO_REQ_READ_INPUT: {
        unsigned char byte = 0;
        ssize_t n = pread(fd, &byte, 1, (off_t)pin);
        if (n < 0) return false;
        words[0] = byte;  // a pin beyond the end of the file reads as 0
        return true;
    }
    case QX5_GPIO_REQ_QUERY_CONFIG: {
        // A pin the file does not reach yet has never been configured.
        struct stat st;
        if (fstat(fd, &st) != 0) return false;
        words[0] = (off_t)pin < st.st_size ? 0u : 1u;
        return true;
    }
    case QX5_GPIO_REQ_CONFIGURE:
    case QX5_GPIO_REQ_SET_OUTPUT: {
        const unsigned char byte = request == QX5_GPIO_REQ_CONFIGURE ? 0 : (unsigned char)words[1];
        return pwrite(fd, &byte, 1, (off_t)pin) == 1;
    }
    default:
        errno = EINVAL;
        return false;
    }
}

R8K2_ERR_t gpio_request(int fd, uint32_t request, uint32_t pin, uint32_t value, uint32_t *result)
{
    const char *name = request_name(request);
    if (fd < 0) {
        R8K2_LOG_printf(1, "Error GPIO: %s() - parameter fd isn't valid - error %d\n", name, -3);
        return -3;
    }
    qx5_gpio_observer_t observer = request_observer.load();
    if (observer != nullptr) observer(request, pin, value);

    uint32_t words[2] = {pin, value};
    bool ok;
    if (is_character_device(fd))
        ok = ioctl(fd, (unsigned long)request, words) >= 0;
    else
        ok = file_request(fd, request, words);
    if (!ok) {
        R8K2_LOG_printf(1, "Error GPIO: %s() - request 0x%08X on pin %u failed: %s - error %d\n", name,
                        request, pin, strerror(errno), -112);
        return -112;
    }
    if (result != nullptr) *result = words[0];
    return R8K2_SUCCESS;
}

}  // namespace

R8K2_ERR_t qx5_gpio_open(const char *path, int *fd)
{
    if (path == nullptr || fd == nullptr) {
        R8K2_LOG_printf(1, "Error GPIO: qx5_gpio_open() - parameter isn't valid - error %d\n", -3);
        return -3;
    }
    *fd = -1;
    int opened = open(path, O_RDWR | O_CLOEXEC);
    if (opened < 0) {
        R8K2_LOG_printf(1, "Error GPIO: qx5_gpio_open() - cannot open %s: %s - error %d\n", path,
                        strerror(errno), -112);
        return -112;
    }
    *fd = opened;
    return R8K2_SUCCESS;
}

void qx5_gpio_close(int fd)
{
    if (fd >= 0) close(fd);
}

R8K2_ERR_t qx5_gpio_read_input(int fd, uint32_t pin, uint32_t *value)
{
    if (value == nullptr) {
        R8K2_LOG_printf(1, "Error GPIO: qx5_gpio_read_input() - parameter value isn't valid - error %d\n", -3);
        return -3;
    }
    uint32_t word = 0;
    R8K2_ERR_t err = gpio_request(fd, QX5_GPIO_REQ_READ_INPUT, pin, 0, &word);
    if (err == R8K2_SUCCESS) *value = word & 0xFFu;
    return err;
}

R8K2_ERR_t qx5_gpio_query_config(int fd, uint32_t pin, uint32_t *answer)
{
    if (answer == nullptr) {
        R8K2_LOG_printf(1, "Error GPIO: qx5_gpio_query_config() - parameter answer isn't valid - error %d\n", -3);
        return -3;
    }
    return gpio_request(fd, QX5_GPIO_REQ_QUERY_CONFIG, pin, 0, answer);
}

R8K2_ERR_t qx5_gpio_configure(int fd, uint32_t pin)
{
    return gpio_request(fd, QX5_GPIO_REQ_CONFIGURE, pin, 0, nullptr);
}

R8K2_ERR_t qx5_gpio_set_output(int fd, uint32_t pin, uint32_t value)
{
    return gpio_request(fd, QX5_GPIO_REQ_SET_OUTPUT, pin, value, nullptr);
}

qx5_gpio_observer_t qx5_gpio_set_request_observer(qx5_gpio_observer_t observer)
{
    return request_observer.exchange(observer);
}
