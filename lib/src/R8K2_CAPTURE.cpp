/*
 * Reads CAN captures in three text formats into one list of entries, writes any capture back out
 * in any of the three, and re-marks a capture for playback. Read takes each line whole and hands
 * it to that format's parser. The parser fills a zeroed entry and classes the line as an entry,
 * nothing, skipped or bad, and the first bad line stops the read. ASC parsing carries an AscState
 * from line to line, so frame offsets are added to the measurement's start and numbers are read in
 * the file's base. Write first counts what the target format will lose, then emits header, entries
 * and footer through the same pieces a live dump calls. MarkForPlayback rebuilds the entry list
 * with station directions and inserted time-out marks.
 */
#include "R8K2_CAPTURE.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <set>

#include "R8K2_L3_api.h"
#include "R8K2_L4_KBT.h"
#include "R8K2_log_file_lnx.h"

namespace {

// Largest 11-bit identifier; ParseCandump and ParseAsc refuse standard identifiers above it.
constexpr uint32_t kStandardLimit = 0x7FF;
// Largest 29-bit identifier; a candump identifier with kErrorFrameFlag set is skipped before this
// limit is checked.
constexpr uint32_t kExtendedLimit = 0x1FFFFFFF;
// Times up to the year 5138: eleven digits of seconds, whatever format they pass through.
constexpr uint64_t kMaxTimeUs = 99999999999ull * 1000000u + 999999u;
constexpr unsigned kMaxLine = 254;  // ASC channels are 1..255
constexpr uint32_t kErrorFrameFlag = 0x20000000;  // SocketCAN's error frame bit in a candump log
const char kTimeoutMark[] = "RX TIMEOUT";
const char *const kWeekDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// How a parser classed a line: ENTRY filled the entry, NOTHING is blank, header or comment,
// SKIPPED is counted in capture->skipped, and BAD ends Read with -116.
enum LineKind { LINE_ENTRY, LINE_NOTHING, LINE_SKIPPED, LINE_BAD };

// Removes leading and trailing white space, the newline included; the casts keep isspace defined
// for bytes above 127.
std::string Trimmed(const char *line)
{
    std::string s(line);
    while (!s.empty() && isspace((unsigned char)s.back())) s.pop_back();
    size_t at = 0;
    while (at < s.size() && isspace((unsigned char)s[at])) ++at;
    return s.substr(at);
}

// Splits on runs of white space; blank input gives an empty vector, so callers index words only
// after a size or emptiness check.
std::vector<std::string> Words(const std::string &s)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < s.size()) {
        while (at < s.size() && isspace((unsigned char)s[at])) ++at;
        size_t end = at;
        while (end < s.size() && !isspace((unsigned char)s[end])) ++end;
        if (end > at) words.push_back(s.substr(at, end - at));
        at = end;
    }
    return words;
}

// Only plain digits of the base pass (no sign, space or 0x prefix), at most ten of them, so
// strtoull cannot overflow; "7FF" in base 16 with kStandardLimit gives 2047, while "800" fails.
bool ParseNumber(const std::string &text, int base, uint32_t limit, uint32_t *value)
{
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (!(base == 16 ? isxdigit((unsigned char)c) : isdigit((unsigned char)c))) return false;
    unsigned long long v = strtoull(text.c_str(), nullptr, base);
    if (v > limit) return false;
    *value = (uint32_t)v;
    return true;
}

// "SECONDS.FRACTION" as microseconds; the fraction has 1 to 9 digits.
bool ParseSeconds(const std::string &text, uint64_t *us)
{
    // Needs 1 to 11 digits before the dot and 1 to 9 after; eleven digits of seconds keep the
    // product within kMaxTimeUs and far below 2^64.
    const size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 11 || text.size() - dot - 1 < 1 || text.size() - dot - 1 > 9)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != dot && !isdigit((unsigned char)text[i])) return false;
    uint64_t seconds = strtoull(text.substr(0, dot).c_str(), nullptr, 10);
    // The fraction is padded, then cut to six digits: "12.5" gives 12500000 us, and "1.123456789"
    // drops its last three digits and gives 1123456 us.
    std::string fraction = (text.substr(dot + 1) + "000000").substr(0, 6);
    *us = seconds * 1000000u + strtoull(fraction.c_str(), nullptr, 10);
    return true;
}

// The digits that end an interface name: "can1" and "vcan1" are line 1.
bool LineOfInterface(const std::string &name, unsigned *line)
{
    // Walks back over the trailing digits. No digits, or more than three, fails, and "can999"
    // fails the kMaxLine test; either way the caller keeps the frame and only leaves has_line
    // false.
    size_t at = name.size();
    while (at > 0 && isdigit((unsigned char)name[at - 1])) --at;
    if (at == name.size() || name.size() - at > 3) return false;
    *line = (unsigned)strtoul(name.c_str() + at, nullptr, 10);
    return *line <= kMaxLine;
}

LineKind ParseRecord(const char *text, R8K2_CAPTURE_Entry_t *e)
{
    // Layer 3 parses the line. A time-out mark is an entry before the name is looked at, and any
    // name but TX or RX is bad. Time and line stay unset because this format has neither.
    const std::string line = Trimmed(text);
    if (line.empty()) return LINE_NOTHING;
    char name[3];
    if (R8K2_L3_ParseRecordLine(line.c_str(), name, &e->frame, &e->timeout) != R8K2_SUCCESS) return LINE_BAD;
    if (e->timeout) return LINE_ENTRY;
    if (strcmp(name, "TX") != 0 && strcmp(name, "RX") != 0) return LINE_BAD;
    e->direction = name[0] == 'T' ? R8K2_CAPTURE_DIR_TX : R8K2_CAPTURE_DIR_RX;
    return LINE_ENTRY;
}

// "(SECONDS.MICROS) IFACE ID#DATA [R|T]"
LineKind ParseCandump(const char *text, R8K2_CAPTURE_Entry_t *e)
{
    // Three words, or four with a direction suffix; without one, direction keeps the zero Read
    // set, R8K2_CAPTURE_DIR_UNKNOWN.
    const std::vector<std::string> w = Words(Trimmed(text));
    if (w.empty()) return LINE_NOTHING;
    if (w.size() < 3 || w.size() > 4) return LINE_BAD;
    const std::string &stamp = w[0];
    if (stamp.size() < 3 || stamp.front() != '(' || stamp.back() != ')') return LINE_BAD;
    if (!ParseSeconds(stamp.substr(1, stamp.size() - 2), &e->time_us)) return LINE_BAD;  // within kMaxTimeUs
    e->timed = true;
    e->has_line = LineOfInterface(w[1], &e->line);
    if (w.size() == 4) {
        if (w[3] != "R" && w[3] != "T" && w[3] != "r" && w[3] != "t") return LINE_BAD;
        e->direction = (w[3] == "T" || w[3] == "t") ? R8K2_CAPTURE_DIR_TX : R8K2_CAPTURE_DIR_RX;
    }
    const std::string &frame = w[2];
    const size_t hash = frame.find('#');
    if (hash == std::string::npos) return LINE_BAD;
    const std::string id = frame.substr(0, hash);
    std::string data = frame.substr(hash + 1);
    uint32_t value;
    // The width of the identifier decides its kind: three hex digits are standard and eight are
    // extended, so "0705" or "7FF0" is bad.
    if (id.size() == 3) {
        if (!ParseNumber(id, 16, kStandardLimit, &value)) return LINE_BAD;
        e->frame.extended = 0;
    } else if (id.size() == 8) {
        if (!ParseNumber(id, 16, 0xFFFFFFFFu, &value)) return LINE_BAD;
        // Tested before the 29-bit limit, because any value with this bit set exceeds
        // kExtendedLimit and would be bad instead of skipped.
        if (value & kErrorFrameFlag) return LINE_SKIPPED;
        if (value > kExtendedLimit) return LINE_BAD;
        e->frame.extended = 1;
    } else {
        return LINE_BAD;
    }
    e->frame.COB_ID = value;
    if (!data.empty() && data[0] == '#') return LINE_SKIPPED;  // CAN FD
    // A remote frame: "R" alone leaves DLC 0, "R3" sets DLC 3, and "R9" or "R12" is bad.
    if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
        e->remote = true;
        if (data.size() == 1) return LINE_ENTRY;
        if (data.size() != 2 || data[1] < '0' || data[1] > '8') return LINE_BAD;
        e->frame.DLC = (uint32_t)(data[1] - '0');
        return LINE_ENTRY;
    }
    // At most eight bytes as hex pairs: "705#" gives DLC 0, and "705#0102" gives DLC 2 with bytes
    // 01 02.
    if (data.size() % 2 != 0 || data.size() > 16) return LINE_BAD;
    for (size_t i = 0; i < data.size(); i += 2) {
        uint32_t byte;
        if (!ParseNumber(data.substr(i, 2), 16, 0xFF, &byte)) return LINE_BAD;
        e->frame.data[i / 2] = (uint8_t)byte;
    }
    e->frame.DLC = (uint32_t)(data.size() / 2);
    return LINE_ENTRY;
}

// Microseconds since 1970 of an ASC date "Sun Dec 13 12:20:00.123 pm 2026" from word at of w, in
// local time as python-can and Vector's tools write it; the weekday, the milliseconds and the half
// of the day are optional.
bool ParseAscDate(const std::vector<std::string> &w, size_t at, uint64_t *us)
{
    // A leading three-letter word is dropped only when it names a weekday; a month such as "Dec"
    // stays in place as the month.
    if (at < w.size() && w[at].size() == 3 && !isdigit((unsigned char)w[at][0])) {
        bool weekday = false;
        for (const char *d : kWeekDays) weekday = weekday || strcasecmp(d, w[at].c_str()) == 0;
        if (weekday) ++at;
    }
    // Month, day, clock and year (or the half of the day) are the four words still needed.
    if (w.size() < at + 4) return false;
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_mon = -1;
    for (int m = 0; m < 12; ++m)
        if (strcasecmp(kMonths[m], w[at].c_str()) == 0) t.tm_mon = m;
    if (t.tm_mon < 0) return false;
    t.tm_mday = (int)strtol(w[at + 1].c_str(), nullptr, 10);
    if (t.tm_mday < 1 || t.tm_mday > 31) return false;
    unsigned h = 0, mi = 0, s = 0;
    int used = 0;
    const std::string &clock = w[at + 2];
    // %n records where the clock ends for the fraction test below. A second of 60 passes as a leap
    // second, and the hour is checked before the am/pm shift.
    if (sscanf(clock.c_str(), "%2u:%2u:%2u%n", &h, &mi, &s, &used) < 3 || h > 23 || mi > 59 || s > 60) return false;
    // The fraction of the second as a fraction, as python-can reads it: ".25" is 250 ms (python-can
    // writes as many digits as the time stamp has, up to three).
    uint64_t fraction_us = 0;
    if ((size_t)used < clock.size()) {
        const std::string digits = clock.substr((size_t)used + 1);
        if (clock[(size_t)used] != '.' || digits.empty() || digits.size() > 6 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        // Six digits at most, padded on the right to microseconds: ".007" gives 7000 us.
        fraction_us = strtoull((digits + "00000").substr(0, 6).c_str(), nullptr, 10);
    }
    size_t year_at = at + 3;
    if (strcasecmp(w[year_at].c_str(), "am") == 0 || strcasecmp(w[year_at].c_str(), "pm") == 0) {
        // Twelve-hour clock to 24: "12:20 pm" gives 12, "12:05 am" gives 0, "1:00 pm" gives 13.
        h = h % 12 + (strcasecmp(w[year_at].c_str(), "pm") == 0 ? 12 : 0);
        ++year_at;
    }
    if (year_at >= w.size()) return false;
    const long year = strtol(w[year_at].c_str(), nullptr, 10);
    if (year < 1970 || year > 4000) return false;
    t.tm_year = (int)year - 1900;
    t.tm_hour = (int)h;
    t.tm_min = (int)mi;
    t.tm_sec = (int)s;
    t.tm_isdst = -1;  // as the local rules say for that day
    // mktime reads the fields as local time and returns -1 when it fails, which the test below
    // refuses together with dates before 1970.
    const time_t seconds = mktime(&t);
    if (seconds < 0) return false;
    *us = (uint64_t)seconds * 1000000u + fraction_us;
    return true;
}

// The measurement's start: the date of "Begin Triggerblock <date>" where the file has one (the
// time of the first frame in python-can's files), else the "date" line (the file's creation).
struct AscState {
    // Base of identifiers and data bytes, set by a "base" line; hex until then.
    int base = 16;
    // Added to every later frame's offset; it stays 0 until a date is read, so frames before that
    // count from 1970.
    uint64_t start_us = 0;
    bool header_dated = false;   // a "date" line was read
    bool trigger_dated = false;  // a "Begin Triggerblock" date was read
};

LineKind ParseAsc(const char *text, AscState *st, R8K2_CAPTURE_Entry_t *e)
{
    const std::string line = Trimmed(text);
    if (line.empty()) return LINE_NOTHING;
    if (line.compare(0, 2, "//") == 0) {
        if (Trimmed(line.c_str() + 2) != kTimeoutMark) return LINE_NOTHING;
        e->timeout = true;
        return LINE_ENTRY;
    }
    const std::vector<std::string> w = Words(line);
    // The line is not blank, so w[0] exists. A "date" line is ignored once a trigger date was
    // read, in whichever order the two come.
    if (strcasecmp(w[0].c_str(), "date") == 0) {
        uint64_t us;
        if (ParseAscDate(w, 1, &us) && !st->trigger_dated) {
            st->start_us = us;
            st->header_dated = true;
        }
        return LINE_NOTHING;
    }
    // A trigger date always replaces the start, so in a file with several trigger blocks each
    // block's frames count from that block's own date.
    if (w.size() > 2 && strcasecmp(w[0].c_str(), "begin") == 0 && strcasecmp(w[1].c_str(), "triggerblock") == 0) {
        uint64_t us;
        if (ParseAscDate(w, 2, &us)) {
            st->start_us = us;
            st->trigger_dated = true;
        }
        return LINE_NOTHING;
    }
    if (strcasecmp(w[0].c_str(), "base") == 0) {
        if (w.size() < 2) return LINE_BAD;
        // Any word but "dec" selects hex.
        st->base = strcasecmp(w[1].c_str(), "dec") == 0 ? 10 : 16;
        return LINE_NOTHING;
    }
    if (strcasecmp(w[0].c_str(), "begin") == 0 || strcasecmp(w[0].c_str(), "end") == 0 ||
        line.find("internal events logged") != std::string::npos)
        return LINE_NOTHING;
    uint64_t offset;
    // Every line left must begin with a seconds offset; one that does not is bad.
    if (!ParseSeconds(w[0], &offset)) return LINE_BAD;
    if (w.size() >= 4 && w[1] == "Start" && w[2] == "of" && w[3] == "measurement") return LINE_NOTHING;
    uint32_t channel;
    // Events that are no classic CAN frame: CANFD, statistics, error frames, J1939 and others.
    if (w.size() < 5 || !ParseNumber(w[1], 10, 255, &channel) || channel == 0) return LINE_SKIPPED;
    if (strcasecmp(w[2].c_str(), "ErrorFrame") == 0) return LINE_SKIPPED;
    const std::string &dir = w[3];
    if (dir != "Rx" && dir != "Tx") return LINE_SKIPPED;
    // Both terms stay below 2^63 (start_us comes from a year at most 4000, offset from
    // ParseSeconds), so the sum cannot wrap before this test.
    if (st->start_us + offset > kMaxTimeUs) return LINE_BAD;
    e->timed = true;
    e->time_us = st->start_us + offset;
    e->has_line = true;
    e->line = channel - 1;
    e->direction = dir == "Tx" ? R8K2_CAPTURE_DIR_TX : R8K2_CAPTURE_DIR_RX;
    std::string id = w[2];
    e->frame.extended = 0;
    // A trailing x marks a 29-bit identifier, as in "18FF00F9x"; it is removed before the number
    // is read in the file's base.
    if (!id.empty() && (id.back() == 'x' || id.back() == 'X')) {
        id.pop_back();
        e->frame.extended = 1;
    }
    uint32_t value;
    if (!ParseNumber(id, st->base, e->frame.extended ? kExtendedLimit : kStandardLimit, &value)) return LINE_BAD;
    e->frame.COB_ID = value;
    uint32_t dlc = 0;
    if (w[4] == "r" || w[4] == "R") {
        e->remote = true;
        // The DLC after r is optional and read as hex; its range 0..8 reads the same in either
        // base.
        if (w.size() > 5 && !ParseNumber(w[5], 16, 8, &dlc)) return LINE_BAD;
        e->frame.DLC = dlc;
        return LINE_ENTRY;
    }
    // Any other kind in this field is skipped, not refused.
    if (w[4] != "d" && w[4] != "D") return LINE_SKIPPED;
    if (w.size() < 6 || !ParseNumber(w[5], 16, 8, &dlc)) return LINE_BAD;
    // Vector's lines may carry more fields after the data (length, bit count, ...).
    if (w.size() < 6 + dlc) return LINE_BAD;
    // The bytes follow the DLC in the file's base; words after the last byte are not read.
    for (uint32_t i = 0; i < dlc; ++i) {
        uint32_t byte;
        if (!ParseNumber(w[6 + i], st->base, 0xFF, &byte)) return LINE_BAD;
        e->frame.data[i] = (uint8_t)byte;
    }
    e->frame.DLC = dlc;
    return LINE_ENTRY;
}

std::string CandumpId(const R8K2_L2_CAN_MsgData_t &f)
{
    char id[16];
    // Zero-padded uppercase, exactly 3 or 8 digits: the widths ParseCandump accepts.
    snprintf(id, sizeof id, f.extended ? "%08" PRIX32 : "%03" PRIX32, f.COB_ID);
    return id;
}

// ASC's date has milliseconds: the measurement starts at the whole millisecond, so that time
// stamps relative to it keep their microseconds.
uint64_t AscStart(uint64_t start_us) { return start_us - start_us % 1000u; }

std::string AscDate(uint64_t us)
{
    // The reverse of ParseAscDate: local time on a 12-hour clock, hour 0 shown as 12 am, and
    // milliseconds cut from the microseconds, so 12:20:00.123456 becomes "12:20:00.123 pm".
    const time_t seconds = (time_t)(us / 1000000u);
    struct tm t;
    if (localtime_r(&seconds, &t) == nullptr) memset(&t, 0, sizeof t);
    char text[96];
    const int h12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d.%03u %s %d", kWeekDays[t.tm_wday], kMonths[t.tm_mon],
             t.tm_mday, h12, t.tm_min, t.tm_sec, (unsigned)(us % 1000000u / 1000u), t.tm_hour < 12 ? "am" : "pm",
             t.tm_year + 1900);
    return text;
}

}  // namespace

R8K2_ERR_t R8K2_CAPTURE_FormatByName(const char *name, bool by_extension, R8K2_CAPTURE_Format_t *format)
{
    if (name == nullptr || format == nullptr) {
        R8K2_LOG_printf(1, "Error CAPTURE: R8K2_CAPTURE_FormatByName() - parameter isn't valid - error %d\n", -3);
        return -3;
    }
    static const struct {
        const char *name;
        const char *extension;
        R8K2_CAPTURE_Format_t format;
    } kFormats[] = {
        {"record", ".rec", R8K2_CAPTURE_RECORD},
        {"candump", ".log", R8K2_CAPTURE_CANDUMP},
        {"asc", ".asc", R8K2_CAPTURE_ASC},
    };
    // Only the text after the last dot counts, compared without case: "trace.ASC" is asc and
    // "trace" fails; a match by name must be exact.
    const char *dot = strrchr(name, '.');
    for (const auto &f : kFormats) {
        if (by_extension ? (dot != nullptr && strcasecmp(dot, f.extension) == 0) : strcmp(name, f.name) == 0) {
            *format = f.format;
            return R8K2_SUCCESS;
        }
    }
    R8K2_LOG_printf(1, "Error CAPTURE: R8K2_CAPTURE_FormatByName() - no capture format for %s - error %d\n", name, -3);
    return -3;
}

R8K2_ERR_t R8K2_CAPTURE_Read(FILE *in, R8K2_CAPTURE_Format_t format, R8K2_CAPTURE_t *capture,
                             unsigned long *bad_line)
{
    if (in == nullptr || capture == nullptr) {
        R8K2_LOG_printf(1, "Error CAPTURE: R8K2_CAPTURE_Read() - parameter isn't valid - error %d\n", -3);
        return -3;
    }
    // Reset first, so after a failed read the capture holds only the entries before the bad line.
    capture->entries.clear();
    capture->skipped = 0;
    capture->undated = false;
    AscState asc;
    std::string line;
    unsigned long number = 0;
    char chunk[256];
    bool at_end = false;
    while (!at_end) {
        line.clear();
        // Lines of any length: a line the format does not know is refused, not cut.
        for (;;) {
            // Each fgets adds at most 255 characters; the inner loop joins them until a newline or
            // the end of the file.
            if (fgets(chunk, sizeof chunk, in) == nullptr) {
                at_end = true;
                break;
            }
            line += chunk;
            if (!line.empty() && line.back() == '\n') break;
        }
        // A last line without a newline is still parsed; only an empty read at the end of the file
        // stops the loop.
        if (at_end && line.empty()) break;
        ++number;
        R8K2_CAPTURE_Entry_t e;
        // Zeroed, so any field a parser leaves alone reads as untimed, lineless, not remote and
        // direction UNKNOWN.
        memset(&e, 0, sizeof e);
        LineKind kind = LINE_BAD;
        switch (format) {
        case R8K2_CAPTURE_RECORD: kind = ParseRecord(line.c_str(), &e); break;
        case R8K2_CAPTURE_CANDUMP: kind = ParseCandump(line.c_str(), &e); break;
        case R8K2_CAPTURE_ASC: kind = ParseAsc(line.c_str(), &asc, &e); break;
        }
        if (kind == LINE_ENTRY) capture->entries.push_back(e);
        if (kind == LINE_SKIPPED) ++capture->skipped;
        if (kind == LINE_BAD) {
            if (bad_line != nullptr) *bad_line = number;
            R8K2_LOG_printf(1, "Error CAPTURE: R8K2_CAPTURE_Read() - line %lu not recognised - error %d\n", number,
                            -116);
            return -116;
        }
    }
    // Only ASC has dates to miss, and only a capture with entries is flagged.
    if (format == R8K2_CAPTURE_ASC && !asc.header_dated && !asc.trigger_dated && !capture->entries.empty()) {
        capture->undated = true;
        R8K2_LOG_printf(1, "Warning CAPTURE: R8K2_CAPTURE_Read() - the ASC file has neither a \"Begin Triggerblock\" "
                           "date nor a \"date\" line: its times count from 1970\n");
    }
    return R8K2_SUCCESS;
}

void R8K2_CAPTURE_WriteHeader(FILE *out, R8K2_CAPTURE_Format_t format, uint64_t start_us)
{
    if (format != R8K2_CAPTURE_ASC) return;
    // The start is cut to the millisecond the date can show, the same start WriteEntry subtracts.
    const std::string date = AscDate(AscStart(start_us));
    // The header python-can writes; its reader needs the events line to end the header.
    fprintf(out, "date %s\nbase hex  timestamps absolute\ninternal events logged\n", date.c_str());
    fprintf(out, "Begin Triggerblock %s\n   0.000000 Start of measurement\n", date.c_str());
}

void R8K2_CAPTURE_WriteFooter(FILE *out, R8K2_CAPTURE_Format_t format)
{
    if (format == R8K2_CAPTURE_ASC) fputs("End TriggerBlock\n", out);
}

bool R8K2_CAPTURE_WriteEntry(FILE *out, R8K2_CAPTURE_Format_t format, const R8K2_CAPTURE_Entry_t *e,
                             uint64_t start_us)
{
    const R8K2_L2_CAN_MsgData_t &f = e->frame;
    // A DLC above 8 writes only 8 bytes, the size of the frame's data.
    const unsigned bytes = f.DLC < 8 ? f.DLC : 8;
    switch (format) {
    case R8K2_CAPTURE_RECORD: {
        if (e->timeout) {
            fprintf(out, "%s\n", kTimeoutMark);
            return true;
        }
        // False tells a live dump the entry was dropped; Write names remote frames in losses
        // instead.
        if (e->remote) return false;
        char text[R8K2_L3_RECORD_LINE_SIZE];
        R8K2_L3_FormatRecordLine(text, sizeof text, e->direction == R8K2_CAPTURE_DIR_TX ? "TX" : "RX", &f);
        fputs(text, out);
        return true;
    }
    case R8K2_CAPTURE_CANDUMP: {
        if (e->timeout) return false;
        // Candump keeps the absolute time and writes the line as canN; the direction is not
        // written.
        fprintf(out, "(%010" PRIu64 ".%06" PRIu64 ") can%u %s#", e->time_us / 1000000u, e->time_us % 1000000u,
                e->line, CandumpId(f).c_str());
        if (e->remote) {
            fputc('R', out);
            if (f.DLC > 0) fprintf(out, "%u", bytes);  // as candump writes a remote frame's DLC
        } else {
            for (unsigned i = 0; i < bytes; ++i) fprintf(out, "%02X", f.data[i]);
        }
        fputc('\n', out);
        return true;
    }
    case R8K2_CAPTURE_ASC: {
        if (e->timeout) {
            fprintf(out, "// %s\n", kTimeoutMark);
            return true;
        }
        // The offset is taken from the millisecond-rounded start the header shows; an entry
        // earlier than that start is written at 0.
        const uint64_t t = e->time_us >= AscStart(start_us) ? e->time_us - AscStart(start_us) : 0;
        char hex[16];
        snprintf(hex, sizeof hex, "%" PRIX32 "%s", f.COB_ID, f.extended ? "x" : "");
        // The channel is line + 1 and the DLC is hex; a remote frame gets no data bytes.
        fprintf(out, "%4" PRIu64 ".%06" PRIu64 " %u  %-15s %-4s %s %X", t / 1000000u, t % 1000000u, e->line + 1, hex,
                e->direction == R8K2_CAPTURE_DIR_TX ? "Tx" : "Rx", e->remote ? "r" : "d", (unsigned)f.DLC);
        if (!e->remote)
            for (unsigned i = 0; i < bytes; ++i) fprintf(out, " %02X", f.data[i]);
        fputc('\n', out);
        return true;
    }
    }
    return false;
}

R8K2_ERR_t R8K2_CAPTURE_Write(FILE *out, R8K2_CAPTURE_Format_t format, const R8K2_CAPTURE_t *capture,
                              const R8K2_CAPTURE_WriteOptions_t *options, std::vector<std::string> *losses)
{
    if (out == nullptr || capture == nullptr || options == nullptr || losses == nullptr) {
        R8K2_LOG_printf(1, "Error CAPTURE: R8K2_CAPTURE_Write() - parameter isn't valid - error %d\n", -3);
        return -3;
    }
    unsigned long tx = 0, timed = 0, remote = 0, timeouts = 0, frames = 0;
    std::set<unsigned> lines;
    uint64_t start_us = 0;
    bool started = false;
    // The first pass counts what may be lost. start_us is the time of the first timed entry in
    // list order, not the earliest one.
    for (const auto &e : capture->entries) {
        if (e.timeout) {
            ++timeouts;
            continue;
        }
        ++frames;
        if (e.direction == R8K2_CAPTURE_DIR_TX) ++tx;
        if (e.remote) ++remote;
        if (e.timed) {
            ++timed;
            if (!started) start_us = e.time_us;
            started = true;
        }
        // An entry without a line counts as options->line, the line it will be given.
        lines.insert(e.has_line ? e.line : options->line);
    }
    auto says = [&](unsigned long n, const char *what) {
        if (n > 0) losses->push_back(std::to_string(n) + " " + what);
    };
    if (format == R8K2_CAPTURE_RECORD) {
        says(remote, "remote frames not kept: the record file has no remote frames");
        says(timed, "time stamps not kept: the record file has none");
        if (lines.size() > 1 || (lines.size() == 1 && *lines.begin() != options->line))
            says(lines.size(), "lines not kept: the record file names no line");
    }
    if (format == R8K2_CAPTURE_CANDUMP) {
        says(tx, "TX directions not kept: a candump log has no direction");
        says(timeouts, "RX TIMEOUT marks not kept: a candump log has no comments");
    }
    // Skipped source lines are reported for every target format.
    says(capture->skipped, "source lines not kept: no classic CAN frame (error frame, CAN FD, event)");

    R8K2_CAPTURE_WriteHeader(out, format, start_us);
    unsigned long index = 0;
    for (const auto &e : capture->entries) {
        R8K2_CAPTURE_Entry_t copy = e;
        if (!e.timeout) {
            // Untimed frames get times from their place among the frames, time-out marks not
            // counted: with interval 1000 and start 0 the third frame gets 2000 us, even when
            // earlier frames were timed.
            if (!copy.timed) copy.time_us = start_us + index * options->interval_us;
            if (!copy.has_line) copy.line = options->line;
            ++index;
        }
        // The result is not checked, because losses already name what WriteEntry drops.
        R8K2_CAPTURE_WriteEntry(out, format, &copy, start_us);
    }
    R8K2_CAPTURE_WriteFooter(out, format);
    // Write errors are only noticed here, after everything has been handed to the stream.
    if (fflush(out) != 0 || ferror(out)) {
        R8K2_LOG_printf(1, "Error CAPTURE: R8K2_CAPTURE_Write() - writing failed - error %d\n", -112);
        return -112;
    }
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_CAPTURE_MarkForPlayback(R8K2_CAPTURE_t *capture, const R8K2_CAPTURE_PlaybackRules_t *rules)
{
    if (capture == nullptr || rules == nullptr) {
        R8K2_LOG_printf(1, "Error CAPTURE: R8K2_CAPTURE_MarkForPlayback() - parameter isn't valid - error %d\n", -3);
        return -3;
    }
    auto sent_by_station = [&](const R8K2_L2_CAN_MsgData_t &f) {
        // A standard frame matches only the protocol's request identifier, and a 29-bit frame
        // matches when its low byte is the source address. Otherwise the listed identifiers are
        // compared together with their kind.
        if (f.extended == 0 && f.COB_ID == R8K2_L4_KBT_GetCOBID_TX()) return true;
        if (f.extended == 1 && (f.COB_ID & 0xFFu) == rules->source_address) return true;
        for (const auto &t : rules->tx)
            if (t.extended == f.extended && t.COB_ID == f.COB_ID) return true;
        return false;
    };
    std::vector<R8K2_CAPTURE_Entry_t> marked;
    // Points into capture->entries, which is left alone until the swap, so the pointer stays
    // valid.
    const R8K2_CAPTURE_Entry_t *previous = nullptr;  // the last timed frame
    const uint64_t deadline_us = (uint64_t)rules->deadline_ms * 1000u;
    for (const auto &e : capture->entries) {
        if (e.timeout) {
            marked.push_back(e);
            continue;
        }
        // The gap must exceed one whole deadline. Deadline 0 turns marks off, and untimed frames
        // neither start nor end a gap. With a 50 ms deadline, frames at 0 and 160 ms get 3 marks
        // between them, and frames exactly 50 ms apart get none.
        if (e.timed && previous != nullptr && deadline_us > 0 && e.time_us > previous->time_us + deadline_us) {
            const uint64_t deadlines = (e.time_us - previous->time_us) / deadline_us;
            // The new list is built in its own vector, so returning here leaves the capture as it
            // was.
            if (deadlines > R8K2_CAPTURE_MAX_GAP_DEADLINES) {
                R8K2_LOG_printf(1,
                                "Error CAPTURE: R8K2_CAPTURE_MarkForPlayback() - a gap of %llu ms before frame %zu is "
                                "longer than %u deadlines: cut the capture to the job - error %d\n",
                                (unsigned long long)((e.time_us - previous->time_us) / 1000u),
                                (size_t)(&e - capture->entries.data()) + 1, R8K2_CAPTURE_MAX_GAP_DEADLINES, -116);
                return -116;
            }
            R8K2_CAPTURE_Entry_t mark;
            memset(&mark, 0, sizeof mark);
            mark.timeout = true;
            marked.insert(marked.end(), (size_t)deadlines, mark);
        }
        if (e.timed) previous = &e;
        marked.push_back(e);
        // Every frame's direction is replaced, whatever the source recorded.
        marked.back().direction = sent_by_station(e.frame) ? R8K2_CAPTURE_DIR_TX : R8K2_CAPTURE_DIR_RX;
    }
    // The capture takes the new list, and the old entries leave with marked.
    capture->entries.swap(marked);
    return R8K2_SUCCESS;
}
