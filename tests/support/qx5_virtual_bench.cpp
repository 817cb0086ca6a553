#include "qx5_virtual_bench.h"

#include <gtest/gtest.h>

#include "R8K2_L2_common.h"
#include "qx5_can_test_support.h"

namespace qx5test {

// root_ is built from dir_.path() here, so dir_ must stay declared before root_; QX5_ROOT is then
// set before hub_ starts.
VirtualBench::VirtualBench(unsigned bitrate_kbit, bool open_line, unsigned tx_queue_frames) : root_(dir_.path())
{
    MakeDirs(dir_.file("dev"));
    MakeDirs(dir_.file("tmp"));
    MakeDirs(dir_.file("usr/apps/etc"));
    qx5sim::CanBusOptions options;
    options.root = dir_.path();
    options.bitrate_kbit = bitrate_kbit;
    options.tx_queue_frames = tx_queue_frames;
    std::string error;
    EXPECT_TRUE(hub_.Start(options, &error)) << error;
    if (open_line) {
        EXPECT_EQ(R8K2_L2_Open("0", 250), 0);
    }
}

VirtualBench::~VirtualBench()
{
    // The library line and the peers are closed while the hub is still running; the hub stops
    // last.
    if (R8K2_L2_IsOpen()) R8K2_L2_Close();
    for (int fd : peers_) qx5_can_close(fd);
    hub_.Stop();
}

int VirtualBench::OpenPeer(unsigned line)
{
    int fd = qx5_can_open(hub_.LinePath(line).c_str());
    EXPECT_GE(fd, 0);
    // Only valid descriptors are recorded, so the destructor never tries to close a failed -1.
    if (fd >= 0) peers_.push_back(fd);
    return fd;
}

void VirtualBench::PeerSend(int fd, unsigned long id, bool extended, const std::string &bytes)
{
    const canmsg_t m = CanRecord(id, extended ? MSG_EXT : 0, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    EXPECT_TRUE(WriteRecords(fd, {m}));
}

}  // namespace qx5test
