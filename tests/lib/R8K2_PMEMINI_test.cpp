/*
 * Tests the memory.ini device lookup: a memory.ini and the CPU.dat beside it are parsed, and
 * records are then fetched by hardware code, CPU code and CPU number, or by index in file order.
 * Parse results live in shared module state, because ParseFile returns no handle and the lookups
 * take none. The fixture therefore reparses its data directory in SetUp before each of its tests,
 * since the other tests parse different files. Standalone tests write small files into a temporary
 * directory to probe line lengths, byte-order marks and missing files. Key building is checked on
 * its own through GetKeyFromIntegers.
 */
#include "R8K2_PMEMINI.h"

#include <gtest/gtest.h>

#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

// The trailing slash is needed because file names are appended straight to this path.
const std::string kDir = QX5_TEST_DATA_DIR "/memini/";

class Memini : public ::testing::Test {
protected:
    // ASSERT stops the test here if the shared data cannot be parsed, so no lookup runs against
    // stale state from another test.
    void SetUp() override { ASSERT_EQ(R8K2_PMEMINI_ParseFile((kDir + "memory.ini").c_str()), R8K2_SUCCESS); }
    R8K2_PMEMINI_DeviceRecord_t Get(uint32_t hw, uint32_t cpu, uint32_t num)
    {
        R8K2_PMEMINI_DeviceRecord_t r;
        // EXPECT rather than ASSERT because this helper returns a value; the streamed triple names
        // the failing lookup.
        EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&r, hw, cpu, num), R8K2_SUCCESS) << hw << "/" << cpu << "/" << num;
        return r;
    }
};

// Keys read H<hw>CC<cpu>CN<num>, each number in decimal and cut to its first seven characters. For
// example, 1234567890 becomes 1234567, so 1234567890 and 1234567891 give the same key, and
// 4294967295 becomes 4294967.
TEST(MeminiKey, PiecesAreCutToSevenCharacters)
{
    EXPECT_EQ(GetKeyFromIntegers(18, 5, 0), "H18CC5CN0");
    EXPECT_EQ(GetKeyFromIntegers(1234567890, 5, 0), "H12345675CN0");
    EXPECT_EQ(GetKeyFromIntegers(1234567890, 1, 0), GetKeyFromIntegers(1234567891, 1, 0));
    EXPECT_EQ(GetKeyFromIntegers(0, 4294967295u, 4294967295u), "H0CC42949674294967");
}

TEST_F(Memini, FullRecordWithCrLfAndHexValues)
{
    // This section uses CR LF line ends and 0x-prefixed hexadecimal numbers.
    R8K2_PMEMINI_DeviceRecord_t r = Get(18, 5, 0);
    EXPECT_STREQ(r.deviceName, "AB-12");
    EXPECT_EQ(r.dualCPU, 1u);
    EXPECT_EQ(r.internalFlashStart, 0xE0u);
    EXPECT_EQ(r.internalFlashEnd, 0xFFu);
    EXPECT_EQ(r.externalFlashAccess, 2u);
    EXPECT_EQ(r.externalFlashStart, 0x40u);
    EXPECT_EQ(r.externalFlashEnd, 0x7Fu);
    EXPECT_EQ(r.resetVectors, 0x3FFF80u);
    EXPECT_STREQ(r.bootName, "KBT boot 2.1");
    EXPECT_EQ(r.isS19toPhyConversionAllowed, 1u);
    EXPECT_STREQ(r.cpuName, "S12XEP100");
}

TEST_F(Memini, DecimalAndHexGiveTheSameNumberAndDecimalStopsAtALetter)
{
    // CPU number 1 writes the same flash bounds in decimal, so both notations must give 0xE0 and
    // 0xFF.
    R8K2_PMEMINI_DeviceRecord_t r = Get(18, 5, 1);
    EXPECT_EQ(r.internalFlashStart, 0xE0u);
    EXPECT_EQ(r.internalFlashEnd, 0xFFu);
    EXPECT_EQ(r.resetVectors, 1u);  // "1F" without an x is decimal
    EXPECT_EQ(r.dualCPU, 0u);       // not set: 0
}

TEST_F(Memini, SectionsWithoutBlankLineMergeUnderTheFirstName)
{
    // [Glued] follows without an empty line: its lines belong to the first section.
    R8K2_PMEMINI_DeviceRecord_t r = Get(1234567890, 99, 0);
    // A device name with a slash and spaces is kept whole.
    EXPECT_STREQ(r.deviceName, "KBT 4/2.1");
    EXPECT_EQ(r.internalFlashEnd, 0x10u);
    EXPECT_STREQ(r.bootName, "an extremely long boot loader n");  // cut to 31
    EXPECT_STREQ(r.cpuName, "");                                     // code 99 is not in CPU.dat
    // Hardware codes that share their first seven digits collide.
    EXPECT_STREQ(Get(1234567000, 99, 0).deviceName, "KBT 4/2.1");
}

TEST_F(Memini, LastSectionWithoutBlankLineAndBadNumber)
{
    // The file's last section ends at end of file with no blank line and is still stored. Its
    // malformed flash start reads as 0.
    R8K2_PMEMINI_DeviceRecord_t r = Get(7, 2, 0);
    EXPECT_STREQ(r.deviceName, "Last");
    EXPECT_EQ(r.internalFlashStart, 0u);
    EXPECT_STREQ(r.cpuName, "MPC5554");
}

TEST_F(Memini, ErrorsAndCpuDatRules)
{
    R8K2_PMEMINI_DeviceRecord_t r;
    // The hardware and CPU code exist but no section has CPU number 2, so -70 is returned.
    EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&r, 18, 5, 2), -70);
    // A null output record is refused with -3 before any lookup.
    EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(nullptr, 18, 5, 0), -3);
    EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&r, 3, 3, 0), -70);  // hex code line in CPU.dat skipped

    // The empty directory has neither file, so the parse fails with -112.
    qx5test::TempDir dir;
    EXPECT_EQ(R8K2_PMEMINI_ParseFile(dir.file("memory.ini").c_str()), -112);  // CPU.dat missing
    // With CPU.dat present the parse still fails with -112, because memory.ini is missing.
    qx5test::WriteFile(dir.file("CPU.dat"), "1: X\n");
    EXPECT_EQ(R8K2_PMEMINI_ParseFile(dir.file("memory.ini").c_str()), -112);  // memory.ini missing
    // A failed parse leaves nothing to look up, and the lookup parses again (and fails again).
    EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&r, 18, 5, 0), -112);
}

TEST(MeminiLongLines, ALineOf255CharactersFits)
{
    qx5test::TempDir dir;
    qx5test::WriteFile(dir.file("CPU.dat"), "5: Short\n");
    // 7 characters of "HWcode=", 246 spaces and "18" make exactly 255, and the padding before the
    // number is skipped.
    const std::string hwcode = "HWcode=" + std::string(246, ' ') + "18";
    ASSERT_EQ(hwcode.size(), 255u);
    qx5test::WriteFile(dir.file("memory.ini"), "[Dev]\n" + hwcode + "\nCPUcode=5\nCPUnumber=0\n");
    ASSERT_EQ(R8K2_PMEMINI_ParseFile(dir.file("memory.ini").c_str()), R8K2_SUCCESS);
    R8K2_PMEMINI_DeviceRecord_t r;
    EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&r, 18, 5, 0), R8K2_SUCCESS);
}

TEST(MeminiByteOrderMark, IsNoPartOfTheFirstLine)
{
    qx5test::TempDir dir;
    // Both files start with a byte-order mark, which must not become part of "5" or of the section
    // name "Dev".
    qx5test::WriteFile(dir.file("CPU.dat"), "\xEF\xBB\xBF" "5: Short\n");
    qx5test::WriteFile(dir.file("memory.ini"), "\xEF\xBB\xBF[Dev]\r\nHWcode=3\r\nCPUcode=5\r\n\r\n[Next]\nHWcode=4\n");
    ASSERT_EQ(R8K2_PMEMINI_ParseFile(dir.file("memory.ini").c_str()), R8K2_SUCCESS);
    R8K2_PMEMINI_DeviceRecord_t r;
    ASSERT_EQ(R8K2_PMEMINI_GetDeviceProperties(&r, 3, 5, 0), R8K2_SUCCESS);
    EXPECT_STREQ(r.deviceName, "Dev");
    EXPECT_STREQ(r.cpuName, "Short");
    // The second section sets no CPUcode or CPUnumber, so it is found under 0 and 0.
    EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&r, 4, 0, 0), R8K2_SUCCESS) << "the CR LF blank line ends a section";
}

TEST(MeminiLongLines, OversizeLinesAreSkippedAndReadingGoesOn)
{
    qx5test::TempDir dir;
    // The 400-character CPU.dat line for code 4 is skipped and code 5 after it is still read.
    // Likewise the 300-character BootName line leaves bootName empty without losing the CPUcode
    // line after it.
    qx5test::WriteFile(dir.file("CPU.dat"), "4: " + std::string(400, 'n') + "\n5: Short\n");
    qx5test::WriteFile(dir.file("memory.ini"), "[Dev]\nHWcode=1\nBootName=" + std::string(300, 'b') +
                                                   "\nCPUcode=5\nCPUnumber=0\n");
    ASSERT_EQ(R8K2_PMEMINI_ParseFile(dir.file("memory.ini").c_str()), R8K2_SUCCESS);
    R8K2_PMEMINI_DeviceRecord_t r;
    ASSERT_EQ(R8K2_PMEMINI_GetDeviceProperties(&r, 1, 5, 0), R8K2_SUCCESS);
    EXPECT_STREQ(r.bootName, "");
    EXPECT_STREQ(r.cpuName, "Short");
}

}  // namespace

// Every record of the last parse is reachable by index, in file order, also one whose key a
// later section replaced.
TEST(MeminiRecords, AllRecordsInFileOrder)
{
    // This data file holds four sections, two of them "AB-12" with hardware code 18, told apart
    // only by CPU number.
    ASSERT_EQ(R8K2_PMEMINI_ParseFile(QX5_TEST_DATA_DIR "/winloader/memory.ini"), R8K2_SUCCESS);
    ASSERT_EQ(R8K2_PMEMINI_GetDeviceCount(), 4u);
    const struct {
        const char *name;
        uint32_t hw, cpu_number;
    } expected[] = {{"AB-12", 18, 0}, {"AB-12", 18, 1}, {"OTHER", 19, 0}, {"NOTERM", 20, 0}};
    for (unsigned i = 0; i < 4; ++i) {
        R8K2_PMEMINI_DeviceRecord_t rec;
        ASSERT_EQ(R8K2_PMEMINI_GetDeviceByIndex(i, &rec), R8K2_SUCCESS) << i;
        EXPECT_STREQ(rec.deviceName, expected[i].name) << i;
        EXPECT_EQ(rec.hwCode, expected[i].hw) << i;
        EXPECT_EQ(rec.cpuNumber, expected[i].cpu_number) << i;
    }
    R8K2_PMEMINI_DeviceRecord_t rec;
    // Index 4 equals the count, so it is out of range and gives -70. A null output gives -3.
    EXPECT_EQ(R8K2_PMEMINI_GetDeviceByIndex(4, &rec), -70);
    EXPECT_EQ(R8K2_PMEMINI_GetDeviceByIndex(0, nullptr), -3);
}
