// IEC 61131-3 elementary values: type recognition, literal parsing into device byte images
// and printing of byte images back into literals.
#ifndef R8K2_PIEC_H
#define R8K2_PIEC_H

#include <string>
#include <vector>

#include "R8K2_support_functions.h"

// Type category: decides which parser and printer handle a value.
typedef enum {
    R8K2_IEC_ANY_INT = 0,
    R8K2_IEC_BOOL = 1,
    R8K2_IEC_REAL = 2,
    R8K2_IEC_TIME = 3,
    R8K2_IEC_DATE = 4,
    R8K2_IEC_TOD = 5,
    R8K2_IEC_DT = 6,
    R8K2_IEC_STRING = 7,
    R8K2_IEC_WSTRING = 8
} R8K2_IECTypes_t;

// Result codes of this module.
#define R8K2_PIEC_ERR_TYPE ((R8K2_ERR_t)-128)            // unknown type declaration
#define R8K2_PIEC_ERR_GRAMMAR ((R8K2_ERR_t)-129)         // literal does not fit the type's grammar
#define R8K2_PIEC_ERR_BUFFER ((R8K2_ERR_t)-130)          // output buffer too small
#define R8K2_PIEC_ERR_RANGE ((R8K2_ERR_t)-131)           // value out of range
#define R8K2_PIEC_ERR_UNSIGNED ((R8K2_ERR_t)-132)        // negative value for an unsigned type
#define R8K2_PIEC_ERR_TIME_FORMAT ((R8K2_ERR_t)-133)     // ill-formed TIME literal
#define R8K2_PIEC_ERR_ESCAPE_AT_END ((R8K2_ERR_t)-134)   // "$" at the end of a string literal
#define R8K2_PIEC_ERR_ESCAPE ((R8K2_ERR_t)-135)          // invalid escape or text in a string literal
#define R8K2_PIEC_ERR_STRING_LENGTH ((R8K2_ERR_t)-136)   // string longer than its declared length

// Largest declared length of a STRING or WSTRING: the header keeps it in 16 bits.
#define R8K2_PIEC_MAX_STRING_LENGTH 65535u
// Size of an undimensioned STRING or WSTRING.
#define R8K2_PIEC_DEFAULT_STRING_LENGTH 256u

// Success when type is a known type declaration, -128 otherwise. Never logs.
R8K2_ERR_t R8K2_PIEC_CheckIecTypeValidity(const char *type);

// Size and category of a type declaration (for STRING and WSTRING the declared length);
// -128 for an unknown type.
R8K2_ERR_t R8K2_PIEC_GetTypeInfo(const char *type, unsigned *size, R8K2_IECTypes_t *category);

// Parses literal as a value of type into buffer (bufferLength bytes, zeroed first once the type
// and the length are accepted). bigEndian 1 writes scalars most significant byte first.
// On success encodedSize holds the length of the encoded value.
R8K2_ERR_t R8K2_PIEC_ParseIecValue(const char *type, const char *literal, unsigned bigEndian,
                                   unsigned bufferLength, unsigned *encodedSize,
                                   unsigned char *buffer);

// Per-category parsers; scalar results sit in the low bytes of the 64-bit slot.
R8K2_ERR_t R8K2_PIEC_ParseIecValue_BOOL(const char *literal, const char *type, long long *value);
R8K2_ERR_t R8K2_PIEC_ParseIecValue_INT(const char *literal, const char *type, unsigned size,
                                       bool isSigned, long long *value);
R8K2_ERR_t R8K2_PIEC_ParseIecValue_REAL(const char *literal, unsigned size, long long *value);
R8K2_ERR_t R8K2_PIEC_ParseIecValue_TIME(const char *literal, const char *type, long long *value);
R8K2_ERR_t R8K2_PIEC_ParseIecValue_DATE(const char *literal, long long *value);
R8K2_ERR_t R8K2_PIEC_ParseIecValue_TIME_OF_DAY(const char *literal, long long *value);
R8K2_ERR_t R8K2_PIEC_ParseIecValue_DATE_AND_TIME(const char *literal, long long *date,
                                                 long long *timeOfDay);
R8K2_ERR_t R8K2_PIEC_ParseIecValue_STRING(const char *literal, unsigned short *characters,
                                          std::vector<unsigned char> &bytes);
R8K2_ERR_t R8K2_PIEC_ParseIecValue_WSTRING(const char *literal, unsigned short *characters,
                                           std::vector<unsigned char> &bytes);

// Copies the low size bytes of value into buffer in the requested byte order.
void R8K2_PIEC_PopulateOutput(const long long *value, unsigned bigEndian, unsigned size,
                              unsigned char *buffer);

// Prints the image of a value of type into text (size bytes, always terminated when size > 0).
// Blanks inside the type text are ignored. The image holds one value of the type (a string the
// storage of its declared length, 256 when none is given); nothing beyond that is read, whatever
// the string's header says. Only the string printers fail (-136), also when the header counts
// more characters than that storage holds.
R8K2_ERR_t R8K2_PIEC_PrintIecValue(const char *type, unsigned bigEndian, const unsigned char *image,
                                   unsigned size, char *text);
R8K2_ERR_t R8K2_PIEC_PrintIecValue_TIME(unsigned bigEndian, const unsigned char *image,
                                        unsigned size, char *text);
R8K2_ERR_t R8K2_PIEC_PrintIecValue_TIME_OF_DAY(unsigned bigEndian, const unsigned char *image,
                                               unsigned size, char *text);
R8K2_ERR_t R8K2_PIEC_PrintIecValue_DATE_AND_TIME(unsigned bigEndian, const unsigned char *image,
                                                 unsigned size, char *text);
R8K2_ERR_t R8K2_PIEC_PrintIecValue_STRING(std::string type, unsigned bigEndian,
                                          const unsigned char *image, unsigned size, char *text);
R8K2_ERR_t R8K2_PIEC_PrintIecValue_WSTRING(std::string type, unsigned bigEndian,
                                           const unsigned char *image, unsigned size, char *text);

// DATE text ("D#YYYY-MM-DD") of the day count at image.
std::string GetDateString(bool bigEndian, const unsigned char *image);

// Text buffer size (terminator included) enough to print this value; only a string image is read
// (its header).
unsigned R8K2_PIEC_GetCharactersAmountForVariablePrint(const char *type, unsigned bigEndian,
                                                        const unsigned char *image);
// The same bound from the type declaration alone.
unsigned R8K2_PIEC_GetCharactersUpperLimitFromTypeOnly(const char *type);

#endif
