// S19 files for programming tests, written by an independent tool (srec_cat), and the flash
// contents a boot loader should hold after programming them.
#ifndef QX5_S19_TEST_SUPPORT_H
#define QX5_S19_TEST_SUPPORT_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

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

// A controller of a production line's archive: its directory devices/NAME, the node and unit its
// boot loader answers as, its image, and the network name its script connects to.
struct LineUnit {
    const char *name;
    uint8_t node, unit;
    S19Image image;
    const char *netname = "250";
};

// The files of such an archive: memory.ini and CPU.dat from data_dir at the top level; for each
// unit devices/NAME/app.s19 (3-byte addresses; corrupt_unit's has a data digit of its first data
// line changed, so that its checksum is wrong) and devices/NAME/NAME.3lf: Msg=NAME, before_catch,
// BootLoader NODE UNIT 0 AB-12, ProgramFlash, RestartApplication, End_Unit, End. dir stages the
// S19 files.
std::map<std::string, std::string> LineArchiveFiles(const std::string &dir, const std::vector<const LineUnit *> &units,
                                                    const std::string &data_dir, const std::string &corrupt_unit = "",
                                                    const std::string &before_catch = "");

}  // namespace qx5test

#endif
