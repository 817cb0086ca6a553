// CAN captures (record file, candump log, Vector ASC): the first byte of the input picks the
// format, the rest is the file. What the reader takes, each writer must write as a file that its
// own format reads again; ASC holds everything and gives back the same entries.
#include <string.h>

#include <string>

#include "R8K2_CAPTURE.h"
#include "qx5_fuzz_support.h"

namespace {

struct FileClose {
    void operator()(FILE *f) const { fclose(f); }
};

R8K2_CAPTURE_t read_file(const std::string &path, R8K2_CAPTURE_Format_t format, R8K2_ERR_t *err)
{
    R8K2_CAPTURE_t capture;
    FILE *f = fopen(path.c_str(), "r");
    QX5_FUZZ_CHECK(f != nullptr);
    // The line number the reader reports is discarded. The capture is returned even when the read
    // fails, so callers must check err before using it.
    unsigned long bad_line = 0;
    *err = R8K2_CAPTURE_Read(f, format, &capture, &bad_line);
    fclose(f);
    return capture;
}

bool same_frame(const R8K2_CAPTURE_Entry_t &a, const R8K2_CAPTURE_Entry_t &b)
{
    // Two timeout entries are equal whatever their frames hold. Remote frames compare everything
    // but the data, and data frames compare only their first DLC bytes.
    if (a.timeout != b.timeout) return false;
    if (a.timeout) return true;
    return a.remote == b.remote && a.frame.extended == b.frame.extended && a.frame.COB_ID == b.frame.COB_ID &&
           a.frame.DLC == b.frame.DLC && (a.remote || memcmp(a.frame.data, b.frame.data, a.frame.DLC) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qx5_fuzz_setup();
    if (size == 0) return 0;
    const R8K2_CAPTURE_Format_t formats[] = {R8K2_CAPTURE_RECORD, R8K2_CAPTURE_CANDUMP, R8K2_CAPTURE_ASC};
    // The first byte chooses the reader; for example, 0x05 % 3 = 2 selects ASC.
    const R8K2_CAPTURE_Format_t in_format = formats[data[0] % 3];
    const std::string in = qx5_fuzz_path("input.capture");
    qx5_fuzz_write_file(in, data + 1, size - 1);
    R8K2_ERR_t err;
    const R8K2_CAPTURE_t capture = read_file(in, in_format, &err);
    // Only success and -116 are accepted outcomes for any input; any other code from the reader
    // fails the check.
    QX5_FUZZ_CHECK(err == R8K2_SUCCESS || err == -116);
    if (err != R8K2_SUCCESS) return 0;
    // A capture that was read is written in each of the three formats, and every output must read
    // back without error. Only the ASC copy is compared entry by entry, because the other formats
    // may report losses.
    for (const R8K2_CAPTURE_Format_t out_format : formats) {
        const std::string out = qx5_fuzz_path("output.capture");
        FILE *f = fopen(out.c_str(), "w");
        QX5_FUZZ_CHECK(f != nullptr);
        const R8K2_CAPTURE_WriteOptions_t options = {1, 1000};
        std::vector<std::string> losses;
        QX5_FUZZ_CHECK(R8K2_CAPTURE_Write(f, out_format, &capture, &options, &losses) == R8K2_SUCCESS);
        fclose(f);
        const R8K2_CAPTURE_t back = read_file(out, out_format, &err);
        QX5_FUZZ_CHECK(err == R8K2_SUCCESS);
        if (out_format != R8K2_CAPTURE_ASC) continue;
        QX5_FUZZ_CHECK(back.entries.size() == capture.entries.size());
        for (size_t i = 0; i < back.entries.size(); ++i) QX5_FUZZ_CHECK(same_frame(back.entries[i], capture.entries[i]));
    }
    R8K2_CAPTURE_PlaybackRules_t rules;
    rules.source_address = 18;
    rules.deadline_ms = 1500;
    // Marking works on a copy so that capture stays as it was read; the marked copy may gain
    // entries but must not lose any.
    R8K2_CAPTURE_t marked = capture;
    const R8K2_ERR_t marked_err = R8K2_CAPTURE_MarkForPlayback(&marked, &rules);
    QX5_FUZZ_CHECK(marked_err == R8K2_SUCCESS || marked_err == -116);
    QX5_FUZZ_CHECK(marked.entries.size() >= capture.entries.size());
    return 0;
}
