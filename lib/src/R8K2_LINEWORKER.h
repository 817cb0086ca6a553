// The worker of one CAN line in a run of both lines: a process of its own that owns the line's
// library state (CAN line, device record, dictionary, callbacks) for its whole sequence of units,
// runs their scripts in order until the first failure, writes its log lines marked with its line
// and its steps into the run's record, and reports to the run over descriptor 3 (R8K2_LINES).
#ifndef R8K2_LINEWORKER_H
#define R8K2_LINEWORKER_H

// The worker program's main: 0 once its verdict is reported, 2 for bad arguments.
int R8K2_LINEWORKER_Main(int argc, char **argv);

#endif
