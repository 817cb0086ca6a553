// A shell command that a run starts (a script's os.execute) and that the run's stop request ends:
// the command runs in a process group of its own, the wait for it looks at R8K2_StopRequested
// between slices of R8K2_STOP_SLICE_MS, and an abort ends the whole group.
#ifndef R8K2_SHELLCOMMAND_H
#define R8K2_SHELLCOMMAND_H

#include "R8K2_support_functions.h"

// How a command ended: exited with a status, or ended by a signal.
typedef struct {
    bool signaled;
    int code;  // the exit status, or the signal's number
} R8K2_ShellCommandEnd_t;

// Runs command with /bin/sh -c and waits for it. 0 with *end filled when it ended by itself;
// -144 when the stop request came first: the command's process group was sent SIGTERM, then
// SIGKILL for what was left after 500 ms, and the log names the command; -3 for a null argument;
// -1 when the shell could not be started (logged with the reason).
R8K2_ERR_t R8K2_ShellCommand_Run(const char *command, R8K2_ShellCommandEnd_t *end);

#endif
