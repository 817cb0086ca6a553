// The library's log file and the runtime's console log.
#ifndef R8K2_LOG_FILE_LNX_H
#define R8K2_LOG_FILE_LNX_H

#include <string>

// Level of a message and the verbosity threshold: 1 errors, 2 warnings, 3 information, 4 traces.
typedef int R8K2_VerboseLevel_t;

// Rotation limit of both logs, in bytes.
#define R8K2_LOG_ROTATION_LIMIT 1000000L

void R8K2_LOG_SetVerboseLevel(R8K2_VerboseLevel_t level);
R8K2_VerboseLevel_t R8K2_LOG_GetVerboseLevel(void);
// The log file becomes path and the old log path + ".old"; neither file is touched.
void R8K2_LOG_SetLogFilePath(const char *path);
// The log file's path (the default below the terminal root until one is set).
std::string R8K2_LOG_GetLogFilePath(void);
// A mark written after the time stamp of every message of this process ("[line 1] "), so that
// the messages of processes that share the log tell apart; empty (the default) for none.
void R8K2_LOG_SetMark(const char *mark);
// Writes one time-stamped message when level <= threshold, appended at the end of the file; when
// the file does not end with a line feed (its last line was cut short), one is written first. An
// unopenable file loses the message.
void R8K2_LOG_printf(R8K2_VerboseLevel_t level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The runtime's console log: standard output and "/tmp/qx5.log", no time stamp, no threshold.
// Returns the bitwise OR of both character counts, or -1 when the file cannot be opened.
int qx5_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
