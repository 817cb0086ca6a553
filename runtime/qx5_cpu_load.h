// CPU load of the whole terminal and of this process, averaged over the last five samples of
// the kernel's tick counters (/proc/stat and /proc/<pid>/stat, always the real files).
#ifndef QX5_CPU_LOAD_H
#define QX5_CPU_LOAD_H

#include <stdint.h>

#define QX5_CPU_LOAD_SAMPLES 5

// Percentages 0 to 100.
extern volatile unsigned char qx5_CPU_load;
extern volatile unsigned char qx5_app_CPU_load;

// The first line of /proc/stat: busy = user + system, total = the first nine counters.
// 0, or -1 when the text has no such line.
int qx5_parse_proc_stat(const char *text, uint64_t *busy, uint64_t *total);
// /proc/<pid>/stat: user time (field 14) + system time (field 15). 0, or -1 when malformed.
int qx5_parse_proc_pid_stat(const char *text, uint64_t *application);

// One sample from the texts read (null when a file could not be read or parsed): an unreadable
// counter contributes a zero difference and keeps its previous reading.
void qx5_cpu_load_sample(const char *proc_stat_text, const char *pid_stat_text);
// The CPU statistics task (every 1000 ms): reads both files and takes one sample.
void qx5_cpu_statistics_task(void);
// Forgets all samples and readings (tests).
void qx5_cpu_load_reset(void);

#endif
