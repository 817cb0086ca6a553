/*
 * Turns a parameter text file of "name = value" lines into an object store of records and moves
 * those values to and from a device. R8K2_PTXT_ParseFile resolves each name as a direct address
 * such as %MW100, a controller cell such as wordm(12) or a dictionary entry, and lists refused
 * lines instead of stopping. R8K2_PTXT_LoadParameters parses, encodes every value before the first
 * write and then writes each record in pieces of at most 4 bytes. R8K2_PTXT_SaveParameters reads
 * values back, prints them with R8K2_PTXT_PrintValue and writes them into a replacement file
 * committed only when every value was saved. The device byte order, learnt by login, is shared by
 * all records of one call.
 */
#include "R8K2_PTXT.h"

#include <assert.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iomanip>
#include <locale>
#include <set>
#include <sstream>

#include <re2/re2.h>

#include "R8K2_EOL_API.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_PIEC.h"
#include "R8K2_RECORD.h"
#include "R8K2_log_file_lnx.h"

namespace {

// -3 also stands for allocation failures; ParseFile aborts the parse on it instead of refusing the
// line.
const R8K2_ERR_t kErrArgument = -3;
const R8K2_ERR_t kErrFile = -112;
const R8K2_ERR_t kErrStopped = -144;
// Largest byte offset the debug protocol can address.
const uint64_t kMaxDebugOffset = 0xFFFFFF;
// Largest piece of one memory request.
const unsigned kPiece = 4;

// Latin-1 makes each byte one character, so bytes above 127 in a file are matched as characters
// and never rejected as invalid UTF-8; RE2 itself logs no errors.
RE2::Options Latin1()
{
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

// Each pattern is compiled once, on the first call of its function; the assert checks it only
// where assertions are enabled.
#define PTXT_PATTERN(fn, pattern)                        \
    const RE2 &fn()                                      \
    {                                                    \
        static const RE2 fn##_re(pattern, Latin1());     \
        assert(fn##_re.ok());                            \
        return fn##_re;                                  \
    }

// Examples: "wordm(12) = 5" gives name "wordm", subscript "(12)" and value "5", the value keeping
// any trailing blanks; square brackets belong to the name class, so "a[3] = 1" keeps "a[3]" whole
// as the name. "%MW100" splits into "M", "W", "100"; " wordm ( 12 ) " gives "wordm" and "( 12 )".
PTXT_PATTERN(varLineRE, "[\\t\\s]*([%\\w\\.\\[\\]\\,]+)([\\(\\[][0-9]+[\\)\\]])?[\\t\\s]*=[\\t\\s]*(.*)$")
PTXT_PATTERN(commentLineRE, "^\\s*\\t*;(.*)$")
PTXT_PATTERN(emptyRE, "[\\s]*")
PTXT_PATTERN(alternatevarLineRE, "%([PMREFIQSKT])([XBWDL])(\\d+)")
PTXT_PATTERN(re_var_index, "^[\\s]*([a-z]+)[\\s]*(\\([\\s]*[0-9]+[\\s]*\\))[\\s]*$")

struct AltSize {
    char letter;
    unsigned size;
    const char *type;
};
// Size letter of a direct address, the bytes it covers and the IEC type its record gets.
const AltSize alt_size_table[] = {
    {'X', 1, "BOOL"}, {'B', 1, "USINT"}, {'W', 2, "UINT"}, {'D', 4, "UDINT"}, {'L', 8, "ULINT"},
};

using Object = R8K2_PTXT_ObjectStoreStruct_t;

const R8K2_StatusCallback_t kLoadStatus = R8K2_EOL_LoadParametersStatusCallback;
const R8K2_StatusCallback_t kSaveStatus = R8K2_EOL_SaveParametersStatusCallback;

// Hands a heap text to the object's texts list and returns it; a null pointer passes through
// unlisted, so callers test the result.
char *Own(Object &object, char *text)
{
    if (text != nullptr) object.texts.emplace_back(text);
    return text;
}

uint16_t *OwnWide(Object &object, uint16_t *text)
{
    if (text != nullptr) object.texts.emplace_back(text);
    return text;
}

// Copies text into malloc'ed memory handed to the object; null when malloc fails, which callers
// turn into -3.
char *DupText(Object &object, const std::string &text)
{
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text.c_str(), text.size() + 1);
    return Own(object, copy);
}

// Copies field by field; the text pointers are copied, not the texts, so the result points at the
// dictionary record's texts, and value stays null.
R8K2_PTXT_Record FromDictionary(const R8K2_PDICT_Record_t &d)
{
    R8K2_PTXT_Record r;
    memset(&r, 0, sizeof r);
    r.name = d.name;
    r.type = d.type;
    r.size = d.size;
    r.memClass = d.memClass;
    r.address = d.address;
    r.unitNumber = d.unitNumber;
    r.minValue = d.minValue;
    r.maxValue = d.maxValue;
    r.unitText = d.unitText;
    r.scale = d.scale;
    r.offset = d.offset;
    r.levelRead = d.levelRead;
    r.levelWrite = d.levelWrite;
    r.description = d.description;
    r.flags = d.flags;
    return r;
}

// Refusal of one line: logged at once, listed in the object, and the first one sets the result.
void Refuse(Object &object, R8K2_ERR_t *result, const char *path, unsigned line, R8K2_ERR_t code,
            const std::string &reason)
{
    R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_ParseFile() - line %u of '%s' refused: %s - error %d\n", line, path,
                    reason.c_str(), code);
    object.refused.push_back(R8K2_PTXT_Refusal{line, code, reason});
    // Later refusals are listed too but keep the first code as the result.
    if (*result == R8K2_SUCCESS) *result = code;
}

bool IsStringType(const std::string &type)
{
    // A prefix test, so "STRING[80]" and "WSTRING[10]" count; callers pass the type without
    // blanks.
    return type.compare(0, 6, "STRING") == 0 || type.compare(0, 7, "WSTRING") == 0;
}

std::string WithoutBlanks(const char *text)
{
    std::string out;
    for (const char *p = text; *p != '\0'; ++p)
        if (*p != ' ' && *p != '\t') out += *p;
    return out;
}

// Fills record for a direct address such as %MW100; false (and why) when it is not a valid one.
bool SetAlternateNameRecord(std::string name, altvar_s parts, R8K2_PTXT_Record *record, Object &object,
                            std::string *why)
{
    // Example: "%MW100" has size letter W, so 2 bytes and type UINT, class text "%M" and address
    // 100.
    const AltSize *size = nullptr;
    for (const AltSize &a : alt_size_table)
        if (parts.size.size() == 1 && parts.size[0] == a.letter) size = &a;
    R8K2_MEM_CLASS_t memClass = 0;
    const std::string classText = "%" + parts.memClass;
    if (size == nullptr || R8K2_PDICT_MemoryClassFromString(classText.c_str(), &memClass) != R8K2_SUCCESS) {
        *why = "invalid direct address";
        return false;
    }
    // Beyond 24 bits no request can reach the value, whatever the digits say.
    unsigned long long address = 0;
    // The loop stops once past 24 bits, so a long digit string cannot overflow the accumulator;
    // the range check below then refuses it.
    for (char c : parts.number) {
        address = address * 10 + (unsigned)(c - '0');
        if (address > kMaxDebugOffset) break;
    }
    // The last byte must be reachable too: "%MD16777213" ends at 16777213 + 4 - 1 = 16777216 and
    // is refused.
    if (parts.number.empty() || address + size->size - 1 > kMaxDebugOffset) {
        *why = "direct address out of range";
        return false;
    }
    memset(record, 0, sizeof *record);
    record->name = DupText(object, name);
    record->type = DupText(object, size->type);
    // Direct addresses carry no unit or description; one zeroed wide character stands for each
    // empty text.
    record->unitText = OwnWide(object, static_cast<uint16_t *>(calloc(1, sizeof(uint16_t))));
    record->description = OwnWide(object, static_cast<uint16_t *>(calloc(1, sizeof(uint16_t))));
    if (record->name == nullptr || record->type == nullptr || record->unitText == nullptr ||
        record->description == nullptr) {
        R8K2_LOG_printf(1, "Error PTXT: SetAlternateNameRecord() - data memory allocation problem\n");
        *why = "allocation";
        return false;
    }
    record->size = size->size;
    record->memClass = memClass;
    record->address = (uint32_t)address;
    return true;
}

// One variable line resolved into a record: 0, a refusal code with why, or -3 (no dictionary,
// allocation).
R8K2_ERR_t ResolveName(Object &object, const R8K2_PDICT_ObjectStoreStruct_t *dictionary, const std::string &name,
                       const std::string &subscript, R8K2_PTXT_Record *record, std::string *why)
{
    // The name is never empty here, since the line pattern needs at least one name character. A
    // direct address may not carry a subscript.
    if (name[0] == '%') {
        altvar_s parts;
        if (!subscript.empty() || !RE2::FullMatch(name, alternatevarLineRE(), &parts.memClass, &parts.size, &parts.number)) {
            *why = "invalid direct address";
            return R8K2_PTXT_ERR_SYNTAX;
        }
        // why reads "allocation" only when memory ran out; that aborts the parse with -3, while
        // any other failure refuses just this line.
        if (SetAlternateNameRecord(name, parts, record, object, why)) return R8K2_SUCCESS;
        if (*why == "allocation") {
            R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_ParseFile() - SetAlternateNameRecord() problem\n");
            return kErrArgument;
        }
        return R8K2_PTXT_ERR_SYNTAX;
    }
    // A parenthesised subscript is first tried as a controller cell; when that fails, the name
    // falls through to the dictionary with the subscript attached, such as "arr(2)".
    if (!subscript.empty() && subscript[0] == '(') {
        R8K2_PDICT_Record_t cell;
        memset(&cell, 0, sizeof cell);
        if (R8K2_PDICT_ParseKBTVarName(name.c_str(), subscript.c_str(), &cell) == R8K2_SUCCESS) {
            *record = FromDictionary(cell);
            // The cell's texts move into the object.
            Own(object, record->name);
            Own(object, record->type);
            OwnWide(object, record->unitText);
            OwnWide(object, record->description);
            return R8K2_SUCCESS;
        }
    }
    // The dictionary is needed only from here on, so a file of direct addresses and cells parses
    // without one.
    if (dictionary == nullptr) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_ParseFile() - parameter dict_obj isn't valid\n");
        return kErrArgument;
    }
    const std::string full = name + subscript;
    auto found = dictionary->nameIndex.find(full);
    if (found == dictionary->nameIndex.end()) {
        R8K2_LOG_printf(1, "error: variable '%s' not found in dictionary file\n", name.c_str());
        *why = "unknown variable " + full;
        return R8K2_PTXT_ERR_UNKNOWN_VARIABLE;
    }
    *record = FromDictionary(dictionary->records[found->second]);
    return R8K2_SUCCESS;
}

// Reads one line of any length without its line feed; false at the end of the file.
bool ReadAnyLine(std::istream &in, std::string *line)
{
    if (!std::getline(in, *line)) return false;
    return true;
}

// Debug-protocol classes go to nodeid and need a login; controller areas go to kbtunit and need
// one only when nodeid names the same device; anything else goes nowhere known.
void ChooseTarget(R8K2_MEM_CLASS_t c, unsigned nodeid, unsigned kbtunit, unsigned *target, bool *login)
{
    // Example: class 5 goes to nodeid with a login, class 130 to kbtunit; an unknown class goes to
    // (unsigned)-1 and logs in only when nodeid is that value too.
    if (c <= 12 || c == 32) {
        *target = nodeid;
        *login = true;
    } else if ((c >= 128 && c <= 136) || c == 139 || c == 143 || c == 254) {
        *target = kbtunit;
        *login = nodeid == kbtunit;
    } else {
        *target = (unsigned)-1;
        *login = nodeid == (unsigned)-1;
    }
}

// The image of a record's value in size bytes (at least 8, zero beyond the value).
R8K2_ERR_t Encode(const R8K2_PTXT_Record &record, unsigned bigEndian, std::vector<unsigned char> *image)
{
    // The image is sized and zeroed before the null check, so even a -3 leaves max(size, 8) zero
    // bytes; only the first size bytes are ever written to the device.
    image->assign(record.size < 8 ? 8 : record.size, 0);
    unsigned encoded = 0;
    if (record.type == nullptr || record.value == nullptr) return kErrArgument;
    return R8K2_PIEC_ParseIecValue(record.type, record.value, bigEndian, record.size, &encoded, image->data());
}

// Moves size bytes between memory and buffer: one request below 5 bytes, else pieces of 4 and
// a last piece of the rest. The first failing request ends it.
template <typename Access>
R8K2_ERR_t InPieces(unsigned size, Access access)
{
    // Examples: size 4 is one request (0, 4); size 10 is (0, 4), (4, 4), (8, 2); size 0 is one
    // request of 0 bytes.
    if (size < kPiece + 1) return access(0u, size);
    for (unsigned done = 0; done < size; done += kPiece) {
        const unsigned n = size - done < kPiece ? size - done : kPiece;
        const R8K2_ERR_t err = access(done, n);
        if (err != R8K2_SUCCESS) return err;
    }
    return R8K2_SUCCESS;
}

// encoded is the record's image in the byte order encodedOrder (made before the first write);
// it is encoded again only when a login has since learnt another byte order.
R8K2_ERR_t SendTxtParameters(const R8K2_PTXT_Record &record, bool login, unsigned *bigEndian, unsigned index,
                             unsigned count, unsigned target, const std::vector<unsigned char> &encoded,
                             unsigned encodedOrder)
{
    // index < count here, so count is never 0 and progress runs from 0 to 99.
    const unsigned progress = index * 100 / count;
    // A login updates *bigEndian for this and every later record of the load.
    if (login) {
        int order = 0;
        const R8K2_ERR_t err = R8K2_L5_GetEndiannessFromQx5Login(target, &order);
        if (err != R8K2_SUCCESS) {
            R8K2_ReportStatus(kLoadStatus, progress, err, "Qx5 Login error");
            return err;
        }
        *bigEndian = (unsigned)order;
    }
    // Example: images encoded little-endian (0) and a login answering big-endian (1) cause a fresh
    // encode; otherwise the stored image is sent unchanged.
    const bool reorder = *bigEndian != encodedOrder;
    std::vector<unsigned char> reencoded;
    R8K2_ERR_t err = R8K2_SUCCESS;
    if (reorder && (err = Encode(record, *bigEndian, &reencoded)) != R8K2_SUCCESS) {
        R8K2_ReportStatus(kLoadStatus, progress, err, "parsing error for variable %s", record.name);
        return err;
    }
    const std::vector<unsigned char> &image = reorder ? reencoded : encoded;
    // A nonzero answer of the status callback stops before any byte of this record is written.
    if (R8K2_ReportStatus(kLoadStatus, progress, 0, "loading %s", record.name)) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_LoadParameters() - stopped by the status callback at %s - error %d\n",
                        record.name, kErrStopped);
        return kErrStopped;
    }
    // Each piece goes to address plus its offset; a failing later piece leaves the earlier pieces
    // written.
    err = InPieces(record.size, [&](unsigned at, unsigned n) {
        return R8K2_L5_WriteArray(target, record.memClass, record.address + at, n, image.data() + at);
    });
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_LoadParameters() - can't write %s - error %d\n", record.name, err);
        R8K2_ReportStatus(kLoadStatus, progress, err, "can't write variable %s", record.name);
    }
    return err;
}

// Logs in to nodeid to learn its byte order; a failure is logged, reported and returned.
R8K2_ERR_t LearnByteOrder(unsigned nodeid, const char *function, R8K2_StatusCallback_t status, const char *report,
                          unsigned *bigEndian)
{
    int order = 0;
    const R8K2_ERR_t err = R8K2_L5_GetEndiannessFromQx5Login(nodeid, &order);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error PTXT: %s() - login to %u failed - error %d\n", function, nodeid, err);
        R8K2_ReportStatus(status, 0, err, "%s", report);
        return err;
    }
    *bigEndian = (unsigned)order;
    return R8K2_SUCCESS;
}

// Text of a REAL or LREAL that reads back to the same bits: 9 and 17 significant digits.
std::string RoundTripReal(double value, int digits)
{
    // The classic locale keeps the decimal point a "." whatever the global locale; scientific
    // notation with digits - 1 places gives digits significant digits, so 1.0 as REAL prints
    // "1.00000000e+00".
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::scientific << std::setprecision(digits - 1) << value;
    return out.str();
}

// Reads one variable from target, prints it and appends "name = value" to file, a line
// R8K2_PTXT_ParseFile reads back. Each failure is reported with its own text and returned; success
// counts one entry.
R8K2_ERR_t SaveTxtParameter(unsigned target, unsigned progress, unsigned bigEndian, const R8K2_PDICT_Record_t &record,
                            FILE *file)
{
    // Bytes beyond size stay 0.
    std::vector<unsigned char> image(record.size < 8 ? 8 : record.size, 0);
    R8K2_ERR_t err = InPieces(record.size, [&](unsigned at, unsigned n) {
        return R8K2_L5_ReadArray(target, record.memClass, record.address + at, n, image.data() + at);
    });
    if (err != R8K2_SUCCESS) {
        R8K2_ReportStatus(kSaveStatus, progress, err, "SaveParameters_Txt() error: can't save %s from device", record.name);
        return err;
    }
    std::string text;
    if ((err = R8K2_PTXT_PrintValue(record.type, bigEndian, image.data(), record.size, &text)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_SaveParameters() - can't print %s - error %d\n", record.name, err);
        R8K2_ReportStatus(kSaveStatus, progress, err, "SaveParameters_Txt() error: can't print value for variable %s", record.name);
        return err;
    }
    if (fprintf(file, "%s = %s\n", record.name, text.c_str()) < 0) {
        R8K2_ReportStatus(kSaveStatus, progress, kErrFile, "SaveParameters_Txt() error: can't save variable %s value to file", record.name);
        return kErrFile;
    }
    R8K2_RECORD_Count(R8K2_RECORD_ENTRIES, 1);
    R8K2_ReportStatus(kSaveStatus, progress, 0, "SaveParameters_Txt(): parameter %s saved", record.name);
    return R8K2_SUCCESS;
}

// The sorted names of the variable lines of an existing file: the text before the first "="
// without blanks and tabs. False when the file cannot be read.
bool NamesOfFile(const char *path, std::set<std::string> *names)
{
    // Example: "  speed\t= 12" gives "speed"; a line without "=" gives its whole text without
    // blanks, and duplicate names collapse in the set.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (ReadAnyLine(in, &line)) {
        std::string name = WithoutBlanks(line.substr(0, line.find('=')).c_str());
        if (!name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) names->insert(name);
    }
    // The end of the file sets failbit, not badbit, so only a read error makes this false.
    return !in.bad();
}

}  // namespace

// Formats size bytes of image as a value of IEC type type. REAL and LREAL are printed here so the
// text reads back to the same bits; string types first have their header checked against size;
// everything else goes to R8K2_PIEC_PrintIecValue.
R8K2_ERR_t R8K2_PTXT_PrintValue(const char *type, unsigned bigEndian, const unsigned char *image, unsigned size,
                                std::string *text)
{
    if (type == nullptr || image == nullptr || text == nullptr) return kErrArgument;
    if (R8K2_PIEC_CheckIecTypeValidity(type) != R8K2_SUCCESS) return R8K2_PIEC_ERR_TYPE;
    const std::string clean = WithoutBlanks(type);
    const bool be = bigEndian != 0;
    auto number = [&](unsigned at, unsigned n) {
        unsigned long long v = 0;
        // Example: bytes 3F 80 00 00 with bigEndian 1 give 0x3F800000, the float 1.0; with
        // bigEndian 0 the same bytes give 0x0000803F.
        for (unsigned i = 0; i < n; ++i) v |= (unsigned long long)image[at + i] << (8 * (be ? n - 1 - i : i));
        return v;
    };
    if (clean == "REAL" || clean == "LREAL") {
        const bool single = clean == "REAL";
        if (size < (single ? 4u : 8u)) return R8K2_PIEC_ERR_BUFFER;
        double value;
        if (single) {
            const uint32_t bits = (uint32_t)number(0, 4);
            float f;
            memcpy(&f, &bits, sizeof f);
            value = f;
        } else {
            const uint64_t bits = number(0, 8);
            memcpy(&value, &bits, sizeof value);
        }
        // No literal reads back as infinity or NaN.
        if (!std::isfinite(value)) return R8K2_PIEC_ERR_RANGE;
        *text = RoundTripReal(value, single ? 9 : 17);
        return R8K2_SUCCESS;
    }
    if (IsStringType(clean)) {
        // The header read from a device decides how far the printer reads: it must fit the image.
        const unsigned unit = clean[0] == 'W' ? 2 : 1;
        // Header: bytes 0-1 hold the declared length, bytes 2-3 the actual length, then declared
        // characters of unit bytes each. Example: a STRING image of 84 bytes fits declared 80 (4 +
        // 80); declared 81 is refused, as is actual 81 with declared 80.
        if (size < 4) return R8K2_PIEC_ERR_STRING_LENGTH;
        const unsigned declared = (unsigned)number(0, 2), actual = (unsigned)number(2, 2);
        if (actual > declared || 4ull + (unsigned long long)declared * unit > size) return R8K2_PIEC_ERR_STRING_LENGTH;
    }
    // Sized by the library for this value and zero-filled.
    std::vector<char> buffer(R8K2_PIEC_GetCharactersAmountForVariablePrint(type, bigEndian, image), '\0');
    const R8K2_ERR_t err = R8K2_PIEC_PrintIecValue(type, bigEndian, image, (unsigned)buffer.size(), buffer.data());
    if (err != R8K2_SUCCESS) return err;
    *text = buffer.data();
    return R8K2_SUCCESS;
}

// *txt is set to null first and gets the object only when the whole file was read. Refused lines
// are listed and the parse goes on, so the result is then the first refusal code with the object
// still returned; -3 (no dictionary, allocation) and read errors return no object.
R8K2_ERR_t R8K2_PTXT_ParseFile(R8K2_PTXT_ObjectStoreStruct_t **txt, const R8K2_PDICT_ObjectStoreStruct_t *dictionary,
                               const char *path)
{
    if (txt == nullptr) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_ParseFile() - parameter txt_obj isn't valid\n");
        return kErrArgument;
    }
    *txt = nullptr;
    if (path == nullptr) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_ParseFile() - parameter filename isn't valid\n");
        return kErrArgument;
    }
    struct stat st;
    std::ifstream in;
    // stat keeps directories out, which an ifstream might otherwise open; a failed stat also
    // leaves the stream closed.
    if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) in.open(path, std::ios::binary);
    if (!in.is_open()) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_ParseFile() - can't open file %s\n", path);
        return kErrFile;
    }
    // Held by unique_ptr until the end, so every early return frees it.
    std::unique_ptr<Object> object(new Object);
    R8K2_ERR_t result = R8K2_SUCCESS;
    std::string line;
    // Line numbers start at 1 and are kept in object->lines beside each record, for messages
    // during a load.
    for (unsigned number = 1; ReadAnyLine(in, &line); ++number) {
        // The CR of a CR LF file is removed before any pattern is tried.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string name, subscript, value;
        if (RE2::FullMatch(line, varLineRE(), &name, &subscript, &value)) {
            R8K2_PTXT_Record record;
            memset(&record, 0, sizeof record);
            std::string why;
            const R8K2_ERR_t err = ResolveName(*object, dictionary, name, subscript, &record, &why);
            // -3 aborts the whole parse rather than refusing the line.
            if (err == kErrArgument) return err;
            if (err != R8K2_SUCCESS) {
                // Syntax refusals add the name to why, e.g. "invalid direct address %MQ7".
                Refuse(*object, &result, path, number, err, why + (err == R8K2_PTXT_ERR_SYNTAX ? " " + name : ""));
                continue;
            }
            record.value = DupText(*object, value);
            if (record.value == nullptr) {
                R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_ParseFile() - data memory allocation problem\n");
                return kErrArgument;
            }
            object->records.push_back(record);
            object->lines.push_back(number);
        } else if (!RE2::FullMatch(line, commentLineRE()) && !RE2::FullMatch(line, emptyRE())) {
            // Comment lines start with ";" after blanks and blank lines match emptyRE; anything
            // else is a syntax error, also printed on standard output.
            R8K2_LOG_printf(1, "syntax error in file '%s' line %u\n", path, number);
            printf("syntax error in file '%s' line %u %s\n", path, number, line.c_str());
            Refuse(*object, &result, path, number, R8K2_PTXT_ERR_SYNTAX, "syntax error");
        }
    }
    if (in.bad()) {
        R8K2_LOG_printf(1, "failed closing '%s' file\n", path);
        return kErrFile;
    }
    *txt = object.release();
    return result;
}

// delete of a null pointer does nothing, so a null txt is allowed.
void R8K2_PTXT_Free(R8K2_PTXT_ObjectStoreStruct_t *txt)
{
    delete txt;
}

R8K2_ERR_t R8K2_PTXT_GetCount(const R8K2_PTXT_ObjectStoreStruct_t *txt)
{
    if (txt == nullptr) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_GetCount() - parameter txt_obj isn't valid\n");
        return kErrArgument;
    }
    // The count comes back as a non-negative R8K2_ERR_t, so it cannot be mistaken for -3.
    return (R8K2_ERR_t)txt->records.size();
}

R8K2_ERR_t R8K2_PTXT_GetVarByNumber(const R8K2_PTXT_ObjectStoreStruct_t *txt, unsigned index, R8K2_PTXT_Record *record)
{
    // Checks txt, record and index against the record count; with a null txt the bound is 0.
    const R8K2_ERR_t err = R8K2_CheckIndexedAccess("PTXT", "R8K2_PTXT_GetVarByNumber", txt, "txt_obj", record, index,
                                                   txt != nullptr ? txt->records.size() : 0);
    if (err != R8K2_SUCCESS) return err;
    *record = txt->records[index];
    return R8K2_SUCCESS;
}

// Parses path, encodes every value, then writes the records in file order. Every failure after the
// byte-order login returns -1 whatever its cause; the status callback gets the detail.
R8K2_ERR_t R8K2_PTXT_LoadParameters(unsigned nodeid, unsigned kbtunit, const char *path,
                                    R8K2_PDICT_ObjectStoreStruct_t *dictionary)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    unsigned bigEndian = 0;
    R8K2_ERR_t err = R8K2_SUCCESS;
    // With a QX5 dictionary the byte order is learnt once before parsing; a failed login returns
    // its own code, not -1.
    if (dictionary != nullptr && R8K2_PDICT_IsDictionaryQX5(dictionary) &&
        (err = LearnByteOrder(nodeid, "R8K2_PTXT_LoadParameters", kLoadStatus,
                              "error QX5 login failed, can't determine device endianness", &bigEndian)) != R8K2_SUCCESS)
        return err;
    R8K2_PTXT_ObjectStoreStruct_t *raw = nullptr;
    err = R8K2_PTXT_ParseFile(&raw, dictionary, path);
    std::unique_ptr<Object> object(raw);
    // Refused lines are counted even when they make the load fail.
    if (object != nullptr) R8K2_RECORD_Count(R8K2_RECORD_REFUSED_LINES, object->refused.size());
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_LoadParameters() - file %s refused - error %d\n",
                        path != nullptr ? path : "(null)", err);
        R8K2_ReportStatus(kLoadStatus, 0, err, "error reading input file");
        // A file with any refused line is not loaded at all.
        return -1;
    }
    const unsigned count = (unsigned)object->records.size();
    // Every value must encode before the first write, so that a bad value cannot leave the
    // device with half a parameter set. The byte order does not decide whether a value parses.
    // The images are kept, so that between an answer and the next request nothing is parsed.
    const unsigned encodedOrder = bigEndian;
    std::vector<std::vector<unsigned char>> images(count);
    for (unsigned i = 0; i < count; ++i) {
        const R8K2_PTXT_Record &record = object->records[i];
        if ((err = Encode(record, encodedOrder, &images[i])) != R8K2_SUCCESS) {
            R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_LoadParameters() - value of %s in line %u refused - error %d\n",
                            record.name, object->lines[i], err);
            R8K2_ReportStatus(kLoadStatus, i * 100 / count, err, "parsing error for variable %s", record.name);
            return -1;
        }
    }
    // Logins per record happen only without a dictionary; with one, the order learnt above, or 0,
    // stays for the whole load.
    const bool loginAllowed = dictionary == nullptr;
    for (unsigned i = 0; i < count; ++i) {
        unsigned target = 0;
        bool login = false;
        ChooseTarget(object->records[i].memClass, nodeid, kbtunit, &target, &login);
        if (SendTxtParameters(object->records[i], login && loginAllowed, &bigEndian, i, count, target, images[i],
                              encodedOrder) != R8K2_SUCCESS)
            return -1;
        R8K2_RECORD_Count(R8K2_RECORD_ENTRIES, 1);
        // Counted only after every piece of the record was written.
        R8K2_RECORD_Written(object->records[i].name, object->records[i].value);
    }
    // The error count is always 0 here, since the first failure returned.
    R8K2_ReportStatus(kLoadStatus, 100, 0, "done in %.1fs: %u ok, %u errors", R8K2_SecondsSince(&start), count, 0u);
    return R8K2_SUCCESS;
}

// Without an existing file every dictionary variable of a valid IEC type is saved, in dictionary
// order; with one, only the names found in it, in sorted order, and a name the dictionary lacks
// fails the save. Every failure returns -1 except a failed login, which returns its own code.
R8K2_ERR_t R8K2_PTXT_SaveParameters(unsigned nodeid, unsigned kbtunit, const char *path,
                                    R8K2_PDICT_ObjectStoreStruct_t *dictionary)
{
    if (dictionary == nullptr) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_SaveParameters() - parameter dict_obj isn't valid\n");
        R8K2_ReportStatus(kSaveStatus, 0, kErrFile, "SaveParameters_Txt() error: dictionary is not set");
        return -1;
    }
    if (path == nullptr) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_SaveParameters() - parameter filename isn't valid\n");
        R8K2_ReportStatus(kSaveStatus, 0, kErrFile, "SaveParameters_Txt() error: can't open target file %s", "(null)");
        return -1;
    }
    const bool qx5 = R8K2_PDICT_IsDictionaryQX5(dictionary) != 0;
    unsigned bigEndian = 0;
    R8K2_ERR_t err = R8K2_SUCCESS;
    if (qx5 && (err = LearnByteOrder(nodeid, "R8K2_PTXT_SaveParameters", kSaveStatus, "Qx5 Login error", &bigEndian)) !=
                   R8K2_SUCCESS)
        return err;
    // A QX5 dictionary reads from nodeid, any other from kbtunit.
    const unsigned target = qx5 ? nodeid : kbtunit;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_SaveParameters() - %s is a directory\n", path);
        R8K2_ReportStatus(kSaveStatus, 0, kErrFile, "SaveParameters_Txt() error: can't open target file %s", path);
        return -1;
    }
    R8K2_ReplacementFile out;
    R8K2_ERR_t failure = R8K2_SUCCESS;
    unsigned progress = 0;
    // Whether path opens for reading decides the mode; the handle is only a probe and is closed at
    // once.
    FILE *existing = fopen(path, "r");
    if (existing == nullptr) {
        if (!out.Open(path)) {
            R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_SaveParameters() - can't create %s\n", path);
            R8K2_ReportStatus(kSaveStatus, 0, kErrFile, "SaveParameters_Txt() error: can't open target file %s", path);
            return -1;
        }
        const unsigned count = (unsigned)dictionary->records.size();
        // Stops at the first failure; variables whose type fails the validity check are skipped
        // without a report.
        for (unsigned i = 0; i < count && failure == R8K2_SUCCESS; ++i) {
            progress = i * 100 / count;
            R8K2_PDICT_Record_t record;
            if ((failure = R8K2_PDICT_GetVarByNumber(dictionary, (int)i, &record)) != R8K2_SUCCESS)
                R8K2_ReportStatus(kSaveStatus, progress, failure, "SaveParameters_Txt() error: can't get %s from dictionary",
                                  dictionary->records[i].name);
            else if (R8K2_PIEC_CheckIecTypeValidity(record.type) == R8K2_SUCCESS)
                failure = SaveTxtParameter(target, progress, bigEndian, record, out.file());
        }
    } else {
        fclose(existing);
        std::set<std::string> names;
        if (!NamesOfFile(path, &names)) {
            R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_SaveParameters() - can't read %s\n", path);
            R8K2_ReportStatus(kSaveStatus, 0, kErrFile, "SaveParameters_Txt() error: can't open file %s", path);
            return -1;
        }
        if (names.empty()) {
            R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_SaveParameters() - %s names no parameter\n", path);
            R8K2_ReportStatus(kSaveStatus, 0, kErrFile, "SaveParameters_Txt() error: file %s does not contain any valid parameter", path);
            return -1;
        }
        if (!out.Open(path)) {
            R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_SaveParameters() - can't create a new %s\n", path);
            R8K2_ReportStatus(kSaveStatus, 0, kErrFile, "SaveParameters_Txt() error: can't open file %s for writing", path);
            return -1;
        }
        unsigned k = 0;
        for (const std::string &name : names) {
            // k counts from 0, so progress stays below 100 until the final report.
            progress = k++ * 100 / (unsigned)names.size();
            R8K2_PDICT_Record_t record;
            failure = R8K2_PDICT_GetVarByName(dictionary, name.c_str(), &record);
            if (failure != R8K2_SUCCESS) {
                R8K2_ReportStatus(kSaveStatus, progress, failure, "SaveParameters_Txt() error: can't find %s in dictionary", name.c_str());
                break;
            }
            if ((failure = SaveTxtParameter(target, progress, bigEndian, record, out.file())) != R8K2_SUCCESS) break;
        }
    }
    if (failure != R8K2_SUCCESS) {
        // The old file stays as it was; the incomplete new one goes.
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_SaveParameters() - %s not saved - error %d\n", path, failure);
        return -1;
    }
    // The new file is committed only after every value was written.
    if (!out.Commit()) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_SaveParameters() - can't complete %s\n", path);
        R8K2_ReportStatus(kSaveStatus, progress, kErrFile, "SaveParameters_Txt() error: can't close file %s", path);
        return -1;
    }
    R8K2_ReportStatus(kSaveStatus, 100, 0, "SaveParameters_Txt(): all parameters saved");
    return R8K2_SUCCESS;
}

// The outputs are zeroed first, so a refused name leaves 0 in each one given. Example: " wordm (
// 12 ) " gives area "wordm" and, once blanks are removed, subscript "(12)".
R8K2_ERR_t R8K2_PTXT_ParseArrayVariableNameKBT(const char *text, R8K2_MEM_CLASS_t *memClass, unsigned *size,
                                               unsigned *address)
{
    if (memClass != nullptr) *memClass = 0;
    if (size != nullptr) *size = 0;
    if (address != nullptr) *address = 0;
    std::string area, subscript;
    if (text == nullptr || memClass == nullptr || size == nullptr || address == nullptr ||
        !RE2::FullMatch(text, re_var_index(), &area, &subscript)) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_ParseArrayVariableNameKBT() - invalid cell %s - error %d\n",
                        text != nullptr ? text : "(null)", R8K2_PTXT_ERR_KBT_NAME);
        return R8K2_PTXT_ERR_KBT_NAME;
    }
    R8K2_PDICT_Record_t cell;
    memset(&cell, 0, sizeof cell);
    if (R8K2_PDICT_ParseKBTVarName(area.c_str(), WithoutBlanks(subscript.c_str()).c_str(), &cell) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_ParseArrayVariableNameKBT() - invalid cell %s - error %d\n", text,
                        R8K2_PTXT_ERR_KBT_NAME);
        return R8K2_PTXT_ERR_KBT_NAME;
    }
    *memClass = cell.memClass;
    *size = cell.size;
    *address = cell.address;
    // Only the numbers are kept, so the cell's texts are released here.
    R8K2_PDICT_FreeRecordTexts(&cell);
    return R8K2_SUCCESS;
}

// Checks that value fits the cell's width and writes it into bytes lowest byte first; words gets a
// sentence for the user on failure. Each width accepts both its signed and its unsigned range,
// e.g. -128..255 for 1 byte.
R8K2_ERR_t R8K2_PTXT_CellValue(const char *text, int64_t value, R8K2_MEM_CLASS_t *memClass, unsigned *size,
                               unsigned *address, uint8_t bytes[4], std::string *words)
{
    if (bytes == nullptr) {
        R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_CellValue() - parameter bytes isn't valid - error %d\n", kErrArgument);
        return kErrArgument;
    }
    // Cleared first, so bytes beyond the cell's width are 0.
    memset(bytes, 0, 4);
    const R8K2_ERR_t parsed = R8K2_PTXT_ParseArrayVariableNameKBT(text, memClass, size, address);
    if (parsed != R8K2_SUCCESS) {
        if (words != nullptr)
            *words = std::string("'") + (text != nullptr ? text : "") + "' is no controller cell such as wordm(12)";
        return parsed;
    }
    static const struct {
        unsigned size;
        int64_t low, high;
    } kWidths[] = {{1, -128, 255}, {2, -32768, 65535}, {4, INT32_MIN, INT32_MAX}};
    for (const auto &w : kWidths) {
        if (w.size != *size) continue;
        if (value < w.low || value > w.high) {
            char said[160];
            snprintf(said, sizeof said, "value %" PRId64 " does not fit %s, a %u-bit cell (%" PRId64 "..%" PRId64 ")",
                     value, text, 8 * w.size, w.low, w.high);
            R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_CellValue() - %s - error %d\n", said, -70);
            if (words != nullptr) *words = said;
            return -70;
        }
        // Example: -2 in a 2-byte cell gives bits 0xFFFFFFFE and bytes FE FF 00 00; 300 in a
        // 1-byte cell was refused above.
        const uint32_t bits = (uint32_t)(int32_t)value;
        for (unsigned i = 0; i < w.size; ++i) bytes[i] = (uint8_t)(bits >> (8 * i));
        return R8K2_SUCCESS;
    }
    // Every area the names know has one of the widths above.
    R8K2_LOG_printf(1, "Error PTXT: R8K2_PTXT_CellValue() - cell %s has %u bytes - error %d\n", text, *size, -70);
    if (words != nullptr) *words = std::string(text) + " is a cell of no known width";
    return -70;
}

// image gets max(size, 8) bytes, zero beyond the value, in the byte order bigEndian.
R8K2_ERR_t R8K2_PTXT_EncodeValue(const R8K2_PTXT_Record *record, unsigned bigEndian, std::vector<unsigned char> *image)
{
    if (record == nullptr || image == nullptr) return kErrArgument;
    return Encode(*record, bigEndian, image);
}
