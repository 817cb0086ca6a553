// 3LF translator: every line of the input, in order, through one translation context.
// Properties: -115 is the only failure and leaves the buffer untouched; the text fits exactly into
// its length plus one and the same line gives the same text again; a commented-out line holds no
// line break before its own line end, so Lua sees all of it as a comment.
#include <string.h>

#include <string>

#include "R8K2_P3LF.h"
#include "qx5_fuzz_support.h"

namespace {

// Script execution translates into a buffer of this size.
constexpr size_t kLuaLineSize = 1024;
constexpr char kUntouched = '\x5A';

void translate_line(R8K2_P3LF_ConvertToLuaContextStruct_t *context, const std::string &line)
{
    const R8K2_P3LF_ConvertToLuaContextStruct_t before = *context;
    std::string dst(kLuaLineSize + 1, kUntouched);
    const R8K2_ERR_t err = R8K2_P3LF_ConvertToLua(context, line.c_str(), &dst[0], kLuaLineSize);
    QX5_FUZZ_CHECK(dst[kLuaLineSize] == kUntouched);
    if (err != R8K2_SUCCESS) {
        QX5_FUZZ_CHECK(err == R8K2_P3LF_ERR_BUFFER_TOO_SMALL);
        QX5_FUZZ_CHECK(dst.find_first_not_of(kUntouched) == std::string::npos);
        return;
    }
    const size_t len = strnlen(dst.c_str(), kLuaLineSize);
    QX5_FUZZ_CHECK(len < kLuaLineSize);
    const std::string text = dst.substr(0, len);
    // A line the translator commented out is one Lua comment: no line break before its end.
    if (text.compare(0, 3, "-- ") == 0 && line.compare(0, 2, "--") != 0) {
        const size_t body = text.size() - (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0 ? 2
                                           : !text.empty() && text.back() == '\n'                         ? 1
                                                                                                          : 0);
        QX5_FUZZ_CHECK(text.find_first_of("\r\n") >= body);
    }

    // The same line from the same context state: the same text, and it needs exactly len + 1.
    R8K2_P3LF_ConvertToLuaContextStruct_t again = before;
    std::string exact(len + 1, kUntouched);
    QX5_FUZZ_CHECK(R8K2_P3LF_ConvertToLua(&again, line.c_str(), &exact[0], len + 1) == R8K2_SUCCESS);
    QX5_FUZZ_CHECK(exact.c_str() == text);
    QX5_FUZZ_CHECK(memcmp(&again, context, sizeof again) == 0);
    again = before;
    std::string tight(len + 1, kUntouched);  // one byte more, to see that it stays untouched
    QX5_FUZZ_CHECK(R8K2_P3LF_ConvertToLua(&again, line.c_str(), &tight[0], len) == R8K2_P3LF_ERR_BUFFER_TOO_SMALL);
    QX5_FUZZ_CHECK(tight == std::string(len + 1, kUntouched));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qx5_fuzz_setup();
    const std::string script(reinterpret_cast<const char *>(data), size);
    R8K2_P3LF_ConvertToLuaContextStruct_t *context = R8K2_P3LF_CreateContext();
    QX5_FUZZ_CHECK(context != nullptr);
    // Lines keep their terminator, as the script reader hands them on.
    size_t start = 0;
    while (start < script.size()) {
        size_t end = script.find('\n', start);
        end = end == std::string::npos ? script.size() : end + 1;
        translate_line(context, script.substr(start, end - start));
        start = end;
    }
    R8K2_P3LF_FreeContext(context);
    return 0;
}
