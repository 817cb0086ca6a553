#include "R8K2_EOL_API.h"

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <memory>
#include <string>

#include "R8K2_L2_common.h"
#include "R8K2_P3LF.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_kbt_controller.h"
#include "qx5_s19_test_support.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"

namespace {

std::string last;
int Msg(const char *text)
{
    last = std::string("msg:") + text;
    return 0;
}
template <char slot>
int Stop(unsigned status, int value, const char *text)
{
    last = std::string(1, slot) + ":" + std::to_string(status) + "/" + std::to_string(value) + "/" + text;
    return 1;
}

// The defaults log their line at level 3 and let the operation go on; installed functions are
// called with the arguments unchanged and their answer is passed back.
TEST(CallbackSlots, DefaultsLogThenInstalledFunctionsAnswer)
{
    qx5test::TempDir dir;
    R8K2_LOG_SetLogFilePath(dir.file("marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(3);
    EXPECT_EQ(R8K2_EOL_API_Msg("hello"), 0);
    EXPECT_EQ(R8K2_EOL_LoadParametersStatusCallback(10, -3, "load"), 0);
    EXPECT_EQ(R8K2_EOL_SaveParametersStatusCallback(20, 0, "save"), 0);
    EXPECT_EQ(R8K2_EOL_CalibrationsStatusCallback(30, -1, "cal"), 0);
    R8K2_LOG_SetVerboseLevel(1);
    const std::string log = qx5test::ReadFile(dir.file("marlin.log"));
    for (const char *line : {"R8K2_EOL_API_Msg(\"hello\")\n", "R8K2_PUXX_LoadParametersStatusCallback(10, -3, \"load\")\n",
                             "R8K2_EOL_SaveParametersStatusCallback(20, 0, \"save\")\n",
                             "R8K2_EOL_CalibrationsStatusCallback(30, -1, \"cal\")\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // A function of its own in each slot, so that a setter that fills another slot is caught.
    R8K2_EOL_Set_API_Msg_Callback(Msg);
    R8K2_EOL_Set_LoadParametersStatusCallback(Stop<'L'>);
    R8K2_EOL_Set_SaveParametersStatusCallback(Stop<'S'>);
    R8K2_EOL_Set_CalibrationsStatusCallback(Stop<'C'>);
    EXPECT_EQ(R8K2_EOL_API_Msg("unit A"), 0);
    EXPECT_EQ(last, "msg:unit A");
    EXPECT_EQ(R8K2_EOL_LoadParametersStatusCallback(1, 2, "x"), 1);
    EXPECT_EQ(last, "L:1/2/x");
    EXPECT_EQ(R8K2_EOL_SaveParametersStatusCallback(3, 4, "y"), 1);
    EXPECT_EQ(last, "S:3/4/y");
    EXPECT_EQ(R8K2_EOL_CalibrationsStatusCallback(5, -6, "z"), 1);
    EXPECT_EQ(last, "C:5/-6/z");
}

TEST(CallbackSlotsDeathTest, NullIsNotAccepted)
{
    EXPECT_DEATH(R8K2_EOL_Set_API_Msg_Callback(nullptr), "");
    EXPECT_DEATH(R8K2_EOL_Set_CalibrationsStatusCallback(nullptr), "");
}

}  // namespace

// ---- the script API ----

namespace {

TEST(ScriptApi, FileNamesMadeAbsolute)
{
    const std::string dir = "/tmp/cfg";
    R8K2_P3LF_SetEolCfgDir(dir.c_str());
    const std::string long_name(300, 'n');
    const struct {
        std::string name, path;
    } cases[] = {
        {"app.s19", "/tmp/cfg/app.s19"},
        {"sub/app.s19", "/tmp/cfg/sub/app.s19"},
        {"/abs/app.s19", "/abs/app.s19"},
        {"C:\\cfg\\app.s19", "C:\\cfg\\app.s19"},
        {"z:", "z:"},
        {"\\\\server\\app.s19", "\\\\server\\app.s19"},
        {"\\app.s19", "/tmp/cfg/\\app.s19"},  // one backslash is no absolute name
        {"1:app.s19", "/tmp/cfg/1:app.s19"},  // a digit is no drive letter
        {"ab:app.s19", "/tmp/cfg/ab:app.s19"},
        {"", "/tmp/cfg/"},
        {"/" + long_name, ("/" + long_name).substr(0, 255)},
        {long_name, ("/tmp/cfg/" + long_name).substr(0, 255)},
    };
    for (const auto &c : cases) {
        char out[256];
        prepend_executionpath_to_filename(c.name.c_str(), out, sizeof out);
        EXPECT_EQ(out, c.path) << c.name;
    }
    char small[6];
    prepend_executionpath_to_filename("app.s19", small, sizeof small);
    EXPECT_STREQ(small, "/tmp/");
    R8K2_P3LF_SetEolCfgDir("");
}

class ScriptApiLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        R8K2_LOG_SetLogFilePath(dir_.file("marlin.log").c_str());
        R8K2_P3LF_SetEolCfgDir(dir_.path().c_str());
        *R8K2_EOL_API_GetDevParam() = R8K2_WINLOADER_DEV_PARAMS_t{};
    }
    bool Logged(const std::string &line) { return qx5test::ReadFile(dir_.file("marlin.log")).find(line) != std::string::npos; }

    qx5test::TempDir dir_;
};

// A dictionary is found below the configuration directory or at an absolute path; a later one
// replaces (and releases) the earlier.
TEST_F(ScriptApiLog, SetDictionary)
{
    qx5test::WriteFile(dir_.file("station.dict"), qx5test::ReadFile(QX5_TEST_DATA_DIR "/dict/station.dict"));
    EXPECT_EQ(R8K2_EOL_API_SetDictionary("station.dict"), R8K2_SUCCESS);
    ASSERT_NE(R8K2_EOL_API_GetDictionary(), nullptr);
    EXPECT_EQ(R8K2_PDICT_GetVarCount(R8K2_EOL_API_GetDictionary()), 9);
    EXPECT_EQ(R8K2_EOL_API_SetDictionary(QX5_TEST_DATA_DIR "/dict/station.dict"), R8K2_SUCCESS);
    EXPECT_NE(R8K2_EOL_API_GetDictionary(), nullptr);

    const std::string long_name = "/" + std::string(299, 'd');
    for (const std::string &name : {std::string("missing.dict"), std::string("C:\\station.dict"), long_name}) {
        EXPECT_EQ(R8K2_EOL_API_SetDictionary(name.c_str()), -1) << name;
        EXPECT_TRUE(Logged("R8K2_EOL_API_SetDictionary: file " + name + " is not accessible\n")) << name;
    }
    EXPECT_EQ(R8K2_EOL_API_SetDictionary(nullptr), -3);
}

TEST_F(ScriptApiLog, ChecksBeforeAnyTraffic)
{
    EXPECT_EQ(R8K2_EOL_API_Connect(1, "250"), -1);
    EXPECT_TRUE(Logged("trying to connect to hwtype == 1 != 2\n"));
    EXPECT_EQ(R8K2_EOL_API_Connect(2, nullptr), -3);
    EXPECT_EQ(R8K2_EOL_API_CalibrationDownload_KBT(1, 3, 0, 0, 1, 4, "c.bin"), -1);
    EXPECT_TRUE(Logged("ERROR: R8K2_EOL_API_CalibrationDownload: wrong value for parameter partype (it must be either "
                       "4 for calibrations or 5 for black box)"));
    strcpy(R8K2_EOL_API_GetDevParam()->memini.deviceName, "OTHER");
    EXPECT_EQ(R8K2_EOL_API_LoadFPGA(), -1);
    EXPECT_TRUE(Logged("ERROR: R8K2_EOL_API_LoadFPGA: this functino is not allowed for target device OTHER\n"));
    EXPECT_EQ(R8K2_EOL_API_ProgramVELA(5, nullptr), -3);
    EXPECT_EQ(R8K2_EOL_API_Sleep(0), R8K2_SUCCESS);
    EXPECT_FALSE(R8K2_L2_IsOpen());
}

// The API over the simulated controllers on the virtual bus.
class ScriptApiBench : public ScriptApiLog {
protected:
    void SetUp() override
    {
        ScriptApiLog::SetUp();
        R8K2_LOG_SetVerboseLevel(2);
        ASSERT_EQ(R8K2_PMEMINI_ParseFile(QX5_TEST_DATA_DIR "/winloader/memory.ini"), R8K2_SUCCESS);
    }

    static qx5sim::KbtBootLoaderOptions BootLoader(uint8_t node_byte)
    {
        qx5sim::KbtBootLoaderOptions o;
        o.node_byte = node_byte;
        o.hwcode = 18;
        o.cputype = 5;
        EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&o.device, 18, 5, node_byte >> 7), R8K2_SUCCESS);
        return o;
    }

    std::string S19(const std::string &name, const qx5test::S19Image &image)
    {
        return qx5test::MakeS19(dir_.path(), name, image, 3);
    }

    void TearDown() override { R8K2_LOG_SetVerboseLevel(1); }

    qx5test::VirtualBench bench_{0, false};
};

TEST_F(ScriptApiBench, ConnectCatchProgramRestart)
{
    qx5sim::KbtControllerOptions o;
    o.boot = BootLoader(5);
    o.boot.unit = 3;
    o.boot.start_in_boot_loader = false;
    o.boot.erases_itself = true;  // ProgramFlash sends no erase commands
    o.debug_front = true;
    qx5sim::KbtControllerSim controller(o);
    ASSERT_TRUE(controller.Start(bench_.LinePath()));

    ASSERT_EQ(R8K2_EOL_API_Connect(2, "250"), R8K2_SUCCESS);
    EXPECT_TRUE(R8K2_L2_IsOpen());
    EXPECT_EQ(R8K2_EOL_API_Connect(2, "250"), -1);  // already open
    EXPECT_TRUE(Logged("CAN bus open failure (netname=\"250\")\n"));

    ASSERT_EQ(R8K2_EOL_API_BootLoader(5, (unsigned)-1, 0, "AB-12"), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_EOL_API_GetDevParam()->nodeid, 5);
    EXPECT_STREQ(R8K2_EOL_API_GetDevParam()->memini.deviceName, "AB-12");

    const qx5test::S19Image image = {{0xE08000, qx5test::FlashPattern(200, 1)}};
    S19("app.s19", image);
    EXPECT_EQ(R8K2_EOL_API_ProgramFlash("app.s19"), R8K2_SUCCESS);  // below the configuration directory
    EXPECT_EQ(R8K2_EOL_API_ProgramFlash("missing.s19"), -1);
    EXPECT_EQ(R8K2_EOL_API_LoadFPGA(), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_EOL_API_RestartApplication(0), R8K2_SUCCESS);
    EXPECT_FALSE(controller.boot_loader().InBootLoader());
    // Restarting an application that no longer listens is no failure of the script.
    EXPECT_EQ(R8K2_EOL_API_RestartApplication(0), R8K2_SUCCESS);
    EXPECT_TRUE(Logged("R8K2_WINLOADER_RestartApp has failed: CONTINUE...\n"));
    controller.Stop();
    EXPECT_EQ(controller.boot_loader().Flash(), qx5test::ProgrammedBytes(image));
    EXPECT_EQ(controller.boot_loader().Counters().write_faults, 0u);
    EXPECT_EQ(controller.boot_loader().Counters().fpga_loads, 1u);
    EXPECT_EQ(controller.boot_loader().Counters().restarts, 2u);  // the scan's and the script's
}

// The second CPU is programmed with bit 7 of the node byte set; afterwards the record names CPU 0
// again, whatever became of the second load.
TEST_F(ScriptApiBench, UpdateFlashOfBothCpus)
{
    const qx5test::S19Image image0 = {{0xE08000, qx5test::FlashPattern(100, 2)}};
    const qx5test::S19Image image1 = {{0xE08000, qx5test::FlashPattern(100, 3)}};
    S19("cpu0.s19", image0);
    S19("cpu1.s19", image1);
    const struct {
        const char *name;
        bool second_cpu_present;
        uint32_t dual_cpu;
        R8K2_ERR_t result;
    } cases[] = {
        {"both programmed", true, 1, R8K2_SUCCESS},
        {"memory.ini names one CPU", true, 0, -1},
        {"second CPU silent", false, 1, -1},
    };
    ASSERT_EQ(R8K2_EOL_API_Connect(2, "250"), R8K2_SUCCESS);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qx5sim::KbtBootLoaderSim cpu0(BootLoader(0x01));
        ASSERT_TRUE(cpu0.Start(bench_.LinePath()));
        std::unique_ptr<qx5sim::KbtBootLoaderSim> cpu1;
        if (c.second_cpu_present) {
            cpu1.reset(new qx5sim::KbtBootLoaderSim(BootLoader(0x81)));
            ASSERT_TRUE(cpu1->Start(bench_.LinePath()));
            R8K2_WINLOADER_DEV_PARAMS_t second;
            ASSERT_EQ(R8K2_WINLOADER_ActivateBoot(-1, 1, 3000, "AB-12", &second), R8K2_SUCCESS);
        }
        R8K2_WINLOADER_DEV_PARAMS_t *dev = R8K2_EOL_API_GetDevParam();
        ASSERT_EQ(R8K2_WINLOADER_ActivateBoot(-1, 0, 3000, "AB-12", dev), R8K2_SUCCESS);
        dev->memini.dualCPU = c.dual_cpu;
        EXPECT_EQ(R8K2_EOL_API_UpdateFlash("cpu0.s19", "cpu1.s19"), c.result);
        EXPECT_EQ(dev->nodeid, 0x01);
        EXPECT_EQ(dev->cpunum, 0);
        cpu0.Stop();
        EXPECT_EQ(cpu0.Flash(), qx5test::ProgrammedBytes(image0));
        EXPECT_EQ(cpu0.Counters().write_faults, 0u);
        if (cpu1) {
            cpu1->Stop();
            const std::map<uint32_t, uint8_t> none;
            EXPECT_EQ(cpu1->Flash(), c.dual_cpu == 1 ? qx5test::ProgrammedBytes(image1) : none);
        }
    }
    EXPECT_TRUE(Logged("ERROR: R8K2_EOL_API_UpdateFlash: cpu1 file name is specified but memory.ini parameter dualCPU "
                       "is not 1\n"));
}

}  // namespace
