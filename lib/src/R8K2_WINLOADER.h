// Boot-loader flash programming of controllers over CAN.
#ifndef R8K2_WINLOADER_H
#define R8K2_WINLOADER_H

#include <stdint.h>

#include "R8K2_PMEMINI.h"
#include "R8K2_log_file_lnx.h"
#include "R8K2_support_functions.h"

// The controller being programmed: its boot-loader announcement and its device description.
typedef struct R8K2_WINLOADER_DEV_PARAMS_t {
    uint8_t blv;      // boot-loader version: high nibble of announcement byte 0
    uint8_t cpunum;   // bit 7 of the node byte
    uint8_t nodeid;   // node byte as announced
    uint8_t hwverA;
    uint8_t hwverB;
    uint8_t hwverC;
    uint8_t hwverD;
    uint8_t cputype;  // announcement byte 6
    uint8_t hwcode;   // announcement byte 7
    R8K2_PMEMINI_DeviceRecord_t memini;
} R8K2_WINLOADER_DEV_PARAMS_t;

typedef R8K2_StatusCallback_t R8K2_WINLOADER_StatusCallback_t;

// What the whole-file check found: the 1-based line of the fault (0 when it concerns the whole
// file), and the fault in words (empty when the file passes).
typedef struct R8K2_WINLOADER_FileVerdict_t {
    unsigned line;
    char text[192];
} R8K2_WINLOADER_FileVerdict_t;

// The check that Prg and Load make before their first frame, and that s19-info and eol-lint make:
// a line not recognised, a wrong checksum, an S3 record, data after a termination record, data
// outside the device's flash (the words name its addresses and the flash ranges), data given twice
// or running past the flash, no data, or no termination after the last data line.
// device null judges what holds for every device (no flash ranges, no reset vectors); load 1
// judges for Load (the reset-vector line may repeat an address). 0, -116 (verdict filled), -3
// null verdict or filename, -112 the file cannot be opened.
R8K2_ERR_t R8K2_WINLOADER_CheckFile(const char *filename, const R8K2_PMEMINI_DeviceRecord_t *device, int load,
                                    R8K2_WINLOADER_FileVerdict_t *verdict);

// Streams an S19 file to a boot loader that needs no erase commands. The whole file is judged
// first (R8K2_WINLOADER_CheckFile): a fault gives -116 before any frame.
// 0, -3, -112, -116 (also: the termination never went out, or the data bytes sent are not the
// file's data bytes, all-0xFF lines aside), or -144 when a line failed or the status callback
// stopped the run.
R8K2_ERR_t R8K2_WINLOADER_Prg(const char *filename, const R8K2_WINLOADER_DEV_PARAMS_t *record);
// Judges the file as Prg does, erases every block before the first line that touches it (all-0xFF
// lines included, though they are not sent) and sends the reset-vector line, once, just before
// the termination record.
R8K2_ERR_t R8K2_WINLOADER_Load(const char *filename, const R8K2_WINLOADER_DEV_PARAMS_t *record);
// Waits up to timeout_ms for the announcement of a described boot loader of the given node
// (-1: any), CPU and device name, and answers it so that the controller stays in its boot loader.
// 0, the write error, or -160 when none came in time. record may be null.
R8K2_ERR_t R8K2_WINLOADER_ActivateBoot(int node_filter, unsigned cpunum, unsigned timeout_ms, const char *hwtype,
                                       R8K2_WINLOADER_DEV_PARAMS_t *record);
// Lets a boot loader that no catch will take (another device type, another CPU) back into its
// application: answers the first announcement of node_filter (-1: any node) whatever its device,
// then restarts it. *record gets what it announced (memini empty when memory.ini does not
// describe it). 0, -3, -160 when none announced itself in time, or the restart's failure.
R8K2_ERR_t R8K2_WINLOADER_ReleaseBoot(int node_filter, unsigned timeout_ms, R8K2_WINLOADER_DEV_PARAMS_t *record);
// 0, the write error, -66 (NACK) or -161 (no acknowledgement).
R8K2_ERR_t R8K2_WINLOADER_RestartApp(unsigned node, unsigned cpunum);
R8K2_ERR_t R8K2_WINLOADER_LoadFPGA(unsigned node, unsigned cpunum);
// Waits for the boot loader's acknowledgement of (node, cpunum): 0, -66 (NACK) or -161.
R8K2_ERR_t CheckACK(unsigned timeout_ms, unsigned node, unsigned cpunum);

// A report through the installed status callback, for the script API's refusals of a programming
// command (the screen, the production record and the log get the words). The callback's answer.
int R8K2_WINLOADER_ReportStatus(unsigned percent, int value, const char *text);

// Clears the programming state; every S19 parse begins with it.
void R8K2_WINLOADER_Initialise(void);
// Installs the status callback; null restores the default, which logs at level 3.
void R8K2_WINLOADER_SetStatusCallback(R8K2_WINLOADER_StatusCallback_t callback);
// Above 0, every frame sent is also appended to "loaderdump.log".
void R8K2_WINLOADER_SetVerbosity(int level);
// Prints every field of the record at the given log level.
void R8K2_WINLOADER_DumpDeviceParam(R8K2_VerboseLevel_t level, const R8K2_WINLOADER_DEV_PARAMS_t *record);

#endif
