#include "R8K2_PS19.h"

#include <stdio.h>
#include <string.h>

#include <re2/re2.h>

#include <memory>
#include <string>

#include "R8K2_WINLOADER.h"
#include "R8K2_log_file_lnx.h"

namespace {

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Converts count hex digits at text; false when one of them is not a hex digit.
bool hex_field(const char *text, size_t count, uint32_t *value)
{
    uint32_t v = 0;
    for (size_t i = 0; i < count; ++i) {
        int d = hex_value(text[i]);
        if (d < 0) return false;
        v = (v << 4) | (uint32_t)d;
    }
    *value = v;
    return true;
}

// Address digits that each record type carries; a line too short for them is not an S-record.
size_t address_digits(int type)
{
    switch (type) {
    case 1: return 4;
    case 2: return 6;
    case 3: return 8;
    default: return 0;
    }
}

bool fill_address(int type, const std::string &rest, R8K2_PS19_S19LineStruct_t *line)
{
    const size_t digits = address_digits(type);
    if (digits == 0) return true;
    if (rest.size() < digits) return false;
    if (type == 1) {
        line->page = 0x3F;
        return hex_field(rest.c_str(), 4, &line->offset);
    }
    return hex_field(rest.c_str(), 2, &line->page) && hex_field(rest.c_str() + 2, digits - 2, &line->offset);
}

// The line with its end normalised to CR LF; false when that does not fit the text field, since
// a line without its end would reach the boot loader cut.
bool copy_text_crlf(const char *text, R8K2_PS19_S19LineStruct_t *line)
{
    const size_t cap = sizeof line->text - 1;
    size_t n = R8K2_CopyText(line->text, sizeof line->text, text);
    const char *end = (n > 0 && line->text[n - 1] == '\r') ? "\n" : "\r\n";
    if (n + strlen(end) > cap) return false;
    strcpy(line->text + n, end);
    return true;
}

}  // namespace

R8K2_ERR_t R8K2_PS19_ParseFileEx(R8K2_PS19_LineCallback_t s19CallBack, const char *filename, const void *user,
                                 R8K2_PS19_UnrecognisedCallback_t unrecognised, unsigned *line_counter)
{
    static const RE2 kRecord(R"re(S([01235789])(..)(.*)$)re");
    if (filename == nullptr) {
        R8K2_LOG_printf(1, "Error PS19: R8K2_PS19_ParseFile() - parameter filename isn't valid\n");
        return -3;
    }
    std::unique_ptr<FILE, FileCloser> f(fopen(filename, "r"));
    if (!f) {
        R8K2_LOG_printf(1, "Error PS19: R8K2_PS19_ParseFile() - can't open file %s\n", filename);
        return -112;
    }
    R8K2_WINLOADER_Initialise();

    fseek(f.get(), 0, SEEK_END);
    const long size = ftell(f.get());
    fseek(f.get(), 0, SEEK_SET);
    R8K2_SkipByteOrderMark(f.get());

    R8K2_ERR_t result = R8K2_SUCCESS;
    R8K2_PS19_S19LineStruct_t line;
    char buf[256];
    std::string type_digit, count, rest;
    for (unsigned counter = 0;; ++counter) {
        const long pos = ftell(f.get());
        const unsigned percent = size > 0 ? (unsigned)((int64_t)pos * 100 / size) : 0;
        bool too_long;
        if (!R8K2_ReadLine(f.get(), buf, sizeof buf, &too_long)) break;
        // A line end alone is an empty line, whether the file ends its lines in LF or CR LF.
        if (buf[0] == '\0' || strcmp(buf, "\r") == 0) continue;

        memset(&line, 0, sizeof line);
        // A line longer than the buffer is never cut and handed on: a boot loader would take it.
        bool recognised = !too_long && RE2::FullMatch(buf, kRecord, &type_digit, &count, &rest);
        const int type = recognised ? type_digit[0] - '0' : -1;
        if (recognised) recognised = fill_address(type, rest, &line) && copy_text_crlf(buf, &line);
        if (!recognised) {
            R8K2_LOG_printf(1, "Error PS19: error parsing %s : line not recognised [%u]\n", filename, counter);
            if (unrecognised != nullptr) unrecognised(counter, buf, user);
            result = -116;
            continue;
        }
        if (line_counter != nullptr) *line_counter = counter;
        if (s19CallBack((R8K2_PS19_REC_TYPE_t)type, &line, percent, user) != 0) {
            // The callback said why (a device that stopped answering is no bad file): only a trace here.
            R8K2_LOG_printf(4, "PS19: R8K2_PS19_ParseFile() - %s stopped at line %u by its line callback\n", filename,
                            counter + 1);
            return -144;
        }
    }
    return result;
}

R8K2_ERR_t R8K2_PS19_ParseFile(R8K2_PS19_LineCallback_t s19CallBack, const char *filename, const void *user)
{
    return R8K2_PS19_ParseFileEx(s19CallBack, filename, user, nullptr);
}

int R8K2_PS19_RecordIsValid(const char *text)
{
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
    if (len < 4 || text[0] != 'S' || (len - 2) % 2 != 0) return 0;
    uint32_t byte_count;
    if (!hex_field(text + 2, 2, &byte_count) || byte_count * 2 != len - 4) return 0;
    unsigned sum = 0;
    for (size_t i = 2; i < len; i += 2) {
        uint32_t b;
        if (!hex_field(text + i, 2, &b)) return 0;
        sum += b;
    }
    // The checksum byte makes the sum of count, address, data and checksum 0xFF.
    return (sum & 0xFF) == 0xFF ? 1 : 0;
}
