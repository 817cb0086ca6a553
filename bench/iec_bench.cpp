// IEC literals parsed and printed per second; a 10000-variable dictionary loaded per second.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "R8K2_MD5.h"
#include "R8K2_PDICT.h"
#include "R8K2_PIEC.h"
#include "R8K2_log_file_lnx.h"

namespace {

// Pairs an IEC type name with a literal of that type; both benchmarks walk the same table, so
// image i in BM_PrintValues always belongs to kLiterals[i].
struct Literal {
    const char *type;
    const char *text;
};
// Every entry must parse with a 300-byte image, or BM_PrintValues skips with an error before
// timing anything.
const Literal kLiterals[] = {
    {"INT", "-12345"},
    {"UDINT", "16#DEAD_BEEF"},
    {"LINT", "-9223372036854775808"},
    {"BYTE", "2#1010_1010"},
    {"BOOL", "TRUE"},
    {"REAL", "3.14159e+00"},
    {"LREAL", "-2.718281828459045e-10"},
    {"TIME", "T#1d_2h_3m_4s_5ms"},
    {"DATE", "D#2024-02-29"},
    {"TIME_OF_DAY", "TOD#12:34:56.789"},
    {"DATE_AND_TIME", "DT#2000-01-01-23:59:59.5"},
    {"STRING[32]", "'Parameter $'set$' 7$N'"},
    {"WSTRING[16]", "\"Drehzahl \xC3\xA4$20AC\""},
};
// Derived from the array size, so a new entry changes the per-iteration item count of both
// benchmarks: 13 here.
const size_t kLiteralCount = sizeof kLiterals / sizeof kLiterals[0];

void BM_ParseLiterals(benchmark::State &state)
{
    // One scratch image reused for every call; each parse overwrites it, and encoded is filled but
    // not read.
    unsigned char buffer[300];
    unsigned encoded = 0;
    for (auto _ : state) {
        for (const Literal &l : kLiterals) {
            // err only goes to DoNotOptimize so the call is not dropped; it is not checked in this
            // loop.
            R8K2_ERR_t err = R8K2_PIEC_ParseIecValue(l.type, l.text, 0, sizeof buffer, &encoded, buffer);
            benchmark::DoNotOptimize(err);
        }
    }
    // Items are literals: 1000 iterations over 13 entries report 13000 items.
    state.SetItemsProcessed(state.iterations() * (int64_t)kLiteralCount);
}
BENCHMARK(BM_ParseLiterals);

void BM_PrintValues(benchmark::State &state)
{
    // Images are parsed once, outside the timed loop, so only printing is measured; push_back
    // order keeps images[i] in step with kLiterals[i].
    std::vector<std::vector<unsigned char>> images;
    for (const Literal &l : kLiterals) {
        std::vector<unsigned char> buffer(300);
        unsigned encoded = 0;
        if (R8K2_PIEC_ParseIecValue(l.type, l.text, 0, (unsigned)buffer.size(), &encoded,
                                    buffer.data()) != R8K2_SUCCESS) {
            // The print loop needs a valid image for each index, so one failing literal stops the
            // whole benchmark.
            state.SkipWithError("fixture literal does not parse");
            return;
        }
        images.push_back(buffer);
    }
    char text[256];
    for (auto _ : state) {
        for (size_t i = 0; i < kLiteralCount; ++i) {
            R8K2_ERR_t err = R8K2_PIEC_PrintIecValue(kLiterals[i].type, 0, images[i].data(), sizeof text, text);
            benchmark::DoNotOptimize(err);
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)kLiteralCount);
}
BENCHMARK(BM_PrintValues);

// A signed qx5 dictionary of 10000 variables in a temporary file.
std::string WriteDictionary(unsigned variables)
{
    // Type and address class rotate together with i % 6; for example, variable 4 gets STRING[20]
    // in %Q at offset 16.
    static const char *const types[] = {"INT", "UDINT", "REAL", "BOOL", "STRING[20]", "TIME"};
    static const char *const classes[] = {"%M", "%P", "%R", "%I", "%Q", "%S"};
    std::string text = "DefaultLevelWrite = 40\n";
    R8K2_MD5 md5;
    // The hash gets each line without its newline, while the file text has them, so the signature
    // covers line content only.
    md5.Update("DefaultLevelWrite = 40");
    char line[256];
    for (unsigned i = 0; i < variables; ++i) {
        // Fields are the number i + 1, the name with i in five digits, type, class and offset 4 *
        // i; for example, i = 7 gives "8;VAR_00007;UDINT;4;%P;28;...".
        snprintf(line, sizeof line, "%u;VAR_%05u;%s;4;%s;%u;1;-100;100;bar;0;1;10;;Variable number %u",
                 i + 1, i, types[i % 6], classes[i % 6], 4 * i, i);
        md5.Update(line);
        text += line;
        text += "\n";
    }
    // A fixed string is hashed after all lines, and the hex digest is uppercased before it becomes
    // the Signature line.
    md5.Update("Torvil Askan");
    std::string signature = md5.FinalHex();
    for (char &c : signature) c = (char)toupper((unsigned char)c);
    text += "Signature = " + signature + "\n";

    char path[] = "/tmp/iec_bench_dictXXXXXX";
    // mkstemp replaces the XXXXXX in path and creates the file; an empty result tells the caller
    // nothing was written.
    int fd = mkstemp(path);
    if (fd < 0) return std::string();
    // A short write counts as failure, the same as a failed mkstemp.
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok ? std::string(path) : std::string();
}

void BM_LoadDictionary10000(benchmark::State &state)
{
    R8K2_LOG_SetVerboseLevel(0);
    // The file is written once, untimed; each iteration parses it again from disk.
    const std::string path = WriteDictionary(10000);
    if (path.empty()) {
        state.SkipWithError("cannot write the dictionary");
        return;
    }
    for (auto _ : state) {
        R8K2_PDICT_ObjectStoreStruct_t *store = nullptr;
        R8K2_ERR_t err = R8K2_PDICT_ParseFile(&store, path.c_str(), -1);
        // A parse that succeeds with fewer than 10000 variables also skips, so a partial load
        // never shows up as a rate.
        if (err != R8K2_SUCCESS || R8K2_PDICT_GetVarCount(store) != 10000) {
            R8K2_PDICT_Free(store);
            state.SkipWithError("dictionary not loaded whole");
            break;
        }
        R8K2_PDICT_Free(store);
    }
    // Reached after a skip too, so the file is removed whenever it was written.
    unlink(path.c_str());
    // One item is one whole dictionary.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items = dictionaries of 10000 variables");
}
BENCHMARK(BM_LoadDictionary10000)->Unit(benchmark::kMillisecond);

}  // namespace
