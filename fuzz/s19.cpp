// S19 files, read from a file holding the input: every recognised line reaches the callback
// with a well-formed text field, every other non-empty line the second callback; the record
// judge runs over every line both ways.
#include <string.h>

#include <string>

#include "R8K2_PS19.h"
#include "qx5_fuzz_support.h"

namespace {

struct Run {
    unsigned lines = 0;
    unsigned stop_after = 0;  // 0: never stop
    unsigned last_percent = 0;
};

unsigned on_line(R8K2_PS19_REC_TYPE_t type, const R8K2_PS19_S19LineStruct_t *line, unsigned percent,
                 const void *user)
{
    Run *run = static_cast<Run *>(const_cast<void *>(user));
    QX5_FUZZ_CHECK(type <= R8K2_PS19_S9 && type != 4 && type != 6);
    const size_t len = strnlen(line->text, sizeof line->text);
    QX5_FUZZ_CHECK(len < sizeof line->text);
    QX5_FUZZ_CHECK(len >= 4 && line->text[0] == 'S' && line->text[1] == (char)('0' + type));
    QX5_FUZZ_CHECK(strcmp(line->text + len - 2, "\r\n") == 0);
    QX5_FUZZ_CHECK(percent <= 100 && percent >= run->last_percent);
    if (type == R8K2_PS19_S1) QX5_FUZZ_CHECK(line->page == 0x3F && line->offset <= 0xFFFF);
    if (type == R8K2_PS19_S2) QX5_FUZZ_CHECK(line->page <= 0xFF && line->offset <= 0xFFFF);
    if (type == R8K2_PS19_S3) QX5_FUZZ_CHECK(line->page <= 0xFF && line->offset <= 0xFFFFFF);
    R8K2_PS19_RecordIsValid(line->text);
    run->last_percent = percent;
    ++run->lines;
    return run->stop_after != 0 && run->lines >= run->stop_after ? 1u : 0u;
}

void on_unrecognised(unsigned, const char *text, const void *)
{
    QX5_FUZZ_CHECK(text != nullptr && text[0] != '\0');
    R8K2_PS19_RecordIsValid(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = qx5_fuzz_path("input.s19");
    qx5_fuzz_write_file(path, data, size);

    Run all;
    const R8K2_ERR_t err = R8K2_PS19_ParseFileEx(on_line, path.c_str(), &all, on_unrecognised);
    QX5_FUZZ_CHECK(err == R8K2_SUCCESS || err == -116);

    // A callback that stops the parse half-way: -144 at once, after exactly that line.
    if (all.lines >= 2) {
        Run half;
        half.stop_after = all.lines / 2;
        QX5_FUZZ_CHECK(R8K2_PS19_ParseFile(on_line, path.c_str(), &half) == -144);
        QX5_FUZZ_CHECK(half.lines == half.stop_after);
    }

    // The record judge on the raw text as well, line by line.
    const std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const int valid = R8K2_PS19_RecordIsValid(text.substr(start, end - start).c_str());
        QX5_FUZZ_CHECK(valid == 0 || valid == 1);
        start = end;
    }
    return 0;
}
