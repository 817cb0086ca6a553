#include "R8K2_EOL_API.h"

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_P3LF.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_RECORD.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_kbt_controller.h"
#include "qx5_s19_test_support.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_test_paths.h"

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
    // A restart that no boot loader acknowledges fails the script: a controller left in its boot
    // loader must never end in success.
    EXPECT_EQ(R8K2_EOL_API_RestartApplication(0), -1);
    EXPECT_TRUE(Logged("ERROR: R8K2_EOL_API_RestartApplication: node 5 did not take the restart (no acknowledgement "
                       "within 1500 ms): it may stay in its boot loader - error -161\n"));
    EXPECT_EQ(R8K2_EOL_API_RestartApplication(2), -1);
    controller.Stop();
    EXPECT_EQ(controller.boot_loader().Flash(), qx5test::ProgrammedBytes(image));
    EXPECT_EQ(controller.boot_loader().Counters().write_faults, 0u);
    EXPECT_EQ(controller.boot_loader().Counters().fpga_loads, 1u);
    EXPECT_EQ(controller.boot_loader().Counters().restarts, 2u);  // the scan's and the script's
}

// UpdateFlash programs both CPUs only when the last catch is CPU 0 of a controller that memory.ini
// describes as dual-CPU; anything else is refused before the first frame, so that neither CPU is
// touched (CPU 1 caught last would otherwise get both files). Afterwards the record names CPU 0.
TEST_F(ScriptApiBench, UpdateFlashOfBothCpus)
{
    const qx5test::S19Image image0 = {{0xE08000, qx5test::FlashPattern(100, 2)}};
    const qx5test::S19Image image1 = {{0xE08000, qx5test::FlashPattern(100, 3)}};
    S19("cpu0.s19", image0);
    S19("cpu1.s19", image1);
    const std::map<uint32_t, uint8_t> none;
    const struct {
        const char *name;
        bool second_cpu_present, cpu1_caught_last;
        uint32_t dual_cpu;
        R8K2_ERR_t result;
        bool cpu0_programmed, cpu1_programmed;
        const char *logged;
    } cases[] = {
        {"both programmed", true, false, 1, R8K2_SUCCESS, true, true, ""},
        {"memory.ini names one CPU", true, false, 0, -1, false, false,
         "ERROR: R8K2_EOL_API_UpdateFlash: AB-12 is no dual-CPU controller (memory.ini DualCPU=0): UpdateFlash takes "
         "one file for it - error -163\n"},
        {"CPU 1 caught last", true, true, 1, -1, false, false,
         "ERROR: R8K2_EOL_API_UpdateFlash: the last BootLoader caught CPU 1 of AB-12 at node 1: UpdateFlash "
         "programs from CPU 0, so catch CPU 1 first and CPU 0 last - error -163\n"},
        {"second CPU silent", false, false, 1, -1, true, false, ""},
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
        }
        R8K2_WINLOADER_DEV_PARAMS_t *dev = R8K2_EOL_API_GetDevParam(), other;
        const unsigned first = c.cpu1_caught_last ? 0 : 1;
        if (c.second_cpu_present) {
            ASSERT_EQ(R8K2_WINLOADER_ActivateBoot(-1, first, 3000, "AB-12", &other), R8K2_SUCCESS);
        }
        ASSERT_EQ(R8K2_WINLOADER_ActivateBoot(-1, 1 - first, 3000, "AB-12", dev), R8K2_SUCCESS);
        dev->memini.dualCPU = c.dual_cpu;
        const unsigned frames0 = cpu0.Counters().frames_received;
        EXPECT_EQ(R8K2_EOL_API_UpdateFlash("cpu0.s19", "cpu1.s19"), c.result);
        EXPECT_EQ(dev->nodeid, c.cpu1_caught_last ? 0x81 : 0x01);
        EXPECT_EQ(dev->cpunum, c.cpu1_caught_last ? 1 : 0);
        cpu0.Stop();
        EXPECT_EQ(cpu0.Flash(), c.cpu0_programmed ? qx5test::ProgrammedBytes(image0) : none);
        EXPECT_EQ(cpu0.Counters().write_faults, 0u);
        if (!c.cpu0_programmed) {
            EXPECT_EQ(cpu0.Counters().frames_received, frames0) << "a frame before the refusal";
        }
        if (cpu1) {
            cpu1->Stop();
            EXPECT_EQ(cpu1->Flash(), c.cpu1_programmed ? qx5test::ProgrammedBytes(image1) : none);
        }
        if (c.logged[0] != '\0') {
            EXPECT_TRUE(Logged(c.logged)) << c.logged;
        }
    }
}

// The whole dual-CPU controller (one device, one reset) through the script's BootLoader lines in
// either order: CPU 1 then CPU 0 programs both CPUs; CPU 0 then CPU 1 leaves CPU 1 caught last, and
// UpdateFlash refuses before its first frame instead of giving CPU 1 both files.
TEST_F(ScriptApiBench, DualCpuControllerCaughtInEitherOrder)
{
    const qx5test::S19Image image0 = {{0xE08000, qx5test::FlashPattern(100, 4)}};
    const qx5test::S19Image image1 = {{0xE08000, qx5test::FlashPattern(100, 5)}};
    S19("cpu0.s19", image0);
    S19("cpu1.s19", image1);
    const std::map<uint32_t, uint8_t> none;
    ASSERT_EQ(R8K2_EOL_API_Connect(2, "250"), R8K2_SUCCESS);
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "CPU 0 caught first" : "CPU 1 caught first");
        qx5sim::KbtControllerOptions o;
        o.boot = BootLoader(6);
        o.boot.unit = 7;
        o.boot.start_in_boot_loader = false;
        o.debug_front = true;
        o.dual_cpu = true;
        ASSERT_EQ(R8K2_PMEMINI_GetDeviceProperties(&o.second_device, 18, 5, 1), R8K2_SUCCESS);
        qx5sim::KbtControllerSim controller(o);
        ASSERT_TRUE(controller.Start(bench_.LinePath()));
        const unsigned first = reversed ? 0 : 1;
        ASSERT_EQ(R8K2_EOL_API_BootLoader(6, 7, first, "AB-12"), R8K2_SUCCESS);
        ASSERT_EQ(R8K2_EOL_API_BootLoader(6, 7, 1 - first, "AB-12"), R8K2_SUCCESS);
        EXPECT_EQ(R8K2_EOL_API_UpdateFlash("cpu0.s19", "cpu1.s19"), reversed ? -1 : R8K2_SUCCESS);
        if (!reversed) {
            EXPECT_EQ(R8K2_EOL_API_RestartApplication(0), R8K2_SUCCESS);
        }
        controller.Stop();
        EXPECT_EQ(controller.boot_loader().Flash(), reversed ? none : qx5test::ProgrammedBytes(image0));
        EXPECT_EQ(controller.second_boot_loader().Flash(), reversed ? none : qx5test::ProgrammedBytes(image1));
        EXPECT_EQ(controller.boot_loader().Counters().write_faults + controller.second_boot_loader().Counters().write_faults, 0u);
    }
}

// Each CPU is programmed and judged by its own memory.ini section: CPU 1's flash here lies at
// pages 0xF0..0xFF, CPU 0's at 0xE0..0xEF. A file for CPU 1 with data outside CPU 1's flash is
// refused before CPU 0's first frame, with words that name the addresses and the flash.
TEST_F(ScriptApiBench, EachCpuByItsOwnDescription)
{
    qx5test::WriteFile(dir_.file("CPU.dat"), qx5test::ReadFile(QX5_TEST_DATA_DIR "/winloader/CPU.dat"));
    const std::string section = "HWcode=18\nCPUcode=5\nDualCPU=1\nResetVectors=0xFFFF80\nBootName=KBT boot\n";
    qx5test::WriteFile(dir_.file("memory.ini"), "[AB-12]\nCPUnumber=0\n" + section +
                                                    "InternalFlashStart=0xE0\nInternalFlashEnd=0xEF\n\n[AB-12]\n"
                                                    "CPUnumber=1\n" + section +
                                                    "InternalFlashStart=0xF0\nInternalFlashEnd=0xFF\n");
    ASSERT_EQ(R8K2_PMEMINI_ParseFile(dir_.file("memory.ini").c_str()), R8K2_SUCCESS);
    const qx5test::S19Image image0 = {{0xE08000, qx5test::FlashPattern(100, 2)}};
    const qx5test::S19Image image1 = {{0xF08000, qx5test::FlashPattern(100, 3)}};
    S19("cpu0.s19", image0);
    S19("cpu1.s19", image1);
    S19("cpu1_low.s19", image0);  // CPU 0's addresses: outside CPU 1's flash
    const std::map<uint32_t, uint8_t> none;
    const struct {
        const char *cpu1_file;
        R8K2_ERR_t result;
        bool programmed;
    } cases[] = {{"cpu1.s19", R8K2_SUCCESS, true}, {"cpu1_low.s19", -1, false}};
    ASSERT_EQ(R8K2_EOL_API_Connect(2, "250"), R8K2_SUCCESS);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cpu1_file);
        qx5sim::KbtBootLoaderSim cpu0(BootLoader(0x01)), cpu1(BootLoader(0x81));
        ASSERT_TRUE(cpu0.Start(bench_.LinePath()));
        ASSERT_TRUE(cpu1.Start(bench_.LinePath()));
        R8K2_WINLOADER_DEV_PARAMS_t other;
        ASSERT_EQ(R8K2_WINLOADER_ActivateBoot(-1, 1, 3000, "AB-12", &other), R8K2_SUCCESS);
        ASSERT_EQ(R8K2_WINLOADER_ActivateBoot(-1, 0, 3000, "AB-12", R8K2_EOL_API_GetDevParam()), R8K2_SUCCESS);
        EXPECT_EQ(R8K2_EOL_API_UpdateFlash("cpu0.s19", c.cpu1_file), c.result);
        cpu0.Stop();
        cpu1.Stop();
        EXPECT_EQ(cpu0.Flash(), c.programmed ? qx5test::ProgrammedBytes(image0) : none);
        EXPECT_EQ(cpu1.Flash(), c.programmed ? qx5test::ProgrammedBytes(image1) : none);
        EXPECT_EQ(cpu0.Counters().write_faults + cpu1.Counters().write_faults, 0u);
    }
    EXPECT_TRUE(Logged("ERROR: R8K2_EOL_API_UpdateFlash: S19 file cpu1_low.s19 for CPU 1 refused, line 2: data at "
                       "0xE08000..0xE0801F lies outside the device's flash (AB-12 CPU 1: 0xF00000..0xFFFFFF) - error "
                       "-116\n"));
}

// Every device command the script attempts is a step of the production record, a refusal before
// its first frame too, with its result and its words: LoadFPGA on a type without
// ExternalFlashAccess=2, an UpdateFlash refused, a restart no boot loader acknowledged.
TEST_F(ScriptApiBench, EveryAttemptedCommandIsAStepOfTheRecord)
{
    const std::string db = dir_.file("runs.db");
    R8K2_RECORD_SetPath(db.c_str());
    R8K2_WINLOADER_SetStatusCallback([](unsigned, int value, const char *text) {
        R8K2_RECORD_Status(value, text);  // as the front end passes reports on
        return 0;
    });
    qx5sim::KbtBootLoaderSim controller(BootLoader(0x05));
    ASSERT_TRUE(controller.Start(bench_.LinePath()));
    ASSERT_EQ(R8K2_EOL_API_Connect(2, "250"), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_RECORD_BeginRun("unit.3lf", false), R8K2_SUCCESS);
    R8K2_WINLOADER_DEV_PARAMS_t *dev = R8K2_EOL_API_GetDevParam();
    ASSERT_EQ(R8K2_WINLOADER_ActivateBoot(-1, 0, 3000, "AB-12", dev), R8K2_SUCCESS);
    dev->memini.externalFlashAccess = 1;
    EXPECT_EQ(R8K2_EOL_API_LoadFPGA(), -1);
    EXPECT_EQ(controller.Counters().fpga_loads, 0u);
    dev->memini.dualCPU = 0;
    S19("cpu0.s19", {{0xE08000, qx5test::FlashPattern(10, 1)}});
    EXPECT_EQ(R8K2_EOL_API_UpdateFlash("cpu0.s19", "cpu0.s19"), -1);
    EXPECT_EQ(R8K2_EOL_API_RestartApplication(0), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_EOL_API_RestartApplication(0), -1);  // the application runs: no boot loader answers
    controller.Stop();
    R8K2_RECORD_EndRun(-180, "failed", false);
    R8K2_WINLOADER_SetStatusCallback(nullptr);
    R8K2_RECORD_SetPath(nullptr);
    EXPECT_TRUE(controller.Flash().empty());

    R8K2_RECORD_Db handle;
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    handle.reset(raw);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT kind, node, result_code, result_text FROM steps ORDER BY seq", -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    R8K2_RECORD_Stmt rows(stmt);
    std::vector<std::string> got;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < 4; ++i) {
            const unsigned char *text = sqlite3_column_text(stmt, i);
            row += (i > 0 ? "|" : "") + std::string(text != nullptr ? (const char *)text : "");
        }
        got.push_back(row);
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "fpga|5|-163|device AB-12 has no FPGA to load (memory.ini ExternalFlashAccess=1, 2 needed)",
                       "flash|5|-163|AB-12 is no dual-CPU controller (memory.ini DualCPU=0): UpdateFlash takes one "
                       "file for it",
                       "restart|5|0|done",
                       "restart|5|-161|node 5 did not take the restart (no acknowledgement within 1500 ms): it may "
                       "stay in its boot loader",
                   }));
}

// SetVariable writes each cell in its own width and refuses, before any frame, a value the cell
// cannot hold; what the simulated controller holds afterwards is read back.
TEST_F(ScriptApiBench, SetVariableWritesTheCellsOwnWidth)
{
    qx5sim::KbtMemoryOptions o;
    o.unit = 2;
    qx5sim::KbtMemorySim unit(o);
    ASSERT_TRUE(unit.Start(bench_.LinePath()));
    ASSERT_EQ(R8K2_EOL_API_Connect(2, "250"), R8K2_SUCCESS);
    const struct {
        const char *cell;
        int value;
        R8K2_ERR_t result;
        unsigned memory_class, offset, size;
        uint32_t held;  // the cell's bytes afterwards, least significant first
    } cases[] = {
        {"wordp(1)", 70000, -70, 134, 2, 2, 0x5A5A},
        {"dworp(7)", 70000, R8K2_SUCCESS, 136, 28, 4, 70000},
        {"dworp(8)", -2, R8K2_SUCCESS, 136, 32, 4, 0xFFFFFFFEu},
        {"wordp(2)", 65535, R8K2_SUCCESS, 134, 4, 2, 0xFFFF},
        {"wordp(3)", -32768, R8K2_SUCCESS, 134, 6, 2, 0x8000},
        {"wordp(4)", 65536, -70, 134, 8, 2, 0x5A5A},
        {"wordp(5)", -32769, -70, 134, 10, 2, 0x5A5A},
        {"bytem(9)", 255, R8K2_SUCCESS, 130, 9, 1, 0xFF},
        {"bytem(10)", 256, -70, 130, 10, 1, 0x5A},
        {"gain(2)", 1, -179, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cell);
        const uint8_t filler[4] = {0x5A, 0x5A, 0x5A, 0x5A};
        if (c.size != 0) {
            ASSERT_TRUE(unit.Write(c.memory_class, c.offset, filler, sizeof filler));
        }
        const unsigned writes = unit.Counters().writes;
        EXPECT_EQ(R8K2_EOL_API_SetVariable_KBT(2, (unsigned)-1, c.cell, c.value), c.result);
        if (c.size == 0) continue;
        uint8_t held[4] = {0, 0, 0, 0};
        ASSERT_TRUE(unit.Read(c.memory_class, c.offset, held, c.size));
        uint32_t value = 0;
        for (unsigned i = 0; i < c.size; ++i) value |= (uint32_t)held[i] << (8 * i);
        EXPECT_EQ(value, c.held);
        if (c.result != R8K2_SUCCESS) {
            EXPECT_EQ(unit.Counters().writes, writes) << "a frame before the refusal";
        }
        // The byte above a narrower cell is left as it was.
        if (c.size < 4) {
            uint8_t above = 0;
            ASSERT_TRUE(unit.Read(c.memory_class, c.offset + c.size, &above, 1));
            EXPECT_EQ(above, 0x5A);
        }
    }
    EXPECT_TRUE(Logged("ERROR: R8K2_EOL_API_SetVariable_KBT: value 70000 does not fit wordp(1), a 16-bit cell "
                       "(-32768..65535) - error -70\n"));
    unit.Stop();
}

// The rows of a query on a record, one per line, the columns joined by "|".
std::string Rows(const std::string &db, const std::string &query)
{
    const auto r = qx5test::RunCommand({"/usr/bin/env", "sqlite3", db, query});
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.status == 0 ? out : "sqlite3 failed: " + out;
}

// What a parameter step wrote is kept with the step, entry by entry as the file has them: a Uxx
// set of hundreds of entries (the filtered type only), a text set of controller cells, a
// SetVariable; a step that wrote nothing keeps nothing.
TEST_F(ScriptApiBench, TheValuesAParameterStepWroteAreKept)
{
    qx5sim::KbtMemoryOptions o;
    o.unit = 2;
    qx5sim::KbtMemorySim unit(o);
    ASSERT_TRUE(unit.Start(bench_.LinePath()));
    ASSERT_EQ(R8K2_EOL_API_Connect(2, "250"), R8K2_SUCCESS);
    const std::string db = dir_.file("runs.db");
    R8K2_RECORD_SetPath(db.c_str());
    ASSERT_EQ(R8K2_RECORD_BeginRun("unit.3lf", false), R8K2_SUCCESS);

    std::string uxx = ":PO 0\n", expected_uxx;
    for (int i = 0; i < 300; ++i) {
        const int value = (i * 37) % 65536 - 32768 + i;
        char entry[32];
        snprintf(entry, sizeof entry, "PO%s%d:%7d%s", std::string(i < 10 ? 3 : i < 100 ? 2 : 1, '.').c_str(), i, value,
                 i % 4 == 3 ? "\n" : "\t");
        uxx += entry;
        expected_uxx += "wordp(" + std::to_string(i) + ")=" + std::to_string(value) + "\n";
        if (i % 50 == 0) uxx += "PM" + std::string(i < 10 ? 3 : i < 100 ? 2 : 1, '.') + std::to_string(i) + ": 7\t";  // another type: not written
    }
    qx5test::WriteFile(dir_.file("set.U02"), uxx + "\n");
    ASSERT_EQ(R8K2_EOL_API_LoadParameters_Uxx(2, "PO", -1, "set.U02"), R8K2_SUCCESS);
    qx5test::WriteFile(dir_.file("cells.txt"), "wordp(400) = 1234\ndworp(7) = 70000\nbytem(9) = 255\n");
    ASSERT_EQ(R8K2_EOL_API_LoadParameters_Txt((unsigned)-1, 2, "cells.txt"), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_EOL_API_SetVariable_KBT(2, (unsigned)-1, "wordp(3)", 500), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_EOL_API_SetVariable_KBT(2, (unsigned)-1, "wordp(4)", 70000), -70);  // refused: nothing written
    R8K2_RECORD_EndRun(R8K2_SUCCESS, "3lf script executed successfully", false);
    R8K2_RECORD_SetPath(nullptr);
    unit.Stop();

    expected_uxx.pop_back();  // the last line end, which the rows do not have
    EXPECT_EQ(Rows(db, "SELECT group_concat(name || '=' || value, char(10)) FROM"
                       " (SELECT v.name, v.value FROM run_values v JOIN steps s USING (step_id)"
                       "  WHERE s.seq = 1 AND v.source = 'written' ORDER BY v.seq)"),
              expected_uxx);
    EXPECT_EQ(Rows(db, "SELECT s.seq, s.kind, v.name, v.value FROM run_values v JOIN steps s USING (step_id)"
                       " WHERE s.seq > 1 ORDER BY v.seq"),
              "2|param_load|wordp(400)|1234\n2|param_load|dworp(7)|70000\n2|param_load|bytem(9)|255\n"
              "3|kbt_write|wordp(3)|500");
    EXPECT_EQ(Rows(db, "SELECT count(*) FROM steps s WHERE kind = 'kbt_write' AND result_code = -70 AND NOT EXISTS"
                       " (SELECT 1 FROM run_values v WHERE v.step_id = s.step_id)"),
              "1");
}

// RecordVariable_KBT reads a controller cell in its own width and keeps it under the script's name
// (the cell's name without one); a cell that is no cell, or a unit that does not answer, fails
// and keeps nothing.
TEST_F(ScriptApiBench, RecordVariableReadsAndKeepsTheCell)
{
    qx5sim::KbtMemoryOptions o;
    o.unit = 2;
    qx5sim::KbtMemorySim unit(o);
    ASSERT_TRUE(unit.Start(bench_.LinePath()));
    const uint8_t serial[4] = {0x15, 0x9D, 0x01, 0xFF};  // 0xFF019D15
    ASSERT_TRUE(unit.Write(136, 28, serial, 4));          // dworp(7)
    const uint8_t word[2] = {0xFF, 0xFF};
    ASSERT_TRUE(unit.Write(134, 4, word, 2));             // wordp(2)
    ASSERT_EQ(R8K2_EOL_API_Connect(2, "250"), R8K2_SUCCESS);
    const std::string db = dir_.file("runs.db");
    R8K2_RECORD_SetPath(db.c_str());
    ASSERT_EQ(R8K2_RECORD_BeginRun("unit.3lf", false), R8K2_SUCCESS);
    uint32_t value = 1;
    EXPECT_EQ(R8K2_EOL_API_RecordVariable_KBT(2, "dworp(7)", "controller serial", &value), R8K2_SUCCESS);
    EXPECT_EQ(value, 0xFF019D15u);
    EXPECT_EQ(R8K2_EOL_API_RecordVariable_KBT(2, "wordp(2)", nullptr, &value), R8K2_SUCCESS);
    EXPECT_EQ(value, 65535u);
    EXPECT_EQ(R8K2_EOL_API_RecordVariable_KBT(2, "gain(2)", "x", &value), -179);
    EXPECT_NE(R8K2_EOL_API_RecordVariable_KBT(9, "wordp(2)", "absent unit", &value), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_EOL_API_RecordVariable_KBT(2, nullptr, "x", &value), -3);
    EXPECT_EQ(R8K2_EOL_API_RecordVariable_KBT(2, "wordp(2)", "x", nullptr), -3);
    R8K2_RECORD_EndRun(R8K2_SUCCESS, "3lf script executed successfully", false);
    R8K2_RECORD_SetPath(nullptr);
    unit.Stop();
    EXPECT_EQ(Rows(db, "SELECT seq, source, coalesce(step_id, '-'), name, value FROM run_values ORDER BY seq"),
              "1|read|-|controller serial|" + std::to_string(0xFF019D15u) + "\n2|read|-|wordp(2)|65535");
    EXPECT_TRUE(Logged("ERROR: R8K2_EOL_API_RecordVariable_KBT: can't read wordp(2) of unit 9 - error "));
}

}  // namespace
