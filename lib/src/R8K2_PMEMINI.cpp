/*
 * Reads a device description file in INI form into a list of device records and answers lookups on
 * it. A parse first reads CPU.dat from the same directory into a table from CPU code to name, then
 * walks memory.ini line by line: a bracketed header opens a record, known key lines fill its
 * fields, and an empty line or the end of the file appends it to the list and indexes it by
 * hardware code, CPU code and CPU number. The list, the index, the CPU table and the initialized
 * flag are file-level state that each parse clears and rebuilds. Lookups by key parse on first
 * use, while the count, index and device-name lookups read whatever the last parse left.
 */
#include "R8K2_PMEMINI.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <re2/re2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "R8K2_log_file_lnx.h"

namespace {

// R8K2_PMEMINI_ParseFile replaces this path, and CPU.dat is looked for in its directory.
std::string memory_ini_filename = "memory.ini";
// Records in file order; meminiMap stores positions in this list, so records are only appended
// between clears.
std::vector<R8K2_PMEMINI_DeviceRecord_t> meminiDevRecord;
// Key from GetKeyFromIntegers to a position in meminiDevRecord; a later section with the same key
// takes over the key, while both records stay in the list.
std::map<std::string, size_t> meminiMap;
// True only after a parse reached the end of memory.ini; a failed parse leaves it false, so the
// next R8K2_PMEMINI_GetDeviceProperties parses again.
bool initialized = false;
std::map<uint32_t, std::string> cpu_table;

constexpr size_t kLineBufferSize = 256;  // lines of at most 255 characters

// unique_ptr never calls its deleter on a null pointer, so fclose only ever sees a file that
// opened.
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// One line of at most 255 characters without its line feed; longer lines are reported.
bool read_line(FILE *f, std::string *line, bool *too_long)
{
    char buf[kLineBufferSize];
    if (!R8K2_ReadLine(f, buf, sizeof buf, too_long)) return false;
    *line = buf;
    return true;
}

void strip_one_cr(std::string *text)
{
    // Removes a single trailing carriage return, left by files with CR LF line ends.
    if (!text->empty() && text->back() == '\r') text->pop_back();
}

// Decimal, unsigned 32-bit; false when not a number or out of range.
bool parse_u32(const std::string &text, int base, uint32_t *value)
{
    // Leading blanks and tabs are skipped. A minus sign is refused because strtoul would otherwise
    // turn "-1" into a large value. Parsing stops at the first character that is no digit of base,
    // so "12 ; note" gives 12; with base 16 an optional 0x prefix is accepted, so "0x1F" gives 31.
    const char *s = text.c_str();
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '-') return false;
    char *end = nullptr;
    // Cleared so that ERANGE can only come from this strtoul call.
    errno = 0;
    unsigned long v = strtoul(s, &end, base);
    // The UINT32_MAX test catches values that fit unsigned long but not 32 bits where long is 64
    // bits wide.
    if (end == s || errno == ERANGE || v > UINT32_MAX) return false;
    *value = (uint32_t)v;
    return true;
}

// Fills cpu_table from CPU.dat. Lines that do not match "code : name" or whose code is no decimal
// 32-bit number are skipped silently, and a later line with the same code replaces the name. -112
// when the file cannot be opened, which fails the whole parse.
R8K2_ERR_t read_cpu_dat(const std::string &path)
{
    // Example: "12 :\tHC12" gives code "12" and name "HC12"; the name keeps everything after the
    // separator, including a trailing CR that strip_one_cr removes.
    static const RE2 kCpuLine(R"re(([0-9]+)\s*\t*:\s*\t*(.+))re");
    cpu_table.clear();
    File f(fopen(path.c_str(), "r"));
    if (!f) {
        R8K2_LOG_printf(1, "Error PCPUDAT: R8K2_PCPUDAT_GetCpuString() - can't open file %s\n", path.c_str());
        return -112;
    }
    // The line pattern must match from the first character, so a byte order mark would otherwise
    // spoil the first line.
    R8K2_SkipByteOrderMark(f.get());
    std::string line, code, name;
    bool too_long;
    // A line too long for the buffer is skipped whole, never parsed from its first 255 characters.
    while (read_line(f.get(), &line, &too_long)) {
        if (too_long) {
            R8K2_LOG_printf(2, "Warning PCPUDAT: line longer than 255 characters skipped in %s\n", path.c_str());
            continue;
        }
        uint32_t value;
        if (!RE2::FullMatch(line, kCpuLine, &code, &name) || !parse_u32(code, 10, &value)) continue;
        strip_one_cr(&name);
        cpu_table[value] = name;
    }
    return R8K2_SUCCESS;
}

// Stores one key's value in rec. BootName is copied as text; every other key is read as a number,
// hexadecimal when the value holds an x or X anywhere, else decimal, and a value that does not
// parse is logged and stored as 0. Example: "InternalFlashStart = 0x4000" stores 16384.
void set_property(R8K2_PMEMINI_DeviceRecord_t *rec, const std::string &key, std::string value)
{
    strip_one_cr(&value);
    if (key == "BootName") {
        R8K2_CopyText(rec->bootName, sizeof rec->bootName, value.c_str());
        return;
    }
    const bool hex = value.find_first_of("xX") != std::string::npos;
    uint32_t number = 0;
    if (!parse_u32(value, hex ? 16 : 10, &number)) {
        R8K2_LOG_printf(2, "Warning PMEMINI: value \"%s\" of %s is not a number, 0 is used\n", value.c_str(),
                        key.c_str());
        number = 0;
    }
    // Maps each numeric key to the member it fills; a key repeated within one section overwrites
    // the earlier value.
    static const struct {
        const char *key;
        uint32_t R8K2_PMEMINI_DeviceRecord_t::*field;
    } kFields[] = {
        {"HWcode", &R8K2_PMEMINI_DeviceRecord_t::hwCode},
        {"CPUcode", &R8K2_PMEMINI_DeviceRecord_t::cpuCode},
        {"DualCPU", &R8K2_PMEMINI_DeviceRecord_t::dualCPU},
        {"CPUnumber", &R8K2_PMEMINI_DeviceRecord_t::cpuNumber},
        {"InternalFlashStart", &R8K2_PMEMINI_DeviceRecord_t::internalFlashStart},
        {"InternalFlashEnd", &R8K2_PMEMINI_DeviceRecord_t::internalFlashEnd},
        {"ExternalFlashAccess", &R8K2_PMEMINI_DeviceRecord_t::externalFlashAccess},
        {"ExternalFlashStart", &R8K2_PMEMINI_DeviceRecord_t::externalFlashStart},
        {"ExternalFlashEnd", &R8K2_PMEMINI_DeviceRecord_t::externalFlashEnd},
        {"ResetVectors", &R8K2_PMEMINI_DeviceRecord_t::resetVectors},
        {"AllowPHYS19conversion", &R8K2_PMEMINI_DeviceRecord_t::isS19toPhyConversionAllowed},
        {"NoFlashPaging", &R8K2_PMEMINI_DeviceRecord_t::noFlashPaging},
    };
    for (const auto &f : kFields) {
        if (key == f.key) rec->*(f.field) = number;
    }
    // CPUcode also sets cpuName from cpu_table, empty when CPU.dat has no such code.
    if (key == "CPUcode") {
        auto it = cpu_table.find(number);
        R8K2_CopyText(rec->cpuName, sizeof rec->cpuName, it != cpu_table.end() ? it->second.c_str() : "");
    }
}

// Appends the finished record and points its key at it; of two sections with the same key, lookups
// by key find the later one.
void close_section(const R8K2_PMEMINI_DeviceRecord_t &rec)
{
    meminiDevRecord.push_back(rec);
    meminiMap[GetKeyFromIntegers(rec.hwCode, rec.cpuCode, rec.cpuNumber)] = meminiDevRecord.size() - 1;
}

// Everything up to and including the last slash: "/opt/cfg/memory.ini" gives "/opt/cfg/"; a bare
// name gives "", so CPU.dat is then opened relative to the working directory.
std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash + 1);
}

// Two states: outside a section only a header line counts; inside one a property line fills the
// record and an empty line or a lone CR closes it. Any other line inside a section, a second
// header included, is ignored, so each section needs an empty line before the next header is
// taken.
R8K2_ERR_t parse()
{
    // Example: "[ECU1] ; main" gives the section name "ECU1".
    static const RE2 kSection(R"re(\[(.+)\].*)re");
    // Keys match case-sensitively and only from this list; other keys in a section are skipped.
    static const RE2 kProperty(
        R"re((HWcode|CPUcode|DualCPU|CPUnumber|InternalFlashStart|InternalFlashEnd|ExternalFlashAccess|ExternalFlashStart|ExternalFlashEnd|ResetVectors|BootName|AllowPHYS19conversion|NoFlashPaging)\t*\s*=\t*\s*(.+))re");

    // Everything is cleared before CPU.dat is read, so a failed parse leaves no records and no
    // index.
    initialized = false;
    meminiDevRecord.clear();
    meminiMap.clear();

    // CPU.dat comes first because set_property looks up cpuName while the sections are read; a
    // missing CPU.dat fails the parse before memory.ini is opened.
    R8K2_ERR_t err = read_cpu_dat(directory_of(memory_ini_filename) + "CPU.dat");
    if (err != R8K2_SUCCESS) return err;

    File f(fopen(memory_ini_filename.c_str(), "r"));
    if (!f) {
        R8K2_LOG_printf(1, "Error PMEMINI: R8K2_PMEMINI_ParseFile() - can't open file %s\n",
                        memory_ini_filename.c_str());
        return -112;
    }
    R8K2_SkipByteOrderMark(f.get());
    bool in_section = false;
    R8K2_PMEMINI_DeviceRecord_t rec;
    std::string line, a, b;
    bool too_long;
    while (read_line(f.get(), &line, &too_long)) {
        if (too_long) {
            R8K2_LOG_printf(2, "Warning PMEMINI: line longer than 255 characters skipped in %s\n",
                            memory_ini_filename.c_str());
            continue;
        }
        if (!in_section) {
            if (RE2::FullMatch(line, kSection, &a)) {
                // Fields that the section does not name stay 0.
                memset(&rec, 0, sizeof rec);
                R8K2_CopyText(rec.deviceName, sizeof rec.deviceName, a.c_str());
                in_section = true;
            }
        } else if (line.empty() || line == "\r") {
            close_section(rec);
            in_section = false;
        } else if (RE2::FullMatch(line, kProperty, &a, &b)) {
            set_property(&rec, a, b);
        }
    }
    // A last section without a trailing empty line is still kept.
    if (in_section) close_section(rec);
    // Set only here, after the whole file was read.
    initialized = true;
    return R8K2_SUCCESS;
}

}  // namespace

// Example: hwCode 3, cpuCode 12, cpuNumber 1 give "H3CC12CN1". snprintf cuts each piece, suffix
// included, to 7 characters.
std::string GetKeyFromIntegers(uint32_t hwCode, uint32_t cpuCode, uint32_t cpuNumber)
{
    char hw[8], cpu[8], num[8];
    snprintf(hw, sizeof hw, "%uCC", hwCode);
    snprintf(cpu, sizeof cpu, "%uCN", cpuCode);
    snprintf(num, sizeof num, "%u", cpuNumber);
    return std::string("H") + hw + cpu + num;
}

R8K2_ERR_t R8K2_PMEMINI_ParseFile(const char *path)
{
    if (path == nullptr) {
        R8K2_LOG_printf(1, "Error PMEMINI: R8K2_PMEMINI_ParseFile() - parameter path isn't valid\n");
        return -3;
    }
    // The path is kept even when the parse fails, so later lazy parses retry the same file.
    memory_ini_filename = path;
    return parse();
}

R8K2_ERR_t R8K2_PMEMINI_GetDeviceProperties(R8K2_PMEMINI_DeviceRecord_t *record, uint32_t hwCode,
                                            uint32_t cpuCode, uint32_t cpuNumber)
{
    // Nothing of an earlier device is left in the record when no description is found.
    if (record != nullptr) memset(record, 0, sizeof *record);
    // The parse runs before the null check below, so a null record still triggers it; a parse
    // failure is returned as is.
    if (!initialized) {
        R8K2_ERR_t err = parse();
        if (err != R8K2_SUCCESS) return err;
    }
    if (record == nullptr) {
        R8K2_LOG_printf(1, "Error PMEMINI: R8K2_PMEMINI_GetDeviceProperties() - parameter dev_prop isn't valid\n");
        return -3;
    }
    auto it = meminiMap.find(GetKeyFromIntegers(hwCode, cpuCode, cpuNumber));
    if (it == meminiMap.end()) {
        R8K2_LOG_printf(1,
                        "Error PMEMINI: R8K2_PMEMINI_GetDeviceProperties() - either hwcode cpucode or cpunumber "
                        "not found in object store\n");
        // -70 when no section carries this key.
        return -70;
    }
    *record = meminiDevRecord[it->second];
    return R8K2_SUCCESS;
}

// Reads the last parse only; before any parse it returns 0.
unsigned R8K2_PMEMINI_GetDeviceCount(void)
{
    return (unsigned)meminiDevRecord.size();
}

R8K2_ERR_t R8K2_PMEMINI_GetDeviceByIndex(unsigned index, R8K2_PMEMINI_DeviceRecord_t *record)
{
    // Cleared first so that a failed call leaves a zeroed record.
    if (record != nullptr) memset(record, 0, sizeof *record);
    if (record == nullptr || index >= meminiDevRecord.size()) {
        R8K2_LOG_printf(1, "Error PMEMINI: R8K2_PMEMINI_GetDeviceByIndex() - %s\n",
                        record == nullptr ? "parameter dev_prop isn't valid" : "index beyond the last record");
        return record == nullptr ? -3 : -70;
    }
    *record = meminiDevRecord[index];
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_PMEMINI_GetDeviceOfCpu(const char *deviceName, uint32_t cpuNumber, R8K2_PMEMINI_DeviceRecord_t *record)
{
    if (record != nullptr) memset(record, 0, sizeof *record);
    if (record == nullptr || deviceName == nullptr) {
        R8K2_LOG_printf(1, "Error PMEMINI: R8K2_PMEMINI_GetDeviceOfCpu() - parameter %s isn't valid\n",
                        record == nullptr ? "dev_prop" : "deviceName");
        return -3;
    }
    // Searched from the end, so the last matching section in file order wins; the name comparison
    // is exact and case-sensitive.
    for (auto it = meminiDevRecord.rbegin(); it != meminiDevRecord.rend(); ++it) {
        if (it->cpuNumber == cpuNumber && strcmp(it->deviceName, deviceName) == 0) {
            *record = *it;
            return R8K2_SUCCESS;
        }
    }
    return -70;  // an answer, not an error: the caller says what it means
}
