// S19 files for programming tests, written by an independent tool (srec_cat), and the flash
// contents a boot loader should hold after programming them.
#ifndef QX5_S19_TEST_SUPPORT_H
#define QX5_S19_TEST_SUPPORT_H

#include <stdint.h>

#include <map>
#include <string>

namespace qx5test {

// Data placed at full addresses.
using S19Image = std::map<uint32_t, std::string>;

// Writes image into dir/name (parts staged beside it) with address_bytes-byte records and the
// first address as start address. Returns the path; a failure of srec_cat fails the test.
std::string MakeS19(const std::string &dir, const std::string &name, const S19Image &image, int address_bytes);

// n bytes of a pattern that never holds 0xFF (erased flash), varied by seed.
std::string FlashPattern(size_t n, int seed);

// The bytes of image a flash holds after programming: all but the erased value 0xFF.
std::map<uint32_t, uint8_t> ProgrammedBytes(const S19Image &image);

}  // namespace qx5test

#endif
