// Persistent arrays: block format, loading with damaged copies, the save order, and saves cut
// short at every interesting byte (a power failure) against the following load.
#include "qx5_persistent.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "qx5_power_cut.h"
#include "qx5_shell.h"
#include "qx5_test_support.h"

using namespace qx5test;

namespace {

// Path of the EEPROM device file below the terminal root; the fixture joins it to its own root, so
// the tests never touch the real device.
const std::string kEepromDevice = QX5_EEPROM_DEVICE_FILE;

// Every command line passed to the shell runner, in order; the fixture clears it so each test sees
// only its own commands.
std::vector<std::string> shell_commands;
// Installed as the shell runner: it records the command instead of running it and reports success
// with 0, so an "rm" the runtime asks for leaves the file in place.
int recording_runner(const char *command)
{
    shell_commands.push_back(command);
    return 0;
}

// Runs f with the console's standard output captured (the runtime prints every step) and
// returns what it printed; assertions stay outside so their messages are seen.
template <typename F>
std::string console_of(F f)
{
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

// Little-endian encoding, lowest byte first: 0x01020304 gives the bytes 04 03 02 01, the order the
// block header uses.
std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = (char)((v >> (8 * i)) & 0xFF);
    return s;
}

// A block built by the test itself: marker, checksum, data.
std::string block_of(const std::string &data)
{
    // The header is eight bytes, marker then checksum, so the data starts at offset 8.
    return le32(QX5_BLOCK_MARKER) + le32(qx5_crc32_mpeg2(data.data(), data.size())) + data;
}

// Fills a buffer that differs with the seed. The term i >> 8 shifts each 256-byte stretch by one,
// so the rows do not repeat. For seed 1, bytes 0 and 1 are 7 and 38. Seeds 2 and 3 differ by 7 at
// every byte, so main and mirror data never match by chance.
std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = (char)((i * 31u + seed * 7u + (i >> 8)) & 0xFF);
    return s;
}

std::string bytes_of(const unsigned char *array, size_t size)
{
    return std::string(reinterpret_cast<const char *>(array), size);
}

// Copies without a size check; callers pass exactly the array's size.
void set_array(unsigned char *array, const std::string &data)
{
    std::copy(data.begin(), data.end(), array);
}

// Builds a fresh file tree for each test: a terminal root holding tmp and the device path, plus a
// data directory beside the root.
class PersistentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = tmp_.file("root");
        MakeDirs(root_ + "/tmp");
        data_dir_ = tmp_.file("qx5_data");  // "../qx5_data" seen from the root
        MakeDirs(data_dir_);
        device_ = root_ + kEepromDevice;
        // Creates the device file's parent directory, everything before the last '/'.
        MakeDirs(device_.substr(0, device_.rfind('/')));
        // Fills the device with two block sizes of 0xFF bytes, so neither block starts with a
        // valid marker.
        WriteFile(device_, std::string(2 * QX5_BLOCK_R_SIZE, '\xFF'));
        // Owned by the fixture and deleted in TearDown after the writer and runner hooks are
        // reset.
        terminal_root_ = new ScopedTerminalRoot(root_);
        qx5_shell_set_runner(recording_runner);
        shell_commands.clear();
        // Selects the retentive file while the data directory has no eeprom entry, so the device
        // path is chosen and no shell command is recorded; the printed text is discarded.
        console_of([] { qx5_select_retentive_file(); });
        reset_state();
    }
    void TearDown() override
    {
        qx5_persistent_set_writer(nullptr);
        qx5_shell_set_runner(nullptr);
        delete terminal_root_;
    }
    // Clears every good, warning and error flag, then reinitialises the three arrays. The zero
    // cases of the load tables rely on this, because a load without a valid copy leaves the array
    // as it was.
    static void reset_state()
    {
        qx5_bytearray_P_main_block_good = qx5_bytearray_P_mirror_block_good = 0;
        qx5_bytearray_P_warning = qx5_bytearray_P_error = 0;
        qx5_bytearray_R_main_block_good = qx5_bytearray_R_mirror_block_good = 0;
        qx5_bytearray_R_warning = qx5_bytearray_R_error = 0;
        initialize_bytearray_P();
        initialize_bytearray_R();
        initialize_bytearray_F();
    }
    // BYTEP_0 holds the main block and BYTEP_1 the mirror block.
    std::string main_P() const { return data_dir_ + "/BYTEP_0"; }
    std::string mirror_P() const { return data_dir_ + "/BYTEP_1"; }
    // The names as the runtime prints them: "../qx5_data/..." below the terminal root.
    std::string printed_main_P() const { return root_ + "/../qx5_data/BYTEP_0"; }
    std::string printed_mirror_P() const { return root_ + "/../qx5_data/BYTEP_1"; }

    // Owns the temporary directory that holds the root, the data directory and any extra files.
    TempDir tmp_;
    std::string root_, data_dir_, device_;
    ScopedTerminalRoot *terminal_root_ = nullptr;
};

TEST(Crc32Mpeg2, CheckValueAndEmptyBuffer)
{
    // 0x0376E6E7 is the published check value for CRC-32/MPEG-2 over "123456789". For an empty
    // buffer the result is the initial value 0xFFFFFFFF, since this variant applies no final XOR.
    EXPECT_EQ(0x0376E6E7u, qx5_crc32_mpeg2("123456789", 9));
    EXPECT_EQ(0xFFFFFFFFu, qx5_crc32_mpeg2("", 0));
}

TEST_F(PersistentTest, SaveWritesMarkerChecksumAndDataInBothFiles)
{
    const std::string data = pattern(QX5_BYTEP_SIZE, 1);
    set_array(BYTEP, data);
    int saved = 0;
    console_of([&] { saved = save_bytearray_P(); });
    EXPECT_EQ(1, saved);
    for (const std::string &file : {main_P(), mirror_P()}) {
        const std::string block = ReadFile(file);
        ASSERT_EQ((size_t)QX5_BLOCK_P_SIZE, block.size()) << file;
        EXPECT_EQ(std::string("\x64\x6F\x6F\x47", 4), block.substr(0, 4)) << file;
        EXPECT_EQ(le32(qx5_crc32_mpeg2(data.data(), data.size())), block.substr(4, 4)) << file;
        EXPECT_TRUE(block.substr(8) == data) << file;
    }
    EXPECT_EQ(1, qx5_bytearray_P_main_block_good);
    EXPECT_EQ(1, qx5_bytearray_P_mirror_block_good);

    // Clears BYTEP first, so the equality at the end proves the data came from the files.
    initialize_bytearray_P();
    console_of([] { load_bytearray_P(); });
    EXPECT_EQ(1, qx5_bytearray_P_main_block_good);
    EXPECT_EQ(1, qx5_bytearray_P_mirror_block_good);
    EXPECT_EQ(0, qx5_bytearray_P_warning);
    EXPECT_EQ(0, qx5_bytearray_P_error);
    EXPECT_TRUE(bytes_of(BYTEP, QX5_BYTEP_SIZE) == data);
}

// Names how each P file is prepared, plus the flags and the data source expected after loading.
struct LoadCase {
    const char *name;
    const char *main;    // "valid", "missing", "badcrc", "swapped", "short", "oversize", "empty"
    const char *mirror;
    int main_good, mirror_good, warning, error;
    char source;  // 'm' main data, 'r' mirror data, '0' zeros
};

// "valid" and "missing" match none of the branches and yield a plain block.
std::string make_file(const std::string &kind, const std::string &data)
{
    std::string block = block_of(data);
    // Flips the lowest bit of data byte 1000, just past the eight-byte header, so the stored
    // checksum no longer fits. The data must be longer than 1000 bytes.
    if (kind == "badcrc") block[8 + 1000] ^= 0x01;
    // Puts a different four-byte value in place of the marker, leaving the checksum and data
    // intact.
    if (kind == "swapped") block.replace(0, 4, le32(0x646F6F47u));
    if (kind == "short") block.resize(block.size() / 2);
    if (kind == "oversize") block += std::string(100, 'x');
    if (kind == "empty") block.clear();
    return block;
}

// Test lists name a case by its name, not by the bytes of its record.
void PrintTo(const LoadCase &c, std::ostream *os)
{
    *os << c.name;
}

class PersistentLoadTest : public PersistentTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PersistentLoadTest, FlagsAndContents)
{
    const LoadCase &c = GetParam();
    const std::string main_data = pattern(QX5_BYTEP_SIZE, 2);
    const std::string mirror_data = pattern(QX5_BYTEP_SIZE, 3);
    // A "missing" file is simply not written; each test starts with an empty data directory.
    if (std::string(c.main) != "missing") WriteFile(main_P(), make_file(c.main, main_data));
    if (std::string(c.mirror) != "missing") WriteFile(mirror_P(), make_file(c.mirror, mirror_data));

    console_of([] { load_bytearray_P(); });
    EXPECT_EQ(c.main_good, qx5_bytearray_P_main_block_good) << c.name;
    EXPECT_EQ(c.mirror_good, qx5_bytearray_P_mirror_block_good) << c.name;
    EXPECT_EQ(c.warning, qx5_bytearray_P_warning) << c.name;
    EXPECT_EQ(c.error, qx5_bytearray_P_error) << c.name;
    const std::string expected = c.source == 'm' ? main_data : c.source == 'r' ? mirror_data : std::string(QX5_BYTEP_SIZE, '\0');
    EXPECT_TRUE(bytes_of(BYTEP, QX5_BYTEP_SIZE) == expected) << c.name;
}

// Across the table, the warning is set whenever either copy is not good, and the error only when
// neither is. The array takes the main data if the main block is good, otherwise the mirror's,
// otherwise it stays zero. The oversize case shows that bytes past a full block do not reject the
// main block.
INSTANTIATE_TEST_SUITE_P(
    Cases, PersistentLoadTest,
    ::testing::Values(LoadCase{"both_missing", "missing", "missing", 0, 0, 1, 1, '0'},
                      LoadCase{"both_valid", "valid", "valid", 1, 1, 0, 0, 'm'},
                      LoadCase{"main_badcrc_mirror_valid", "badcrc", "valid", 0, 1, 1, 0, 'r'},
                      LoadCase{"main_valid_mirror_missing", "valid", "missing", 1, 0, 1, 0, 'm'},
                      LoadCase{"main_swapped_marker", "swapped", "missing", 0, 0, 1, 1, '0'},
                      LoadCase{"main_short_mirror_valid", "short", "valid", 0, 1, 1, 0, 'r'},
                      LoadCase{"main_empty_mirror_badcrc", "empty", "badcrc", 0, 0, 1, 1, '0'},
                      LoadCase{"main_oversize", "oversize", "swapped", 1, 0, 1, 0, 'm'}),
    [](const ::testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

// When the main copy is bad and the mirror good, the bad main is rewritten first. A cut during
// that write still leaves the good mirror.
TEST_F(PersistentTest, MainBadMirrorGoodThenSaveWritesMainFirst)
{
    const std::string old_data = pattern(QX5_BYTEP_SIZE, 4);
    WriteFile(main_P(), make_file("badcrc", old_data));
    WriteFile(mirror_P(), block_of(old_data));
    console_of([] { load_bytearray_P(); });
    ASSERT_EQ(0, qx5_bytearray_P_main_block_good);
    ASSERT_EQ(1, qx5_bytearray_P_mirror_block_good);

    int saved = 0;
    const std::string out = console_of([&] { saved = save_bytearray_P(); });
    EXPECT_EQ(1, saved);
    // The order of the writes is read from where each "writing file" line appears in the console
    // text.
    const size_t main_at = out.find("writing file " + printed_main_P() + ": ");
    const size_t mirror_at = out.find("writing file " + printed_mirror_P() + ": ");
    ASSERT_NE(std::string::npos, main_at) << out;
    ASSERT_NE(std::string::npos, mirror_at) << out;
    EXPECT_LT(main_at, mirror_at) << out;

    // With the main block good again, the next save goes mirror first.
    const std::string next = console_of([&] { saved = save_bytearray_P(); });
    EXPECT_EQ(1, saved);
    EXPECT_LT(next.find("writing file " + printed_mirror_P()), next.find("writing file " + printed_main_P())) << next;
    EXPECT_NE(std::string::npos, next.find("65008 bytes written\n")) << next;
}

// Removing the data directory makes every file open fail.
TEST_F(PersistentTest, SaveWithoutDataDirectoryFailsAndClearsFlags)
{
    // With the main block flagged good, the save begins with the mirror.
    qx5_bytearray_P_main_block_good = 1;
    qx5_bytearray_P_mirror_block_good = 1;
    std::filesystem::remove_all(data_dir_);
    int saved = -1;
    const std::string out = console_of([&] { saved = save_bytearray_P(); });
    EXPECT_EQ(0, saved);
    EXPECT_EQ(0, qx5_bytearray_P_mirror_block_good);
    // The first write failed, so the main block was left alone and is still what it was.
    EXPECT_EQ(1, qx5_bytearray_P_main_block_good);
    EXPECT_NE(std::string::npos, out.find("error: could not open file " + printed_mirror_P() + "\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("writing file " + printed_main_P())) << out;
}

// The two persistent arrays as the power-cut test sees them.
struct ArrayUnderTest {
    const char *name;
    size_t data_size;
    unsigned char *array;
    void (*load)();
    int (*save)();
    // The P files are truncated when a block is rewritten; the R blocks are rewritten in place.
    bool truncates;
};

const ArrayUnderTest kArrays[] = {
    {"P", QX5_BYTEP_SIZE, BYTEP, load_bytearray_P, save_bytearray_P, true},
    {"R", QX5_BYTER_SIZE, BYTER, load_bytearray_R, save_bytearray_R, false},
};

// Power failure in the middle of a save, for start states with the main block good (mirror
// written first) and bad (main written first): the next load finds the old or the new contents
// in full, flagged good, never a mixture.
TEST_F(PersistentTest, SaveCutAtAnyByteLeavesOldOrNewContents)
{
    for (const ArrayUnderTest &a : kArrays) {
        // S is one full block, header plus data. A complete save writes 2 * S bytes: the first
        // block, then the second.
        const size_t S = QX5_BLOCK_HEADER_SIZE + a.data_size;
        const std::string old_data = pattern(a.data_size, 5);
        const std::string new_data = pattern(a.data_size, 6);
        // k is the number of bytes the save may write before the cut. The list covers points
        // inside the marker (1 to 3), the checksum end (7, 8), each side of the first block's end
        // (S - 1 to S + 9) and the complete save (2 * S).
        std::vector<size_t> cuts = {0, 1, 3, 4, 7, 8, 9, 100, S - 1, S, S + 1, S + 4, S + 5, S + 8, S + 9, 2 * S - 1, 2 * S};
        // Adds cuts spread over both blocks; a stride of data_size / 16 + 1 gives about 32 more.
        for (size_t k = 1021; k < 2 * S; k += a.data_size / 16 + 1) cuts.push_back(k);

        for (bool main_bad_before : {false, true}) {
            for (size_t k : cuts) {
                const std::string label = std::string(a.name) + (main_bad_before ? ", main bad" : ", main good") +
                                          ", cut after " + std::to_string(k) + " bytes";
                // A bad main block makes the load take the mirror and clear the main-good flag,
                // which makes the save write the main block first.
                const std::string old_main = main_bad_before ? make_file("badcrc", old_data) : block_of(old_data);
                // P keeps its two blocks in separate files; R keeps both back to back in the
                // device file, main first.
                if (a.array == BYTEP) {
                    WriteFile(main_P(), old_main);
                    WriteFile(mirror_P(), block_of(old_data));
                } else {
                    WriteFile(device_, old_main + block_of(old_data));
                }
                // Flags and arrays are cleared so they reflect only the files just written, and
                // the array is checked to hold the old data before the save.
                reset_state();
                console_of(a.load);
                ASSERT_TRUE(bytes_of(a.array, a.data_size) == old_data) << label;

                set_array(a.array, new_data);
                qx5test::PowerCut::Arm(k);
                qx5_persistent_set_writer(qx5test::PowerCut::Writer);
                int saved = -1;
                console_of([&] { saved = a.save(); });
                // Reset right after the save, so the following load and the next iteration do not
                // use the cut writer.
                qx5_persistent_set_writer(nullptr);
                // The save reports success only when all 2 * S bytes went through.
                EXPECT_EQ(k >= 2 * S ? 1 : 0, saved) << label;

                reset_state();
                console_of(a.load);
                const std::string loaded = bytes_of(a.array, a.data_size);
                // Below S the first block written is incomplete, but the other one is still the
                // old valid copy. From S on, a main block written first is complete and new. A
                // truncated P main file cannot stay old and valid, so the load falls back to the
                // new mirror.
                if (k < S)
                    EXPECT_TRUE(loaded == old_data) << label;
                else if (k >= 2 * S || main_bad_before || a.truncates)
                    EXPECT_TRUE(loaded == new_data) << label;
                else  // a main block rewritten in place may still be the old one after a complete mirror
                    EXPECT_TRUE(loaded == old_data || loaded == new_data) << label;
                // Whatever the cut, at least one copy loads as good and the error flag stays
                // clear.
                EXPECT_TRUE(a.array == BYTEP ? (qx5_bytearray_P_main_block_good || qx5_bytearray_P_mirror_block_good)
                                             : (qx5_bytearray_R_main_block_good || qx5_bytearray_R_mirror_block_good))
                    << label;
                EXPECT_EQ(0, a.array == BYTEP ? qx5_bytearray_P_error : qx5_bytearray_R_error) << label;
            }
        }
    }
}

// Describes the single device file holding the main block followed by the mirror block.
struct RetentiveLoadCase {
    const char *name;
    const char *file;  // contents: "both", "main_only", "mirror_only", "none", "missing"
    int main_good, mirror_good, warning, error;
    char source;
};

void PrintTo(const RetentiveLoadCase &c, std::ostream *os)
{
    *os << c.name;
}

class RetentiveLoadTest : public PersistentTest, public ::testing::WithParamInterface<RetentiveLoadCase> {};

TEST_P(RetentiveLoadTest, FlagsAndContents)
{
    const RetentiveLoadCase &c = GetParam();
    const std::string main_data = pattern(QX5_BYTER_SIZE, 9);
    const std::string mirror_data = pattern(QX5_BYTER_SIZE, 10);
    // "none" writes 100 bytes of 0xFF, too short and without a marker. "mirror_only" spoils only
    // the main block's marker.
    const std::string f = c.file;
    if (f == "missing")
        unlink(device_.c_str());
    else if (f == "both")
        WriteFile(device_, block_of(main_data) + block_of(mirror_data));
    else if (f == "main_only")
        WriteFile(device_, block_of(main_data));  // a short file: the mirror was never written
    else if (f == "mirror_only")
        WriteFile(device_, make_file("swapped", main_data) + block_of(mirror_data));
    else
        WriteFile(device_, std::string(100, '\xFF'));

    console_of([] { load_bytearray_R(); });
    EXPECT_EQ(c.main_good, qx5_bytearray_R_main_block_good) << c.name;
    EXPECT_EQ(c.mirror_good, qx5_bytearray_R_mirror_block_good) << c.name;
    EXPECT_EQ(c.warning, qx5_bytearray_R_warning) << c.name;
    EXPECT_EQ(c.error, qx5_bytearray_R_error) << c.name;
    const std::string expected = c.source == 'm' ? main_data : c.source == 'r' ? mirror_data : std::string(QX5_BYTER_SIZE, '\0');
    EXPECT_TRUE(bytes_of(BYTER, QX5_BYTER_SIZE) == expected) << c.name;
}

// Follows the same flag rules as the P table: warning unless both are good, error only when
// neither is.
INSTANTIATE_TEST_SUITE_P(Cases, RetentiveLoadTest,
                         ::testing::Values(RetentiveLoadCase{"both", "both", 1, 1, 0, 0, 'm'},
                                           RetentiveLoadCase{"main_only", "main_only", 1, 0, 1, 0, 'm'},
                                           RetentiveLoadCase{"mirror_only", "mirror_only", 0, 1, 1, 0, 'r'},
                                           RetentiveLoadCase{"none", "none", 0, 0, 1, 1, '0'},
                                           RetentiveLoadCase{"unreadable", "missing", 0, 0, 1, 1, '0'}),
                         [](const ::testing::TestParamInfo<RetentiveLoadCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(PersistentTest, UnreadableEepromPrintsItsText)
{
    // Without the device file, both the load and the save print the same open error under their
    // own heading.
    unlink(device_.c_str());
    int saved = -1;
    const std::string out = console_of([&] {
        load_bytearray_R();
        saved = save_bytearray_R();
    });
    EXPECT_EQ(0, saved);
    EXPECT_NE(std::string::npos, out.find("reading eeprom file: error: could not open eeprom file")) << out;
    EXPECT_NE(std::string::npos, out.find("writing eeprom file: error: could not open eeprom file")) << out;
}

// A file that is not there is what a first start finds, and the line after the error says so; a
// file that cannot be opened for another reason (its directory is a plain file) keeps the error
// without that remark, and so does a failed write.
TEST_F(PersistentTest, AMissingFileIsNamedAsAFirstStartAndNothingElseIs)
{
    const std::string remark = "(no such file: expected on a first start, before anything was saved)\n";
    // Counts occurrences, including overlapping ones, by restarting the search one byte past each
    // match.
    auto count = [](const std::string &text, const std::string &part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    // No device and an empty data directory make three missing files: both P files and the EEPROM
    // file.
    unlink(device_.c_str());
    std::filesystem::remove_all(data_dir_);
    std::filesystem::create_directories(data_dir_);
    std::string out = console_of([] {
        load_bytearray_P();
        load_bytearray_R();
    });
    EXPECT_EQ(count(out, remark), 3u) << "both P files and the EEPROM file: " << out;
    // The remark follows the EEPROM open error on the next line, indented by two spaces.
    EXPECT_NE(out.find("could not open eeprom file\n  " + remark), std::string::npos) << out;

    // A failed write is not a first start, so no remark is printed.
    out = console_of([] { (void)save_bytearray_R(); });
    EXPECT_NE(out.find("writing eeprom file: error: could not open eeprom file"), std::string::npos) << out;
    EXPECT_EQ(count(out, remark), 0u) << out;

    // A plain file in place of the data directory makes each open fail with ENOTDIR rather than
    // ENOENT. Both P files then report errors without the remark.
    std::filesystem::remove_all(data_dir_);
    qx5test::WriteFile(data_dir_, "not a directory");
    out = console_of([] { load_bytearray_P(); });
    EXPECT_EQ(count(out, "error: could not open file "), 2u) << out;
    EXPECT_EQ(count(out, remark), 0u) << out;
}

// An "eeprom" symbolic link in the data directory is kept as the retentive file, named through
// "../qx5_data" and not through its target, and no shell command is issued.
TEST_F(PersistentTest, RetentiveFileIsTheLinkWhenItIsASymbolicLink)
{
    const std::string target = tmp_.file("board_eeprom");
    const std::string data = pattern(QX5_BYTER_SIZE, 11);
    WriteFile(target, block_of(data) + block_of(data));
    ASSERT_EQ(0, symlink(target.c_str(), (data_dir_ + "/eeprom").c_str()));
    console_of([] { qx5_select_retentive_file(); });
    EXPECT_EQ(root_ + "/../qx5_data/eeprom", qx5_retentive_file());
    EXPECT_TRUE(shell_commands.empty());
    console_of([] { load_bytearray_R(); });
    EXPECT_EQ(1, qx5_bytearray_R_main_block_good);
    EXPECT_TRUE(bytes_of(BYTER, QX5_BYTER_SIZE) == data);
}

// A plain "eeprom" file is removed through the shell runner and the device is chosen. Because the
// runner only records, the file itself stays.
TEST_F(PersistentTest, PlainEepromFileIsRemovedAndTheDeviceUsed)
{
    WriteFile(data_dir_ + "/eeprom", "stale");
    console_of([] { qx5_select_retentive_file(); });
    ASSERT_EQ(1u, shell_commands.size());
    EXPECT_EQ("rm " + root_ + "/../qx5_data/eeprom", shell_commands[0]);
    EXPECT_EQ(device_, qx5_retentive_file());
}

TEST_F(PersistentTest, MissingEepromLinkMeansTheDevice)
{
    console_of([] { qx5_select_retentive_file(); });
    EXPECT_TRUE(shell_commands.empty());
    EXPECT_EQ(device_, qx5_retentive_file());
}

// BYTEF has no storage: save returns 0 and load leaves the contents, while only initialisation
// zeroes it.
TEST_F(PersistentTest, FlagArrayIsNotPersistent)
{
    BYTEF[0] = 0x5A;
    EXPECT_EQ(0, save_bytearray_F());
    console_of([] { load_bytearray_F(); });
    EXPECT_EQ(0x5A, BYTEF[0]);
    initialize_bytearray_F();
    EXPECT_EQ(0, BYTEF[0]);
}

}  // namespace
