#include "R8K2_WINLOADER.h"

#include <stdio.h>

#include <map>
#include <string>

namespace {

// Blocks erased during the current Load run; external blocks have bit 15 set in the key.
std::map<unsigned, bool> erased_pages;
bool prgflash_cmd_executed = false;
std::string reset_vectors;
int verbose_level = 0;

int default_status_callback(unsigned percent, int value, const char *text)
{
    R8K2_LOG_printf(3, "R8K2_WINLOADER_StatusCallback(%u, %d, \"%s\")\n", percent, value, text);
    return 0;
}

R8K2_WINLOADER_StatusCallback_t status_callback = default_status_callback;

}  // namespace

void R8K2_WINLOADER_Initialise(void)
{
    R8K2_LOG_printf(4, "R8K2_WINLOADER_Initialise()\n");
    erased_pages.clear();
    prgflash_cmd_executed = false;
    reset_vectors.clear();
}

void R8K2_WINLOADER_SetStatusCallback(R8K2_WINLOADER_StatusCallback_t callback)
{
    status_callback = callback != nullptr ? callback : default_status_callback;
}

void R8K2_WINLOADER_SetVerbosity(int level)
{
    verbose_level = level;
}

void R8K2_WINLOADER_DumpDeviceParam(R8K2_VerboseLevel_t level, const R8K2_WINLOADER_DEV_PARAMS_t *record)
{
    if (record == nullptr) return;
    const R8K2_PMEMINI_DeviceRecord_t &m = record->memini;
    R8K2_LOG_printf(level, "blv = %d\n", record->blv);
    R8K2_LOG_printf(level, "cpunum = %d\n", record->cpunum);
    R8K2_LOG_printf(level, "nodeid = %d\n", record->nodeid);
    R8K2_LOG_printf(level, "hwver = %d.%d.%d.%d\n", record->hwverA, record->hwverB, record->hwverC, record->hwverD);
    R8K2_LOG_printf(level, "cputype = %d\n", record->cputype);
    R8K2_LOG_printf(level, "hwcode = %d\n", record->hwcode);
    R8K2_LOG_printf(level, "memini.hwCode = %u\n", m.hwCode);
    R8K2_LOG_printf(level, "memini.cpuCode = %u\n", m.cpuCode);
    R8K2_LOG_printf(level, "memini.dualCPU = %u\n", m.dualCPU);
    R8K2_LOG_printf(level, "memini.cpuNumber = %u\n", m.cpuNumber);
    R8K2_LOG_printf(level, "memini.internalFlashStart = %u\n", m.internalFlashStart);
    R8K2_LOG_printf(level, "memini.internalFlashEnd = %u\n", m.internalFlashEnd);
    R8K2_LOG_printf(level, "memini.externalFlashAccess = %u\n", m.externalFlashAccess);
    R8K2_LOG_printf(level, "memini.externalFlashStart = %u\n", m.externalFlashStart);
    R8K2_LOG_printf(level, "memini.externalFlashEnd = %u\n", m.externalFlashEnd);
    R8K2_LOG_printf(level, "memini.resetVectors = %u\n", m.resetVectors);
    R8K2_LOG_printf(level, "memini.bootName = %s\n", m.bootName);
    R8K2_LOG_printf(level, "memini.isS19toPhyConversionAllowed = %u\n", m.isS19toPhyConversionAllowed);
    R8K2_LOG_printf(level, "memini.noFlashPaging = %u\n", m.noFlashPaging);
    R8K2_LOG_printf(level, "memini.deviceName = %s\n", m.deviceName);
    R8K2_LOG_printf(level, "memini.cpuName = %s\n", m.cpuName);
}
