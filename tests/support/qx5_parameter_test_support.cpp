/*
 * Sets up the parameter and calibration test bench and records the library's status callbacks.
 * StatusRecorder registers three free functions with the EOL layer and points a file-scope pointer
 * at itself. Each callback appends a report to that recorder; load and save also ask the matching
 * answer function for the return value. ParameterBench sets the log, the loader's address and the
 * login values, then attaches a terminal and a controller, each time waiting for the hub to count
 * one more connection. Qx5Dictionary builds a dictionary text and signs it with an MD5 over its
 * lines and a key.
 */
#include "qx5_parameter_test_support.h"

#include <ctype.h>
#include <gtest/gtest.h>

#include "R8K2_EOL_API.h"
#include "R8K2_L4_qx5_debug.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_MD5.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_can_test_support.h"
#include "qx5_debug_test_support.h"

namespace qx5test {

namespace {

// Target of the callbacks. Once it is null, callbacks record nothing and return 0.
StatusRecorder *current = nullptr;

// Shared by load and save: member pointers select the vector and the answer function. The answer
// is given the stored copy at the back of the vector.
int Take(std::vector<StatusReport> StatusRecorder::*reports, std::function<int(const StatusReport &)> StatusRecorder::*answer,
         unsigned percent, int value, const char *text)
{
    if (current == nullptr) return 0;
    (current->*reports).push_back(StatusReport{percent, value, text});
    return (current->*answer) ? (current->*answer)((current->*reports).back()) : 0;
}

int OnLoad(unsigned p, int v, const char *t) { return Take(&StatusRecorder::load, &StatusRecorder::answer_load, p, v, t); }
int OnSave(unsigned p, int v, const char *t) { return Take(&StatusRecorder::save, &StatusRecorder::answer_save, p, v, t); }
int OnCalibration(unsigned p, int v, const char *t)
{
    // Calibration reports are only recorded; this slot has no answer function and always returns
    // 0.
    if (current != nullptr) current->calibrations.push_back(StatusReport{p, v, t});
    return 0;
}

}  // namespace

StatusRecorder::StatusRecorder()
{
    // Each new recorder replaces the previous one as the callbacks' target.
    current = this;
    R8K2_EOL_Set_LoadParametersStatusCallback(OnLoad);
    R8K2_EOL_Set_SaveParametersStatusCallback(OnSave);
    R8K2_EOL_Set_CalibrationsStatusCallback(OnCalibration);
}

StatusRecorder::~StatusRecorder()
{
    current = nullptr;
}

StatusReport StatusRecorder::Last(const std::vector<StatusReport> &reports)
{
    // An empty slot yields percent 0, value 0 and empty text.
    return reports.empty() ? StatusReport{0, 0, ""} : reports.back();
}

bool StatusRecorder::Has(const std::vector<StatusReport> &reports, const std::string &text)
{
    for (const StatusReport &r : reports)
        if (r.text == text) return true;
    return false;
}

ParameterBench::ParameterBench(bool big_endian)
{
    R8K2_LOG_SetLogFilePath((bench.root() + "/marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(1);
    // The loader's address is set before any terminal or controller is attached.
    EXPECT_EQ(R8K2_L4_SetSAMaster(kMaster), 0);
    R8K2_L5_SetLoginParameters(R8K2_L5_DEFAULT_LICENSE_ID, R8K2_L5_DEFAULT_CUSTOMER_ID);
    AddTerminal(kTerminalNode, big_endian);
    AddController(kControllerUnit);
}

qx5sim::TerminalSim &ParameterBench::AddTerminal(unsigned node, bool big_endian)
{
    qx5sim::TerminalSimOptions options;
    options.node = (uint8_t)node;
    options.big_endian = big_endian;
    terminals_.emplace_back(new qx5sim::TerminalSim(options));
    std::string error;
    EXPECT_TRUE(terminals_.back()->Start(bench.LinePath(), &error)) << error;
    // attached_ starts at 1 for the library's own connection, and each device raises the count
    // that the hub must reach within kCanGenerousMs.
    EXPECT_TRUE(bench.hub().WaitForConnections(0, ++attached_, kCanGenerousMs));
    return *terminals_.back();
}

qx5sim::KbtMemorySim &ParameterBench::AddController(unsigned unit, size_t wordp_bytes)
{
    qx5sim::KbtMemoryOptions options;
    options.unit = (uint8_t)unit;
    // The node is the unit plus one, so unit 3 answers at node 4.
    options.node = (uint8_t)(unit + 1);
    options.area_sizes = {{R8K2_MEM_CLASS_WORDP, wordp_bytes}, {143u, qx5sim::kKbtCalibrationBytes}};
    controllers_.emplace_back(new qx5sim::KbtMemorySim(options));
    std::string error;
    EXPECT_TRUE(controllers_.back()->Start(bench.LinePath(), &error)) << error;
    EXPECT_TRUE(bench.hub().WaitForConnections(0, ++attached_, kCanGenerousMs));
    return *controllers_.back();
}

void ParameterBench::Settle(unsigned node)
{
    int order = 0;
    uint8_t byte = 0;
    // An ASSERT in a void helper leaves only Settle; the calling test continues unless it checks
    // HasFatalFailure.
    ASSERT_EQ(R8K2_L5_GetEndiannessFromQx5Login(node, &order), 0);
    ASSERT_EQ(R8K2_L5_ReadArray(node, R8K2_MEM_CLASS_M, 0, 1, &byte), 0);
}

std::string Qx5Dictionary(const std::vector<std::string> &variables)
{
    std::string text = "DefaultLevelWrite = 40\n";
    // Signed as an exporter signs: the digest of every line before the Signature line, without
    // line ends, and the key.
    R8K2_MD5 digest;
    digest.Update(std::string("DefaultLevelWrite = 40"));
    unsigned n = 1;
    for (const std::string &v : variables) {
        // number;name;type;size;class;address;unit;min;max;unit text;offset;scale;read;write;text
        std::vector<std::string> f;
        size_t from = 0;
        // Splits at every semicolon, and the piece after the last one is pushed too: "a;b" gives
        // two fields and a line without a semicolon gives one.
        for (size_t at; (at = v.find(';', from)) != std::string::npos; from = at + 1) f.push_back(v.substr(from, at - from));
        f.push_back(v.substr(from));
        // Worked example: "Speed;UINT16;2;M;10" as the first variable becomes
        // "1;Speed;UINT16;2;%M;10;1;;;;;;;;". Only fields 0 to 4 are used, and the class letter
        // gets a percent sign.
        const std::string line =
            std::to_string(n++) + ";" + f[0] + ";" + f[1] + ";" + f[2] + ";%" + f[3] + ";" + f[4] + ";1;;;;;;;;";
        // Each line enters the digest without its line end, after the header line and before the
        // key.
        digest.Update(line);
        text += line + "\n";
    }
    digest.Update(std::string("Torvil Askan"));
    std::string signature = digest.FinalHex();
    // The hex digest is upper-cased before it goes into the Signature line.
    for (char &c : signature) c = (char)toupper((unsigned char)c);
    return text + "Signature = " + signature + "\n";
}

}  // namespace qx5test
