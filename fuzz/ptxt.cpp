// Text parameter files read against a dictionary. Input: a qx5 dictionary, the line "%%", then the
// parameter file (no "%%" line: no dictionary at all). Whatever a parse hands out is consistent
// (every record whole, every refused line listed with its code), and every value that encodes
// prints to a text that encodes to the same image again, in both byte orders.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "R8K2_PDICT.h"
#include "R8K2_PTXT.h"
#include "qx5_fuzz_support.h"

namespace {

// Deleter that lets a unique_ptr hand the dictionary store back to R8K2_PDICT_Free.
struct DictFree {
    void operator()(R8K2_PDICT_ObjectStoreStruct_t *d) const { R8K2_PDICT_Free(d); }
};
struct TxtFree {
    void operator()(R8K2_PTXT_ObjectStoreStruct_t *t) const { R8K2_PTXT_Free(t); }
};

// Values that do not encode are skipped; an encoded image must hold at least 8 bytes and the
// record's size, printing may fail only with a negative code, and the printed text, put in place
// of the value, must encode to exactly the same bytes.
void check_value(const R8K2_PTXT_Record &record, unsigned bigEndian)
{
    std::vector<unsigned char> image;
    if (R8K2_PTXT_EncodeValue(&record, bigEndian, &image) != R8K2_SUCCESS) return;
    QX5_FUZZ_CHECK(image.size() >= 8 && image.size() >= record.size);
    std::string text;
    const R8K2_ERR_t printed = R8K2_PTXT_PrintValue(record.type, bigEndian, image.data(), record.size, &text);
    if (printed != R8K2_SUCCESS) {
        QX5_FUZZ_CHECK(printed < 0);
        return;
    }
    R8K2_PTXT_Record again = record;
    // The copy points into text, which lives until the second encoding is done.
    again.value = &text[0];
    std::vector<unsigned char> reread;
    QX5_FUZZ_CHECK(R8K2_PTXT_EncodeValue(&again, bigEndian, &reread) == R8K2_SUCCESS);
    QX5_FUZZ_CHECK(reread == image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> parts = qx5_fuzz_split(data, size, "\n%%\n", 2);
    // A split without a separator leaves the whole input in parts[0]: for "a\n%%\nb" (7 bytes)
    // parts[0] is "a", and 1 < 7 means a dictionary is present.
    const bool with_dictionary = parts[0].size() < size;
    const std::string &parameters = with_dictionary ? parts[1] : parts[0];

    std::unique_ptr<R8K2_PDICT_ObjectStoreStruct_t, DictFree> dictionary;
    if (with_dictionary) {
        const std::string path = qx5_fuzz_path("station.dict");
        qx5_fuzz_write_file(path, reinterpret_cast<const uint8_t *>(parts[0].data()), parts[0].size());
        R8K2_PDICT_ObjectStoreStruct_t *raw = nullptr;
        // The return code is not checked; the target only needs whatever store pointer the parse
        // leaves behind.
        R8K2_PDICT_ParseFile(&raw, path.c_str(), 0);
        dictionary.reset(raw);
    }
    const std::string path = qx5_fuzz_path("parameters.txt");
    qx5_fuzz_write_file(path, reinterpret_cast<const uint8_t *>(parameters.data()), parameters.size());

    // Starting from a non-null value makes the null test below see only a null that the parser
    // itself wrote.
    R8K2_PTXT_ObjectStoreStruct_t *raw = reinterpret_cast<R8K2_PTXT_ObjectStoreStruct_t *>(1);
    const R8K2_ERR_t err = R8K2_PTXT_ParseFile(&raw, dictionary.get(), path.c_str());
    std::unique_ptr<R8K2_PTXT_ObjectStoreStruct_t, TxtFree> txt(raw);
    if (txt == nullptr) {
        // No store at all is allowed only as error -3, and only when no dictionary was read.
        QX5_FUZZ_CHECK(err == -3 && dictionary == nullptr);
        return 0;
    }
    QX5_FUZZ_CHECK(err == R8K2_SUCCESS || err == R8K2_PTXT_ERR_SYNTAX || err == R8K2_PTXT_ERR_UNKNOWN_VARIABLE);
    // Refusals exist exactly when the parse fails, and the first refusal's code is the one
    // returned.
    QX5_FUZZ_CHECK(txt->refused.empty() == (err == R8K2_SUCCESS));
    QX5_FUZZ_CHECK(txt->refused.empty() || txt->refused[0].code == err);
    const R8K2_ERR_t count = R8K2_PTXT_GetCount(txt.get());
    QX5_FUZZ_CHECK(count >= 0 && (size_t)count == txt->records.size() && txt->lines.size() == txt->records.size());
    for (R8K2_ERR_t i = 0; i < count; ++i) {
        R8K2_PTXT_Record record;
        QX5_FUZZ_CHECK(R8K2_PTXT_GetVarByNumber(txt.get(), (unsigned)i, &record) == R8K2_SUCCESS);
        QX5_FUZZ_CHECK(record.name != nullptr && record.type != nullptr && record.value != nullptr);
        (void)strlen(record.name);
        check_value(record, 0);
        check_value(record, 1);
    }
    R8K2_PTXT_Record beyond;
    // The index equal to the count is one past the last record and must be refused with -115.
    QX5_FUZZ_CHECK(R8K2_PTXT_GetVarByNumber(txt.get(), (unsigned)count, &beyond) == -115);
    return 0;
}
