// Device descriptions: memory.ini (one section per controller type) and CPU.dat (CPU names).
#ifndef R8K2_PMEMINI_H
#define R8K2_PMEMINI_H

#include <stdint.h>

#include <string>

#include "R8K2_support_functions.h"

typedef struct R8K2_PMEMINI_DeviceRecord_t {
    uint32_t hwCode;
    uint32_t cpuCode;
    uint32_t dualCPU;
    uint32_t cpuNumber;
    uint32_t internalFlashStart;
    uint32_t internalFlashEnd;
    uint32_t externalFlashAccess;
    uint32_t externalFlashStart;
    uint32_t externalFlashEnd;
    uint32_t resetVectors;
    char bootName[32];
    uint32_t isS19toPhyConversionAllowed;
    uint32_t noFlashPaging;
    char deviceName[32];
    char cpuName[32];
} R8K2_PMEMINI_DeviceRecord_t;

// "H<hw>CC<cpu>CN<number>", each piece cut to 7 characters.
std::string GetKeyFromIntegers(uint32_t hwCode, uint32_t cpuCode, uint32_t cpuNumber);

// Makes path the memory.ini path and parses it with CPU.dat from the same directory.
R8K2_ERR_t R8K2_PMEMINI_ParseFile(const char *path);
// Copies the description of (hwCode, cpuCode, cpuNumber); parses first when nothing is parsed yet.
R8K2_ERR_t R8K2_PMEMINI_GetDeviceProperties(R8K2_PMEMINI_DeviceRecord_t *record, uint32_t hwCode,
                                            uint32_t cpuCode, uint32_t cpuNumber);
// The records of the last parse in file order, for checkers that look at every description:
// the number of records, and a copy of record index (-3 null record, -70 index beyond the end).
unsigned R8K2_PMEMINI_GetDeviceCount(void);
R8K2_ERR_t R8K2_PMEMINI_GetDeviceByIndex(unsigned index, R8K2_PMEMINI_DeviceRecord_t *record);
// The description of CPU cpuNumber of the device type deviceName (the section name), the last in
// file order when several sections give it: the record by which each CPU of a controller is
// programmed and by which the check before the run judges its files. 0, -3 null argument (logged
// at level 1), -70 none.
R8K2_ERR_t R8K2_PMEMINI_GetDeviceOfCpu(const char *deviceName, uint32_t cpuNumber, R8K2_PMEMINI_DeviceRecord_t *record);

#endif
