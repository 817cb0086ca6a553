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

typedef int (*R8K2_WINLOADER_StatusCallback_t)(unsigned percent, int value, const char *text);

// Clears the programming state; every S19 parse begins with it.
void R8K2_WINLOADER_Initialise(void);
// Installs the status callback; null restores the default, which logs at level 3.
void R8K2_WINLOADER_SetStatusCallback(R8K2_WINLOADER_StatusCallback_t callback);
// Above 0, every frame sent is also appended to "loaderdump.log".
void R8K2_WINLOADER_SetVerbosity(int level);
// Prints every field of the record at the given log level.
void R8K2_WINLOADER_DumpDeviceParam(R8K2_VerboseLevel_t level, const R8K2_WINLOADER_DEV_PARAMS_t *record);

#endif
