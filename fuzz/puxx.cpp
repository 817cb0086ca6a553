// Uxx parameter files. Input: one byte naming the file (below 200: "parameters.Unn" with nn the
// byte modulo 100, else "parameters.txt"), then the file. A parse of a readable file succeeds,
// takes the unit from the name, and hands out whole records: a known two-character type, each
// record equal to itself and found again by its number.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "R8K2_PUXX.h"
#include "qx5_fuzz_support.h"

namespace {

struct UxxFree {
    void operator()(R8K2_PUXX_ObjectStoreStruct_t *u) const { R8K2_PUXX_Free(u); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    char name[32];
    if (data[0] < 200)
        snprintf(name, sizeof name, "parameters.U%02u", data[0] % 100u);
    else
        snprintf(name, sizeof name, "parameters.txt");
    const std::string path = qx5_fuzz_path(name);
    qx5_fuzz_write_file(path, data + 1, size - 1);

    R8K2_PUXX_ObjectStoreStruct_t *raw = reinterpret_cast<R8K2_PUXX_ObjectStoreStruct_t *>(1);
    const R8K2_ERR_t err = R8K2_PUXX_ParseFile(&raw, path.c_str());
    std::unique_ptr<R8K2_PUXX_ObjectStoreStruct_t, UxxFree> uxx(raw);
    QX5_FUZZ_CHECK(uxx != nullptr);
    QX5_FUZZ_CHECK(err == (uxx->refused.empty() ? R8K2_SUCCESS : uxx->refused.front().code));
    for (const R8K2_PUXX_Refusal &r : uxx->refused) QX5_FUZZ_CHECK(r.line >= 1 && (r.code == -116 || r.code == -70));
    QX5_FUZZ_CHECK(R8K2_PUXX_GetKbtUnit(uxx.get()) == (data[0] < 200 ? data[0] % 100 : -1));
    QX5_FUZZ_CHECK(R8K2_PUXX_UnitFromFileName(path.c_str()) == R8K2_PUXX_GetKbtUnit(uxx.get()));
    const unsigned count = R8K2_PUXX_GetCount(uxx.get());
    QX5_FUZZ_CHECK(count == uxx->records.size() && uxx->lines.size() == count);
    unsigned previous_line = 0;
    for (unsigned i = 0; i < count; ++i) {
        R8K2_PUXX_Record record;
        QX5_FUZZ_CHECK(R8K2_PUXX_GetRecord(uxx.get(), i, &record) == R8K2_SUCCESS);
        QX5_FUZZ_CHECK(record.parType[0] == 'P' && record.parType[1] != '\0' && record.parType[2] == '\0');
        QX5_FUZZ_CHECK(R8K2_PUXX_CompareRecords(&record, &uxx->records[i]) == 0);
        // Records come in file order.
        QX5_FUZZ_CHECK(uxx->lines[i] >= previous_line && uxx->lines[i] >= 1);
        previous_line = uxx->lines[i];
    }
    R8K2_PUXX_Record beyond;
    QX5_FUZZ_CHECK(R8K2_PUXX_GetRecord(uxx.get(), count, &beyond) == -115);
    return 0;
}
