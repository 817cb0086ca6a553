// The ground of the parameter and calibration tests: a virtual bus with a simulated terminal and
// a simulated controller attached, and a recorder of the three status slots.
#ifndef QX5_PARAMETER_TEST_SUPPORT_H
#define QX5_PARAMETER_TEST_SUPPORT_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qx5_kbt_memory.h"
#include "qx5_terminal_sim.h"
#include "qx5_virtual_bench.h"

namespace qx5test {

struct StatusReport {
    unsigned percent;
    int value;
    std::string text;
};

// Takes the reports of the load, save and calibration slots while it lives; the answer
// functions decide what a report returns (0 when unset).
class StatusRecorder {
public:
    StatusRecorder();
    ~StatusRecorder();
    StatusRecorder(const StatusRecorder &) = delete;
    StatusRecorder &operator=(const StatusRecorder &) = delete;

    std::vector<StatusReport> load, save, calibrations;
    std::function<int(const StatusReport &)> answer_load, answer_save;

    // The last report of a slot, or an empty one.
    static StatusReport Last(const std::vector<StatusReport> &reports);
    // Whether any report of a slot carries text.
    static bool Has(const std::vector<StatusReport> &reports, const std::string &text);
};

// A bus with the library's line open, a terminal at kTerminalNode and a controller of unit
// kControllerUnit with production-sized parameter and calibration areas.
class ParameterBench {
public:
    static constexpr unsigned kTerminalNode = 32;
    static constexpr unsigned kControllerUnit = 3;

    explicit ParameterBench(bool big_endian = false);

    VirtualBench bench;
    // Attaches another terminal (for instance a fresh one to load into).
    qx5sim::TerminalSim &AddTerminal(unsigned node, bool big_endian);
    // Attaches another controller; wordp_bytes sizes its parameter area (0x10000: every index
    // a Uxx file may name).
    qx5sim::KbtMemorySim &AddController(unsigned unit, size_t wordp_bytes = qx5sim::kKbtWordpBytes);
    qx5sim::TerminalSim &terminal() { return *terminals_.front(); }
    qx5sim::KbtMemorySim &controller() { return *controllers_.front(); }
    // A write then a read by the loader answered by the terminal: every request the loader sent
    // before has been served once it returns.
    void Settle(unsigned node = kTerminalNode);

private:
    unsigned attached_ = 1;  // the library's own connection
    std::vector<std::unique_ptr<qx5sim::TerminalSim>> terminals_;
    std::vector<std::unique_ptr<qx5sim::KbtMemorySim>> controllers_;
};

// A signed qx5 dictionary file of the given variable lines (name;type;size;class letter;address).
std::string Qx5Dictionary(const std::vector<std::string> &variables);

}  // namespace qx5test

#endif
