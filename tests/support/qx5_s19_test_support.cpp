/*
 * Builds S19 images with srec_cat from address-to-bytes maps, and works out which flash bytes a
 * programmed image should leave non-erased. LineArchiveFiles builds on MakeS19 to lay out a whole
 * production-line archive as a path-to-contents map. It can corrupt one unit's S19 so that its
 * checksum fails.
 */
#include "qx5_s19_test_support.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <vector>

#include "qx5_test_support.h"

namespace qx5test {

// Parts are staged in ascending address order, because S19Image is a std::map; the first map key
// also becomes the execution start address.
std::string MakeS19(const std::string &dir, const std::string &name, const S19Image &image, int address_bytes)
{
    std::vector<std::string> args = {"/usr/bin/srec_cat"};
    int n = 0;
    for (const auto &part : image) {
        // N counts parts in map order, so an image with parts at 0x100 and 0x8000 stages
        // name.part0.bin and name.part1.bin.
        const std::string bin = dir + "/" + name + ".part" + std::to_string(n++) + ".bin";
        WriteFile(bin, part.second);
        char offset[16];
        // A part at 0x8000 becomes "-offset 0x8000"; 16 bytes hold any 32-bit value in this form.
        snprintf(offset, sizeof offset, "0x%X", part.first);
        for (std::string a : {bin, std::string("-binary"), std::string("-offset"), std::string(offset)})
            args.push_back(a);
    }
    const std::string out = dir + "/" + name;
    char start[32];
    snprintf(start, sizeof start, "-execution-start-address=0x%X", image.begin()->first);
    for (std::string a : {std::string("-o"), out, std::string("-motorola"),
                          "-address-length=" + std::to_string(address_bytes), std::string(start)})
        args.push_back(a);
    EXPECT_EQ(RunCommand(args).status, 0) << "srec_cat for " << name;
    return out;
}

std::string FlashPattern(size_t n, int seed)
{
    std::string s;
    // Values run from 0 to 250 because of the modulus, so 0xFF never appears; for example, i=3
    // with seed 2 gives 23.
    for (size_t i = 0; i < n; ++i) s += (char)((i * 7 + seed) % 251);
    return s;
}

std::map<uint32_t, uint8_t> ProgrammedBytes(const S19Image &image)
{
    std::map<uint32_t, uint8_t> bytes;
    for (const auto &part : image)
        for (size_t i = 0; i < part.second.size(); ++i)
            if ((uint8_t)part.second[i] != 0xFF) bytes[part.first + (uint32_t)i] = (uint8_t)part.second[i];
    return bytes;
}

std::map<std::string, std::string> LineArchiveFiles(const std::string &dir, const std::vector<const LineUnit *> &units,
                                                    const std::string &data_dir, const std::string &corrupt_unit,
                                                    const std::string &before_catch)
{
    std::map<std::string, std::string> files;
    files["memory.ini"] = ReadFile(data_dir + "/memory.ini");
    files["CPU.dat"] = ReadFile(data_dir + "/CPU.dat");
    for (const LineUnit *u : units) {
        const std::string unit_dir = std::string("devices/") + u->name + "/";
        // With 3-byte addresses, srec_cat writes the data lines as S2 records.
        std::string s19 = ReadFile(MakeS19(dir, std::string(u->name) + ".s19", u->image, 3));
        if (corrupt_unit == u->name) {
            // After the newline, an S2 line holds "S2", two count digits and six address digits,
            // so the first data byte starts at offset 11 and +12 is its second digit.
            const size_t data = s19.find("\nS2") + 12;  // a data digit of the first data line
            // Any digit other than '0' becomes '0', so the digit always changes and the record's
            // stored checksum no longer matches.
            s19[data] = s19[data] == '0' ? '1' : '0';
        }
        files[unit_dir + "app.s19"] = s19;
        files[unit_dir + u->name + ".3lf"] = "[INFO CONFIG]\nHwType=2\nNetName=" + std::string(u->netname) + "\n[COMMAND]\n"
                                             "Msg=" + std::string(u->name) + "\n" + before_catch +
                                             "BootLoader " + std::to_string(u->node) + " " + std::to_string(u->unit) +
                                             " 0 AB-12\nProgramFlash \\app.s19\nRestartApplication CPU0\nEnd_Unit\nEnd\n";
    }
    return files;
}

}  // namespace qx5test
