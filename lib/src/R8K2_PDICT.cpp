/*
 * Loads variable dictionaries into an in-memory store and answers lookups against it. It also
 * loads a per-device list of memory sizes. ParseDictionary opens the file and picks a reader:
 * headers of `#define` lines for `.h` paths, or semicolon-separated QX5 rows checked by an MD5
 * signature. Each reader fills records through StoreBuilder, which indexes each record by name,
 * and the store owns every text those records point to. The level 0 list is read through inih, one
 * record per section number. The public getters copy records out or search the name and address
 * indexes.
 */
#include "R8K2_PDICT.h"

#include <assert.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ini.h>
#include <re2/re2.h>
#include <utf8cpp/utf8.h>

#include <new>

#include "R8K2_MD5.h"
#include "R8K2_log_file_lnx.h"

// Every owned text comes from malloc, in DupText or alloc_and_convert_to_unicode, so it is
// released with free.
void R8K2_PDICT_TextFree::operator()(void *p) const { free(p); }

namespace {

// Reading lines: the exporter writes lines of at most this many characters.
const size_t kMaxLineLength = 1023;
// Appended to the hashed content before the digest is finished.
const char kSignatureKey[] = "Torvil Askan";

// Negative codes returned by the public functions; kErrArgument also reports a failed allocation.
const R8K2_ERR_t kErrArgument = -3;
const R8K2_ERR_t kErrFile = -112;
const R8K2_ERR_t kErrIndex = -115;
const R8K2_ERR_t kErrInvalidRow = -116;
const R8K2_ERR_t kErrUnknownVariable = -117;
const R8K2_ERR_t kErrSignature = -118;
const R8K2_ERR_t kErrUnknownDevice = -119;
const R8K2_ERR_t kErrLevel0File = -125;
const R8K2_ERR_t kErrNoRange = -128;
const R8K2_ERR_t kErrKbtName = -179;
const R8K2_ERR_t kErrSourceAddress = -64;
const R8K2_ERR_t kErrClass = -81;

// Value range of an IEC type name, applied as a record's default min and max.
struct DefaultRange {
    const char *type;
    double minValue;
    double maxValue;
};
// Searched in order with an exact, case-sensitive name match. REAL and LREAL get infinite bounds.
const DefaultRange default_ieclib_type_table[] = {
    {"BOOL", 0, 1},
    {"BYTE", 0, 255},
    {"WORD", 0, 65535},
    {"DWORD", 0, 4294967295.0},
    {"LWORD", 0, 18446744073709551616.0},
    {"INT", -32768, 32767},
    {"SINT", -128, 127},
    {"DINT", -2147483648.0, 2147483647.0},
    {"LINT", -9223372036854775808.0, 9223372036854775808.0},
    {"UINT", 0, 65535},
    {"USINT", 0, 255},
    {"UDINT", 0, 4294967295.0},
    {"ULINT", 0, 18446744073709551616.0},
    {"REAL", -HUGE_VAL, HUGE_VAL},
    {"LREAL", -HUGE_VAL, HUGE_VAL},
    {"TIME", -2147483648.0, 2147483647.0},
    {"TIME_OF_DAY", 0, 4294967295.0},
    {"DATE", 0, 4294967295.0},
    {"DATE_TIME", 0, 4294967295.0},
};

// Memory class for the letter that follows '%' in a class text such as "%M".
struct ClassLetter {
    char letter;
    R8K2_MEM_CLASS_t memClass;
};
// Kept in step with the letters table in R8K2_PDICT_MemoryClassName, which is read by the same
// index.
const ClassLetter class_letters[] = {
    {'E', R8K2_MEM_CLASS_E}, {'F', R8K2_MEM_CLASS_F}, {'I', R8K2_MEM_CLASS_I},
    {'K', R8K2_MEM_CLASS_K}, {'M', R8K2_MEM_CLASS_M}, {'P', R8K2_MEM_CLASS_P},
    {'Q', R8K2_MEM_CLASS_Q}, {'R', R8K2_MEM_CLASS_R}, {'S', R8K2_MEM_CLASS_S},
    {'T', R8K2_MEM_CLASS_T},
};

// A header area name, with its memory class, the byte size of one element and the IEC type its
// variables get.
struct KbtArea {
    const char *area;
    R8K2_MEM_CLASS_t memClass;
    unsigned elementSize;
    const char *type;
};
// For example, wordi elements are 2 bytes of type INT, so subscript 12 lands at byte address 24.
const KbtArea kbt_areas[] = {
    {"bytei", R8K2_MEM_CLASS_BYTEI, 1, "BYTE"}, {"byteo", R8K2_MEM_CLASS_BYTEO, 1, "BYTE"},
    {"bytem", R8K2_MEM_CLASS_BYTEM, 1, "BYTE"}, {"wordi", R8K2_MEM_CLASS_WORDI, 2, "INT"},
    {"wordo", R8K2_MEM_CLASS_WORDO, 2, "INT"},  {"wordm", R8K2_MEM_CLASS_WORDM, 2, "INT"},
    {"wordp", R8K2_MEM_CLASS_WORDP, 2, "INT"},  {"dworm", R8K2_MEM_CLASS_DWORM, 4, "DINT"},
    {"dworp", R8K2_MEM_CLASS_DWORP, 4, "DINT"}, {"wordt", R8K2_MEM_CLASS_WORDT, 2, "INT"},
};

// Regex options with error logging off. Latin-1 mode lets a pattern match any byte sequence, not
// only valid UTF-8.
RE2::Options PatternOptions(bool latin1)
{
    RE2::Options o;
    o.set_log_errors(false);
    if (latin1) o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
}

// Each pattern is compiled once, on the first call of its function, into a function-local static.
// The assert checks compilation only in builds without NDEBUG.
#define PDICT_PATTERN(fn, pattern, latin1)                    \
    const RE2 &fn()                                           \
    {                                                         \
        static const RE2 fn##_re(pattern, PatternOptions(latin1)); \
        assert(fn##_re.ok());                                 \
        return fn##_re;                                       \
    }

// The row pattern has 15 groups: a leading version-like field that is not captured, then name,
// type, size, class, address, unit number, min, max, unit, offset, scale, read level, write level
// and description. Example: "1.0;Speed;INT;2;%M;100;1;0;100;rpm;0;1;1;2;Motor speed". The
// parameter pattern must match the whole line, so "Refresh = 5" works but a prefixed key does not.
PDICT_PATTERN(varLineRE,
              "^([\\d\\.]+);([\\w0-9\\[\\]\\.\\,]+);([a-zA-Z0-9\\(\\)_\\[\\]]*);(\\d+);"
              "(%[PMREFIQSKT]);(\\d+);(\\d+);(.*);(.*);(.*);(.*);(.*);(\\w*);(\\w*);(.*)",
              false)
PDICT_PATTERN(commonParRE, "(DefaultLevelWrite|Signature|Refresh|DiskSpace)\\s*=\\s*(.*)", false)
// Headers are matched byte-wise: their comments may be in any 8-bit encoding.
PDICT_PATTERN(emptyline, "(^\\s*$)", true)
PDICT_PATTERN(legacy_varLineRE, "^#define\\s*(\\w+)\\s*(\\w+)(\\[\\d+\\]).*$", true)
PDICT_PATTERN(legacycommentline_cpp, "(^\\s*//.*$)", true)

#undef PDICT_PATTERN

struct FileCloser {
    // Lets FileHolder close the stream on every return path of ParseDictionary.
    void operator()(FILE *f) const { fclose(f); }
};
typedef std::unique_ptr<FILE, FileCloser> FileHolder;

// Reads the lines of a file without their line feeds; lines may hold any byte, zero included.
class LineReader {
public:
    explicit LineReader(FILE *f) : file_(f) {}
    ~LineReader() { free(buffer_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // False at end of file.
    bool Next(std::string &line)
    {
        // getline grows buffer_ as needed, and the buffer is reused across calls. Only '\n' is
        // stripped, so a "\r\n" file leaves '\r' at the end for callers to handle.
        ssize_t n = getline(&buffer_, &capacity_, file_);
        if (n < 0) return false;
        if (n > 0 && buffer_[n - 1] == '\n') --n;
        line.assign(buffer_, (size_t)n);
        return true;
    }

private:
    FILE *file_;
    char *buffer_ = nullptr;
    size_t capacity_ = 0;
};

void RemoveFinalCarriageReturn(std::string &text)
{
    if (!text.empty() && text.back() == '\r') text.pop_back();
}

// Leading decimal digits as an unsigned number, saturating at the top of 32 bits.
uint32_t ReadUnsigned(const std::string &text)
{
    // Stops at the first non-digit. "42abc" gives 42, "" gives 0, and "99999999999" returns
    // UINT32_MAX as soon as the running value passes it.
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (unsigned)(c - '0');
        if (v > UINT32_MAX) return UINT32_MAX;
    }
    return (uint32_t)v;
}

// Decimal floating-point text with the decimal point, whatever the process locale.
bool ReadDouble(const std::string &text, double *value)
{
    // The C locale is created once and kept. strtod_l then reads "1.5" correctly even when the
    // process locale uses a decimal comma.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    if (c_locale == (locale_t)0) return false;
    char *end = nullptr;
    double v = strtod_l(text.c_str(), &end, c_locale);
    // No digits consumed means no number. *value is then left untouched, so the caller's earlier
    // value stands.
    if (end == text.c_str()) return false;
    *value = v;
    return true;
}

// Texts owned by a store or a level 0 object.
typedef std::vector<std::unique_ptr<void, R8K2_PDICT_TextFree>> TextOwner;

// Copies the text with its terminator into malloc memory; null on failure.
char *DupText(const std::string &text)
{
    char *p = static_cast<char *>(malloc(text.size() + 1));
    if (p == nullptr) return nullptr;
    memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

// UTF-8 to 16-bit units (each code point keeps its low 16 bits; a zero unit ends the text).
// The text must be valid UTF-8.
uint16_t *alloc_and_convert_to_unicode(const std::string &text)
{
    // utf8::next advances it by one code point. A code point above U+FFFF keeps only its low bits,
    // so U+1F600 becomes 0xF600.
    std::vector<uint16_t> units;
    for (std::string::const_iterator it = text.begin(); it != text.end();) {
        uint16_t unit = (uint16_t)(utf8::next(it, text.end()) & 0xFFFF);
        // An embedded U+0000 ends the text early, like a C-string terminator.
        if (unit == 0) break;
        units.push_back(unit);
    }
    units.push_back(0);
    uint16_t *p = static_cast<uint16_t *>(malloc(units.size() * sizeof(uint16_t)));
    if (p == nullptr) {
        R8K2_LOG_printf(1, "out of memory\n");
        return nullptr;
    }
    memcpy(p, units.data(), units.size() * sizeof(uint16_t));
    return p;
}

// Hands p to the owner vector, which frees it when the store or level 0 object is destroyed. A
// null p is refused so callers can report the allocation failure.
template <typename T>
bool Own(TextOwner &owner, T *p)
{
    if (p == nullptr) return false;
    owner.emplace_back(p);
    return true;
}

// Linear search over the ten area names, exact match.
const KbtArea *FindKbtArea(const std::string &area)
{
    for (const KbtArea &a : kbt_areas)
        if (area == a.area) return &a;
    return nullptr;
}

// Maps a KBT area and subscript ("[12]" or "(12)") to class, type, size and address.
bool parse_varname_with_subscript(const std::string &area, const std::string &subscript,
                                  R8K2_PDICT_Record_t *record, const KbtArea **found)
{
    // The subscript's first and last characters are dropped without checking them. Only digits may
    // remain, so "[12]" gives 12, while "[]" and "[1a]" are refused.
    const KbtArea *a = FindKbtArea(area);
    if (a == nullptr) {
        R8K2_LOG_printf(1, "invalid variable name %s%s\n", area.c_str(), subscript.c_str());
        return false;
    }
    std::string digits = subscript.size() >= 2 ? subscript.substr(1, subscript.size() - 2) : "";
    bool numeric = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    unsigned long long index = 0;
    for (char c : digits) {
        if (!numeric) break;
        index = index * 10 + (unsigned)(c - '0');
        // Stopping here keeps index small enough that the multiplication below cannot overflow,
        // and the address check still refuses it.
        if (index > 0xFFFF) break;  // already beyond every address
    }
    if (!numeric) {
        R8K2_LOG_printf(1, "invalid variable name %s%s\n", area.c_str(), subscript.c_str());
        return false;
    }
    // Byte address of the element. Example: wordi[40000] gives 80000, which is above 0xFFFF and is
    // refused.
    unsigned long long address = index * a->elementSize;
    if (address > 0xFFFF) {
        R8K2_LOG_printf(1, "variable subscript out of range %s%s\n", area.c_str(),
                        subscript.c_str());
        return false;
    }
    record->memClass = a->memClass;
    record->size = a->elementSize;
    record->address = (uint32_t)address;
    *found = a;
    return true;
}

// True only for names ending in ".h" or ".H". "plc.H" matches, but "plc.hpp" and "h" do not.
bool IsKbtPath(const char *path)
{
    size_t n = strlen(path);
    return n >= 2 && path[n - 2] == '.' && (path[n - 1] == 'h' || path[n - 1] == 'H');
}

// Follows block comments through a line; a line comment ends what is read of it.
bool BlockCommentStateAfter(const std::string &line, bool inComment)
{
    size_t pos = 0;
    while (pos < line.size()) {
        if (inComment) {
            size_t end = line.find("*/", pos);
            if (end == std::string::npos) return true;
            inComment = false;
            pos = end + 2;
        } else {
            size_t open = line.find("/*", pos);
            size_t lineComment = line.find("//", pos);
            if (open == std::string::npos || (lineComment != std::string::npos && lineComment < open))
                return false;
            inComment = true;
            pos = open + 2;
        }
    }
    return inComment;
}

// Thin writer over a store. It keeps records, name index and owned texts in step.
class StoreBuilder {
public:
    StoreBuilder(R8K2_PDICT_ObjectStoreStruct_t *store) : store_(store) {}

    void Append(const R8K2_PDICT_Record_t &record)
    {
        // The index value is the position the record takes in records, so it must be set before
        // the push_back.
        store_->nameIndex[record.name] = store_->records.size();
        store_->records.push_back(record);
    }

    // Copies owned by the store; null when allocation fails.
    char *Text(const std::string &text)
    {
        // The returned pointer stays valid as long as the store; callers store it in a record.
        char *p = DupText(text);
        return Own(store_->texts, p) ? p : nullptr;
    }
    // Same ownership as Text, for the 16-bit form used by unit and description.
    uint16_t *WideText(const std::string &text)
    {
        uint16_t *p = alloc_and_convert_to_unicode(text);
        return Own(store_->texts, p) ? p : nullptr;
    }

private:
    R8K2_PDICT_ObjectStoreStruct_t *store_;
};

// Leaves the record unchanged for type names missing from the range table. The QX5 reader relies
// on its earlier memset for that case.
void SetDefaultRange(const char *type, R8K2_PDICT_Record_t *record)
{
    double minValue, maxValue;
    if (R8K2_PDICT_GetMinAndMaxForIECType(type, minValue, maxValue) == R8K2_SUCCESS) {
        record->minValue = minValue;
        record->maxValue = maxValue;
        record->scale = 1.0;
        record->offset = 0.0;
    }
}

// Captures of one QX5 row. It is reused across rows; RE2 overwrites each field on a successful
// match.
struct Qx5Fields {
    std::string name, type, classText, minText, maxText, unitText, offsetText, scaleText,
        levelRead, levelWrite, description;
    uint32_t size = 0, address = 0, unitNumber = 0;
};

bool MatchVariableLine(const std::string &line, Qx5Fields &f)
{
    // An empty Arg for group 1 makes RE2 match that group without storing it. Numeric fields parse
    // straight into uint32_t.
    const RE2::Arg args[15] = {
        RE2::Arg(),           RE2::Arg(&f.name),       RE2::Arg(&f.type),
        RE2::Arg(&f.size),    RE2::Arg(&f.classText),  RE2::Arg(&f.address),
        RE2::Arg(&f.unitNumber), RE2::Arg(&f.minText), RE2::Arg(&f.maxText),
        RE2::Arg(&f.unitText), RE2::Arg(&f.offsetText), RE2::Arg(&f.scaleText),
        RE2::Arg(&f.levelRead), RE2::Arg(&f.levelWrite), RE2::Arg(&f.description)};
    const RE2::Arg *const argv[15] = {&args[0],  &args[1],  &args[2],  &args[3],  &args[4],
                                      &args[5],  &args[6],  &args[7],  &args[8],  &args[9],
                                      &args[10], &args[11], &args[12], &args[13], &args[14]};
    return RE2::FullMatchN(line, varLineRE(), argv, 15);
}

// Builds the record of a variable line; false when a text could not be allocated.
bool BuildQx5Record(StoreBuilder &builder, const Qx5Fields &f, R8K2_MEM_CLASS_t memClass,
                    R8K2_PDICT_Record_t *record)
{
    // Zeroing first gives every field not set below a defined value, including flags, levels and
    // texts.
    memset(record, 0, sizeof *record);
    record->size = f.size;
    record->memClass = memClass;
    record->address = f.address;
    record->unitNumber = f.unitNumber;
    SetDefaultRange(f.type.c_str(), record);
    // Explicit values override the type defaults. An empty field sets its absent flag instead and
    // keeps the default, or zero for unknown types.
    struct {
        const std::string &text;
        double *target;
        uint32_t absentFlag;
    } numbers[] = {{f.minText, &record->minValue, R8K2_PDICT_NO_MIN},
                   {f.maxText, &record->maxValue, R8K2_PDICT_NO_MAX},
                   {f.offsetText, &record->offset, R8K2_PDICT_NO_OFFSET},
                   {f.scaleText, &record->scale, R8K2_PDICT_NO_SCALE}};
    // A field that is not empty but unreadable as a number keeps the earlier value, with no flag
    // set.
    for (auto &n : numbers) {
        if (n.text.empty())
            record->flags |= n.absentFlag;
        else
            ReadDouble(n.text, n.target);
    }
    // A write level of 0, whether absent or written as "0", is queued later for the dictionary
    // default.
    if (f.levelRead.empty())
        record->flags |= R8K2_PDICT_NO_LEVEL_READ;
    else
        record->levelRead = ReadUnsigned(f.levelRead);
    if (f.levelWrite.empty())
        record->flags |= R8K2_PDICT_NO_LEVEL_WRITE;
    else
        record->levelWrite = ReadUnsigned(f.levelWrite);
    // The description is the last column, so it carries the row's '\r' in CRLF files.
    std::string description = f.description;
    RemoveFinalCarriageReturn(description);
    record->name = builder.Text(f.name);
    record->type = builder.Text(f.type);
    record->unitText = builder.WideText(f.unitText);
    record->description = builder.WideText(description);
    // The store already owns any text allocated before a failure, so nothing leaks here.
    return record->name != nullptr && record->type != nullptr && record->unitText != nullptr &&
           record->description != nullptr;
}

// Classes kept in the I/O-table-only load.
bool IsIoClass(R8K2_MEM_CLASS_t c)
{
    return c == R8K2_MEM_CLASS_I || c == R8K2_MEM_CLASS_Q || c == R8K2_MEM_CLASS_S;
}

// Records without a write level of their own get the dictionary's default.
void ApplyDefaultWriteLevel(R8K2_PDICT_ObjectStoreStruct_t *store, std::vector<size_t> &positions)
{
    // Uses the default as it stands when called. A DefaultLevelWrite line that comes after the
    // signature line does not reach records queued before it.
    for (size_t pos : positions) store->records[pos].levelWrite = store->defaultLevelWrite;
    positions.clear();
}

// Every row except empty lines and the Signature line itself feeds the digest, with a final '\r'
// removed. The digest is finished at the Signature line: key appended, hex uppercased, then
// compared with the stored value. Invalid rows and a wrong or missing signature set an error code
// but parsing continues. The last error set is what is returned, and the store is still handed
// out. Only an allocation failure aborts.
R8K2_ERR_t ParseQX5Dictionary(FILE *f, const char *path, bool ioTableOnly,
                              R8K2_PDICT_ObjectStoreStruct_t *store)
{
    store->isQx5Dictionary = true;
    StoreBuilder builder(store);
    R8K2_MD5 digest;
    std::vector<size_t> defaultWriteLevel;
    R8K2_ERR_t result = R8K2_SUCCESS;
    std::string line, key, value;
    Qx5Fields fields;
    unsigned lineNumber = 0;
    bool signatureSeen = false;
    LineReader reader(f);
    while (reader.Next(line)) {
        ++lineNumber;
        std::string hashed = line;
        RemoveFinalCarriageReturn(hashed);
        // Over-long lines and text that is no UTF-8 are refused as invalid rows.
        const bool readable = line.size() <= kMaxLineLength &&
                              utf8::find_invalid(line.begin(), line.end()) == line.end();
        // Row shape is tried first, then parameters, then blank lines. Anything else is an invalid
        // row.
        if (readable && MatchVariableLine(line, fields)) {
            digest.Update(hashed);
            if (signatureSeen)
                R8K2_LOG_printf(2,
                                "variable in row #%u of file '%s' follows the signature and is not "
                                "covered by it\n",
                                lineNumber, path);
            // The pattern allows only the listed class letters, so the lookup finds a class for
            // every matched row.
            R8K2_MEM_CLASS_t memClass = 0;
            R8K2_PDICT_MemoryClassFromString(fields.classText.c_str(), &memClass);
            // Rows dropped by the I/O filter were already hashed above, so the signature still
            // covers the whole file.
            if (ioTableOnly && !IsIoClass(memClass)) continue;
            R8K2_PDICT_Record_t record;
            if (!BuildQx5Record(builder, fields, memClass, &record)) {
                R8K2_LOG_printf(1,
                                "Error PDICT: R8K2_PDICT_ParseFile() - data memory allocation "
                                "problem\n");
                return kErrArgument;
            }
            // Records the position the record is about to get from Append.
            if (record.levelWrite == 0) defaultWriteLevel.push_back(store->records.size());
            builder.Append(record);
        } else if (readable && RE2::FullMatch(line, commonParRE(), &key, &value)) {
            RemoveFinalCarriageReturn(value);
            // Every key but Signature is hashed and stored. Numbers go through ReadUnsigned, so
            // "Refresh = abc" stores 0.
            if (key != "Signature") {
                digest.Update(hashed);
                uint32_t v = ReadUnsigned(value);
                if (key == "DefaultLevelWrite")
                    store->defaultLevelWrite = v;
                else if (key == "Refresh")
                    store->refresh = v;
                else
                    store->diskSpace = v;
                continue;
            }
            // A file with several Signature lines finishes the same digest object more than once;
            // each comparison uses whatever the digest yields then.
            signatureSeen = true;
            ApplyDefaultWriteLevel(store, defaultWriteLevel);
            // The key constant is mixed in last, so the expected value depends on it as well as on
            // the rows.
            digest.Update(kSignatureKey, strlen(kSignatureKey));
            R8K2_CopyText(store->signature, sizeof store->signature, value.c_str());
            // The comparison below is exact against the uppercased digest, so a signature written
            // in lowercase hex fails.
            std::string expected = digest.FinalHex();
            for (char &c : expected)
                if (c >= 'a' && c <= 'f') c = (char)(c - 'a' + 'A');
            if (expected != value) {
                R8K2_LOG_printf(1, "Wrong signature in file '%s'\n", path);
                store->signatureOk = false;
                result = kErrSignature;
            }
        } else if (readable && RE2::FullMatch(line, emptyline())) {
            continue;
        } else {
            digest.Update(hashed);
            R8K2_LOG_printf(2, "invalid row #%u in file '%s'\n", lineNumber, path);
            result = kErrInvalidRow;
        }
    }
    // A file with no Signature line gets the write-level defaults here instead, and fails the
    // signature check.
    if (!signatureSeen) {
        // An unsigned file is as untrustworthy as a wrongly signed one.
        ApplyDefaultWriteLevel(store, defaultWriteLevel);
        R8K2_LOG_printf(1, "Wrong signature in file '%s'\n", path);
        store->signatureOk = false;
        result = kErrSignature;
    }
    return result;
}

// Reads lines shaped "#define NAME area[N]" and skips comments, blank lines and other text without
// error. Unit number, range and name come from the caller and the area table. Never sets an error
// except on allocation failure, and the store is marked as correctly signed.
R8K2_ERR_t ParseKBTDictionary(FILE *f, const char *path, int unitNumber,
                              R8K2_PDICT_ObjectStoreStruct_t *store)
{
    store->isQx5Dictionary = false;
    store->signatureOk = true;
    StoreBuilder builder(store);
    bool inComment = false;
    std::string line, name, area, subscript;
    unsigned lineNumber = 0;
    LineReader reader(f);
    while (reader.Next(line)) {
        ++lineNumber;
        // An over-long line is skipped but still scanned, so a comment opened or closed in it is
        // tracked.
        if (line.size() > kMaxLineLength) {
            R8K2_LOG_printf(2, "line #%u too long in file '%s'\n", lineNumber, path);
            inComment = BlockCommentStateAfter(line, inComment);
            continue;
        }
        if (inComment) {
            inComment = BlockCommentStateAfter(line, true);
            continue;
        }
        // The whole-line "//" test lets commented-out definitions drop out before the comment
        // scan.
        if (RE2::FullMatch(line, emptyline()) || RE2::FullMatch(line, legacycommentline_cpp()))
            continue;
        // A comment opened behind a definition hides the lines after it, too.
        inComment = BlockCommentStateAfter(line, false);
        // Example: "#define PUMP_ON bytei[3]" gives name PUMP_ON, area bytei and subscript "[3]".
        // That yields class BYTEI, size 1, address 3 and type BYTE.
        if (!RE2::FullMatch(line, legacy_varLineRE(), &name, &area, &subscript)) continue;
        R8K2_PDICT_Record_t record;
        memset(&record, 0, sizeof record);
        const KbtArea *a = nullptr;
        // Unknown areas and bad subscripts are logged and skipped; the file still loads.
        if (!parse_varname_with_subscript(area, subscript, &record, &a)) continue;
        // A negative unit number is stored as 0.
        record.unitNumber = unitNumber < 0 ? 0u : (uint32_t)unitNumber;
        SetDefaultRange(a->type, &record);
        record.scale = 1.0;
        record.offset = 0.0;
        // Fixed flag bits for every header variable, set after the range and scale above.
        record.flags = 0x3F;
        record.name = builder.Text(name);
        record.type = builder.Text(a->type);
        record.unitText = builder.WideText("");
        record.description = builder.WideText("");
        if (record.name == nullptr || record.type == nullptr || record.unitText == nullptr ||
            record.description == nullptr) {
            R8K2_LOG_printf(1,
                            "Error PDICT: R8K2_PDICT_ParseFile() - data memory allocation "
                            "problem\n");
            return kErrArgument;
        }
        builder.Append(record);
    }
    return R8K2_SUCCESS;
}

// The store pointer is cleared before any other check, so a caller sees null on every early error.
// The .h branch applies only to a full load, never to the I/O-table load.
R8K2_ERR_t ParseDictionary(R8K2_PDICT_ObjectStoreStruct_t **store, const char *path,
                           int unitNumber, bool ioTableOnly, const char *function)
{
    if (store == nullptr) {
        R8K2_LOG_printf(1, "Error PDICT: %s() - parameter dict_obj isn't valid\n", function);
        return kErrArgument;
    }
    *store = nullptr;
    if (path == nullptr) {
        R8K2_LOG_printf(1, "Error PDICT: %s() - parameter filename isn't valid\n", function);
        return kErrArgument;
    }
    // Opened in binary mode, so '\r' reaches the readers and is removed there.
    FileHolder file(fopen(path, "rb"));
    if (!file) {
        R8K2_LOG_printf(1, "Error PDICT: R8K2_PDICT_ParseFile() - file %s doesn't exist\n", path);
        return kErrFile;
    }
    // Owns the store until it is handed out, so it is deleted on allocation failure and on
    // bad_alloc.
    std::unique_ptr<R8K2_PDICT_ObjectStoreStruct_t> holder;
    R8K2_ERR_t result;
    try {
        holder.reset(new R8K2_PDICT_ObjectStoreStruct_t());
        // The KBT reader is chosen by path suffix alone. A full load of any other path reads it as
        // QX5, with the I/O filter off.
        result = (!ioTableOnly && IsKbtPath(path))
                     ? ParseKBTDictionary(file.get(), path, unitNumber, holder.get())
                     : ParseQX5Dictionary(file.get(), path, ioTableOnly, holder.get());
    } catch (const std::bad_alloc &) {
        R8K2_LOG_printf(1, "Error PDICT: R8K2_PDICT_ParseFile() - data memory allocation problem\n");
        return kErrArgument;
    }
    // kErrArgument marks allocation failure and discards the store. Other errors, such as a bad
    // signature or invalid rows, still give the caller a store, which it must release with
    // R8K2_PDICT_Free.
    if (result == kErrArgument) return result;
    *store = holder.release();
    return result;
}

// Shared null check for the getters; logs the caller's function name.
R8K2_ERR_t CheckStore(const R8K2_PDICT_ObjectStoreStruct_t *store, const char *function)
{
    if (store != nullptr) return R8K2_SUCCESS;
    R8K2_LOG_printf(1, "Error PDICT: %s() - parameter dict_obj isn't valid\n", function);
    return kErrArgument;
}

// ---------------------------------------------------------------------------------------------
// Level 0 device list

struct Level0NumberKey {
    // Member pointer to the int32_t field set from this key's value.
    const char *key;
    int32_t R8K2_PDICT_LEVEL0_Record_t::*field;
};
// Numeric keys of a level 0 section; each value is read with ReadSigned.
const Level0NumberKey level0_number_keys[] = {
    {"Size_M", &R8K2_PDICT_LEVEL0_Record_t::Size_M},
    {"Size_P", &R8K2_PDICT_LEVEL0_Record_t::Size_P},
    {"Size_R", &R8K2_PDICT_LEVEL0_Record_t::Size_R},
    {"Size_F", &R8K2_PDICT_LEVEL0_Record_t::Size_F},
    {"Size_I", &R8K2_PDICT_LEVEL0_Record_t::Size_I},
    {"Size_Q", &R8K2_PDICT_LEVEL0_Record_t::Size_Q},
    {"Size_S", &R8K2_PDICT_LEVEL0_Record_t::Size_S},
    {"Size_E", &R8K2_PDICT_LEVEL0_Record_t::Size_E},
    {"Size_K", &R8K2_PDICT_LEVEL0_Record_t::Size_K},
    {"Size_T", &R8K2_PDICT_LEVEL0_Record_t::Size_T},
    {"PageSize", &R8K2_PDICT_LEVEL0_Record_t::PageSize},
    {"Qx5Flag", &R8K2_PDICT_LEVEL0_Record_t::Qx5Flag},
};

// Member pointer to the text field set from this key's value.
struct Level0TextKey {
    const char *key;
    char *R8K2_PDICT_LEVEL0_Record_t::*field;
};
// Text keys of a level 0 section. Their copies are owned by the level 0 object.
const Level0TextKey level0_text_keys[] = {
    {"UnitName", &R8K2_PDICT_LEVEL0_Record_t::UnitName},
    {"FileLevelOne", &R8K2_PDICT_LEVEL0_Record_t::FileLevelOne},
    {"DeviceType", &R8K2_PDICT_LEVEL0_Record_t::DeviceType},
    {"Compiler", &R8K2_PDICT_LEVEL0_Record_t::Compiler},
};

// Maps a %-class to its size member. KBT classes have no entry.
struct Level0ClassSize {
    R8K2_MEM_CLASS_t memClass;
    int32_t R8K2_PDICT_LEVEL0_Record_t::*field;
};
// Lists the same Size_ members as the numeric key table.
const Level0ClassSize level0_class_sizes[] = {
    {R8K2_MEM_CLASS_M, &R8K2_PDICT_LEVEL0_Record_t::Size_M},
    {R8K2_MEM_CLASS_P, &R8K2_PDICT_LEVEL0_Record_t::Size_P},
    {R8K2_MEM_CLASS_R, &R8K2_PDICT_LEVEL0_Record_t::Size_R},
    {R8K2_MEM_CLASS_F, &R8K2_PDICT_LEVEL0_Record_t::Size_F},
    {R8K2_MEM_CLASS_I, &R8K2_PDICT_LEVEL0_Record_t::Size_I},
    {R8K2_MEM_CLASS_Q, &R8K2_PDICT_LEVEL0_Record_t::Size_Q},
    {R8K2_MEM_CLASS_S, &R8K2_PDICT_LEVEL0_Record_t::Size_S},
    {R8K2_MEM_CLASS_E, &R8K2_PDICT_LEVEL0_Record_t::Size_E},
    {R8K2_MEM_CLASS_K, &R8K2_PDICT_LEVEL0_Record_t::Size_K},
    {R8K2_MEM_CLASS_T, &R8K2_PDICT_LEVEL0_Record_t::Size_T},
};

// Decimal text as a signed 32-bit number (atoi-like, saturating); no digits read as 0.
int32_t ReadSigned(const char *text)
{
    // strtoll stops at the first non-digit, so "12abc" gives 12 and "abc" gives 0. "3000000000" is
    // clamped to INT32_MAX.
    long long v = strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// Sets the field named by key; false for an unknown key or a failed allocation.
bool R8K2_PDICT_LEVEL0_SetRecordFieldByString(R8K2_PDICT_LEVEL0_ObjectStruct_t *object,
                                              R8K2_PDICT_LEVEL0_Record_t *record, const char *key,
                                              const char *value)
{
    // Numeric keys are tried before text keys; both comparisons are exact and case-sensitive.
    for (const Level0NumberKey &k : level0_number_keys) {
        if (strcmp(key, k.key) == 0) {
            record->*k.field = ReadSigned(value);
            return true;
        }
    }
    // A repeated text key stores a new copy. The older copy stays owned until the object is freed.
    for (const Level0TextKey &k : level0_text_keys) {
        if (strcmp(key, k.key) == 0) {
            char *p = DupText(value);
            if (!Own(object->texts, p)) return false;
            record->*k.field = p;
            return true;
        }
    }
    // Unknown keys leave the record unchanged.
    return false;
}

// Called by inih once per key. The section name is the device's source address, and the first key
// of a new address creates its record. Always returns 1, so inih keeps reading after unknown keys,
// bad values or allocation failures, which are only logged.
int R8K2_PDICT_LEVEL0_inihandler(void *user, const char *section, const char *name,
                                 const char *value)
{
    R8K2_PDICT_LEVEL0_ObjectStruct_t *object = static_cast<R8K2_PDICT_LEVEL0_ObjectStruct_t *>(user);
    try {
        // Sections whose names read as the same number, such as "5" and "05" or "x" and "0", share
        // one record.
        int32_t address = ReadSigned(section);
        auto found = object->addressIndex.find(address);
        size_t position;
        // Records keep the order in which addresses first appear; GetSourceAddressByIndex relies
        // on that order.
        if (found == object->addressIndex.end()) {
            R8K2_PDICT_LEVEL0_Record_t record;
            memset(&record, 0, sizeof record);
            record.sourceAddress = address;
            position = object->records.size();
            object->records.push_back(record);
            object->addressIndex[address] = position;
        } else {
            position = found->second;
        }
        // The record is reached through records[position] after any push_back, so the reference
        // stays valid.
        if (!R8K2_PDICT_LEVEL0_SetRecordFieldByString(object, &object->records[position], name,
                                                      value))
            R8K2_LOG_printf(1, "Error PDICT: wrong data found parsing Level0 file\n");
    } catch (const std::bad_alloc &) {
        R8K2_LOG_printf(1, "Error PDICT: wrong data found parsing Level0 file\n");
    }
    return 1;
}

// Null when no section had this address.
const R8K2_PDICT_LEVEL0_Record_t *FindDevice(const R8K2_PDICT_LEVEL0_ObjectStruct_t *object,
                                             unsigned sourceAddress)
{
    // The unsigned address is converted to int32_t to match the signed keys read from section
    // names.
    auto found = object->addressIndex.find((int32_t)sourceAddress);
    return found == object->addressIndex.end() ? nullptr : &object->records[found->second];
}

}  // namespace

// Full load: header or QX5, chosen by path.
R8K2_ERR_t R8K2_PDICT_ParseFile(R8K2_PDICT_ObjectStoreStruct_t **store, const char *path,
                                int unitNumber)
{
    return ParseDictionary(store, path, unitNumber, false, "R8K2_PDICT_ParseFile");
}

// QX5 load keeping only I, Q and S class variables, whatever the path.
R8K2_ERR_t R8K2_PDICT_GetIOTableObjSt(R8K2_PDICT_ObjectStoreStruct_t **store, const char *path)
{
    return ParseDictionary(store, path, 0, true, "R8K2_PDICT_getIOTable_objst");
}

// Frees the records' texts along with the store, so record copies taken from it must not be used
// afterwards.
void R8K2_PDICT_Free(R8K2_PDICT_ObjectStoreStruct_t *store) { delete store; }

// Count of records, or a negative error for a null store. Each appended record counts, even one
// whose name repeats an earlier one.
R8K2_ERR_t R8K2_PDICT_GetVarCount(const R8K2_PDICT_ObjectStoreStruct_t *store)
{
    R8K2_ERR_t err = CheckStore(store, "R8K2_PDICT_GetVarCount");
    if (err != R8K2_SUCCESS) return err;
    return (R8K2_ERR_t)store->records.size();
}

// The copied record shares its text pointers with the store. The caller must not pass it to
// R8K2_PDICT_FreeRecordTexts.
R8K2_ERR_t R8K2_PDICT_GetVarByNumber(const R8K2_PDICT_ObjectStoreStruct_t *store, int index,
                                     R8K2_PDICT_Record_t *record)
{
    R8K2_ERR_t err = CheckStore(store, "R8K2_PDICT_GetVarByNumber");
    if (err != R8K2_SUCCESS) return err;
    if (record == nullptr) {
        R8K2_LOG_printf(1, "Error PDICT: R8K2_PDICT_GetVarByNumber() - parameter var_attr isn't valid\n");
        return kErrArgument;
    }
    if (index < 0 || (size_t)index >= store->records.size()) {
        R8K2_LOG_printf(1, "Error PDICT: R8K2_PDICT_GetVarByNumber() - parameter var_index out of range\n");
        return kErrIndex;
    }
    *record = store->records[(size_t)index];
    return R8K2_SUCCESS;
}

// Uses the name index built by StoreBuilder::Append. The copy shares text pointers with the store,
// as in GetVarByNumber.
R8K2_ERR_t R8K2_PDICT_GetVarByName(const R8K2_PDICT_ObjectStoreStruct_t *store, const char *name,
                                   R8K2_PDICT_Record_t *record)
{
    R8K2_ERR_t err = CheckStore(store, "R8K2_PDICT_GetVarByName");
    if (err != R8K2_SUCCESS) return err;
    if (record == nullptr) {
        R8K2_LOG_printf(1, "Error PDICT: R8K2_PDICT_GetVarByName() - parameter var_attr isn't valid\n");
        return kErrArgument;
    }
    if (name == nullptr) {
        R8K2_LOG_printf(1, "Error PDICT: R8K2_PDICT_GetVarByName() - parameter var_name isn't valid\n");
        return kErrArgument;
    }
    auto found = store->nameIndex.find(name);
    if (found == store->nameIndex.end()) {
        R8K2_LOG_printf(1, "Error PDICT: R8K2_PDICT_GetVarByName() - unknown variable %s\n", name);
        return kErrUnknownVariable;
    }
    *record = store->records[found->second];
    return R8K2_SUCCESS;
}

// 0 for null; otherwise the flag set by the reader that built the store.
int R8K2_PDICT_IsDictionaryQX5(const R8K2_PDICT_ObjectStoreStruct_t *store)
{
    return store != nullptr && store->isQx5Dictionary ? 1 : 0;
}

// 1 only for a non-null store built by the header reader.
int R8K2_PDICT_IsDictionaryKBT(const R8K2_PDICT_ObjectStoreStruct_t *store)
{
    return store != nullptr && !store->isQx5Dictionary ? 1 : 0;
}

// 1 or 0 from the flag, or a negative code for a null store. The QX5 reader clears the flag on a
// wrong or missing signature, and the header reader sets it.
R8K2_ERR_t R8K2_PDICT_IsSignatureOk(const R8K2_PDICT_ObjectStoreStruct_t *store)
{
    R8K2_ERR_t err = CheckStore(store, "R8K2_PDICT_IsSignatureOk");
    if (err != R8K2_SUCCESS) return err;
    return store->signatureOk ? 1 : 0;
}

// Example: "INT" gives -32768..32767, while "int" or "STRING" gives kErrNoRange with both outputs
// untouched.
R8K2_ERR_t R8K2_PDICT_GetMinAndMaxForIECType(const std::string &type, double &minValue,
                                             double &maxValue)
{
    for (const DefaultRange &row : default_ieclib_type_table) {
        if (type == row.type) {
            minValue = row.minValue;
            maxValue = row.maxValue;
            return R8K2_SUCCESS;
        }
    }
    return kErrNoRange;
}

// Accepts "(" or "[" at the start and ")" or "]" at the end independently, so "(12]" passes. On
// success every text is a fresh malloc copy owned by the caller.
R8K2_ERR_t R8K2_PDICT_ParseKBTVarName(const char *area, const char *subscript,
                                      R8K2_PDICT_Record_t *record)
{
    if (area == nullptr || subscript == nullptr || record == nullptr) return kErrKbtName;
    size_t n = strlen(subscript);
    if (n < 2 || (subscript[0] != '(' && subscript[0] != '[') ||
        (subscript[n - 1] != ')' && subscript[n - 1] != ']'))
        return kErrKbtName;
    R8K2_PDICT_Record_t built;
    memset(&built, 0, sizeof built);
    const KbtArea *a = nullptr;
    if (!parse_varname_with_subscript(area, subscript, &built, &a)) return kErrKbtName;
    // The caller owns these texts until R8K2_PDICT_FreeRecordTexts.
    built.name = DupText(std::string(area) + subscript);
    // Example: area "wordi" and subscript "[12]" give the name "wordi[12]", type INT, size 2 and
    // address 24.
    built.type = DupText(a->type);
    built.unitText = alloc_and_convert_to_unicode("");
    built.description = alloc_and_convert_to_unicode("");
    if (built.name == nullptr || built.type == nullptr || built.unitText == nullptr ||
        built.description == nullptr) {
        R8K2_PDICT_FreeRecordTexts(&built);
        return kErrArgument;
    }
    *record = built;
    return R8K2_SUCCESS;
}

// Meant for records filled by R8K2_PDICT_ParseKBTVarName. Pointers are nulled, so a second call
// frees nothing further.
void R8K2_PDICT_FreeRecordTexts(R8K2_PDICT_Record_t *record)
{
    if (record == nullptr) return;
    free(record->name);
    free(record->type);
    free(record->unitText);
    free(record->description);
    record->name = nullptr;
    record->type = nullptr;
    record->unitText = nullptr;
    record->description = nullptr;
}

// Reads only the character after the first. "%M" gives class M, and a text of one character finds
// no class.
R8K2_ERR_t R8K2_PDICT_MemoryClassFromString(const char *text, R8K2_MEM_CLASS_t *memClass)
{
    // *memClass is written only on success.
    if (text == nullptr || memClass == nullptr || text[0] == '\0') return kErrInvalidRow;
    for (const ClassLetter &c : class_letters) {
        if (text[1] == c.letter) {
            *memClass = c.memClass;
            return R8K2_SUCCESS;
        }
    }
    return kErrInvalidRow;
}

const char *R8K2_PDICT_MemoryClassName(R8K2_MEM_CLASS_t memClass)
{
    // Parallel to class_letters by index; reordering one without the other returns wrong names.
    static const char *const letters[] = {"%E", "%F", "%I", "%K", "%M", "%P", "%Q", "%R", "%S", "%T"};
    for (size_t i = 0; i < sizeof class_letters / sizeof class_letters[0]; ++i)
        if (class_letters[i].memClass == memClass) return letters[i];
    // KBT classes are named by their area, such as "wordi". An unknown class gives null.
    for (const KbtArea &a : kbt_areas)
        if (a.memClass == memClass) return a.area;
    return nullptr;
}

// The object pointer is cleared before the other checks. Once inih has opened and read the file,
// the object is handed out even if some lines were malformed. The caller releases it with
// R8K2_PDICT_LEVEL0_Free.
R8K2_ERR_t R8K2_PDICT_LEVEL0_ParseFile(R8K2_PDICT_LEVEL0_ObjectStruct_t **object, const char *path)
{
    if (object == nullptr) {
        R8K2_LOG_printf(1, "Error PDICT: R8K2_PDICT_LEVEL0_ParseFile() - parameter dict_obj isn't valid\n");
        return kErrArgument;
    }
    *object = nullptr;
    if (path == nullptr) {
        R8K2_LOG_printf(1, "Error PDICT: R8K2_PDICT_LEVEL0_ParseFile() - parameter filename isn't valid\n");
        return kErrArgument;
    }
    // A failed allocation returns the argument code, as elsewhere in this file.
    std::unique_ptr<R8K2_PDICT_LEVEL0_ObjectStruct_t> holder(
        new (std::nothrow) R8K2_PDICT_LEVEL0_ObjectStruct_t());
    if (!holder) return kErrArgument;
    int status = ini_parse(path, R8K2_PDICT_LEVEL0_inihandler, holder.get());
    // Negative: the file could not be opened or memory ran out; a positive line number only
    // marks a malformed line, after which inih goes on reading.
    if (status < 0) return kErrLevel0File;
    if (status > 0)
        R8K2_LOG_printf(2, "Warning PDICT: malformed line %d in Level0 file '%s'\n", status, path);
    *object = holder.release();
    return R8K2_SUCCESS;
}

void R8K2_PDICT_LEVEL0_Free(R8K2_PDICT_LEVEL0_ObjectStruct_t *object) { delete object; }

// 0 for a null object, the same as for an empty list.
unsigned R8K2_PDICT_LEVEL0_GetDevicesCount(const R8K2_PDICT_LEVEL0_ObjectStruct_t *object)
{
    return object == nullptr ? 0u : (unsigned)object->records.size();
}

R8K2_ERR_t R8K2_PDICT_LEVEL0_GetSourceAddressByIndex(const R8K2_PDICT_LEVEL0_ObjectStruct_t *object,
                                                     unsigned index, int *sourceAddress)
{
    if (object == nullptr || sourceAddress == nullptr) {
        R8K2_LOG_printf(1, "Error PDICT: R8K2_PDICT_LEVEL0_GetSourceAddressByIndex() - NULL pointer passed\n");
        return kErrArgument;
    }
    // The log shows the valid index range; for an empty list it prints [0:0].
    if (index >= object->records.size()) {
        unsigned last = object->records.empty() ? 0u : (unsigned)object->records.size() - 1;
        R8K2_LOG_printf(1,
                        "Error PDICT: R8K2_PDICT_LEVEL0_GetSourceAddressByIndex() - index is out of "
                        "admitted range [0:%u]\n",
                        last);
        return kErrIndex;
    }
    *sourceAddress = object->records[index].sourceAddress;
    return R8K2_SUCCESS;
}

// Two-call use: pass a null name to get the length, then a buffer of at least length + 1 bytes,
// which receives the terminator too.
R8K2_ERR_t R8K2_PDICT_LEVEL0_GetDeviceNameBySourceAddress(
    const R8K2_PDICT_LEVEL0_ObjectStruct_t *object, unsigned sourceAddress, char *name,
    unsigned *length)
{
    if (object == nullptr || length == nullptr) {
        R8K2_LOG_printf(1, "Error PDICT: R8K2_PDICT_LEVEL0_GetDeviceNameBySourceAddress() - NULL pointer passed\n");
        return kErrArgument;
    }
    const R8K2_PDICT_LEVEL0_Record_t *device = FindDevice(object, sourceAddress);
    if (device == nullptr) return kErrUnknownDevice;
    // A device with no UnitName key reports an empty name of length 0.
    const char *unitName = device->UnitName != nullptr ? device->UnitName : "";
    *length = (unsigned)strlen(unitName);
    if (name != nullptr) memcpy(name, unitName, *length + 1);
    return R8K2_SUCCESS;
}

// Only the ten %-classes have sizes. KBT classes give kErrClass, and a class with no Size_ key in
// its section reads 0.
R8K2_ERR_t R8K2_PDICT_LEVEL0_GetMemoryClassSize(const R8K2_PDICT_LEVEL0_ObjectStruct_t *object,
                                                R8K2_MEM_CLASS_t memClass, unsigned sourceAddress,
                                                unsigned *size)
{
    if (object == nullptr || size == nullptr) {
        R8K2_LOG_printf(1, "Error PDICT: R8K2_PDICT_LEVEL0_GetMemoryClassSize() - NULL pointer passed\n");
        return kErrArgument;
    }
    const R8K2_PDICT_LEVEL0_Record_t *device = FindDevice(object, sourceAddress);
    if (device == nullptr) {
        R8K2_LOG_printf(1, "Error PDICT: R8K2_PDICT_LEVEL0_GetMemoryClassSize() - unknown source address\n");
        return kErrSourceAddress;
    }
    // A negative value from the file is converted to unsigned as it stands.
    for (const Level0ClassSize &c : level0_class_sizes) {
        if (c.memClass == memClass) {
            *size = (unsigned)(device->*c.field);
            return R8K2_SUCCESS;
        }
    }
    return kErrClass;
}
