// can-convert IN OUT: converts CAN captures between the station's record file, candump log files
// and Vector ASC; with --playback a capture taken on a line becomes a playback file for the loader.
// Exit status 0 done (and --help/-h), 1 the input cannot be read or the output written, 2 bad
// arguments.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "R8K2_CAPTURE.h"
#include "qx5_tool_common.h"

namespace {

const char kProgram[] = "can-convert";
const char kUsage[] =
    "usage: can-convert [options] IN OUT\n"
    "  Converts a CAN capture between the record file (.rec), the candump log format (.log,\n"
    "  \"(1700000000.001500) can0 705#0102\") and Vector ASC (.asc). The formats follow the file\n"
    "  extensions unless --from/--to name them; \"-\" is standard input or output. What the output\n"
    "  format cannot hold is said in one line each on standard error. ASC times count from the\n"
    "  date of \"Begin Triggerblock\" (else the \"date\" line) in local time, as python-can's.\n"
    "  --from FORMAT      record, candump or asc: the format of IN\n"
    "  --to FORMAT        record, candump or asc: the format of OUT\n"
    "  --line N           the line of frames that name none (a record file's), default 0\n"
    "  --interval MS      the interval at which frames without time stamps are numbered, default 1\n"
    "  --playback         OUT becomes a playback file (record format): the frames the station sends\n"
    "                     (identifier 040, 29-bit frames from its source address, --tx) are TX,\n"
    "                     all others RX; each whole deadline in a gap is an \"RX TIMEOUT\" mark\n"
    "  --sa N             the station's source address for --playback, default 18\n"
    "  --tx ID,...        more identifiers the station sends (3 hex digits standard, 8 extended)\n"
    "  --deadline MS      the loader's receive deadline for --playback, default 1500\n"
    "  -h, --help         this text\n"
    "  exit status: 0 converted, 1 IN cannot be read or OUT written, 2 bad arguments\n";

// Keeps standard input and output open, since "-" stands for them; std::unique_ptr never calls its
// deleter on a null pointer, so a failed fopen needs no check here.
struct FileClose {
    void operator()(FILE *f) const
    {
        if (f != stdin && f != stdout) fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileClose>;

// Demanding a leading digit rejects an empty text, a sign and leading spaces, all of which strtoul
// would accept (it would wrap "-1" to a huge value). For example, "12x" fails on the leftover 'x'
// and "300" fails against a limit of 255. An overflowing text gives ULONG_MAX, which is above
// every limit passed here.
bool ParseUnsigned(const char *text, unsigned long limit, unsigned long *value)
{
    char *end = nullptr;
    if (text[0] < '0' || text[0] > '9') return false;
    *value = strtoul(text, &end, 10);
    return *end == '\0' && *value <= limit;
}

// "705,18FF1234": three hexadecimal digits a standard identifier, eight an extended one.
bool ParseIds(const std::string &list, std::vector<R8K2_L2_CAN_MsgData_t> *ids)
{
    // Repeated --tx options add to the same list, because earlier entries are never cleared.
    size_t at = 0;
    // Going up to and including size() makes a trailing or doubled comma produce an empty piece,
    // which then fails the length check. An empty list fails the same way on its single, empty
    // piece.
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string id = list.substr(at, end - at);
        if (id.size() != 3 && id.size() != 8) return false;
        if (id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        R8K2_L2_CAN_MsgData_t f = {};
        // The digit count alone sets the frame kind: "705" is the standard identifier 0x705 and
        // "18FF1234" is an extended one.
        f.extended = id.size() == 8 ? 1 : 0;
        f.COB_ID = (uint32_t)strtoul(id.c_str(), nullptr, 16);
        // Rejects three digits above 0x7FF (for example "FFF") and eight digits above 29 bits.
        if (f.COB_ID > (f.extended ? 0x1FFFFFFFu : 0x7FFu)) return false;
        ids->push_back(f);
        // After the last piece, at becomes size()+1, which ends the loop.
        at = end + 1;
    }
    return !ids->empty();
}

}  // namespace

int main(int argc, char **argv)
{
    const char *from = nullptr, *to = nullptr;
    std::vector<const char *> files;
    R8K2_CAPTURE_WriteOptions_t options = {0, 1000};
    R8K2_CAPTURE_PlaybackRules_t rules;
    rules.source_address = R8K2_L2_DEFAULT_SA;
    rules.deadline_ms = 1500;
    bool playback = false;
    bool usage_ok = true;
    // Parsing stops at the first bad argument. An option whose value is missing or fails
    // ParseUnsigned falls through to the last branch, where it looks like an option and so makes a
    // usage error.
    for (int i = 1; i < argc && usage_ok; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        unsigned long n = 0;
        // Help is honoured wherever it appears before a bad argument, even after IN and OUT.
        if (qx5tool::IsHelp(argv[i])) return qx5tool::Usage(kUsage, true);
        if (a == "--from" && has_value) {
            from = argv[++i];
        } else if (a == "--to" && has_value) {
            to = argv[++i];
        } else if (a == "--line" && has_value && ParseUnsigned(argv[i + 1], 255, &n)) {
            options.line = (unsigned)n;
            ++i;
        } else if (a == "--interval" && has_value && ParseUnsigned(argv[i + 1], 3600000, &n)) {
            // The option is given in milliseconds but stored in microseconds. The cap of 3600000
            // ms (one hour) keeps the product at 3.6e9 µs.
            options.interval_us = (uint64_t)n * 1000u;
            ++i;
        } else if (a == "--playback") {
            playback = true;
        } else if (a == "--sa" && has_value && ParseUnsigned(argv[i + 1], 255, &n)) {
            rules.source_address = (unsigned)n;
            ++i;
        } else if (a == "--deadline" && has_value && ParseUnsigned(argv[i + 1], 3600000, &n) && n > 0) {
            rules.deadline_ms = (unsigned)n;
            ++i;
        } else if (a == "--tx" && has_value) {
            usage_ok = ParseIds(argv[++i], &rules.tx);
        } else if (a == "-" || !qx5tool::LooksLikeOption(argv[i])) {
            files.push_back(argv[i]);
        } else {
            usage_ok = false;
        }
    }
    // Exactly IN and OUT are needed, no more and no fewer.
    if (!usage_ok || files.size() != 2) return qx5tool::Usage(kUsage, false);
    R8K2_CAPTURE_Format_t in_format, out_format;
    // When --from is absent, the file name itself is passed and the flag is true, so the format is
    // taken from the extension as the usage text describes.
    if (R8K2_CAPTURE_FormatByName(from ? from : files[0], from == nullptr, &in_format) != R8K2_SUCCESS) {
        fprintf(stderr, "%s: the format of %s is unknown: name it with --from\n", kProgram, files[0]);
        return qx5tool::kExitUsage;
    }
    if (R8K2_CAPTURE_FormatByName(to ? to : files[1], to == nullptr, &out_format) != R8K2_SUCCESS) {
        fprintf(stderr, "%s: the format of %s is unknown: name it with --to\n", kProgram, files[1]);
        return qx5tool::kExitUsage;
    }
    // This is checked before anything is opened, so a refused run creates no output file.
    if (playback && out_format != R8K2_CAPTURE_RECORD) {
        fprintf(stderr, "%s: a playback file is a record file\n", kProgram);
        return qx5tool::kExitUsage;
    }

    File in(strcmp(files[0], "-") == 0 ? stdin : fopen(files[0], "r"));
    if (!in) {
        // -112 is the code reported as "file cannot be found, opened, read or written".
        qx5tool::Fail(kProgram, std::string("cannot open ") + files[0], -112);
        return 1;
    }
    R8K2_CAPTURE_t capture;
    unsigned long bad_line = 0;
    R8K2_ERR_t r = R8K2_CAPTURE_Read(in.get(), in_format, &capture, &bad_line);
    if (r != R8K2_SUCCESS) {
        // R8K2_CAPTURE_Read fills in bad_line, so the message names IN:LINE.
        qx5tool::Fail(kProgram, std::string(files[0]) + ":" + std::to_string(bad_line), r);
        return 1;
    }
    if (capture.undated)
        fprintf(stderr, "%s: %s has neither a \"Begin Triggerblock\" date nor a \"date\" line: its times count from 1970\n",
                kProgram, files[0]);
    if (playback) {
        r = R8K2_CAPTURE_MarkForPlayback(&capture, &rules);
        if (r != R8K2_SUCCESS) {
            qx5tool::Fail(kProgram,
                          std::string(files[0]) + ": a gap between two frames is longer than " +
                              std::to_string(R8K2_CAPTURE_MAX_GAP_DEADLINES) +
                              " deadlines: cut the capture to the job (see the log)",
                          r);
            return 1;
        }
    }
    // OUT is opened only after reading and marking have succeeded, so a bad input leaves any
    // existing OUT untouched.
    File out(strcmp(files[1], "-") == 0 ? stdout : fopen(files[1], "w"));
    if (!out) {
        qx5tool::Fail(kProgram, std::string("cannot create ") + files[1], -112);
        return 1;
    }
    std::vector<std::string> losses;
    r = R8K2_CAPTURE_Write(out.get(), out_format, &capture, &options, &losses);
    // Each loss is printed even when the write then fails, one line each, as the usage text
    // promises.
    for (const auto &loss : losses) fprintf(stderr, "%s: %s\n", kProgram, loss.c_str());
    if (r != R8K2_SUCCESS) {
        qx5tool::Fail(kProgram, std::string("cannot write ") + files[1], r);
        return 1;
    }
    // Closing explicitly catches a write error that only shows up when the buffer is flushed at
    // close. release() stops the deleter from closing the file a second time.
    if (out.get() != stdout && fclose(out.release()) != 0) {
        qx5tool::Fail(kProgram, std::string("cannot write ") + files[1], -112);
        return 1;
    }
    return 0;
}
