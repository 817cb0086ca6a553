/*
 * Reads Uxx parameter files, whose lines hold entries such as "PO...5: -12" (a parameter type, an
 * index and a signed value) and optional header lines such as ":PO 0". It loads their values into
 * the wordp area of a controller unit, and it saves a range of that area back into such a file.
 * ParseFile collects the entries in file order, each with its line number, and also collects every
 * refused line. LoadParameters parses first, writes nothing if any line was refused, and otherwise
 * writes each entry of the filtered type as one 2-byte word. SaveParameters reads the words one by
 * one, writes them five to a line and commits its replacement file only after the last read
 * succeeded.
 */
#include "R8K2_PUXX.h"

#include <assert.h>
#include <ctype.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "R8K2_EOL_API.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_RECORD.h"
#include "R8K2_log_file_lnx.h"

namespace {

const R8K2_ERR_t kErrArgument = -3;
const R8K2_ERR_t kErrRange = -70;
const R8K2_ERR_t kErrFile = -112;
const R8K2_ERR_t kErrSyntax = -116;
const R8K2_ERR_t kErrTwice = -116;  // a line the file cannot have, as one that does not parse
// A saved line holds this many entries separated by tabs, then a line feed.
const unsigned kEntriesPerLine = 5;

// Latin-1 makes each byte one character, so bytes above 127 match as single characters whatever
// the file's encoding; pattern errors are caught by the asserts instead of being logged.
RE2::Options Latin1()
{
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

const RE2 &re_header()
{
    // Matches a whole line such as ":PO 0". The \s* before the end also takes a trailing carriage
    // return, so CRLF files match. The static compiles the pattern only once.
    static const RE2 re("^\\:(P[A-Z0-9])\\s+([0-9]+)\\s*$", Latin1());
    assert(re.ok());
    return re;
}

// One entry at the start of the text; the rest of the line is searched again after it.
const RE2 &re_var()
{
    // Consume anchors at the start of what is left. The leading \s* skips the tabs between saved
    // entries, and [\s\.]* makes saved names like "PO...5" read back as index 5.
    static const RE2 re("\\s*(P[A-Z0-9])[\\s\\.]*([0-9]+)\\:\\s*(\\-?[0-9]+)", Latin1());
    assert(re.ok());
    return re;
}

// Only these types may be saved; anything else, null included, is refused before a file is
// created.
const char *const kSaveTypes[] = {"PO", "PM", "PF", "PR", "P1", "P2"};

const R8K2_StatusCallback_t kLoadStatus = R8K2_EOL_LoadParametersStatusCallback;
const R8K2_StatusCallback_t kSaveStatus = R8K2_EOL_SaveParametersStatusCallback;

// Decimal digits with an optional minus sign into [low, high]; false when outside.
bool ReadNumber(const std::string &text, long long low, long long high, long long *value)
{
    const bool negative = !text.empty() && text[0] == '-';
    long long v = 0;
    for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
        // The patterns pass only digits after an optional sign, so each step adds 0..9; leaving
        // once past high + 1 keeps long digit runs from overflowing.
        v = v * 10 + (text[i] - '0');
        if (v > high + 1) return false;  // far enough to judge either sign
    }
    v = negative ? -v : v;
    // Bounds are judged after the sign is applied: the text "-7" builds v as 7 in the loop and is
    // checked here as -7.
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

void Refuse(R8K2_PUXX_ObjectStoreStruct_t &object, unsigned line, R8K2_ERR_t code, const std::string &reason)
{
    object.refused.push_back({line, code, reason});
}

// Takes every entry of one line into object; what is left must be blanks. A line with a bad
// entry gives none: the file is refused anyway.
void ReadEntries(const std::string &line, unsigned number, R8K2_PUXX_ObjectStoreStruct_t &object)
{
    // Entries are gathered locally so that a line refused part way adds no records. A blank or
    // empty line consumes nothing, leaves only blanks and is taken without refusal.
    re2::StringPiece rest(line);
    std::string type, index, value;
    std::vector<R8K2_PUXX_Record> records;
    while (RE2::Consume(&rest, re_var(), &type, &index, &value)) {
        long long i = 0, v = 0;
        // The first out-of-range index or value refuses the line with -70 and ends the scan.
        if (!ReadNumber(index, 0, R8K2_PUXX_MAX_INDEX, &i)) {
            Refuse(object, number, kErrRange, type + " index " + index + " lies beyond wordp (0.." +
                                                  std::to_string(R8K2_PUXX_MAX_INDEX) + ")");
            return;
        }
        if (!ReadNumber(value, R8K2_PUXX_MIN_VALUE, R8K2_PUXX_MAX_VALUE, &v)) {
            Refuse(object, number, kErrRange, type + " " + index + ": value " + value + " out of range " +
                                                  std::to_string(R8K2_PUXX_MIN_VALUE) + ".." +
                                                  std::to_string(R8K2_PUXX_MAX_VALUE) + " (16 bits)");
            return;
        }
        R8K2_PUXX_Record record;
        memset(&record, 0, sizeof record);
        memcpy(record.parType, type.c_str(), 2);
        record.index = (uint32_t)i;
        record.value = (int32_t)v;
        records.push_back(record);
    }
    // Consume stops at the first text that is not an entry. For example, "PO...1: 5 x" leaves "
    // x", and the line is refused with -116.
    size_t blanks = 0;
    while (blanks < rest.size() && isspace((unsigned char)rest[blanks])) ++blanks;
    if (blanks < rest.size()) {
        std::string text(rest.data() + blanks, rest.size() - blanks);
        while (!text.empty() && isspace((unsigned char)text.back())) text.pop_back();
        // The quoted rest is trimmed and cut to 40 characters, so one long line cannot flood the
        // log.
        if (text.size() > 40) text = text.substr(0, 40) + "...";
        Refuse(object, number, kErrSyntax,
               std::string(records.empty() ? "no entry" : "entry after the last good one") + " does not parse: '" + text +
                   "' (an entry is PO...5: value)");
        return;
    }
    // records and lines stay parallel: lines[i] is the file line of records[i].
    for (const R8K2_PUXX_Record &r : records) {
        object.records.push_back(r);
        object.lines.push_back(number);
    }
}

// An index that the file gives two different values would be written twice, the later value
// winning, while the parameter the author meant (a typo 3 -> 4) stays unwritten: the second line
// is refused, naming the first. Repeats of the same value are harmless and taken.
void RefuseIndexesGivenTwice(R8K2_PUXX_ObjectStoreStruct_t &object)
{
    std::map<std::pair<std::string, uint32_t>, size_t> first;  // (type, index) -> record
    for (size_t i = 0; i < object.records.size(); ++i) {
        const R8K2_PUXX_Record &r = object.records[i];
        const auto seen = first.emplace(std::make_pair(std::string(r.parType), r.index), i);
        if (seen.second) continue;
        const R8K2_PUXX_Record &earlier = object.records[seen.first->second];
        if (earlier.value == r.value) continue;
        Refuse(object, object.lines[i], kErrTwice,
               std::string(r.parType) + " index " + std::to_string(r.index) + " given two values: line " +
                   std::to_string(object.lines[seen.first->second]) + " sets " + std::to_string(earlier.value) +
                   ", line " + std::to_string(object.lines[i]) + " sets " + std::to_string(r.value));
    }
    std::stable_sort(object.refused.begin(), object.refused.end(),
                     [](const R8K2_PUXX_Refusal &a, const R8K2_PUXX_Refusal &b) { return a.line < b.line; });
}

const char *BaseName(const char *path)
{
    // Only '/' counts as a separator; the result names the file in status texts.
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Name of an entry as saved: "PO" and the index padded with dots to four characters.
std::string EntryName(unsigned index)
{
    const std::string digits = std::to_string(index);
    // Index 5 gives "PO...5" and 1234 gives "PO1234"; 12345 gets no dots.
    return "PO" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '.') + digits;
}

}  // namespace

int default_LoadParametersStatusCallback(unsigned percent, int value, const char *text)
{
    // Only logs and returns 0, so it never stops a load.
    R8K2_LOG_printf(3, "R8K2_PUXX_LoadParametersStatusCallback(%u, %d, \"%s\")\n", percent, value, text);
    return 0;
}

int default_SaveParametersStatusCallback(unsigned percent, int value, const char *text)
{
    // Only logs and returns 0, so it never stops a save.
    R8K2_LOG_printf(3, "R8K2_EOL_SaveParametersStatusCallback(%u, %d, \"%s\")\n", percent, value, text);
    return 0;
}

int R8K2_PUXX_UnitFromFileName(const char *path)
{
    if (path == nullptr) return -1;
    const size_t n = strlen(path);
    // At least one character must come before ".U". "PAR.U05" gives 5 and "x.u12" gives 12; ".U05"
    // and "PAR.U5" give -1.
    if (n <= 4 || path[n - 4] != '.' || (path[n - 3] != 'U' && path[n - 3] != 'u')) return -1;
    const char tens = path[n - 2], ones = path[n - 1];
    if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return -1;
    return (tens - '0') * 10 + (ones - '0');
}

R8K2_ERR_t R8K2_PUXX_ParseFile(R8K2_PUXX_ObjectStoreStruct_t **uxx, const char *path)
{
    if (uxx == nullptr) {
        R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_ParseFile() - parameter uxx_obj isn't valid\n");
        return kErrArgument;
    }
    *uxx = nullptr;
    if (path == nullptr) {
        R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_ParseFile() - parameter filename isn't valid\n");
        return kErrArgument;
    }
    struct stat st;
    std::ifstream in;
    // A path that stat cannot find, or a directory, is never opened and gives -112 below.
    if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) in.open(path, std::ios::binary);
    if (!in.is_open()) {
        R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_ParseFile() - can't open file %s\n", path);
        return kErrFile;
    }
    std::unique_ptr<R8K2_PUXX_ObjectStoreStruct_t> object(new R8K2_PUXX_ObjectStoreStruct_t);
    // Is -1 when the name has no .Unn suffix; a load only warns about a mismatch.
    object->kbtUnit = R8K2_PUXX_UnitFromFileName(path);
    std::string line, type, number;
    // Lines of any length are read whole, so that no entry is lost to a buffer.
    for (unsigned n = 1; std::getline(in, line); ++n) {
        // Header lines are matched whole and skipped, with their type and number only printed;
        // every other line, blank ones included, goes to ReadEntries.
        if (RE2::FullMatch(line, re_header(), &type, &number)) {
            printf("Uxx header match: %s, %d (IGNORED)\n", type.c_str(), (int)strtol(number.c_str(), nullptr, 10));
            continue;
        }
        ReadEntries(line, n, *object);
    }
    // bad() marks a read error, not the end of file that ends the loop; the object is freed and
    // nothing is handed out.
    if (in.bad()) {
        R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_ParseFile() - can't read file %s\n", path);
        return kErrFile;
    }
    RefuseIndexesGivenTwice(*object);
    for (const R8K2_PUXX_Refusal &r : object->refused)
        R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_ParseFile() - %s line %u refused: %s - error %d\n", path, r.line,
                        r.reason.c_str(), r.code);
    // With refusals the object is still handed out, and the code is that of the earliest refused
    // line.
    const R8K2_ERR_t result = object->refused.empty() ? R8K2_SUCCESS : object->refused.front().code;
    *uxx = object.release();
    return result;
}

void R8K2_PUXX_Free(R8K2_PUXX_ObjectStoreStruct_t *uxx)
{
    delete uxx;
}

int R8K2_PUXX_GetKbtUnit(const R8K2_PUXX_ObjectStoreStruct_t *uxx)
{
    if (uxx == nullptr) {
        R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_GetKbtUnit() - parameter uxx_obj isn't valid\n");
        return -1;
    }
    // Gives -1 both for a null object and for a file name without a unit suffix.
    return uxx->kbtUnit;
}

unsigned R8K2_PUXX_GetCount(const R8K2_PUXX_ObjectStoreStruct_t *uxx)
{
    if (uxx == nullptr) {
        R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_GetCount() - parameter uxx_obj isn't valid\n");
        // A null object reads as 0 records, the same as an empty file.
        return 0;
    }
    return (unsigned)uxx->records.size();
}

R8K2_ERR_t R8K2_PUXX_GetRecord(const R8K2_PUXX_ObjectStoreStruct_t *uxx, unsigned index, R8K2_PUXX_Record *record)
{
    // The record count (0 for a null object) is the bound the index is checked against; the record
    // is copied only when the check passes.
    const R8K2_ERR_t err = R8K2_CheckIndexedAccess("PUXX", "R8K2_PUXX_GetRecord", uxx, "uxx_obj", record, index,
                                                   uxx != nullptr ? uxx->records.size() : 0);
    if (err != R8K2_SUCCESS) return err;
    *record = uxx->records[index];
    return R8K2_SUCCESS;
}

int R8K2_PUXX_CompareRecords(const R8K2_PUXX_Record *a, const R8K2_PUXX_Record *b)
{
    // Returns 0 only when both records are given and their type, index and value agree; otherwise
    // it returns 1.
    if (a == nullptr || b == nullptr) return 1;
    return strncmp(a->parType, b->parType, sizeof a->parType) != 0 || a->index != b->index || a->value != b->value;
}

R8K2_ERR_t R8K2_PUXX_LoadParameters(unsigned kbtunit, const char *parfilter, const char *path)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    R8K2_PUXX_ObjectStoreStruct_t *raw = nullptr;
    // A null filter skips parsing and reaches the "error reading input file" report with -3.
    R8K2_ERR_t err = parfilter == nullptr ? kErrArgument : R8K2_PUXX_ParseFile(&raw, path);
    std::unique_ptr<R8K2_PUXX_ObjectStoreStruct_t> object(raw);
    if (object) R8K2_RECORD_Count(R8K2_RECORD_REFUSED_LINES, object->refused.size());
    if (object && !object->refused.empty()) {
        // One bad line refuses the whole file before anything is written, as with text files.
        const R8K2_PUXX_Refusal &r = object->refused.front();
        R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_LoadParameters() - %s refused, line %u: %s - error %d\n", path,
                        r.line, r.reason.c_str(), r.code);
        R8K2_ReportStatus(kLoadStatus, 0, r.code, "%s refused, line %u: %s", BaseName(path), r.line,
                          r.reason.c_str());
        return -1;
    }
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_LoadParameters() - %s refused - error %d\n",
                        path != nullptr ? path : "(null)", err);
        R8K2_ReportStatus(kLoadStatus, 0, err, "error reading input file");
        return -1;
    }
    // A unit of -1 always mismatches; the load goes on regardless.
    if (object->kbtUnit != (int32_t)kbtunit)
        R8K2_LOG_printf(1, "WARNING: LoadParameters_Uxx: loading parameter file %s into device with different kbtunit %u\n",
                        path, kbtunit);
    const unsigned count = (unsigned)object->records.size();
    unsigned ok = 0, errors = 0;
    // The loop ends after the first failed write, so errors is 0 or 1 and later entries are not
    // tried.
    for (unsigned i = 0; i < count && errors == 0; ++i) {
        const R8K2_PUXX_Record &r = object->records[i];
        // Entries of other types are skipped but still count toward the percentage: entry 3 of 8
        // reports 37.
        if (strcmp(r.parType, parfilter) != 0) continue;
        if (R8K2_ReportStatus(kLoadStatus, i * 100 / count, 0, "loading wordp(%d) = %d", (int)r.index, (int)r.value)) {
            R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_LoadParameters() - stopped by the status callback - error %d\n",
                            -144);
            return -1;
        }
        // Least significant byte first: 300 gives {0x2C, 0x01} and -1 gives {0xFF, 0xFF}. The byte
        // address is twice the index, so wordp(5) starts at byte 10.
        const uint8_t bytes[2] = {(uint8_t)(r.value & 0xFF), (uint8_t)((r.value >> 8) & 0xFF)};
        err = R8K2_L5_WriteArray(kbtunit, R8K2_MEM_CLASS_WORDP, 2 * r.index, 2, bytes);
        if (err != R8K2_SUCCESS) {
            R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_LoadParameters() - can't write wordp(%u) - error %d\n",
                            (unsigned)r.index, err);
            ++errors;
        } else {
            ++ok;
            R8K2_RECORD_Count(R8K2_RECORD_ENTRIES, 1);
            R8K2_RECORD_Written(("wordp(" + std::to_string(r.index) + ")").c_str(), std::to_string(r.value).c_str());
        }
    }
    R8K2_ReportStatus(kLoadStatus, 100, 0, "done in %.1fs: %u ok, %u errors", R8K2_SecondsSince(&start), ok, errors);
    return errors == 0 ? R8K2_SUCCESS : -1;
}

R8K2_ERR_t R8K2_PUXX_SaveParameters(unsigned kbtunit, const char *partype, unsigned parstartindex,
                                    unsigned parendindex, const char *path)
{
    bool known = false;
    for (const char *t : kSaveTypes) known = known || (partype != nullptr && strcmp(partype, t) == 0);
    if (!known) {
        R8K2_LOG_printf(1, "WARNING: SaveParameters_Uxx: wrong parameter type %s\n", partype != nullptr ? partype : "(null)");
        return -1;
    }
    // An end more than one below the start would count up through a wrapped range.
    if ((unsigned long long)parendindex + 1 < parstartindex) {
        R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_SaveParameters() - range %u to %u out of range - error %d\n",
                        parstartindex, parendindex, kErrRange);
        return kErrRange;
    }
    // Each early return below leaves the replacement file uncommitted.
    R8K2_ReplacementFile out;
    if (path == nullptr || !out.Open(path)) {
        R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_SaveParameters() - can't create file %s\n",
                        path != nullptr ? path : "(null)");
        return -1;
    }
    // The header carries the requested type and 0, a form ParseFile skips.
    fprintf(out.file(), ":%s 0\n", partype);
    // Start 0 with end UINT_MAX gives 2^32 entries without overflow; indexes beyond the maximum
    // stop the save below.
    const unsigned long long count = (unsigned long long)parendindex + 1 - parstartindex;
    std::string line;
    unsigned inLine = 0;
    R8K2_ERR_t failure = R8K2_SUCCESS;
    for (unsigned long long k = 0; k < count; ++k) {
        const unsigned long long index = parstartindex + k;
        const unsigned percent = (unsigned)(k * 100 / count);
        if (R8K2_ReportStatus(kSaveStatus, percent, 0, "saving wordp(%d)", (int)index)) {
            R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_SaveParameters() - stopped by the status callback - error %d\n",
                            -144);
            return -1;
        }
        uint8_t bytes[2] = {0, 0};
        // An index beyond R8K2_PUXX_MAX_INDEX is never read and fails with -70, ending the save
        // just as a failed read would.
        failure = index > R8K2_PUXX_MAX_INDEX ? kErrRange
                                              : R8K2_L5_ReadArray(kbtunit, R8K2_MEM_CLASS_WORDP, (uint32_t)(2 * index), 2, bytes);
        if (failure != R8K2_SUCCESS) {
            R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_SaveParameters() - can't read wordp(%llu) - error %d\n", index,
                            failure);
            R8K2_ReportStatus(kSaveStatus, percent, failure, "SaveParameters_Uxx: can't read wordp(%llu)", index);
            break;
        }
        R8K2_RECORD_Count(R8K2_RECORD_ENTRIES, 1);
        char entry[32];
        // The word is printed as signed 16 bits, right-aligned in seven places: bytes {0xFF, 0xFF}
        // at index 12 give "PO..12:     -1".
        snprintf(entry, sizeof entry, "%s:%7d", EntryName((unsigned)index).c_str(), (int)(int16_t)(bytes[0] | bytes[1] << 8));
        line += entry;
        // Every fifth entry ends its line; each other entry is followed by a tab, so a pending
        // line ends in exactly one tab.
        if (++inLine == kEntriesPerLine) {
            line += '\n';
            fputs(line.c_str(), out.file());
            line.clear();
            inLine = 0;
        } else {
            line += '\t';
        }
    }
    if (failure != R8K2_SUCCESS) return -1;  // the old file stays, the incomplete one goes
    // A pending line, or the empty line of an empty range, ends with a line feed.
    if (inLine > 0 || count == 0) {
        // The trailing tab of a partial line is dropped; an empty range writes a lone line feed
        // after the header.
        if (!line.empty()) line.pop_back();
        fprintf(out.file(), "%s\n", line.c_str());
    }
    // Only a successful commit puts the new file at path; a failure is reported with -112 at 100
    // percent.
    if (!out.Commit()) {
        R8K2_LOG_printf(1, "Error PUXX: R8K2_PUXX_SaveParameters() - can't complete file %s\n", path);
        R8K2_ReportStatus(kSaveStatus, 100, kErrFile, "SaveParameters_Uxx: can't close file %s", path);
        return -1;
    }
    R8K2_ReportStatus(kSaveStatus, 100, 0, "saving parameter completed");
    return R8K2_SUCCESS;
}
