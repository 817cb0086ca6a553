// param-check FILE [--dict DICTIONARY] [--big-endian]: reads a text parameter file, or a Uxx file
// (a name ending in .Unn), the way a load would, without a bus, and prints per line what the load
// would write (variable, class, address, size, the bytes) or why the line is refused.
// Exit status 0 when every line would load (and for --help/-h), 1 when any line is refused or the
// file or the dictionary cannot be read, 2 when the arguments are wrong.
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "R8K2_PDICT.h"
#include "R8K2_PTXT.h"
#include "R8K2_PUXX.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_tool_common.h"

namespace {

using qx5tool::DictFree;
using qx5tool::TxtFree;
using qx5tool::UxxFree;

std::string Hex(const unsigned char *bytes, unsigned size)
{
    std::string out;
    char b[4];
    for (unsigned i = 0; i < size; ++i) {
        snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += b;
    }
    return out;
}

std::string ClassName(R8K2_MEM_CLASS_t memClass)
{
    const char *name = R8K2_PDICT_MemoryClassName(memClass);
    return name != nullptr ? name : std::to_string(memClass);
}

// Every entry as the load would write it, and every refused line: one refused line refuses the
// whole file at the load.
int CheckUxx(const char *path)
{
    R8K2_PUXX_ObjectStoreStruct_t *raw = nullptr;
    const R8K2_ERR_t err = R8K2_PUXX_ParseFile(&raw, path);
    std::unique_ptr<R8K2_PUXX_ObjectStoreStruct_t, UxxFree> uxx(raw);
    if (!uxx) {
        qx5tool::Fail("param-check", path, err);
        return 1;
    }
    printf("%s: Uxx file for unit %d, %u entries\n", path, R8K2_PUXX_GetKbtUnit(uxx.get()), R8K2_PUXX_GetCount(uxx.get()));
    std::multimap<unsigned, std::string> verdicts;  // by line
    for (const R8K2_PUXX_Refusal &r : uxx->refused) verdicts.emplace(r.line, "refused: " + r.reason);
    for (size_t i = 0; i < uxx->records.size(); ++i) {
        const R8K2_PUXX_Record &r = uxx->records[i];
        const unsigned char bytes[2] = {(unsigned char)(r.value & 0xFF), (unsigned char)((r.value >> 8) & 0xFF)};
        char text[160];
        snprintf(text, sizeof text, "%s %u = %d -> wordp address %u size 2 bytes %s", r.parType, (unsigned)r.index,
                 (int)r.value, 2 * (unsigned)r.index, Hex(bytes, 2).c_str());
        verdicts.emplace(uxx->lines[i], text);
    }
    for (const auto &v : verdicts) printf("line %u: %s\n", v.first, v.second.c_str());
    if (!uxx->refused.empty()) printf("refused: the load writes nothing of this file\n");
    return uxx->refused.empty() ? 0 : 1;
}

int CheckText(const char *path, const R8K2_PDICT_ObjectStoreStruct_t *dictionary, unsigned bigEndian)
{
    // Without a dictionary every dictionary name is an unknown variable, reported by line.
    static const R8K2_PDICT_ObjectStoreStruct_t empty;
    R8K2_PTXT_ObjectStoreStruct_t *raw = nullptr;
    const R8K2_ERR_t err = R8K2_PTXT_ParseFile(&raw, dictionary != nullptr ? dictionary : &empty, path);
    std::unique_ptr<R8K2_PTXT_ObjectStoreStruct_t, TxtFree> txt(raw);
    if (!txt) {
        qx5tool::Fail("param-check", path, err);
        return 1;
    }
    std::multimap<unsigned, std::string> verdicts;  // by line
    for (const R8K2_PTXT_Refusal &r : txt->refused)
        verdicts.emplace(r.line, "refused: " + r.reason + (dictionary == nullptr && r.code == R8K2_PTXT_ERR_UNKNOWN_VARIABLE
                                                               ? " (no dictionary given)"
                                                               : ""));
    for (size_t i = 0; i < txt->records.size(); ++i) {
        const R8K2_PTXT_Record &r = txt->records[i];
        std::vector<unsigned char> image;
        const R8K2_ERR_t code = R8K2_PTXT_EncodeValue(&r, bigEndian, &image);
        char text[160];
        if (code != R8K2_SUCCESS) {
            snprintf(text, sizeof text, "refused: value of %s does not parse as %s (error %d)", r.name, r.type, (int)code);
            verdicts.emplace(txt->lines[i], text);
            continue;
        }
        snprintf(text, sizeof text, "%s %s class %s address %u size %u bytes ", r.name, r.type,
                 ClassName(r.memClass).c_str(), (unsigned)r.address, (unsigned)r.size);
        verdicts.emplace(txt->lines[i], text + Hex(image.data(), r.size));
    }
    bool refused = false;
    printf("%s: %zu lines to load\n", path, txt->records.size());
    for (const auto &v : verdicts) {
        printf("line %u: %s\n", v.first, v.second.c_str());
        refused = refused || v.second.compare(0, 8, "refused:") == 0;
    }
    return refused ? 1 : 0;
}

const char kUsage[] =
    "usage: param-check FILE [--dict DICTIONARY] [--big-endian]\n"
    "  Reads a parameter file as LoadParameters would, without a bus, and prints per line what the\n"
    "  load would write (variable, memory class, address, size, bytes) or why the line is refused.\n"
    "  One refused line refuses the whole file at the load: nothing is written.\n"
    "  FILE                 a text parameter file (NAME = value), or a Uxx file (a name ending in .Unn:\n"
    "                       entries PO...n: value, values -32768..65535)\n"
    "  --dict DICTIONARY    the dictionary that the script sets before the load (text files)\n"
    "  --big-endian         encode as for a device that keeps values most significant byte first\n"
    "  -h, --help           this text\n"
    "  exit status: 0 every line would load, 1 a line is refused or a file cannot be read,\n"
    "  2 bad arguments\n";

}  // namespace

int main(int argc, char **argv)
{
    const char *file = nullptr, *dictPath = nullptr;
    unsigned bigEndian = 0;
    for (int i = 1; i < argc; ++i) {
        if (qx5tool::IsHelp(argv[i])) return qx5tool::Usage(kUsage, true);
        if (strcmp(argv[i], "--dict") == 0 && i + 1 < argc) {
            dictPath = argv[++i];
        } else if (strcmp(argv[i], "--big-endian") == 0) {
            bigEndian = 1;
        } else if (file == nullptr && argv[i][0] != '-') {
            file = argv[i];
        } else {
            file = nullptr;
            break;
        }
    }
    if (file == nullptr) return qx5tool::Usage(kUsage, false);
    // The library's own log stays quiet: the verdicts go to standard output.
    R8K2_LOG_SetVerboseLevel(0);
    if (R8K2_PUXX_UnitFromFileName(file) >= 0) return CheckUxx(file);
    std::unique_ptr<R8K2_PDICT_ObjectStoreStruct_t, DictFree> dictionary;
    if (dictPath != nullptr) {
        R8K2_PDICT_ObjectStoreStruct_t *raw = nullptr;
        const R8K2_ERR_t err = R8K2_PDICT_ParseFile(&raw, dictPath, 0);
        dictionary.reset(raw);
        if (!dictionary) {
            qx5tool::Fail("param-check", std::string("dictionary ") + dictPath, err);
            return 1;
        }
        if (err != R8K2_SUCCESS) qx5tool::Fail("param-check", std::string("dictionary ") + dictPath, err);
    }
    return CheckText(file, dictionary.get(), bigEndian);
}
