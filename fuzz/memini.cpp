// memory.ini and CPU.dat, written from the input split at a separator line into the two files
// of one directory: the parse never fails for their content, and every description found is
// whole (names terminated within their fields).
#include <string.h>

#include <string>

#include "R8K2_PMEMINI.h"
#include "qx5_fuzz_support.h"

namespace {

void check_record(uint32_t hw, uint32_t cpu, uint32_t number)
{
    R8K2_PMEMINI_DeviceRecord_t record;
    memset(&record, 0x5A, sizeof record);
    const R8K2_ERR_t err = R8K2_PMEMINI_GetDeviceProperties(&record, hw, cpu, number);
    QX5_FUZZ_CHECK(err == R8K2_SUCCESS || err == -70);
    if (err != R8K2_SUCCESS) return;
    QX5_FUZZ_CHECK(strnlen(record.bootName, sizeof record.bootName) < sizeof record.bootName);
    QX5_FUZZ_CHECK(strnlen(record.deviceName, sizeof record.deviceName) < sizeof record.deviceName);
    QX5_FUZZ_CHECK(strnlen(record.cpuName, sizeof record.cpuName) < sizeof record.cpuName);
    // Keys cut long codes, so a description may answer for codes that share its key.
    QX5_FUZZ_CHECK(GetKeyFromIntegers(record.hwCode, record.cpuCode, record.cpuNumber) ==
                   GetKeyFromIntegers(hw, cpu, number));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto parts = qx5_fuzz_split(data, size, "\n%%CPU.dat\n", 2);
    const std::string ini = qx5_fuzz_path("memory.ini");
    qx5_fuzz_write_file(ini, reinterpret_cast<const uint8_t *>(parts[0].data()), parts[0].size());
    qx5_fuzz_write_file(qx5_fuzz_path("CPU.dat"), reinterpret_cast<const uint8_t *>(parts[1].data()),
                        parts[1].size());
    QX5_FUZZ_CHECK(R8K2_PMEMINI_ParseFile(ini.c_str()) == R8K2_SUCCESS);
    // Small codes that descriptions use, and the largest ones.
    const uint32_t codes[] = {0, 1, 2, 5, 18, 0xFFFFFFFFu};
    for (uint32_t hw : codes)
        for (uint32_t cpu : codes)
            for (uint32_t number : {0u, 1u}) check_record(hw, cpu, number);
    return 0;
}
