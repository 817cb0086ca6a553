// iec-literal TYPE LITERAL [--big-endian]: the bytes that a literal writes into a device.
// iec-literal --print TYPE HEX... [--big-endian]: the literal for a byte image.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "R8K2_PIEC.h"
#include "qx5_tool_common.h"

namespace {

// Largest encoded value: a WSTRING of the longest declared length.
const unsigned kImageCapacity = 2 * R8K2_PIEC_MAX_STRING_LENGTH + 6;

const char kUsage[] = "usage: iec-literal TYPE LITERAL [--big-endian]\n"
                      "       iec-literal --print TYPE HEX... [--big-endian]\n"
                      "  Prints the bytes that an IEC literal of TYPE writes into a device (as a text\n"
                      "  parameter file's value is written), or with --print the literal of a byte image.\n"
                      "  --big-endian  for a device that keeps values most significant byte first\n"
                      "  -h, --help    this text\n"
                      "  exit status: 0 done, 1 the literal or the image does not fit the type (the code\n"
                      "  in words), 2 bad arguments\n";

// Usage text for bad arguments; `main` passes true instead for `-h`/`--help`, so the flag
// separates the two cases.
int Usage()
{
    return qx5tool::Usage(kUsage, false);
}

// The result line: the code and what it means.
int Fail(R8K2_ERR_t code)
{
    // The result line goes to standard output, and the return value becomes the exit status 1 for
    // a literal or image that does not fit.
    printf("error %d: %s\n", (int)code, qx5tool::ErrorText(code));
    return 1;
}

int Encode(const std::string &type, const std::string &literal, unsigned bigEndian)
{
    // The buffer holds the largest value any type can encode, so the parser's capacity check only
    // refuses a literal that does not fit its type.
    std::vector<unsigned char> buffer(kImageCapacity);
    unsigned encoded = 0;
    R8K2_ERR_t err = R8K2_PIEC_ParseIecValue(type.c_str(), literal.c_str(), bigEndian,
                                             (unsigned)buffer.size(), &encoded, buffer.data());
    if (err != R8K2_SUCCESS) return Fail(err);
    // Only the first `encoded` bytes are printed, uppercase and space-separated, e.g. "0A 0B".
    for (unsigned i = 0; i < encoded; ++i) printf(i == 0 ? "%02X" : " %02X", buffer[i]);
    printf("\n");
    return 0;
}

// Appends the bytes of one argument of hex pairs ("0A", "0a0b"); false when malformed.
bool AppendHex(const std::string &arg, std::vector<unsigned char> &image)
{
    // Each byte needs exactly two digits, so an empty argument or an odd count such as "0a0" is
    // refused before any parsing.
    if (arg.empty() || arg.size() % 2 != 0) return false;
    for (size_t i = 0; i < arg.size(); i += 2) {
        unsigned byte;
        char tail;
        std::string pair = arg.substr(i, 2);
        // `%x` alone would also take pairs like "+1" or " 1"; the `isxdigit` checks on both
        // characters refuse those.
        if (sscanf(pair.c_str(), "%2x%c", &byte, &tail) != 1 || !isxdigit((unsigned char)pair[0]) ||
            !isxdigit((unsigned char)pair[1]))
            return false;
        image.push_back((unsigned char)byte);
    }
    return true;
}

// Bytes the printer reads for this type and image.
size_t NeededImageSize(const std::string &type, const std::vector<unsigned char> &image,
                       unsigned bigEndian)
{
    unsigned size = 0;
    R8K2_IECTypes_t category;
    if (R8K2_PIEC_GetTypeInfo(type.c_str(), &size, &category) != R8K2_SUCCESS) return 0;
    // Fixed-size types need their declared size; strings need a 4-byte header plus their
    // characters.
    if (category != R8K2_IEC_STRING && category != R8K2_IEC_WSTRING) return size;
    if (image.size() < 4) return 4;
    // The header holds the declared and actual lengths, 16 bits each in the device's byte order.
    // Little-endian "0A 00 03 00" gives declared 10 and actual 3, so a STRING needs 4 + 3 = 7
    // bytes and a WSTRING 4 + 6.
    unsigned declared = bigEndian ? (image[0] << 8 | image[1]) : (image[1] << 8 | image[0]);
    unsigned actual = bigEndian ? (image[2] << 8 | image[3]) : (image[3] << 8 | image[2]);
    unsigned count = actual < declared ? actual : declared;
    return 4 + (category == R8K2_IEC_WSTRING ? 2 * count : count);
}

int Print(const std::string &type, const std::vector<std::string> &hexArgs, unsigned bigEndian)
{
    // The type is checked before the hex, so an unknown type fails with its own code whatever the
    // image is.
    if (R8K2_PIEC_CheckIecTypeValidity(type.c_str()) != R8K2_SUCCESS) return Fail(-128);
    std::vector<unsigned char> image;
    for (const std::string &arg : hexArgs)
        if (!AppendHex(arg, image)) return Fail(-3);
    size_t needed = NeededImageSize(type, image, bigEndian);
    // An image shorter than the printer reads is refused; extra trailing bytes are allowed and
    // ignored.
    if (image.size() < needed) return Fail(-3);
    unsigned textSize =
        R8K2_PIEC_GetCharactersAmountForVariablePrint(type.c_str(), bigEndian, image.data());
    // One byte more than the library's count, zero-filled, so the text is terminated when printed.
    std::vector<char> text(textSize + 1, '\0');
    R8K2_ERR_t err = R8K2_PIEC_PrintIecValue(type.c_str(), bigEndian, image.data(), textSize,
                                             text.data());
    if (err != R8K2_SUCCESS) return Fail(err);
    printf("%s\n", text.data());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args;
    unsigned bigEndian = 0;
    bool print = false;
    // Options may stand anywhere among the arguments; a help request ends parsing at once.
    for (int i = 1; i < argc; ++i) {
        if (qx5tool::IsHelp(argv[i])) return qx5tool::Usage(kUsage, true);
        if (strcmp(argv[i], "--big-endian") == 0)
            bigEndian = 1;
        else if (strcmp(argv[i], "--print") == 0)
            print = true;
        else
            args.push_back(argv[i]);
    }
    if (print) {
        if (args.size() < 2) return Usage();
        // The first remaining argument is the type, and each later one is a run of hex pairs.
        return Print(args[0], std::vector<std::string>(args.begin() + 1, args.end()), bigEndian);
    }
    if (args.size() != 2) return Usage();
    return Encode(args[0], args[1], bigEndian);
}
