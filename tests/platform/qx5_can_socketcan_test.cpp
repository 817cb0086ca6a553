// The SocketCAN line's pure parts, on any host: which line maps to which interface, frame and
// record conversions, the kernel filter, and opening a mapped line whose interface is missing.
// The parts that need the kernel's CAN stack are tested in tests/socketcan/ inside a machine.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/can/error.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "qx5_can_device.h"
#include "qx5_can_socketcan.h"
#include "qx5_test_support.h"

namespace {

std::vector<std::string> notices;
void keep_notice(const char *text) { notices.push_back(text); }

using qx5test::WriteFile;

// Creates usr/apps/etc below the temporary root and returns its path; the mapping tests write
// can0.conf and can1.conf there, and ScopedTerminalRoot points the lookups at that root.
std::string conf_dir(const qx5test::TempDir &root)
{
    qx5test::MakeDirs(root.path() + "/usr/apps/etc");
    return root.path() + "/usr/apps/etc";
}

TEST(SocketCanMapping, ListNamesOneInterfacePerLine)
{
    const struct {
        const char *value;
        unsigned line;
        const char *interface;
    } cases[] = {
        {"can0,can1", 0, "can0"},      {"can0,can1", 1, "can1"},     {"vcan0", 0, "vcan0"},
        {"vcan0", 1, ""},              {" vcan0 , vcan1 ", 1, "vcan1"}, {",can1", 0, ""},
        {",can1", 1, "can1"},          {"can0,", 1, ""},              {"can0,can1,can2", 2, "can2"},
        {"a234567890123456", 0, ""},  // longer than an interface name can be
        {"a23456789012345", 0, "a23456789012345"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qx5_socketcan_from_list(c.value, c.line), c.interface) << c.value << " line " << c.line;
    // A null list gives "" just as an empty entry does.
    EXPECT_EQ(qx5_socketcan_from_list(nullptr, 0), "");
}

TEST(SocketCanMapping, VariableFirstThenConfigurationFileElseTheDevice)
{
    qx5test::TempDir root;
    qx5test::ScopedTerminalRoot terminal(root.path());
    const std::string dir = conf_dir(root);
    {
        // An empty value makes the lookup fall through to the configuration files, as the
        // expectations below show.
        qx5test::ScopedEnvironmentVariable unset(QX5_SOCKETCAN_ENV, "");
        EXPECT_EQ(qx5_socketcan_interface(0), "") << "no variable, no file: the device";
        // The spaces around "slcan0" are trimmed. The same file gives bitrate 500, so one file
        // holds both the interface and the rate.
        WriteFile(dir + "/can0.conf", "[CAN0]\nbitrate=500\nSA=18\nsocketcan = slcan0 \n");
        WriteFile(dir + "/can1.conf", "[CAN1]\nbitrate=250\nSA=18\n");
        EXPECT_EQ(qx5_socketcan_interface(0), "slcan0");
        EXPECT_EQ(qx5_socketcan_interface(1), "") << "a file without the key keeps its device";
        EXPECT_EQ(qx5_socketcan_bitrate_kbit(0), 500u);
        EXPECT_EQ(qx5_socketcan_bitrate_kbit(1), 250u);
        EXPECT_EQ(qx5_socketcan_interface(2), "") << "only lines 0 and 1 exist";
    }
    qx5test::ScopedEnvironmentVariable both(QX5_SOCKETCAN_ENV, "vcan0,vcan1");
    EXPECT_EQ(qx5_socketcan_interface(0), "vcan0") << "the variable decides over the file";
    EXPECT_EQ(qx5_socketcan_interface(1), "vcan1");
}

TEST(SocketCanMapping, BitRateFromTheConfigurationFileOr250)
{
    qx5test::TempDir root;
    qx5test::ScopedTerminalRoot terminal(root.path());
    const std::string dir = conf_dir(root);
    EXPECT_EQ(qx5_socketcan_bitrate_kbit(0), 250u) << "no file";
    // 125 and 1000 are taken. "x", 0, 2000 and a file without the key all fall back to 250, so the
    // limits lie somewhere between 1 and 1999 inclusive.
    const struct {
        const char *text;
        unsigned kbit;
    } cases[] = {{"bitrate=125\n", 125}, {"bitrate=x\n", 250}, {"bitrate=0\n", 250}, {"bitrate=2000\n", 250},
                 {"SA=20\n", 250},       {"bitrate = 1000\n", 1000}};
    for (const auto &c : cases) {
        // can0.conf is overwritten for each case, so every value is read on its own.
        WriteFile(dir + "/can0.conf", c.text);
        EXPECT_EQ(qx5_socketcan_bitrate_kbit(0), c.kbit) << c.text;
    }
}

TEST(SocketCanMapping, OnlyLinePathsAreMapped)
{
    // Only a final component of can0 or can1 directly below a directory named dev counts. The
    // relative "dev/can0" maps, while "/tmp/mydev/can0", "/dev/can2", "can0" and null give -1.
    const struct {
        const char *path;
        int line;
    } cases[] = {{"/dev/can0", 0},     {"/dev/can1", 1},      {"/tmp/root/dev/can1", 1}, {"/dev/can2", -1},
                 {"/dev/can", -1},     {"/dev/can0x", -1},    {"/tmp/mydev/can0", -1},   {"/tmp/can0", -1},
                 {"dev/can0", 0},      {"/dev/ttyS0", -1},    {"can0", -1},              {nullptr, -1}};
    for (const auto &c : cases) EXPECT_EQ(qx5_can_line_of_path(c.path), c.line) << (c.path ? c.path : "null");
}

// Data and remote frames, 11 and 29 bits, both directions.
TEST(SocketCanFrames, FramesAndRecordsConvertBothWays)
{
    // Each case pairs the kernel identifier, with its format and remote flags, with the record's
    // flags and bare identifier. For example, 0x18EF1200 with CAN_EFF_FLAG becomes id 0x18EF1200
    // with MSG_EXT.
    const struct {
        canid_t can_id;
        uint8_t dlc;
        int flags;
        unsigned long id;
    } cases[] = {
        {0x705, 8, 0, 0x705},
        {0x7FF, 0, 0, 0x7FF},
        {0x18EF1200u | CAN_EFF_FLAG, 8, MSG_EXT, 0x18EF1200u},
        {0x1FFFFFFFu | CAN_EFF_FLAG, 3, MSG_EXT, 0x1FFFFFFFu},
        {0x005 | CAN_EFF_FLAG, 1, MSG_EXT, 0x005},
        {0x123 | CAN_RTR_FLAG, 4, MSG_RTR, 0x123},
        {0x1ABCDEF0u | CAN_EFF_FLAG | CAN_RTR_FLAG, 8, MSG_EXT | MSG_RTR, 0x1ABCDEF0u},
    };
    for (const auto &c : cases) {
        struct can_frame frame;
        memset(&frame, 0, sizeof frame);
        frame.can_id = c.can_id;
        frame.can_dlc = c.dlc;
        // Remote frames keep a zero payload. The round trip below compares all 8 data bytes of an
        // uninitialised frame, so from_record must fill the unused bytes the same way.
        if (!(c.flags & MSG_RTR))
            for (unsigned k = 0; k < c.dlc; ++k) frame.data[k] = (uint8_t)(0xA0 + k);
        // The 123456789 nanoseconds reach the record as 123456 microseconds, truncated rather than
        // rounded.
        const struct timespec when = {1700000000, 123456789};
        canmsg_t rec;
        ASSERT_TRUE(qx5_socketcan_to_record(frame, &when, &rec)) << std::hex << c.can_id;
        EXPECT_EQ(rec.flags, c.flags) << std::hex << c.can_id;
        EXPECT_EQ(rec.id, c.id);
        EXPECT_EQ(rec.length, c.dlc);
        EXPECT_EQ(rec.timestamp.tv_sec, 1700000000);
        EXPECT_EQ(rec.timestamp.tv_usec, 123456);
        EXPECT_EQ(memcmp(rec.data, frame.data, c.dlc), 0);
        struct can_frame back;
        ASSERT_TRUE(qx5_socketcan_from_record(rec, &back));
        EXPECT_EQ(back.can_id, c.can_id);
        EXPECT_EQ(back.can_dlc, c.dlc);
        EXPECT_EQ(memcmp(back.data, frame.data, sizeof frame.data), 0);
    }
}

TEST(SocketCanFrames, RecordsTheKernelCannotCarryAreRefused)
{
    canmsg_t rec;
    // The record is zeroed once; each case then overwrites only flags, id and length.
    memset(&rec, 0, sizeof rec);
    struct can_frame frame;
    // Refused records: a standard id above 0x7FF, an extended id above 29 bits, a length above 8
    // or below 0, and the status record's own id.
    const struct {
        int flags;
        unsigned long id;
        short length;
    } refused[] = {{0, 0x800, 1},       {MSG_EXT, 0x20000000ul, 1}, {0, 0x100, 9},
                   {0, 0x100, -1},      {0, CAN_STATUS_RECORD_ID, 0}};
    for (const auto &r : refused) {
        rec.flags = r.flags;
        rec.id = r.id;
        rec.length = r.length;
        EXPECT_FALSE(qx5_socketcan_from_record(rec, &frame)) << std::hex << r.id << " length " << r.length;
    }
}

// Error frames become the driver's status records, as the layers above read them.
TEST(SocketCanFrames, ErrorFramesBecomeStatusRecords)
{
    // The error class travels in can_id and the controller detail in data[1]. Combined classes OR
    // their flags together. The return to error-active and a restart produce no record, so
    // to_record returns false for them.
    const struct {
        canid_t can_id;
        uint8_t crtl;
        bool kept;
        int flags;
    } cases[] = {
        {CAN_ERR_BUSOFF, 0, true, MSG_BUSOFF},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_RX_PASSIVE, true, MSG_PASSIVE},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE, true, MSG_PASSIVE},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING, true, MSG_WARNING},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW, true, MSG_OVR},
        {CAN_ERR_CRTL | CAN_ERR_BUSOFF, CAN_ERR_CRTL_TX_PASSIVE, true, MSG_BUSOFF | MSG_PASSIVE},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE, false, 0},
        {CAN_ERR_RESTARTED, 0, false, 0},
    };
    for (const auto &c : cases) {
        struct can_frame frame;
        memset(&frame, 0, sizeof frame);
        frame.can_id = c.can_id | CAN_ERR_FLAG;
        frame.can_dlc = CAN_ERR_DLC;
        frame.data[1] = c.crtl;
        canmsg_t rec;
        // Error frames are passed without a timestamp.
        EXPECT_EQ(qx5_socketcan_to_record(frame, nullptr, &rec), c.kept) << std::hex << c.can_id << " " << (int)c.crtl;
        if (!c.kept) continue;
        EXPECT_EQ(rec.id, CAN_STATUS_RECORD_ID);
        EXPECT_EQ(rec.flags, c.flags);
    }
}

// The kernel's match "(received & can_mask) == (can_id & can_mask)" on the received identifier
// with its format flag must take exactly the frames the library's acceptance test takes.
TEST(SocketCanFilter, KernelFilterTakesWhatTheAcceptanceTestTakes)
{
    const uint32_t masks[] = {0, 0x7FF, 0x1FFFFFFF, 0x00F, 0x700, 0x1FFFF800, 0x0FF00FF};
    const uint32_t values[] = {0, 0x705, 0x7FF, 0x1FFFFFFF, 0x18EF1200, 0x012};
    const uint32_t ids[] = {0, 0x705, 0x7FF, 0x70F, 0x715, 0x005, 0x18EF1200, 0x18EF12FF, 0x1FFFFFFF, 0x012, 0x10000705};
    unsigned taken = 0, refused = 0;
    for (uint32_t mask : masks)
        for (uint32_t value : values) {
            const struct can_filter f = qx5_socketcan_filter(mask, value);
            for (uint32_t id : ids)
                for (int extended = 0; extended < 2; ++extended) {
                    // A standard frame carries only 11 bits, so larger ids are tried only as
                    // extended frames.
                    if (!extended && id > 0x7FF) continue;
                    const canid_t received = id | (extended ? CAN_EFF_FLAG : 0);
                    const bool kernel = (received & f.can_mask) == (f.can_id & f.can_mask);
                    // In the library's test, mask marks don't-care bits, and every other bit of id
                    // must equal value's bit. With mask 0x00F and value 0x705, ids 0x705 and 0x70F
                    // are taken, but 0x715 is refused because 0x71F differs from 0x70F.
                    const bool library = (id | mask) == (mask | value);
                    EXPECT_EQ(kernel, library) << std::hex << "mask " << mask << " value " << value << " id " << id
                                               << (extended ? " extended" : "");
                    (library ? taken : refused)++;
                }
        }
    // Ensures the grid has cases on both sides, so agreement cannot come from every pair being
    // taken or every pair being refused.
    EXPECT_GT(taken, 0u);
    EXPECT_GT(refused, 0u);
}

// A mapped line whose interface does not exist fails to open and says why; the virtual line's
// socket at the same path is not opened in its place.
TEST(SocketCanOpen, MissingInterfaceFailsAndSaysSo)
{
    qx5test::TempDir root;
    qx5test::ScopedEnvironmentVariable mapped(QX5_SOCKETCAN_ENV, "qx5nosuch0");
    qx5test::MakeDirs(root.path() + "/dev");
    // A plain file stands where the virtual line's socket would be. The open must still fail with
    // ENODEV instead of using that path.
    WriteFile(root.path() + "/dev/can0", "");
    notices.clear();
    qx5_can_set_notice_handler(keep_notice);
    // errno is cleared so that ENODEV can only come from the open.
    errno = 0;
    EXPECT_EQ(qx5_can_open((root.path() + "/dev/can0").c_str()), -1);
    EXPECT_EQ(errno, ENODEV);
    // The handler is removed before the ASSERT, so a failure there does not leave keep_notice
    // installed for later tests.
    qx5_can_set_notice_handler(nullptr);
    // Exactly one notice must be raised, and it must name the missing interface.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("qx5nosuch0"), std::string::npos) << notices[0];
}

}  // namespace
