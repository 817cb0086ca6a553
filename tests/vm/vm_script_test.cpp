// scripts/vm.sh, the virtual machines on Debian's own kernel in which the SocketCAN tests run:
// the command's exit status and output come back, vcan0/vcan1 carry can-utils' frames, the
// checkout is writable from inside, the emulated SJA1000 boards take a bit rate and carry frames
// on their own line only, and a run that hits its bound or loses its machine fails saying so.
// Each case boots a machine (tens of seconds under software emulation), so they are few.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

const std::string kVmScript = QX5_TEST_DATA_DIR "/../../scripts/vm.sh";
// Below the run's own bound, which lies below ctest's limit for the test.
const std::string kVmBound = "200";
// A machine with boards boots on one processor with an instruction-counted clock: several
// times slower on a loaded host.
const std::string kBoardsVmBound = "600";

struct VmRun {
    int status;
    std::string out;
    std::string err;
};

VmRun RunInVm(const std::vector<std::string> &options, const std::vector<std::string> &command,
              const std::string &bound = kVmBound)
{
    std::vector<std::string> argv = {"/bin/bash", kVmScript, "--timeout", bound};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    VmRun run{};
    const auto r = qx5test::RunCommand(argv, "", &run.err, std::chrono::seconds(std::stoi(bound) + 60));
    run.status = r.status;
    run.out = r.output;
    return run;
}

// A directory in the build, inside the checkout the machine sees writable (not /tmp, which is
// the machine's own).
class CheckoutDir {
public:
    CheckoutDir()
    {
        std::string tmpl = QX5_BUILD_DIR "vm_script_test.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(tmpl).string();
    }
    ~CheckoutDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Waits, inside the machine, until a raw socket receives on each named interface: a frame sent
// after that reaches the candump that opened it.
std::string WaitForReceivers(const std::vector<std::string> &interfaces)
{
    std::string condition;
    for (const auto &name : interfaces)
        condition += std::string(condition.empty() ? "" : " && ") + "grep -q '^ *" + name + " ' /proc/net/can/rcvlist_all";
    return "until " + condition + "; do sleep 0.1; done; ";
}

TEST(VmScript, VcanCarriesCanUtilsFramesAndTheCheckoutIsWritable)
{
    CheckoutDir dir;
    const std::string script = "set -e; echo scratch > /tmp/scratch; pwd; "
                               "candump -n 2 -L vcan0 vcan1 > \"$1/dump.part\" & " +
                               WaitForReceivers({"vcan0", "vcan1"}) +
                               "cansend vcan0 123#DEADBEEF; cansend vcan1 1ABCDE01#0102; wait $!; "
                               "mv \"$1/dump.part\" \"$1/dump\"";
    const auto run = RunInVm({}, {"sh", "-c", script, "sh", dir.path()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, std::filesystem::current_path().string() + "\n") << run.err;
    const std::string dump = qx5test::ReadFile(dir.path() + "/dump");
    EXPECT_NE(dump.find(") vcan0 123#DEADBEEF\n"), std::string::npos) << dump << run.err;
    EXPECT_NE(dump.find(") vcan1 1ABCDE01#0102\n"), std::string::npos) << dump << run.err;
}

TEST(VmScript, TheCommandsStatusOutputAndEnvironmentComeBack)
{
    // A value that needs quoting on its way through the machine's shell.
    qx5test::ScopedEnvironmentVariable probe("QX5_VM_PROBE", "it's \"$HOME\" `id` \\n");
    qx5test::ScopedEnvironmentVariable other("VM_SCRIPT_TEST_NOT_PASSED", "x");
    const auto run = RunInVm({}, {"sh", "-c", "printf '[%s] [%s]\\n' \"$QX5_VM_PROBE\" \"$VM_SCRIPT_TEST_NOT_PASSED\"; echo to-stderr >&2; exit 7"});
    EXPECT_EQ(run.status, 7) << run.out << run.err;
    EXPECT_EQ(run.out, "[it's \"$HOME\" `id` \\n] []\n") << run.err;
    EXPECT_NE(run.err.find("to-stderr\n"), std::string::npos) << run.err;
}

TEST(VmScript, ControllerBoardsTakeTheBitRateAndEachLineIsABusOfItsOwn)
{
    // Two boards per line: can0 and can1 on line 0, can2 and can3 on line 1. The frame can0 sends
    // reaches can1; can3's first frame is can2's, sent after can1 had line 0's. The machine has one
    // processor, so that a board's interrupt is taken before its sender runs again.
    const std::string script =
        "set -e; for i in 0 1 2 3; do ip link set can$i type can bitrate 250000; ip link set can$i up; done; "
        "ip -details link show can0; echo \"processors $(nproc)\"; "
        "candump -n 1 -L can1 > /tmp/line0 & line0=$!; candump -n 1 -L can3 > /tmp/line1 & line1=$!; " +
        WaitForReceivers({"can1", "can3"}) +
        "cansend can0 123#11223344; wait $line0; cansend can2 456#55; wait $line1; cat /tmp/line0 /tmp/line1";
    const auto run = RunInVm({"--controllers", "2"}, {"sh", "-c", script}, kBoardsVmBound);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const char *text : {"bitrate 250000", "ERROR-ACTIVE", "\nprocessors 1\n", ") can1 123#11223344\n", ") can3 456#55\n"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out << run.err;
    EXPECT_EQ(run.out.find("can3 123#"), std::string::npos) << run.out;
}

TEST(VmScript, ARunPastItsBoundIsKilledAndSaysSo)
{
    std::string err;
    const auto run = qx5test::RunCommand({"/bin/bash", kVmScript, "--timeout", "5", "--", "sleep", "100000"}, "", &err);
    EXPECT_EQ(run.status, 124) << run.output << err;
    EXPECT_NE(err.find("did not finish within 5 s (--timeout); qemu was killed"), std::string::npos) << err;
}

TEST(VmScript, AMachineThatEndsWithoutTheStatusIsAFailure)
{
    // The machine powers off under the command: no status comes back.
    const auto run = RunInVm({}, {"sh", "-c", "echo o > /proc/sysrq-trigger; sleep 100000"});
    EXPECT_EQ(run.status, 125) << run.out << run.err;
    EXPECT_NE(run.err.find("stopped before COMMAND's exit status"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the console's last lines"), std::string::npos) << run.err;
}

}  // namespace
