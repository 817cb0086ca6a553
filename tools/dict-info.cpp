// dict-info FILE: the format of a variable dictionary, its signature verdict and its variables.
// Exit status 0 when the dictionary was read without complaint (and for --help/-h), 1 otherwise,
// 2 for bad arguments.
#include <stdio.h>

#include "R8K2_PDICT.h"
#include "qx5_tool_common.h"

int main(int argc, char **argv)
{
    // Exit status 1 also covers a dictionary that was parsed but drew a complaint, such as a wrong
    // signature.
    static const char kUsage[] = "usage: dict-info FILE\n"
                                 "  Reads a variable dictionary (a qx5 dictionary or a KBT .h header) as SetDictionary\n"
                                 "  would and prints its format, its signature verdict and its variables.\n"
                                 "  -h, --help  this text\n"
                                 "  exit status: 0 read without complaint (signature ok), 1 otherwise, 2 bad arguments\n";
    if (argc == 2 && qx5tool::IsHelp(argv[1])) return qx5tool::Usage(kUsage, true);
    if (argc != 2 || qx5tool::LooksLikeOption(argv[1])) return qx5tool::Usage(kUsage, false);
    // ParseFile can hand back a store together with a non-success result; the unique_ptr frees the
    // store on every return below.
    R8K2_PDICT_ObjectStoreStruct_t *raw = nullptr;
    R8K2_ERR_t result = R8K2_PDICT_ParseFile(&raw, argv[1], 0);
    std::unique_ptr<R8K2_PDICT_ObjectStoreStruct_t, qx5tool::DictFree> store(raw);
    // Only a missing store stops here; a store with a complaint is still printed, and the
    // complaint shows in the exit status.
    if (!store) {
        qx5tool::Fail("dict-info", argv[1], result);
        return 1;
    }
    printf("format %s\n", R8K2_PDICT_IsDictionaryQX5(store.get()) ? "qx5" : "kbt");
    // Any value of IsSignatureOk other than 1 prints "wrong".
    printf("signature %s\n", R8K2_PDICT_IsSignatureOk(store.get()) == 1 ? "ok" : "wrong");
    printf("result %d\n", (int)result);
    const int count = R8K2_PDICT_GetVarCount(store.get());
    printf("variables %d\n", count);
    for (int i = 0; i < count; ++i) {
        R8K2_PDICT_Record_t record;
        // A variable that cannot be fetched is skipped without a line, so fewer lines than the
        // count may follow.
        if (R8K2_PDICT_GetVarByNumber(store.get(), i, &record) != R8K2_SUCCESS) continue;
        const char *memClass = R8K2_PDICT_MemoryClassName(record.memClass);
        // An empty type prints "-" and an unknown memory class "?", so each line keeps its five
        // fields.
        printf("%s %s %s %u %u\n", record.name, record.type[0] != '\0' ? record.type : "-",
               memClass != nullptr ? memClass : "?", (unsigned)record.address,
               (unsigned)record.size);
    }
    return result == R8K2_SUCCESS ? 0 : 1;
}
