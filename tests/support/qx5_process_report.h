// What a process and its descendants are doing, read from /proc: a test that gives up on a child
// says where the child was waiting instead of only that it did not end.
#ifndef QX5_PROCESS_REPORT_H
#define QX5_PROCESS_REPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qx5test {

// One block per process (root first, then each descendant), one line per thread: its state, the
// kernel function it sleeps in (wchan) and its system call with the arguments (the emulator's own
// host calls when the program runs under qemu-user). "" when root is not a process.
std::string DescribeProcessTree(pid_t root);
// True while a process of that pid runs (a zombie waiting for its parent has ended).
bool ProcessRuns(pid_t pid);
// Every process below root (children, their children, ...), nearest first.
std::vector<pid_t> DescendantsOf(pid_t root);

}  // namespace qx5test

#endif
