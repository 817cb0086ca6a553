// Variable dictionaries from a file holding the input after a one-byte header (the format: qx5
// dictionary, its I/O table, KBT header, level 0 device list; and the KBT unit number). Every
// record a parse returns is whole and can be found again by its name.
#include <string.h>

#include <memory>
#include <string>

#include "R8K2_PDICT.h"
#include "qx5_fuzz_support.h"

namespace {

size_t wide_length(const uint16_t *text)
{
    // The callers discard the length, so the walk itself is the check: every unit up to the zero
    // gets read.
    size_t n = 0;
    while (text[n] != 0) ++n;  // a missing terminator is a read past the text
    return n;
}

// A record must have all four text pointers set, its type must have a known range or return -128,
// and its name must lead back to a record with the same name.
void check_record(const R8K2_PDICT_ObjectStoreStruct_t *store, const R8K2_PDICT_Record_t &record)
{
    QX5_FUZZ_CHECK(record.name != nullptr && record.type != nullptr);
    QX5_FUZZ_CHECK(record.unitText != nullptr && record.description != nullptr);
    (void)strlen(record.type);
    (void)wide_length(record.unitText);
    (void)wide_length(record.description);
    // The discarded lengths above exist only to force a read of each text up to its terminator.
    // The name lookup must succeed, and the record it finds must carry the same name, even if it
    // is a different record.
    R8K2_PDICT_Record_t found;
    QX5_FUZZ_CHECK(R8K2_PDICT_GetVarByName(store, record.name, &found) == R8K2_SUCCESS);
    QX5_FUZZ_CHECK(strcmp(found.name, record.name) == 0);
    double lo, hi;
    const R8K2_ERR_t range = R8K2_PDICT_GetMinAndMaxForIECType(record.type, lo, hi);
    QX5_FUZZ_CHECK(range == R8K2_SUCCESS || range == -128);
}

void check_store(const char *path, int unit, bool io_table)
{
    // raw starts as the non-null value 1, so the check that the store is non-null proves the
    // parser wrote the pointer, whether the parse succeeded or failed.
    R8K2_PDICT_ObjectStoreStruct_t *raw = reinterpret_cast<R8K2_PDICT_ObjectStoreStruct_t *>(1);
    const R8K2_ERR_t err = io_table ? R8K2_PDICT_GetIOTableObjSt(&raw, path) : R8K2_PDICT_ParseFile(&raw, path, unit);
    std::unique_ptr<R8K2_PDICT_ObjectStoreStruct_t, void (*)(R8K2_PDICT_ObjectStoreStruct_t *)> store(raw,
                                                                                                    R8K2_PDICT_Free);
    // After -116 or -118, the store must still exist and answer every query below, just as it does
    // after a success.
    QX5_FUZZ_CHECK(err == R8K2_SUCCESS || err == -116 || err == -118);
    QX5_FUZZ_CHECK(store != nullptr);
    // The signature must hold its terminator within its own array.
    QX5_FUZZ_CHECK(strnlen(store->signature, sizeof store->signature) < sizeof store->signature);
    const R8K2_ERR_t count = R8K2_PDICT_GetVarCount(store.get());
    // The count comes back as an error type, so a negative value would be an error code; any parse
    // that returns a store must give a count of zero or more.
    QX5_FUZZ_CHECK(count >= 0);
    for (int i = 0; i < count; ++i) {
        R8K2_PDICT_Record_t record;
        QX5_FUZZ_CHECK(R8K2_PDICT_GetVarByNumber(store.get(), i, &record) == R8K2_SUCCESS);
        check_record(store.get(), record);
    }
    R8K2_PDICT_Record_t beyond;
    // One past the last index must give -115.
    QX5_FUZZ_CHECK(R8K2_PDICT_GetVarByNumber(store.get(), count, &beyond) == -115);
}

void check_level0(const char *path)
{
    R8K2_PDICT_LEVEL0_ObjectStruct_t *raw = nullptr;
    const R8K2_ERR_t err = R8K2_PDICT_LEVEL0_ParseFile(&raw, path);
    std::unique_ptr<R8K2_PDICT_LEVEL0_ObjectStruct_t, void (*)(R8K2_PDICT_LEVEL0_ObjectStruct_t *)> object(
        raw, R8K2_PDICT_LEVEL0_Free);
    if (err != R8K2_SUCCESS) {
        // Unlike the dictionary parsers, a failed level 0 parse must give -125 and no object.
        QX5_FUZZ_CHECK(err == -125 && object == nullptr);
        return;
    }
    QX5_FUZZ_CHECK(object != nullptr);
    const unsigned count = R8K2_PDICT_LEVEL0_GetDevicesCount(object.get());
    for (unsigned i = 0; i < count; ++i) {
        int address = -1;
        QX5_FUZZ_CHECK(R8K2_PDICT_LEVEL0_GetSourceAddressByIndex(object.get(), i, &address) == R8K2_SUCCESS);
        unsigned length = 0;
        const R8K2_ERR_t named =
            R8K2_PDICT_LEVEL0_GetDeviceNameBySourceAddress(object.get(), (unsigned)address, nullptr, &length);
        if (named == R8K2_SUCCESS) {
            // Exactly the room the caller is told to provide.
            std::unique_ptr<char[]> name(new char[length + 1]);
            QX5_FUZZ_CHECK(R8K2_PDICT_LEVEL0_GetDeviceNameBySourceAddress(object.get(), (unsigned)address,
                                                                         name.get(), &length) == R8K2_SUCCESS);
            // The buffer is length + 1 bytes, so the name must fit exactly with its terminator and
            // contain no earlier zero.
            QX5_FUZZ_CHECK(strlen(name.get()) == length);
        }
        // Every class in this fixed list must either report a size or fail with -81 or -64.
        for (R8K2_MEM_CLASS_t c : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u, 10u, 11u, 12u, 32u, 130u}) {
            unsigned memSize = 0;
            const R8K2_ERR_t sized = R8K2_PDICT_LEVEL0_GetMemoryClassSize(object.get(), c, (unsigned)address, &memSize);
            QX5_FUZZ_CHECK(sized == R8K2_SUCCESS || sized == -81 || sized == -64);
        }
    }
    int none = 0;
    // An index equal to the count must fail.
    QX5_FUZZ_CHECK(R8K2_PDICT_LEVEL0_GetSourceAddressByIndex(object.get(), count, &none) != R8K2_SUCCESS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    // Formats 0 and 1 parse the same file name, as a dictionary or as its I/O table. data[1] is
    // taken as signed, so 0xFF gives unit -1.
    const unsigned format = data[0] % 4;
    const int unit = (int8_t)data[1];
    static const char *const kNames[4] = {"station.dict", "station.dict", "controller.h", "level0.ini"};
    const std::string path = qx5_fuzz_path(kNames[format]);
    qx5_fuzz_write_file(path, data + 2, size - 2);
    if (format == 3)
        check_level0(path.c_str());
    else
        check_store(path.c_str(), unit, format == 1);
    return 0;
}
