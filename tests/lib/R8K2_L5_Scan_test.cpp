// The node scan's paths against whole simulated controllers on the virtual bus.
#include "R8K2_L5_Scan.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "R8K2_PMEMINI.h"
#include "R8K2_WINLOADER.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_kbt_controller.h"
#include "qx5_s19_test_support.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_test_paths.h"

namespace {

using qx5sim::KbtControllerOptions;
using qx5sim::KbtControllerSim;

struct Report {
    unsigned progress;
    int code;
    std::string text;
};
std::vector<Report> reports;
std::function<int(const Report &)> on_report;

int RecordReport(unsigned progress, int code, const char *text)
{
    reports.push_back({progress, code, text});
    return on_report ? on_report(reports.back()) : 0;
}

size_t Count(const std::string &prefix)
{
    size_t n = 0;
    for (const auto &r : reports) n += r.text.rfind(prefix, 0) == 0;
    return n;
}

bool EndsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class NodeScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(R8K2_PMEMINI_ParseFile(QX5_TEST_DATA_DIR "/winloader/memory.ini"), R8K2_SUCCESS);
        reports.clear();
        on_report = nullptr;
        R8K2_L5_Scan_SetStatusCallback(RecordReport);
    }
    void TearDown() override
    {
        R8K2_L5_Scan_SetStatusCallback(nullptr);
        on_report = nullptr;
    }

    KbtControllerOptions Controller(uint8_t node, uint8_t unit, bool debug_front, bool in_boot_loader = false)
    {
        KbtControllerOptions o;
        o.boot.node_byte = node;
        o.boot.unit = unit;
        o.boot.hwcode = 18;
        o.boot.cputype = 5;
        o.boot.start_in_boot_loader = in_boot_loader;
        o.debug_front = debug_front;
        EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&o.boot.device, 18, 5, 0), R8K2_SUCCESS);
        return o;
    }

    qx5test::VirtualBench bench_;
};

TEST_F(NodeScan, KnownNodeIsProbedAndLeftInItsBootLoader)
{
    KbtControllerSim controller(Controller(5, 3, true));
    ASSERT_TRUE(controller.Start(bench_.LinePath()));
    int node = 5, unit = -1;
    R8K2_WINLOADER_DEV_PARAMS_t rec;
    ASSERT_EQ(R8K2_L5_Scan(&node, &unit, 0, "AB-12", &rec), R8K2_SUCCESS);
    EXPECT_EQ(node, 5);
    EXPECT_EQ(unit, 3);  // from the boot message of the restarted application
    EXPECT_EQ(rec.nodeid, 5);
    EXPECT_STREQ(rec.memini.deviceName, "AB-12");
    EXPECT_TRUE(controller.boot_loader().InBootLoader());
    // Caught, restarted, caught again; the last answer is on its way when the scan returns.
    EXPECT_TRUE(qx5test::WaitUntil([&controller] { return controller.boot_loader().Counters().boot_answers == 2; }));
    controller.Stop();
    EXPECT_EQ(controller.boot_loader().Counters().restarts, 1u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().text, "probing qx5 login nodeid=5");
    EXPECT_EQ(reports.front().progress, 10u);
    EXPECT_EQ(reports.back().progress, 100u);
    EXPECT_NE(reports.back().text.find(": nodeid=5, kbtunit=3"), std::string::npos) << reports.back().text;
}

// Every device record in the log is one that a catch filled: none is dumped before it was filled
// (the second catch's record was uninitialised memory), and a failed scan leaves no record that
// programming could use.
TEST_F(NodeScan, OnlyFilledRecordsAreLoggedAndUsed)
{
    const std::string log = bench_.root() + "/marlin.log";
    R8K2_LOG_SetLogFilePath(log.c_str());
    R8K2_LOG_SetVerboseLevel(4);
    KbtControllerSim controller(Controller(5, 3, true));
    ASSERT_TRUE(controller.Start(bench_.LinePath()));
    int node = 5, unit = -1;
    R8K2_WINLOADER_DEV_PARAMS_t rec;
    memset(&rec, 0xEE, sizeof rec);
    ASSERT_EQ(R8K2_L5_Scan(&node, &unit, 0, "AB-12", &rec), R8K2_SUCCESS);
    controller.Stop();
    const std::string text = qx5test::ReadFile(log);
    size_t dumps = 0;
    for (size_t at = text.find("memini.deviceName = "); at != std::string::npos;
         at = text.find("memini.deviceName = ", at + 1), ++dumps)
        EXPECT_EQ(text.compare(at, 26, "memini.deviceName = AB-12\n"), 0) << text.substr(at, 40);
    EXPECT_GE(dumps, 2u);
    EXPECT_EQ(text.find("memini.cpuNumber = 4"), std::string::npos) << "a record of uninitialised bytes";

    // Nothing answers: the record the scan leaves is empty, and programming refuses it.
    on_report = [](const Report &) { return 1; };
    node = -1;
    memset(&rec, 0xEE, sizeof rec);
    EXPECT_EQ(R8K2_L5_Scan(&node, &unit, 0, "AB-12", &rec), -144);
    const R8K2_WINLOADER_DEV_PARAMS_t empty = {};
    EXPECT_EQ(memcmp(&rec, &empty, sizeof rec), 0);
    EXPECT_EQ(R8K2_WINLOADER_Load(QX5_TEST_DATA_DIR "/winloader/none.s19", &rec), -3);
    R8K2_LOG_SetVerboseLevel(1);
}

// A dual-CPU controller, caught CPU 1 first and then CPU 0 (as a script that checks both CPUs
// before UpdateFlash does): each CPU at the first probe of the controller's node, no sweep. The
// catch of CPU 0 resets the controller again and holds both CPUs, so both take their programs
// and one restart starts both applications.
TEST_F(NodeScan, DualCpuControllerIsCaughtAtItsNodeForEitherCpu)
{
    KbtControllerOptions o = Controller(6, 7, true);
    o.dual_cpu = true;
    ASSERT_EQ(R8K2_PMEMINI_GetDeviceProperties(&o.second_device, 18, 5, 1), R8K2_SUCCESS);
    KbtControllerSim controller(o);
    ASSERT_TRUE(controller.Start(bench_.LinePath()));
    int node = 6, unit = -1;
    R8K2_WINLOADER_DEV_PARAMS_t rec;
    ASSERT_EQ(R8K2_L5_Scan(&node, &unit, 1, "AB-12", &rec), R8K2_SUCCESS);
    EXPECT_EQ(node, 0x86);
    EXPECT_EQ(unit, 7);  // from CPU 1's own boot message on 0x786
    EXPECT_EQ(rec.nodeid, 0x86);
    EXPECT_EQ(rec.cpunum, 1);
    EXPECT_EQ(rec.memini.cpuNumber, 1u);
    EXPECT_TRUE(controller.second_boot_loader().InBootLoader());

    node = 6;
    unit = -1;
    ASSERT_EQ(R8K2_L5_Scan(&node, &unit, 0, "AB-12", &rec), R8K2_SUCCESS);
    EXPECT_EQ(node, 6);
    EXPECT_EQ(unit, 7);
    EXPECT_EQ(Count("probing qx5 login nodeid=6"), 2u);
    EXPECT_EQ(Count("parallel probing qx5 login"), 0u);
    EXPECT_EQ(Count("scanning kbtunit="), 0u);

    // Programming both CPUs as UpdateFlash does: CPU 0, then the same record with CPU 1's byte.
    const qx5test::S19Image image0 = {{0xE08000, qx5test::FlashPattern(64, 1)}};
    const qx5test::S19Image image1 = {{0xE08000, qx5test::FlashPattern(64, 2)}};
    ASSERT_EQ(R8K2_WINLOADER_Load(qx5test::MakeS19(bench_.root(), "cpu0.s19", image0, 3).c_str(), &rec),
              R8K2_SUCCESS);
    rec.cpunum = 1;
    rec.nodeid |= 0x80;
    ASSERT_EQ(R8K2_WINLOADER_Load(qx5test::MakeS19(bench_.root(), "cpu1.s19", image1, 3).c_str(), &rec),
              R8K2_SUCCESS);
    EXPECT_EQ(R8K2_WINLOADER_RestartApp(0x06, 0), R8K2_SUCCESS);
    EXPECT_TRUE(qx5test::WaitUntil([&controller] {
        return !controller.boot_loader().InBootLoader() && !controller.second_boot_loader().InBootLoader();
    }));
    controller.Stop();
    EXPECT_TRUE(controller.boot_loader().Flash() == qx5test::ProgrammedBytes(image0));
    EXPECT_TRUE(controller.second_boot_loader().Flash() == qx5test::ProgrammedBytes(image1));
    EXPECT_EQ(controller.second_boot_loader().Counters().held_by_partner, 2u);
}

// A script that names neither node nor unit keeps the sweep: the first controller of its type
// that answers a login is taken, and the final report says which node and unit were caught.
TEST_F(NodeScan, LoginSweepFindsTheNodeThatAnswersWhenNothingIsNamed)
{
    KbtControllerSim controller(Controller(7, 2, true));
    ASSERT_TRUE(controller.Start(bench_.LinePath()));
    int node = -1, unit = 0;
    R8K2_WINLOADER_DEV_PARAMS_t rec;
    ASSERT_EQ(R8K2_L5_Scan(&node, &unit, 0, "AB-12", &rec), R8K2_SUCCESS);
    EXPECT_EQ(node, 7);
    EXPECT_EQ(unit, 2);
    EXPECT_EQ(Count("parallel probing qx5 login"), 1u);
    EXPECT_EQ(Count("probing qx5 login nodeid=7"), 1u);
    EXPECT_EQ(Count("scanning kbtunit="), 0u);
    EXPECT_EQ(reports.back().code, 0);
    EXPECT_NE(reports.back().text.find(": nodeid=7, kbtunit=2 (none named: caught node 7 / unit 2)"), std::string::npos)
        << reports.back().text;
    EXPECT_STREQ(R8K2_L5_Scan_Warning(), "");
}

// A controller that is the named node or the named unit is taken; when its other half differs
// from what was named, the final report and the scan's warning say so beside what was named.
TEST_F(NodeScan, TheNamedNodeOrTheNamedUnitIsTakenWithAWarningWhereTheOtherHalfDiffers)
{
    const struct {
        const char *name;
        int named_node, named_unit;
        uint8_t node, unit;
        const char *warning;
    } cases[] = {
        {"named unit at another node", 15, 2, 5, 2, "named node 15 / unit 2: unit 2 answered at node 5; taken as the named unit"},
        {"named node with another unit", 5, 2, 5, 3, "named node 5 / unit 2: node 5 answered as unit 3; taken as the named node"},
        {"both as named", 5, 3, 5, 3, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        KbtControllerSim controller(Controller(c.node, c.unit, true));
        ASSERT_TRUE(controller.Start(bench_.LinePath()));
        int node = c.named_node, unit = c.named_unit;
        R8K2_WINLOADER_DEV_PARAMS_t rec;
        ASSERT_EQ(R8K2_L5_Scan(&node, &unit, 0, "AB-12", &rec), R8K2_SUCCESS);
        EXPECT_EQ(node, c.node);
        EXPECT_EQ(unit, c.unit);
        EXPECT_EQ(rec.nodeid, c.node);
        EXPECT_TRUE(controller.boot_loader().InBootLoader());
        EXPECT_STREQ(R8K2_L5_Scan_Warning(), c.warning);
        const std::string done = std::string(": nodeid=") + std::to_string(c.node) + ", kbtunit=" + std::to_string(c.unit) +
                                 (c.warning[0] != '\0' ? std::string("; warning: ") + c.warning : std::string());
        EXPECT_EQ(reports.back().code, 0);
        EXPECT_TRUE(EndsWith(reports.back().text, done)) << reports.back().text;
        EXPECT_EQ(Count("warning: "), c.warning[0] != '\0' ? 1u : 0u);
        controller.Stop();
    }
}

// Two controllers of one type: the named one (node 5 / unit 2) answers no login, another (node
// 9 / unit 3) does. The login sweep catches node 9, finds it is not the one named and restarts
// it into its application untouched; the unit sweep finds node 5 by its unit.
TEST_F(NodeScan, AnotherControllerOfTheTypeIsRestartedUntouchedAndTheNamedOneTaken)
{
    KbtControllerSim named(Controller(5, 2, false));
    KbtControllerSim other(Controller(9, 3, true));
    ASSERT_TRUE(named.Start(bench_.LinePath()));
    ASSERT_TRUE(other.Start(bench_.LinePath()));
    int node = 5, unit = 2;
    R8K2_WINLOADER_DEV_PARAMS_t rec;
    ASSERT_EQ(R8K2_L5_Scan(&node, &unit, 0, "AB-12", &rec), R8K2_SUCCESS);
    EXPECT_EQ(node, 5);
    EXPECT_EQ(unit, 2);
    EXPECT_EQ(rec.nodeid, 5);
    EXPECT_TRUE(named.boot_loader().InBootLoader());
    EXPECT_STREQ(R8K2_L5_Scan_Warning(), "");
    EXPECT_EQ(Count("node 9 unit 3 (AB-12) is not the one named (node 5 / unit 2): restarted into its application"), 1u);
    EXPECT_EQ(Count("scanning kbtunit=2"), 1u);
    EXPECT_TRUE(qx5test::WaitUntil([&other] { return !other.boot_loader().InBootLoader(); }));
    other.Stop();
    named.Stop();
    EXPECT_EQ(other.boot_loader().Counters().restarts, 1u);
    EXPECT_EQ(other.boot_loader().Counters().headers, 0u);
    EXPECT_TRUE(other.boot_loader().Flash().empty());
}

// The script names node 15; the only controller of the type is at node 5 / unit 2. Named with
// its unit it is taken with a warning; named by node alone it is not: its login alone shows
// it is another node, so the login sweep leaves it alone, the unit sweep restarts it, and the
// scan fails with words that say what was asked and what answered.
TEST_F(NodeScan, NamedNodeAbsentTakesTheNamedUnitElsewhereButNoOtherController)
{
    const struct {
        int named_unit;
        R8K2_ERR_t result;
        const char *words;
    } cases[] = {
        {2, R8K2_SUCCESS, "; warning: named node 15 / unit 2: unit 2 answered at node 5; taken as the named unit"},
        {-1, -176, "no controller at node 15; node 5 unit 2 (AB-12) answered but is not the one named"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named_unit);
        reports.clear();
        KbtControllerSim controller(Controller(5, 2, true));
        ASSERT_TRUE(controller.Start(bench_.LinePath()));
        int node = 15, unit = c.named_unit;
        R8K2_WINLOADER_DEV_PARAMS_t rec;
        ASSERT_EQ(R8K2_L5_Scan(&node, &unit, 0, "AB-12", &rec), c.result);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().code, c.result);
        const std::string &last = reports.back().text;
        if (c.result == R8K2_SUCCESS) {
            EXPECT_EQ(node, 5);
            EXPECT_TRUE(EndsWith(last, c.words)) << last;
            EXPECT_TRUE(controller.boot_loader().InBootLoader());
        } else {
            EXPECT_EQ(last, c.words);
            EXPECT_EQ(node, -1);
            EXPECT_EQ(rec.nodeid, 0);
            EXPECT_EQ(Count("probing qx5 login nodeid=5"), 0u);  // not reset for its login
            EXPECT_EQ(Count("node 5 unit 2 (AB-12) is not the one named (node 15): restarted into its application"), 1u);
            EXPECT_TRUE(qx5test::WaitUntil([&controller] { return !controller.boot_loader().InBootLoader(); }));
        }
        controller.Stop();
    }
}

TEST_F(NodeScan, UnitSweepTriesTheGivenUnitFirst)
{
    KbtControllerSim controller(Controller(11, 6, false));  // no login: only reachable by unit
    ASSERT_TRUE(controller.Start(bench_.LinePath()));
    int node = -1, unit = 6;
    R8K2_WINLOADER_DEV_PARAMS_t rec;
    ASSERT_EQ(R8K2_L5_Scan(&node, &unit, 0, "AB-12", &rec), R8K2_SUCCESS);
    EXPECT_EQ(node, 11);
    EXPECT_EQ(unit, 6);
    ASSERT_EQ(Count("scanning kbtunit="), 1u);
    EXPECT_EQ(Count("scanning kbtunit=6"), 1u);
    EXPECT_EQ(controller.application().Counters().boot_requests, 1u);
}

// Only the manual reset can find this controller (unit 15 is never swept). Nothing named, or
// its node named: the caught boot loader is taken. Another node named: the controller caught
// after the reset is restarted into its application and the scan fails with its words.
TEST_F(NodeScan, NothingAnswersThenTheOperatorResetsTheDevice)
{
    const struct {
        int named_node;
        R8K2_ERR_t result;
        const char *last;
    } cases[] = {
        {-1, R8K2_SUCCESS, ": nodeid=12, kbtunit=-1 (none named: caught node 12, its unit not known)"},
        {4, -176, "no controller at node 4; node 12 unit 15 (AB-12) answered but is not the one named"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named_node);
        reports.clear();
        KbtControllerSim controller(Controller(12, 15, false));
        ASSERT_TRUE(controller.Start(bench_.LinePath()));
        on_report = [&controller](const Report &r) {
            if (r.text == "*** PLEASE RESET DEVICE NOW ***") controller.boot_loader().EnterBootLoader();
            return 0;
        };
        int node = c.named_node, unit = -1;
        R8K2_WINLOADER_DEV_PARAMS_t rec;
        ASSERT_EQ(R8K2_L5_Scan(&node, &unit, 0, "AB-12", &rec), c.result);
        EXPECT_EQ(node, c.result == R8K2_SUCCESS ? 12 : -1);
        EXPECT_EQ(Count("scanning kbtunit="), 14u);
        EXPECT_EQ(Count("*** ATTENTION PLEASE ***"), 5u);
        for (const auto &r : reports) {
            if (r.text == "*** ATTENTION PLEASE ***") {
                EXPECT_EQ(r.code, -176);
            }
        }
        const std::string &last = reports.back().text;
        EXPECT_TRUE(EndsWith(last, c.last)) << last;
        if (c.result != R8K2_SUCCESS) {
            EXPECT_TRUE(qx5test::WaitUntil([&controller] { return !controller.boot_loader().InBootLoader(); }));
        }
        on_report = nullptr;
        controller.Stop();
    }
}

// Nothing on the bus, and no boot loader after the operator's prompt: after its 10 s the scan
// ends with -176 and says in words what no answer means; node and record are left as not found.
TEST_F(NodeScan, ManualResetThatBringsNoBootLoaderEndsWith176)
{
    int node = 6, unit = 7;
    R8K2_WINLOADER_DEV_PARAMS_t rec;
    memset(&rec, 0xAA, sizeof rec);
    EXPECT_EQ(R8K2_L5_Scan(&node, &unit, 0, "AB-12", &rec), -176);
    EXPECT_EQ(node, -1);
    EXPECT_EQ(unit, 7);
    EXPECT_EQ(rec.nodeid, 0);
    EXPECT_STREQ(rec.memini.deviceName, "");
    EXPECT_EQ(Count("*** PLEASE RESET DEVICE NOW ***"), 1u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().progress, 100u);
    EXPECT_EQ(reports.back().code, -176);
    EXPECT_EQ(reports.back().text, "no controller answered at node 6 / unit 7 within 1.5 s: check its cable and power");
}

TEST_F(NodeScan, CallbackThatAlwaysStopsMakesEveryStepFail)
{
    on_report = [](const Report &) { return 1; };
    int node = 4, unit = 3;
    R8K2_WINLOADER_DEV_PARAMS_t rec;
    EXPECT_EQ(R8K2_L5_Scan(&node, &unit, 0, "AB-12", &rec), -144);
    EXPECT_EQ(node, -1);
    EXPECT_EQ(Count("probing qx5 login nodeid=4"), 1u);
    EXPECT_EQ(Count("parallel probing qx5 login"), 1u);
    EXPECT_EQ(Count("scanning kbtunit="), 14u);  // the given unit 3 first, then the 13 others
    EXPECT_EQ(reports[2].text, "scanning kbtunit=3");
    EXPECT_EQ(Count("*** ATTENTION PLEASE ***"), 1u);
    EXPECT_EQ(reports.back().progress, 100u);
    EXPECT_EQ(reports.back().code, -144);
}

TEST_F(NodeScan, NullArguments)
{
    int node = -1, unit = -1;
    R8K2_WINLOADER_DEV_PARAMS_t rec;
    EXPECT_EQ(R8K2_L5_Scan(nullptr, &unit, 0, "AB-12", &rec), -3);
    EXPECT_EQ(R8K2_L5_Scan(&node, &unit, 0, nullptr, &rec), -3);
    EXPECT_EQ(R8K2_L5_Scan(&node, &unit, 0, "AB-12", nullptr), -3);
}

}  // namespace
