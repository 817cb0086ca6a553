// A terminal root with the GPIO device as a pin-byte file, opened by the runtime, and a record
// of every request made on it.
#ifndef QX5_GPIO_FIXTURE_H
#define QX5_GPIO_FIXTURE_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "qx5_gpio.h"
#include "qx5_isobus.h"
#include "qx5_outputs.h"
#include "qx5_shell.h"
#include "qx5_test_support.h"

namespace qx5test {

struct GpioRequest {
    uint32_t request, pin, value;
    bool operator==(const GpioRequest &o) const { return request == o.request && pin == o.pin && value == o.value; }
};

// Every part occurs in text, each after the one before it.
inline void ExpectInOrder(const std::string &text, const std::vector<std::string> &parts)
{
    size_t from = 0;
    for (const std::string &part : parts) {
        const size_t at = text.find(part, from);
        EXPECT_NE(std::string::npos, at) << "\"" << part << "\" missing or out of order in:\n" << text;
        if (at == std::string::npos) return;
        from = at + part.size();
    }
}

// How often what occurs in text.
inline size_t CountOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline std::vector<GpioRequest> &gpio_requests()
{
    static std::vector<GpioRequest> requests;
    return requests;
}

inline std::vector<std::string> &shell_commands()
{
    static std::vector<std::string> commands;
    return commands;
}

inline void record_gpio_request(uint32_t request, uint32_t pin, uint32_t value)
{
    gpio_requests().push_back({request, pin, value});
}

inline int record_shell_command(const char *command)
{
    shell_commands().push_back(command);
    return 0;
}

class GpioFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = tmp_.file("root");
        MakeDirs(root_ + "/dev");
        MakeDirs(root_ + "/tmp");
        gpio_file_ = root_ + "/dev/brio_gpio";
        WriteFile(gpio_file_, "");
        terminal_root_.reset(new ScopedTerminalRoot(root_));
        qx5_outputs_reset();
        for (int i = 0; i < QX5_ISOBUS_STATUS_SIZE; ++i) ISOBUSVT_cycle_status[i] = 0;
        ASSERT_EQ(R8K2_SUCCESS, qx5_open_gpio());
        gpio_requests().clear();
        shell_commands().clear();
        qx5_gpio_set_request_observer(record_gpio_request);
        qx5_shell_set_runner(record_shell_command);
    }
    void TearDown() override
    {
        qx5_gpio_set_request_observer(nullptr);
        qx5_shell_set_runner(nullptr);
        qx5_close_gpio();
        terminal_root_.reset();
    }
    // The byte of a pin in the file, or -1 when the file does not reach it.
    int pin(uint32_t n) const
    {
        const std::string bytes = ReadFile(gpio_file_);
        return n < bytes.size() ? (unsigned char)bytes[n] : -1;
    }
    // Drives an input from outside, as the board would.
    void drive(uint32_t n, unsigned char value) const
    {
        std::string bytes = ReadFile(gpio_file_);
        if (bytes.size() <= n) bytes.resize(n + 1, '\0');
        bytes[n] = (char)value;
        WriteFile(gpio_file_, bytes);
    }

    TempDir tmp_;
    std::string root_, gpio_file_;
    std::unique_ptr<ScopedTerminalRoot> terminal_root_;
};

}  // namespace qx5test

#endif
