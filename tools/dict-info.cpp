// dict-info FILE: the format of a variable dictionary, its signature verdict and its variables.
// Exit status 0 when the dictionary was read without complaint, 1 otherwise.
#include <stdio.h>

#include "R8K2_PDICT.h"

namespace {

struct StoreFree {
    void operator()(R8K2_PDICT_ObjectStoreStruct_t *store) const { R8K2_PDICT_Free(store); }
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: dict-info FILE\n");
        return 2;
    }
    R8K2_PDICT_ObjectStoreStruct_t *raw = nullptr;
    R8K2_ERR_t result = R8K2_PDICT_ParseFile(&raw, argv[1], 0);
    std::unique_ptr<R8K2_PDICT_ObjectStoreStruct_t, StoreFree> store(raw);
    if (!store) {
        printf("error %d\n", (int)result);
        return 1;
    }
    printf("format %s\n", R8K2_PDICT_IsDictionaryQX5(store.get()) ? "qx5" : "kbt");
    printf("signature %s\n", R8K2_PDICT_IsSignatureOk(store.get()) == 1 ? "ok" : "wrong");
    printf("result %d\n", (int)result);
    const int count = R8K2_PDICT_GetVarCount(store.get());
    printf("variables %d\n", count);
    for (int i = 0; i < count; ++i) {
        R8K2_PDICT_Record_t record;
        if (R8K2_PDICT_GetVarByNumber(store.get(), i, &record) != R8K2_SUCCESS) continue;
        const char *memClass = R8K2_PDICT_MemoryClassName(record.memClass);
        printf("%s %s %s %u %u\n", record.name, record.type[0] != '\0' ? record.type : "-",
               memClass != nullptr ? memClass : "?", (unsigned)record.address,
               (unsigned)record.size);
    }
    return result == R8K2_SUCCESS ? 0 : 1;
}
