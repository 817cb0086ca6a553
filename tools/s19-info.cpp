// s19-info [-v] FILE: checks an S19 file before it goes into an archive. Prints a summary
// (records per type, address ranges, lines not recognised, records with a wrong checksum) and
// the verdict of the check that programming makes before its first frame (the same function);
// -v also lists every recognised record. Exit status 1 when anything is wrong, 2 on bad arguments,
// 0 for --help/-h.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "R8K2_PS19.h"
#include "R8K2_WINLOADER.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_tool_common.h"

namespace {

// Gathers what the parser's callbacks find in one file; main hands its address to the parser as
// the user pointer, and every field grows only through on_line and on_unrecognised.
struct Report {
    bool verbose = false;
    // Records seen, keyed by the record type's number (1 for S1 and so on).
    std::map<int, unsigned> counts;
    std::map<uint64_t, uint64_t> ranges;  // start -> end (exclusive), merged when contiguous
    std::vector<unsigned> unrecognised;   // 1-based line numbers
    // The text of each record that fails the checksum check, without its line ending.
    std::vector<std::string> bad_checksum;
};

// Joins page and offset: S3 shifts the page by 24 bits, S1 and S2 by 16, so an S2 record with page
// 0x01 and offset 0x2000 gives 0x12000.
uint64_t full_address(int type, const R8K2_PS19_S19LineStruct_t *line)
{
    if (type == 3) return ((uint64_t)line->page << 24) + line->offset;
    return ((uint64_t)line->page << 16) + line->offset;
}

// The count byte after "Sx" covers address, data and checksum, so the data is count minus the
// address bytes minus one; an S1 with count 0x13 (19) holds 19 - 2 - 1 = 16 bytes.
size_t data_bytes(int type, const char *text)
{
    unsigned count = 0;
    if (sscanf(text + 2, "%2x", &count) != 1) return 0;
    const unsigned address_bytes = type == 1 ? 2 : type == 2 ? 3 : 4;
    // An unreadable or too small count gives 0, and the caller then adds no range.
    return count > address_bytes + 1 ? count - address_bytes - 1 : 0;
}

// Ends are exclusive, so ranges that only touch are merged too: [0x100,0x110) and then
// [0x110,0x120) become [0x100,0x120).
void add_range(Report *r, uint64_t start, uint64_t end)
{
    auto next = r->ranges.upper_bound(start);
    if (next != r->ranges.begin()) {
        auto prev = std::prev(next);
        // The range starting at or before start reaches it, so the new range extends it instead of
        // being stored apart.
        if (prev->second >= start) {
            if (end > prev->second) prev->second = end;
            start = prev->first;
            end = prev->second;
        }
    }
    // A missing key is first inserted with end 0, and max then stores the new end.
    r->ranges[start] = std::max(r->ranges[start], end);
    // Swallow following ranges that now touch this one.
    auto it = r->ranges.find(start);
    auto after = std::next(it);
    while (after != r->ranges.end() && after->first <= it->second) {
        it->second = std::max(it->second, after->second);
        after = r->ranges.erase(after);
    }
}

// Called once per recognised record; it counts the record, checks its checksum, lists it with -v
// and adds a data record's bytes to the ranges.
unsigned on_line(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line, unsigned, const void *user)
{
    // The user pointer is main's own Report, which is not const.
    auto *r = const_cast<Report *>(static_cast<const Report *>(user));
    const int t = (int)type;
    r->counts[t]++;
    std::string text(line->text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!R8K2_PS19_RecordIsValid(line->text)) r->bad_checksum.push_back(text);
    // Only S1 to S3 records carry an address and data.
    const bool data = t >= 1 && t <= 3;
    if (r->verbose) {
        if (data)
            printf("S%d page 0x%02X offset 0x%06X address 0x%08llX\n", t, line->page, line->offset,
                   (unsigned long long)full_address(t, line));
        else
            printf("S%d\n", t);
    }
    if (data) {
        size_t n = data_bytes(t, line->text);
        if (n > 0) add_range(r, full_address(t, line), full_address(t, line) + n);
    }
    return 0;
}

void on_unrecognised(unsigned counter, const char *, const void *user)
{
    // One is added to the parser's counter to keep the 1-based line numbers that main prints.
    const_cast<Report *>(static_cast<const Report *>(user))->unrecognised.push_back(counter + 1);
}

}  // namespace

static const char kUsage[] =
    "usage: s19-info [-v] FILE\n"
    "  Checks an S19 file before it goes into an archive: prints the records per type, the address\n"
    "  ranges of the data, the lines not recognised and the records with a wrong checksum, then\n"
    "  the verdict of the check that ProgramFlash and UpdateFlash make before their first frame\n"
    "  (S1 or S2 data only, no data after a termination record, a termination record after the\n"
    "  last data line, no address given twice). The device's flash ranges are not known here:\n"
    "  eol-lint checks them against memory.ini.\n"
    "  -v          also list every recognised record\n"
    "  -h, --help  this text\n"
    "  exit status: 0 the file passes, 1 it does not or cannot be read, 2 bad arguments\n";

int main(int argc, char **argv)
{
    Report report;
    const char *file = nullptr;
    // Arguments are read in order: -h or --help returns at once, but an unknown option or a second
    // file met before it gives the usage error first.
    for (int i = 1; i < argc; ++i) {
        if (qx5tool::IsHelp(argv[i])) return qx5tool::Usage(kUsage, true);
        if (strcmp(argv[i], "-v") == 0) {
            report.verbose = true;
        } else if (argv[i][0] == '-' || file != nullptr) {
            return qx5tool::Usage(kUsage, false);
        } else {
            file = argv[i];
        }
    }
    if (file == nullptr) return qx5tool::Usage(kUsage, false);
    // The library's log stays quiet: the verdict goes to standard output.
    R8K2_LOG_SetVerboseLevel(0);
    R8K2_ERR_t err = R8K2_PS19_ParseFileEx(on_line, file, &report, on_unrecognised);
    // Only these two results stop before the summary; any other result still prints the summary
    // and the verdict.
    if (err == -112 || err == -3) {
        qx5tool::Fail("s19-info", file, err);
        return 1;
    }
    printf("records:");
    for (const auto &c : report.counts) printf(" S%d=%u", c.first, c.second);
    printf("\n");
    // The printed end is the last byte, one below the exclusive end that is stored.
    for (const auto &r : report.ranges)
        printf("range 0x%08llX-0x%08llX (%llu bytes)\n", (unsigned long long)r.first,
               (unsigned long long)(r.second - 1), (unsigned long long)(r.second - r.first));
    for (unsigned line : report.unrecognised) printf("line %u: not recognised\n", line);
    for (const auto &text : report.bad_checksum) printf("bad checksum: %s\n", text.c_str());
    R8K2_WINLOADER_FileVerdict_t verdict;
    err = R8K2_WINLOADER_CheckFile(file, nullptr, 1, &verdict);
    // A verdict line of 0 is printed without a line number.
    if (err != R8K2_SUCCESS && verdict.line != 0)
        printf("refused, line %u: %s\n", verdict.line, verdict.text);
    else if (err != R8K2_SUCCESS)
        printf("refused: %s\n", verdict.text);
    // A file passes only when the check accepts it and no line went unrecognised or failed its
    // checksum.
    const bool ok = err == R8K2_SUCCESS && report.unrecognised.empty() && report.bad_checksum.empty();
    printf("%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
