// Hardware outputs on the GPIO pin-byte file: the request order of set_gpio, each output's pin,
// the buzzer's intensity table and rule, the backlight command, and the device layer itself.
#include "qx5_outputs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "qx5_gpio_fixture.h"

using namespace qx5test;

namespace {

using OutputsTest = GpioFixture;

// The first call on pin 18 queries its configuration, configures it, then sets it. Later calls
// query and set only, which gives five requests in all.
TEST_F(OutputsTest, SetGpioConfiguresAnUnconfiguredPinFirst)
{
    ASSERT_EQ(R8K2_SUCCESS, set_gpio(18, 1));
    ASSERT_EQ(R8K2_SUCCESS, set_gpio(18, 0));
    const std::vector<GpioRequest> expected = {
        {QX5_GPIO_REQ_QUERY_CONFIG, 18, 0}, {QX5_GPIO_REQ_CONFIGURE, 18, 0}, {QX5_GPIO_REQ_SET_OUTPUT, 18, 1},
        {QX5_GPIO_REQ_QUERY_CONFIG, 18, 0}, {QX5_GPIO_REQ_SET_OUTPUT, 18, 0},
    };
    EXPECT_EQ(expected, gpio_requests());
    EXPECT_EQ(0, pin(18));
}

TEST_F(OutputsTest, GetGpioReadsTheInputByte)
{
    drive(19, 1);
    // The 7 makes it visible when a successful read overwrites the value.
    uint32_t value = 7;
    ASSERT_EQ(R8K2_SUCCESS, get_gpio(19, &value));
    EXPECT_EQ(1u, value);
    ASSERT_EQ(R8K2_SUCCESS, get_gpio(40, &value));
    // A read past the end of the file still succeeds.
    EXPECT_EQ(0u, value) << "a pin beyond the file reads as 0";
}

struct OutputCase {
    const char *name;
    void (*set)(int);
    uint32_t pin;
};

TEST_F(OutputsTest, EachOutputDrivesItsPin)
{
    // Keys backlight is pin 4 and the fan is pin 6.
    const OutputCase cases[] = {{"SetKeysBacklight", SetKeysBacklight, 4}, {"SetFan", SetFan, 6}};
    for (const OutputCase &c : cases) {
        c.set(1);
        EXPECT_EQ(1, pin(c.pin)) << c.name;
        c.set(0);
        EXPECT_EQ(0, pin(c.pin)) << c.name;
    }
}

// Before InitExternalBuzzer, setting the buzzer sends no request at all; after it, pin 11 follows.
TEST_F(OutputsTest, ExternalBuzzerOnlyAfterItsInitialisation)
{
    SetExternalBuzzer(1);
    EXPECT_TRUE(gpio_requests().empty());
    InitExternalBuzzer();
    SetExternalBuzzer(1);
    EXPECT_EQ(1, pin(11));
}

TEST_F(OutputsTest, BuzzerWithoutIntensityIsPinFive)
{
    SetBuzzerGpioValue(1);
    EXPECT_EQ(1, pin(5));
    // pin() gives -1 for a pin no request has written.
    EXPECT_EQ(-1, pin(6)) << "pin 6 is the fan and must not be touched";
    SetBuzzerGpioValue(0);
    EXPECT_EQ(0, pin(5));
}

// Worked row: n = 1 gives volume 3 and row {0, 1, 1}, so pin 5 is off and pins 6 and 16 are on.
// Full volume 4 uses pin 5 alone. Switching off clears all three pins.
TEST_F(OutputsTest, ReduceBuzzerIntensityPicksTheTableRow)
{
    // n -> volume: below 0 gives 4, above 4 gives 0, else 4 - n. Pins 5, 6, 16 per volume.
    const int table[5][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0}};
    const struct {
        int n, volume;
    } cases[] = {{-1, 4}, {0, 4}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {5, 0}, {7, 0}};
    InitBuzzerIntensity();
    for (const auto &c : cases) {
        ReduceBuzzerIntensity(c.n);
        SetBuzzerGpioValue(1);
        EXPECT_EQ(table[c.volume][0], pin(5)) << "n = " << c.n;
        EXPECT_EQ(table[c.volume][1], pin(6)) << "n = " << c.n;
        EXPECT_EQ(table[c.volume][2], pin(16)) << "n = " << c.n;
        SetBuzzerGpioValue(0);
        EXPECT_EQ(0, pin(5) + pin(6) + pin(16)) << "silent, n = " << c.n;
    }
}

TEST_F(OutputsTest, InitBuzzerIntensityStartsAtFullVolume)
{
    ReduceBuzzerIntensity(3);
    InitBuzzerIntensity();
    SetBuzzerGpioValue(1);
    EXPECT_EQ(1, pin(5));
    EXPECT_EQ(0, pin(6));
    EXPECT_EQ(0, pin(16));
}

struct BuzzerRuleCase {
    const char *name;
    unsigned char setting, isobus_asks, clicks, key, power_fail;
    int sounds;
};

// It sounds for the setting, for the ISOBUS request, or for key 14 while clicks are enabled. Power
// fail silences it even with every other input set.
TEST_F(OutputsTest, BuzzerRule)
{
    const BuzzerRuleCase cases[] = {
        {"silent", 0, 0, 1, 0, 0, 0},
        {"setting", 1, 0, 0, 0, 0, 1},
        {"isobus asks", 0, 1, 0, 0, 0, 1},
        {"key click", 0, 0, 1, 1, 0, 1},
        {"key without clicks", 0, 0, 0, 1, 0, 0},
        {"setting during power fail", 1, 1, 1, 1, 1, 0},
    };
    for (const BuzzerRuleCase &c : cases) {
        qx5_buzzer_on = c.setting;
        ISOBUSVT_cycle_status[QX5_ISOBUS_FLAG_BUZZER] = c.isobus_asks;
        qx5_key_click_enable = c.clicks;
        qx5_vela_keys[14] = c.key;
        power_fail = c.power_fail;
        SetBuzzer();
        EXPECT_EQ(c.sounds, pin(5)) << c.name;
    }
}

// While the ISOBUS flag owns the buzzer, SetBuzzer sends no request, even during power fail, so
// pin 5 keeps its 1.
TEST_F(OutputsTest, BuzzerLeftAloneWhileTheIsobusHookOwnsIt)
{
    SetBuzzerGpioValue(1);
    gpio_requests().clear();
    ISOBUSVT_cycle_status[QX5_ISOBUS_FLAG_OWNS_BUZZER] = 1;
    power_fail = 1;
    SetBuzzer();
    EXPECT_TRUE(gpio_requests().empty());
    EXPECT_EQ(1, pin(5));
}

// The backlight is switched by a shell echo to fb0's bkl_enable below the terminal root, not
// through GPIO.
TEST_F(OutputsTest, BacklightSwitchIsAShellCommandOnTheResolvedPath)
{
    SetBacklight(1);
    SetBacklight(0);
    const std::vector<std::string> expected = {"echo 1 > " + root_ + "/sys/class/graphics/fb0/bkl_enable",
                                               "echo 0 > " + root_ + "/sys/class/graphics/fb0/bkl_enable"};
    EXPECT_EQ(expected, shell_commands());
}

// After the fixture's setup, shutdown is enabled; any nonzero argument is stored as 1.
TEST_F(OutputsTest, PowerFailStateAndShutdownEnable)
{
    EXPECT_EQ(0, GetPowerFail());
    power_fail = 1;
    EXPECT_EQ(1, GetPowerFail());
    EXPECT_EQ(1, power_fail_enable);
    SetPowerFailShutDown(0);
    EXPECT_EQ(0, power_fail_enable);
    SetPowerFailShutDown(5);
    EXPECT_EQ(1, power_fail_enable);
}

// Without a device file, opening returns -112 and prints the failure. Later set_gpio calls return
// -3 because no descriptor is open.
TEST_F(OutputsTest, MissingDeviceIsReported)
{
    unlink(gpio_file_.c_str());
    ::testing::internal::CaptureStdout();
    const R8K2_ERR_t err = qx5_open_gpio();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(-112, err);
    EXPECT_EQ(-1, fd_gpio);
    EXPECT_NE(std::string::npos, out.find("GPIO - Device not present: FAIL")) << out;
    EXPECT_EQ(-3, set_gpio(4, 1)) << "no device open";
}

// The device layer itself, below a temporary terminal root.
class GpioLayer : public ::testing::Test {
protected:
    TempDir tmp_;
    // Declared after tmp_, so the directory already exists when the root is set to it.
    ScopedTerminalRoot root_{tmp_.path()};
};

// Each layer call returns -1 and reports its cause in errno. fd starts at 0, so the final check
// shows that a failed open writes -1.
TEST_F(GpioLayer, FailuresComeBackWithErrno)
{
    int fd = 0;
    uint32_t value = 0;
    struct Case {
        const char *name;
        std::function<int()> call;
        int error;
    };
    const Case cases[] = {
        {"null path", [&] { return qx5_gpio_open(nullptr, 1, &fd); }, EINVAL},
        {"null descriptor", [&] { return qx5_gpio_open("/dev/null", 1, nullptr); }, EINVAL},
        {"missing device", [&] { return qx5_gpio_open("/nonexistent/brio_gpio", 1, &fd); }, ENOENT},
        {"read, bad descriptor", [&] { return qx5_gpio_read_input(-1, 19, &value); }, EBADF},
        {"read, null value", [&] { return qx5_gpio_read_input(0, 19, nullptr); }, EINVAL},
        {"query, null answer", [&] { return qx5_gpio_query_config(0, 19, nullptr); }, EINVAL},
        {"set, bad descriptor", [&] { return qx5_gpio_set_output(-1, 4, 1); }, EBADF},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(-1, c.call()) << c.name;
        EXPECT_EQ(c.error, errno) << c.name;
    }
    EXPECT_EQ(-1, fd) << "a failed open leaves no descriptor";
}

// One byte per pin: writing QX5_GPIO_FILE_MAX_PIN grows the empty file to MAX_PIN + 1 bytes, and
// the next pin up is rejected with EINVAL.
TEST_F(GpioLayer, PinBeyondTheFileRangeFails)
{
    WriteFile(tmp_.file("gpio"), "");
    int fd = -1;
    ASSERT_EQ(0, qx5_gpio_open(tmp_.file("gpio").c_str(), 1, &fd));
    errno = 0;
    EXPECT_EQ(-1, qx5_gpio_set_output(fd, QX5_GPIO_FILE_MAX_PIN + 1, 1));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, qx5_gpio_set_output(fd, QX5_GPIO_FILE_MAX_PIN, 1));
    EXPECT_EQ((long)QX5_GPIO_FILE_MAX_PIN + 1, FileSize(tmp_.file("gpio")));
    qx5_gpio_close(fd);
}

// With 0 as the second argument, a regular file is refused with ENODEV and fd is set to -1. With 1
// it is accepted.
TEST_F(GpioLayer, RegularFileIsTheDeviceOnlyWhereAllowed)
{
    // In production a regular file at the device path is no device: opening it must fail
    // rather than let the outputs and the power-fail input act on a file.
    WriteFile(tmp_.file("gpio"), "");
    int fd = 7;
    errno = 0;
    EXPECT_EQ(-1, qx5_gpio_open(tmp_.file("gpio").c_str(), 0, &fd));
    EXPECT_EQ(ENODEV, errno);
    EXPECT_EQ(-1, fd);
    ASSERT_EQ(0, qx5_gpio_open(tmp_.file("gpio").c_str(), 1, &fd));
    qx5_gpio_close(fd);
    // A character device is the device either way.
    ASSERT_EQ(0, qx5_gpio_open("/dev/null", 0, &fd));
    qx5_gpio_close(fd);
}

TEST_F(GpioLayer, CharacterDeviceGetsRealRequests)
{
    // /dev/null is a character device without GPIO requests: the ioctl is refused, where the
    // pin-byte file would have accepted the write.
    int fd = -1;
    ASSERT_EQ(0, qx5_gpio_open("/dev/null", 0, &fd));
    errno = 0;
    EXPECT_EQ(-1, qx5_gpio_set_output(fd, 4, 1));
    EXPECT_NE(0, errno);
    uint32_t value = 0;
    EXPECT_EQ(-1, qx5_gpio_read_input(fd, 19, &value));
    qx5_gpio_close(fd);
}

}  // namespace

namespace {

// Plain paths stay as they are. Others are wrapped in single quotes, an embedded quote is closed,
// escaped and reopened, and an empty string becomes ''.
TEST(ShellQuote, PathsStayOneShellWord)
{
    EXPECT_EQ("../qx5_data/eeprom", qx5_shell_quote("../qx5_data/eeprom"));
    EXPECT_EQ("'/tmp/a b/x'", qx5_shell_quote("/tmp/a b/x"));
    EXPECT_EQ("'/tmp/it'\\''s; rm x'", qx5_shell_quote("/tmp/it's; rm x"));
    EXPECT_EQ("''", qx5_shell_quote(""));
}

}  // namespace
