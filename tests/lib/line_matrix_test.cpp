// Machines that differ from what the script describes, each run with the sample's commands on the
// simulated bench (small images, a bus without wire time): the named controller absent, blank,
// reached by its unit only, beside another of its type, its node held by another type, a dual-CPU
// controller whose CPUs are caught in either order, flash descriptions narrower than the file,
// and a restart the boot loader refuses. After each run the simulated machine's state is compared
// with what the script named: every controller's flash against its file, every value written, and
// every controller the script did not name left as it was, running its application. A verdict of
// success is allowed only when they are equal; a failure must name its cause in the log's error
// lines, and must not have touched a controller the script did not name either. A cell runs in a
// child process with a hard bound, so a hang fails its cell instead of the suite; each group of
// rows is one test, so ctest runs them side by side, and each prints its rows of the table.
#include <gtest/gtest.h>
#include <stdio.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "R8K2_L4_qx5_debug.h"
#include "R8K2_LuaRun.h"
#include "R8K2_P3LF.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_can_test_support.h"
#include "qx5_child_process.h"
#include "qx5_debug_test_support.h"
#include "qx5_kbt_controller.h"
#include "qx5_s19_test_support.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_test_paths.h"

namespace {

using qx5test::kCanGenerousMs;

// What the scripts name: node 5, unit 3, type AB-12 (hardware 18, CPU type 5).
constexpr uint8_t kNode = 5, kUnit = 3;
// The other controller some machines have: node 9, unit 4.
constexpr uint8_t kOtherNode = 9, kOtherUnit = 4;

// Small images inside the description of either CPU of the AB-12 (internal flash, pages E0..FF).
const qx5test::S19Image kImage = {{0xE08000, qx5test::FlashPattern(160, 5)}};
const qx5test::S19Image kCpu0Image = {{0xE08000, qx5test::FlashPattern(120, 6)}};
const qx5test::S19Image kCpu1Image = {{0xE10000, qx5test::FlashPattern(120, 7)}};
// Files with data where the station's description of the CPU has no flash: page 0x90 is beyond
// CPU 0's external flash (00..7F); page 0x10 is CPU 0's external flash, which CPU 1 has not.
const qx5test::S19Image kWideImage = {{0xE08000, qx5test::FlashPattern(120, 8)}, {0x900000, qx5test::FlashPattern(40, 9)}};
const qx5test::S19Image kCpu1WideImage = {{0xE10000, qx5test::FlashPattern(80, 10)},
                                          {0x100000, qx5test::FlashPattern(40, 11)}};

// The values the scripts name on unit 3: PO 1..3 of the parameter file (wordp(1..3)) and
// wordm(12); the 32-bit dworp(7), by memory class, offset and width.
struct Value {
    unsigned memory_class, offset, width;
    uint32_t value;
    const char *name;
};
const std::vector<Value> kValues = {
    {134, 2, 2, 7, "wordp(1)"},      {134, 4, 2, 120, "wordp(2)"},      {134, 6, 2, 2500, "wordp(3)"},
    {133, 24, 2, 500, "wordm(12)"},
};
const Value kWide32 = {136, 28, 4, 70000, "dworp(7)"};
// The cell a value too wide for its 16 bits is refused for, and nothing written there.
const Value kTooWide = {134, 2, 2, 70000, "wordp(1)"};

// ---- the machines ----------------------------------------------------------------------------------

struct ControllerSpec {
    uint8_t node, unit;
    uint32_t hwcode;           // 18 AB-12, 19 OTHER
    bool debug_front;          // answers logins at its node
    bool blank;                // boot loader only: starts there, no application answers until programmed
    bool dual;                 // a second CPU at node | 0x80
    bool wide_flash;           // its flash reaches beyond the station's description (pages 00..FF)
    bool restart_refused;      // its boot loader refuses the restart command
};

ControllerSpec Named() { return {kNode, kUnit, 18, true, false, false, false, false}; }
ControllerSpec OtherOfType() { return {kOtherNode, kOtherUnit, 18, true, false, false, false, false}; }

enum class Script {
    kProgramFlash,
    kUpdateFlashCpu1First,
    kUpdateFlashCpu0First,
    kWideFile,
    kCpu1WideFile,
    kValues,
    kWide32,
    kTooWide
};

const char *ScriptName(Script s)
{
    switch (s) {
    case Script::kProgramFlash: return "ProgramFlash, Restart";
    case Script::kUpdateFlashCpu1First: return "CPU 1, CPU 0, UpdateFlash";
    case Script::kUpdateFlashCpu0First: return "CPU 0, CPU 1, UpdateFlash";
    case Script::kWideFile: return "ProgramFlash, Restart";
    case Script::kCpu1WideFile: return "CPU 1, CPU 0, UpdateFlash";
    case Script::kValues: return "LoadParameters, SetVariable";
    case Script::kWide32: return "SetVariable 70000 in 32 bits";
    case Script::kTooWide: return "SetVariable 70000 in 16 bits";
    }
    return "";
}

// The script's lines between [COMMAND] and End.
std::string ScriptText(Script s)
{
    switch (s) {
    case Script::kProgramFlash:
        return "BootLoader 5 3 0 AB-12\nProgramFlash \\app.s19\nRestartApplication CPU0\n";
    case Script::kWideFile:
        return "BootLoader 5 3 0 AB-12\nProgramFlash \\wide.s19\nRestartApplication CPU0\n";
    case Script::kUpdateFlashCpu1First:
        return "BootLoader 5 3 1 AB-12\nBootLoader 5 3 0 AB-12\nUpdateFlash \\cpu0.s19 \\cpu1.s19\nRestartApplication CPU0\n";
    case Script::kUpdateFlashCpu0First:
        return "BootLoader 5 3 0 AB-12\nBootLoader 5 3 1 AB-12\nUpdateFlash \\cpu0.s19 \\cpu1.s19\nRestartApplication CPU0\n";
    case Script::kCpu1WideFile:
        return "BootLoader 5 3 1 AB-12\nBootLoader 5 3 0 AB-12\nUpdateFlash \\cpu0.s19 \\cpu1wide.s19\n"
               "RestartApplication CPU0\n";
    case Script::kValues:
        return "LoadParameters PO UNIT03 \\params.U03\nSetVariable wordm(12) UNIT3 500\n";
    case Script::kWide32: return "SetVariable dworp(7) UNIT3 70000\n";
    case Script::kTooWide: return "SetVariable wordp(1) UNIT3 70000\n";
    }
    return "";
}

bool Flashes(Script s) { return s != Script::kValues && s != Script::kWide32 && s != Script::kTooWide; }

// The values a script names (the too-wide one: none may change; the check is its own).
std::vector<Value> Wanted(Script s)
{
    if (s == Script::kWide32) return {kWide32};
    if (s == Script::kTooWide) return {kTooWide};
    return s == Script::kValues ? kValues : std::vector<Value>{};
}
// Every cell a script may write, for the controllers it does not name.
std::vector<Value> AllCells()
{
    std::vector<Value> all = kValues;
    all.push_back(kWide32);
    return all;
}

// What the script names for its controller's flash: CPU 0's image and, for UpdateFlash, CPU 1's.
qx5test::S19Image Cpu0File(Script s)
{
    if (s == Script::kProgramFlash) return kImage;
    if (s == Script::kWideFile) return kWideImage;
    return kCpu0Image;
}
qx5test::S19Image Cpu1File(Script s) { return s == Script::kCpu1WideFile ? kCpu1WideImage : kCpu1Image; }
bool Dual(Script s)
{
    return s == Script::kUpdateFlashCpu1First || s == Script::kUpdateFlashCpu0First || s == Script::kCpu1WideFile;
}

// One cell: a machine, a script, the verdict the sound station gives, and the words one of which
// a failure's error lines must hold.
struct Row {
    const char *machine;
    std::vector<ControllerSpec> controllers;
    Script script;
    bool succeeds;
    std::vector<std::string> cause_words;
};

// ---- one run ---------------------------------------------------------------------------------------

std::unique_ptr<qx5sim::KbtControllerSim> StartController(const std::string &line, const ControllerSpec &c)
{
    qx5sim::KbtControllerOptions o;
    o.boot.node_byte = c.node;
    o.boot.unit = c.unit;
    o.boot.hwcode = (uint8_t)c.hwcode;
    o.boot.cputype = 5;
    EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&o.boot.device, c.hwcode, 5, 0), R8K2_SUCCESS);
    if (c.wide_flash) {
        o.boot.device.externalFlashAccess = 2;
        o.boot.device.externalFlashStart = 0x00;
        o.boot.device.externalFlashEnd = 0xDF;
    }
    o.boot.start_in_boot_loader = c.blank;
    o.boot.erases_itself = true;
    o.debug_front = c.debug_front;
    o.dual_cpu = c.dual;
    if (c.dual) {
        EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&o.second_device, c.hwcode, 5, 1), R8K2_SUCCESS);
        if (c.wide_flash) {
            o.second_device.externalFlashAccess = 2;
            o.second_device.externalFlashStart = 0x00;
            o.second_device.externalFlashEnd = 0xDF;
        }
    }
    auto controller = std::make_unique<qx5sim::KbtControllerSim>(o);
    for (unsigned n = 1; c.restart_refused && n <= 8; ++n) controller->boot_loader().AnswerCommand('e', n, qx5sim::KbtAnswer::kNack);
    EXPECT_TRUE(controller->Start(line));
    return controller;
}

bool ValueHeld(qx5sim::KbtMemorySim &app, const Value &v)
{
    uint8_t b[4] = {0, 0, 0, 0};
    if (!app.Read(v.memory_class, v.offset, b, v.width)) return false;
    uint32_t got = 0;
    for (unsigned i = 0; i < v.width; ++i) got |= (uint32_t)b[i] << (8 * i);
    return got == (v.width == 2 ? (v.value & 0xFFFF) : v.value) && (v.width == 4 || v.value <= 0xFFFF);
}

bool Untouched(qx5sim::KbtMemorySim &app, const std::vector<Value> &values)
{
    for (const Value &v : values) {
        uint8_t b[4] = {0, 0, 0, 0};
        if (!app.Read(v.memory_class, v.offset, b, v.width)) return false;
        for (unsigned i = 0; i < v.width; ++i)
            if (b[i] != 0) return false;
    }
    return true;
}

// Whether the controller is the one the script names: for a flash script the AB-12 at node 5 /
// unit 3 with as many CPUs as the script catches; for a values script whatever answers at unit 3.
bool IsNamed(const ControllerSpec &c, Script s)
{
    if (!Flashes(s)) return c.unit == kUnit;
    return c.node == kNode && c.unit == kUnit && c.hwcode == 18 && c.dual == Dual(s);
}

// What one run found, as the child reports it.
struct Found {
    int code = 0;
    bool named_state = false;  // the named controller holds what the script names
    bool others_untouched = true;
    std::string differences;   // what differs, in words
    std::string errors;        // the error lines of the log, time stamps cut
};

// The log's words about what went wrong: error and warning lines, and the progress reports that
// carry a failure code ("(100, -176, ...)"), each without its time stamp.
std::string ErrorLines(const std::string &log)
{
    std::istringstream in(log);
    std::string line, lines;
    while (std::getline(in, line)) {
        if (strcasestr(line.c_str(), "error") == nullptr && strcasestr(line.c_str(), "warning") == nullptr &&
            line.find(", -") == std::string::npos)
            continue;
        if (lines.find(line.substr(line.find(": ") != std::string::npos ? line.find(": ") + 2 : 0)) != std::string::npos)
            continue;  // a report repeated
        lines += (line.find(": ") != std::string::npos ? line.substr(line.find(": ") + 2) : line) + " | ";
    }
    return lines;
}

Found RunRow(const Row &row)
{
    qx5test::VirtualBench bench(0, false);
    const std::string root = bench.root();
    R8K2_LOG_SetLogFilePath((root + "/marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(3);
    EXPECT_EQ(R8K2_PMEMINI_ParseFile(QX5_TEST_DATA_DIR "/winloader/memory.ini"), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L4_SetSAMaster(qx5test::kMaster), 0);
    std::vector<std::unique_ptr<qx5sim::KbtControllerSim>> machine;
    for (const ControllerSpec &c : row.controllers) machine.push_back(StartController(bench.LinePath(), c));
    const auto s19 = [&](const char *name, const qx5test::S19Image &image) {
        return qx5test::ReadFile(qx5test::MakeS19(root, name, image, 3));
    };
    const std::string archive = qx5test::MakeArchive(
        root, "marlin_vela_line_cfg",
        {{"unit/unit.3lf", "[INFO CONFIG]\nHwType=2\nNetName=250\n[COMMAND]\nMsg=unit\n" + ScriptText(row.script) +
                               "End\n"},
         {"unit/app.s19", s19("app.s19", kImage)},
         {"unit/wide.s19", s19("wide.s19", kWideImage)},
         {"unit/cpu0.s19", s19("cpu0.s19", kCpu0Image)},
         {"unit/cpu1.s19", s19("cpu1.s19", kCpu1Image)},
         {"unit/cpu1wide.s19", s19("cpu1wide.s19", kCpu1WideImage)},
         {"unit/params.U03", ":PO 0\nPO...1:       7\tPO...2:     120\tPO...3:    2500\n"}});
    EXPECT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(archive.c_str()), R8K2_SUCCESS);
    qx5test::MakeDirs(root + "/cfg");
    R8K2_P3LF_SetEolCfgDir((root + "/cfg").c_str());
    EXPECT_TRUE(bench.hub().WaitForConnections(0, (unsigned)machine.size(), kCanGenerousMs));

    Found f;
    f.code = R8K2_P3LF_RunProgram("unit/unit.3lf");
    for (auto &m : machine) m->Stop();

    bool named_seen = false;
    std::ostringstream diff;
    for (size_t i = 0; i < machine.size(); ++i) {
        const ControllerSpec &c = row.controllers[i];
        qx5sim::KbtControllerSim &m = *machine[i];
        char who[48];
        snprintf(who, sizeof who, "node %u unit %u", c.node, c.unit);
        const bool running = !m.boot_loader().InBootLoader();
        if (IsNamed(c, row.script) && !named_seen) {
            named_seen = true;
            bool equal = running;
            if (!running) diff << who << " left in its boot loader; ";
            if (Flashes(row.script)) {
                if (m.boot_loader().Flash() != qx5test::ProgrammedBytes(Cpu0File(row.script)))
                    diff << who << " CPU 0's flash differs from its file; ", equal = false;
                if (m.boot_loader().Counters().write_faults != 0) diff << who << " written twice; ", equal = false;
                if (Dual(row.script) && m.second_boot_loader().Flash() != qx5test::ProgrammedBytes(Cpu1File(row.script)))
                    diff << who << " CPU 1's flash differs from its file; ", equal = false;
            } else {
                for (const Value &v : Wanted(row.script))
                    if (!ValueHeld(m.application(), v)) diff << who << " " << v.name << " is not " << v.value << "; ", equal = false;
                // A value its cell cannot hold has no state that equals it: nothing may be written.
                if (row.script == Script::kTooWide && !Untouched(m.application(), {kTooWide})) {
                    diff << who << " " << kTooWide.name << " written with a value cut to its 16 bits; ";
                    f.others_untouched = false;
                }
            }
            f.named_state = equal;
            continue;
        }
        // A controller the script does not name: nothing written, its application running as before.
        bool same = m.boot_loader().Flash().empty() && Untouched(m.application(), AllCells()) && running == !c.blank;
        if (c.dual) same = same && m.second_boot_loader().Flash().empty();
        if (!same) diff << who << " (not named) was changed; ";
        f.others_untouched = f.others_untouched && same;
    }
    if (!named_seen) diff << "no controller is the one named; ";
    f.differences = diff.str();
    f.errors = ErrorLines(qx5test::ReadFile(root + "/marlin.log"));
    return f;
}

// ---- the matrix ------------------------------------------------------------------------------------

struct Cell {
    bool finished = false;
    Found found;
    double seconds = 0;  // the run's own time
    std::string output;
};

// A run in a child process: a hang or a crash fails the cell and nothing of it stays behind.
std::unique_ptr<qx5test::ChildProcess> StartCell(const Row &row)
{
    fflush(nullptr);
    return std::make_unique<qx5test::ChildProcess>([&row] {
        const auto start = std::chrono::steady_clock::now();
        const Found f = RunRow(row);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        printf("\nCELL %d %d %d %.1f\nDIFF %s\nERRORS %s\n", f.code, f.named_state ? 1 : 0, f.others_untouched ? 1 : 0,
               seconds, f.differences.c_str(), f.errors.c_str());
        fflush(stdout);
    });
}

Cell FinishCell(qx5test::ChildProcess &child, int hard_bound_ms)
{
    Cell c;
    const int status = child.WaitFor(hard_bound_ms, &c.output);
    const size_t at = c.output.rfind("\nCELL ");
    if (status != 0 || at == std::string::npos) return c;
    int named = 0, others = 0;
    c.finished = sscanf(c.output.c_str() + at, "\nCELL %d %d %d %lf", &c.found.code, &named, &others, &c.seconds) == 4;
    c.found.named_state = named != 0;
    c.found.others_untouched = others != 0;
    const auto field = [&](const char *mark) {
        const size_t p = c.output.find(mark, at);
        if (p == std::string::npos) return std::string();
        const size_t from = p + strlen(mark);
        return c.output.substr(from, c.output.find('\n', from) - from);
    };
    c.found.differences = field("\nDIFF ");
    c.found.errors = field("\nERRORS ");
    return c;
}

bool HoldsAny(const std::string &text, const std::vector<std::string> &words)
{
    for (const std::string &w : words)
        if (strcasestr(text.c_str(), w.c_str()) != nullptr) return true;
    return false;
}

// Runs the rows, checks each against the invariant and the sound verdict, prints the rows.
void RunMatrix(const std::vector<Row> &rows)
{
    std::ostringstream table, words;
    char line[400];
    // The cells run side by side, each on a bench of its own: most of their time is the
    // station's waits for controllers that do not answer.
    std::vector<std::unique_ptr<qx5test::ChildProcess>> children;
    for (const Row &row : rows) children.push_back(StartCell(row));
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        const Cell c = FinishCell(*children[i], 180000);
        const std::string cell = std::string(row.machine) + " / " + ScriptName(row.script);
        const bool success = c.finished && c.found.code >= 0;
        const char *verdict = !c.finished ? "HANG/CRASH" : success ? "success" : "failure";
        const char *state = !c.finished                                             ? "-"
                            : c.found.named_state && c.found.others_untouched       ? "as named"
                            : !c.found.others_untouched                             ? "CHANGED WHAT IT DID NOT NAME"
                                                                                    : "not as named";
        snprintf(line, sizeof line, "| %s | %s | %s | %d | %s | %s | %.1f |\n", row.machine, ScriptName(row.script),
                 verdict, c.found.code, state, row.succeeds ? "success" : "failure", c.seconds);
        table << line;
        if (c.finished && !success) words << "  " << cell << ": " << c.found.errors.substr(0, 600) << "\n";
        if (!c.finished) {
            ADD_FAILURE() << cell << ": hung or crashed\n" << c.output;
            continue;
        }
        // The invariant: success only on the machine state the script named.
        if (success) {
            EXPECT_TRUE(c.found.named_state && c.found.others_untouched)
                << cell << ": success, but " << c.found.differences << "\nerror lines: " << c.found.errors;
        }
        // A failure names its cause and leaves the controllers the script did not name alone.
        if (!success) {
            EXPECT_TRUE(HoldsAny(c.found.errors, row.cause_words))
                << cell << ": the failure's words name none of its causes (" << ::testing::PrintToString(row.cause_words)
                << "): " << c.found.errors;
            EXPECT_TRUE(c.found.others_untouched) << cell << ": failed and changed " << c.found.differences;
        }
        // The sound verdict of the row.
        EXPECT_EQ(success, row.succeeds) << cell << ": code " << c.found.code << "; " << c.found.differences
                                         << "\nerror lines: " << c.found.errors;
    }
    printf("\n| machine | script | verdict | code | state after the run | sound verdict | time s |\n"
           "|---|---|---|---|---|---|---|\n%s\nthe words of each failure (the log's error lines):\n%s\n",
           table.str().c_str(), words.str().c_str());
}

ControllerSpec Blank() { return {kNode, kUnit, 18, false, true, false, false, false}; }
ControllerSpec UnitOnly() { return {kNode, kUnit, 18, false, false, false, false, false}; }
ControllerSpec AnotherType() { return {kNode, kUnit, 19, true, false, false, false, false}; }
ControllerSpec DualCpu() { return {kNode, kUnit, 18, true, false, true, false, false}; }
ControllerSpec WideFlash() { return {kNode, kUnit, 18, true, false, false, true, false}; }
ControllerSpec WideDualCpu() { return {kNode, kUnit, 18, true, false, true, true, false}; }
ControllerSpec RefusesRestart() { return {kNode, kUnit, 18, true, false, false, false, true}; }

// The words that name a controller that is not found: its node or unit, or the scan's own.
const std::vector<std::string> kNotFound = {"node 5", "unit 3", "no controller", "not found", "does not answer"};
// Those that name a value not written: the unit's time-out, the cell or the value.
const std::vector<std::string> kNotWritten = {"unit 3", "wordp(1)", "can't write", "no answer", "timeout", "time-out"};

TEST(LineMatrix, ProgramFlashOnEachMachine)
{
    RunMatrix({
        {"as named", {Named()}, Script::kProgramFlash, true, {}},
        {"named controller absent (another AB-12 at node 9 / unit 4)", {OtherOfType()}, Script::kProgramFlash, false,
         kNotFound},
        {"blank (boot loader only)", {Blank()}, Script::kProgramFlash, true, {}},
        {"answers its unit, not logins", {UnitOnly()}, Script::kProgramFlash, true, {}},
        {"two AB-12 (the named one and node 9 / unit 4)", {OtherOfType(), Named()}, Script::kProgramFlash, true, {}},
        {"named node held by another type (OTHER at node 5 / unit 3)", {AnotherType()}, Script::kProgramFlash, false,
         {"AB-12", "OTHER", "type", "hardware", "node 5"}},
        {"restart refused by the boot loader", {RefusesRestart()}, Script::kProgramFlash, false,
         {"restart", "RestartApplication", "-161"}},
    });
}

TEST(LineMatrix, DualCpuAndFlashDescriptions)
{
    RunMatrix({
        {"dual CPU, CPU 1 caught first", {DualCpu()}, Script::kUpdateFlashCpu1First, true, {}},
        {"dual CPU, CPU 0 caught first", {DualCpu()}, Script::kUpdateFlashCpu0First, false,
         {"CPU 0", "CPU0", "order", "UpdateFlash"}},
        {"description narrower than the file", {WideFlash()}, Script::kWideFile, false,
         {"outside", "range", "beyond", "0x900000", "900000"}},
        {"CPU 1's description narrower than its file", {WideDualCpu()}, Script::kCpu1WideFile, false,
         {"outside", "range", "beyond", "CPU 1", "100000"}},
    });
}

TEST(LineMatrix, ValuesOnEachMachine)
{
    RunMatrix({
        {"as named", {Named()}, Script::kValues, true, {}},
        {"named controller absent (another AB-12 at node 9 / unit 4)", {OtherOfType()}, Script::kValues, false,
         kNotWritten},
        {"blank (boot loader only)", {Blank()}, Script::kValues, false, kNotWritten},
        {"answers its unit, not logins", {UnitOnly()}, Script::kValues, true, {}},
        {"two AB-12 (the named one and node 9 / unit 4)", {OtherOfType(), Named()}, Script::kValues, true, {}},
        {"unit 3 held by another type (OTHER)", {AnotherType()}, Script::kValues, true, {}},
        {"as named", {Named()}, Script::kWide32, true, {}},
        {"as named", {Named()}, Script::kTooWide, false, {"70000", "wordp(1)", "16 bit", "16-bit", "too"}},
    });
}

}  // namespace
