// The tasks demo program: runs the four tasks against a GPIO pin file in a given terminal root,
// sees the power-fail input change, and prints one statistics line per task.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "qx5_test_support.h"
#include "qx5_test_paths.h"

using namespace qx5test;

namespace {

const std::string kDemo = std::string(QX5_TOOLS_DIR) + "/qx5-tasks-demo";

// The cycle count on the statistics line of a task, or -1 when there is no such line.
int cycles_of(const std::string &output, const std::string &task)
{
    const size_t at = output.find(" " + task + " ");
    if (at == std::string::npos || output.compare(at - 6, 5, "slot ") != 0) return -1;
    const size_t colon = output.find("ms:", at);
    int cycles = -1;
    if (colon == std::string::npos || sscanf(output.c_str() + colon + 3, " %d cycles, exec", &cycles) != 1) return -1;
    return cycles;
}

TEST(TasksDemo, RunsTheTasksAndSeesThePowerFail)
{
    TempDir tmp;
    ScopedTerminalRoot root(tmp.path());
    const CommandResult r = RunCommand({kDemo, "--seconds", "1"});
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("CAN task: power fail 1 seen")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("CAN task: power fail 0 seen")) << r.output;
    for (const char *task : {"CAN task", "I/O task", "CPU statistics", "project task"})
        EXPECT_GT(cycles_of(r.output, task), 0) << task << "\n" << r.output;
    const std::string pins = ReadFile(tmp.file("dev/brio_gpio"));
    ASSERT_GT(pins.size(), 19u);
    EXPECT_EQ(1, pins[18]) << "power relay closed";
    EXPECT_EQ(0, pins[19]) << "power restored at the end";
}

TEST(TasksDemo, RejectsUnknownArguments)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--bogus"}, {"--seconds"}, {"--seconds", "0"}, {"--seconds", "2x"}}) {
        std::vector<std::string> argv = {kDemo};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string err;
        const CommandResult r = RunCommand(argv, "", &err);
        EXPECT_EQ(2, r.status) << args[0];
        EXPECT_NE(std::string::npos, err.find("usage: qx5-tasks-demo")) << args[0];
    }
}

}  // namespace
