// IEC literals and printed values for every type. Input: a type index, a flags byte (bit 0: most
// significant byte first, bit 1: the rest is a byte image instead of a literal, bits 2..7: a
// small text buffer size), then the literal or the image.
// Properties: a parsed value printed and parsed again gives the same image (REAL and LREAL to
// the printed precision); a printed value that parses again prints the same text; the print bound
// covers every value; nothing is read beyond the image of the type or written beyond the text.
#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "R8K2_PIEC.h"
#include "qx5_fuzz_support.h"

namespace {

const char *const kTypes[] = {
    "BOOL",        "SINT",          "INT",        "DINT",       "LINT",          "USINT",      "UINT",
    "UDINT",       "ULINT",         "BYTE",       "WORD",       "DWORD",         "LWORD",      "REAL",
    "LREAL",       "TIME",          "DATE",       "TIME_OF_DAY", "DATE_AND_TIME", "STRING",     "STRING[1]",
    "STRING[12]",  "STRING(3)",     "WSTRING",    "WSTRING[1]", "WSTRING[9]",    "U DINT",     "STRING [ 5 ]",
};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

struct TypeInfo {
    unsigned size;
    unsigned storage;  // bytes of one value of the type: a string's header, characters and end
    R8K2_IECTypes_t category;
};

TypeInfo type_info(const char *type)
{
    TypeInfo t{};
    QX5_FUZZ_CHECK(R8K2_PIEC_GetTypeInfo(type, &t.size, &t.category) == R8K2_SUCCESS);
    t.storage = t.category == R8K2_IEC_STRING ? t.size + 5 : t.category == R8K2_IEC_WSTRING ? 2 * t.size + 6 : t.size;
    return t;
}

bool is_parse_error(R8K2_ERR_t err) { return err <= -128 && err >= -136; }

// Parses into a buffer of exactly the type's storage.
R8K2_ERR_t parse(const char *type, const std::string &literal, unsigned be, const TypeInfo &t,
                 std::vector<unsigned char> *image)
{
    image->assign(t.storage, 0xA5);
    unsigned encoded = 0;
    const R8K2_ERR_t err = R8K2_PIEC_ParseIecValue(type, literal.c_str(), be, t.storage, &encoded, image->data());
    QX5_FUZZ_CHECK(err == R8K2_SUCCESS || is_parse_error(err));
    if (err == R8K2_SUCCESS) QX5_FUZZ_CHECK(encoded <= t.storage);
    return err;
}

// Prints into buffers of exactly the bound and of a few sizes below it; returns the text.
std::string print(const char *type, unsigned be, const std::vector<unsigned char> &image, unsigned small,
                  R8K2_ERR_t *result)
{
    // An exact-size copy: the printer may read the type's storage and nothing more.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[image.size()]);
    memcpy(exact.get(), image.data(), image.size());
    const unsigned bound = R8K2_PIEC_GetCharactersAmountForVariablePrint(type, be, exact.get());
    QX5_FUZZ_CHECK(bound >= 1);
    std::unique_ptr<char[]> text(new char[bound]);
    memset(text.get(), 0, bound);
    *result = R8K2_PIEC_PrintIecValue(type, be, exact.get(), bound, text.get());
    QX5_FUZZ_CHECK(*result == R8K2_SUCCESS || *result == R8K2_PIEC_ERR_STRING_LENGTH);
    const size_t len = strnlen(text.get(), bound);
    QX5_FUZZ_CHECK(len < bound);
    // The bound is enough: a larger buffer gives the same text.
    std::vector<char> roomy(bound + 64, 0);
    QX5_FUZZ_CHECK(R8K2_PIEC_PrintIecValue(type, be, exact.get(), (unsigned)roomy.size(), roomy.data()) == *result);
    QX5_FUZZ_CHECK(strcmp(roomy.data(), text.get()) == 0);
    // A smaller buffer gets a terminated beginning of the same text; size 0 writes nothing.
    R8K2_PIEC_PrintIecValue(type, be, exact.get(), 0, nullptr);
    const unsigned cut = 1 + small % bound;
    std::unique_ptr<char[]> part(new char[cut]);
    R8K2_PIEC_PrintIecValue(type, be, exact.get(), cut, part.get());
    QX5_FUZZ_CHECK(strnlen(part.get(), cut) < cut);
    QX5_FUZZ_CHECK(strncmp(part.get(), text.get(), cut - 1) == 0);
    return std::string(text.get(), len);
}

double real_value(const std::vector<unsigned char> &image, unsigned be, unsigned size)
{
    unsigned char bytes[8] = {0};
    for (unsigned i = 0; i < size; ++i) bytes[i] = be ? image[size - 1 - i] : image[i];
    if (size == 4) {
        float f;
        memcpy(&f, bytes, sizeof f);
        return f;
    }
    double d;
    memcpy(&d, bytes, sizeof d);
    return d;
}

void literal_round_trip(const char *type, const TypeInfo &t, unsigned be, unsigned small, const std::string &literal)
{
    std::vector<unsigned char> image;
    if (parse(type, literal, be, t, &image) != R8K2_SUCCESS) return;
    if (t.category == R8K2_IEC_STRING || t.category == R8K2_IEC_WSTRING)
        QX5_FUZZ_CHECK(R8K2_PIEC_GetCharactersAmountForVariablePrint(type, be, image.data()) <=
                       R8K2_PIEC_GetCharactersUpperLimitFromTypeOnly(type));
    R8K2_ERR_t printed;
    const std::string text = print(type, be, image, small, &printed);
    QX5_FUZZ_CHECK(printed == R8K2_SUCCESS);
    const bool real = t.category == R8K2_IEC_REAL;
    // Infinity (a literal beyond the range of REAL) prints as a text no literal has.
    if (real && !isfinite(real_value(image, be, t.size))) return;
    std::vector<unsigned char> again;
    if (parse(type, text, be, t, &again) != R8K2_SUCCESS) {
        fprintf(stderr, "type %s literal \"%s\" printed as \"%s\", which does not parse\n", type, literal.c_str(),
                text.c_str());
        QX5_FUZZ_CHECK(!"a printed value parses again");
    }
    if (!real) {
        QX5_FUZZ_CHECK(again == image);
        return;
    }
    // Seven significant digits: the value comes back within half a unit of the seventh digit.
    const double a = real_value(image, be, t.size), b = real_value(again, be, t.size);
    QX5_FUZZ_CHECK(fabs(a - b) <= 1e-6 * fabs(a));
}

void image_round_trip(const char *type, const TypeInfo &t, unsigned be, unsigned small, const uint8_t *data,
                      size_t size)
{
    std::vector<unsigned char> image(t.storage, 0);
    memcpy(image.data(), data, size < t.storage ? size : t.storage);
    R8K2_ERR_t printed;
    const std::string text = print(type, be, image, small, &printed);
    if (printed != R8K2_SUCCESS || t.category == R8K2_IEC_REAL) return;
    std::vector<unsigned char> again;
    if (parse(type, text, be, t, &again) != R8K2_SUCCESS) return;  // outside the range literals have
    R8K2_ERR_t reprinted;
    QX5_FUZZ_CHECK(print(type, be, again, small, &reprinted) == text);
    QX5_FUZZ_CHECK(reprinted == R8K2_SUCCESS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    qx5_fuzz_setup();
    const char *type = kTypes[data[0] % kTypeCount];
    const unsigned be = data[1] & 1;
    const bool image_mode = (data[1] & 2) != 0;
    const unsigned small = data[1] >> 2;
    const TypeInfo t = type_info(type);
    if (image_mode)
        image_round_trip(type, t, be, small, data + 2, size - 2);
    else
        literal_round_trip(type, t, be, small, std::string(reinterpret_cast<const char *>(data + 2), size - 2));
    return 0;
}
