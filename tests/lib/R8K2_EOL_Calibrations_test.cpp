// Calibration transfer against the simulated controller's calibration area on the virtual bus.
#include "R8K2_EOL_Calibrations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx5_parameter_test_support.h"

namespace {

using qx5test::ParameterBench;
using qx5test::StatusRecorder;

// The bus unit of the bench's controller; the upload tests use kUnit + 1 for a second controller
// that starts empty.
constexpr unsigned kUnit = ParameterBench::kControllerUnit;
// The parameter type the download accepts; the argument test shows type 5 refused with -70 and a
// reported -3.
constexpr unsigned kCalibration = 4;

class CalibrationBench : public ::testing::Test {
protected:
    // Runs before each test, so every test starts with the same controller contents.
    void SetUp() override
    {
        // A recognisable pattern over the first records.
        std::vector<uint8_t> pattern(512);
        // The cast keeps the low byte, so byte 2 holds 15 and byte 37 holds 4 (260 - 256); the
        // pattern lets a zero prefix in a file be told apart from the record data.
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = (uint8_t)(i * 7 + 1);
        // ASSERT here stops the test when the seed write fails, so no case compares files against
        // an unseeded controller.
        ASSERT_TRUE(bench.controller().Write(R8K2_MEM_CLASS_CALIBRATION, 0, pattern.data(), pattern.size()));
    }
    std::string Path(const std::string &name) const { return bench.bench.root() + "/" + name; }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions that
    // return void.
    std::string Memory(qx5sim::KbtMemorySim &c, unsigned offset, unsigned size)
    {
        // The string is sized first so that &bytes[0] points at size writable bytes for the read.
        std::string bytes(size, '\0');
        EXPECT_TRUE(c.Read(R8K2_MEM_CLASS_CALIBRATION, offset, reinterpret_cast<uint8_t *>(&bytes[0]), size));
        return bytes;
    }

    ParameterBench bench;
    StatusRecorder status;
};

TEST_F(CalibrationBench, DownloadWritesTheZeroPrefixAndTheRecords)
{
    struct Case {
        unsigned itemoffset, start, end, words;
        unsigned reads;  // requests of the transfer
    } cases[] = {
        {0, 0, 0, 4, 2},   // offsets 0 and 4, an 8-byte file
        {3, 0, 1, 4, 4},   // 6 zero bytes first
        {1, 0, 1, 4, 4},   // a zero piece of 2 shifts the reads: 4, 4, 4, 4
        {0, 2, 4, 3, 6},   // records of 6 bytes: a piece of 4 and one of 2
        {12, 2, 3, 6, 6},  // file offsets equal memory offsets
        {0, 5, 4, 4, 0},   // no record: an empty file
    };
    const std::string path = Path("cal.bin");
    for (const Case &c : cases) {
        // The read counter accumulates over the cases, so each case measures only its own requests
        // against this snapshot.
        const unsigned before = bench.controller().Counters().reads;
        ASSERT_EQ(R8K2_EOL_Calibrations_CalibrationDownload(kCalibration, kUnit, c.itemoffset, c.start, c.end, c.words,
                                                            path.c_str()),
                  0)
            << c.itemoffset << " " << c.start;
        // A record is 2 * words bytes. For {0, 2, 4, 3}: bytes = 6 and size = 3 * 6 = 18, read
        // from memory offset 12. The item offset counts words, so it adds 2 * itemoffset zero
        // bytes. With start 5 and end 4, size is 0, so the file is empty.
        const unsigned bytes = 2 * c.words, size = (c.end + 1 - c.start) * bytes;
        EXPECT_EQ(qx5test::ReadFile(path), std::string(2 * c.itemoffset, '\0') + Memory(bench.controller(), c.start * bytes, size))
            << c.itemoffset << " " << c.start;
        EXPECT_EQ(bench.controller().Counters().reads - before, c.reads) << c.itemoffset << " " << c.start;
        EXPECT_EQ(StatusRecorder::Last(status.calibrations).text, "Downloading calibration parameters completed");
    }
}

TEST_F(CalibrationBench, DownloadAndUploadRoundTripIntoAFreshController)
{
    // Records 2 to 9 of 6 words, with the item offset that makes the file an image of memory.
    const std::string path = Path("cal.bin");
    // 12 words of prefix make 24 zero bytes, and 8 records of 12 bytes make 96, which gives the
    // 120 checked next.
    ASSERT_EQ(R8K2_EOL_Calibrations_CalibrationDownload(kCalibration, kUnit, 12, 2, 9, 6, path.c_str()), 0);
    EXPECT_EQ(qx5test::FileSize(path), 120);
    qx5sim::KbtMemorySim &fresh = bench.AddController(kUnit + 1);
    ASSERT_EQ(R8K2_EOL_Calibrations_CalibrationUpload(kUnit + 1, 12, 2, 9, 6, path.c_str()), 0);
    EXPECT_EQ(Memory(fresh, 0, 24), std::string(24, '\0')) << "before the range nothing was written";
    EXPECT_EQ(Memory(fresh, 24, 96), Memory(bench.controller(), 24, 96));
    EXPECT_EQ(qx5test::ReadFile(path).substr(24), Memory(fresh, 24, 96)) << "file = memory";
    EXPECT_EQ(Memory(fresh, 120, 8), std::string(8, '\0')) << "nor after it";
    // Each 12-byte record goes out in 3 pieces of 4 bytes; 8 records need 24 writes.
    EXPECT_EQ(fresh.Counters().writes, 24u) << "three pieces a record";
    EXPECT_EQ(StatusRecorder::Last(status.calibrations).text, "Uploading calibration parameters completed");
    std::vector<unsigned> percents;
    for (const auto &r : status.calibrations)
        if (r.text == "Uploading calibration parameters...") percents.push_back(r.percent);
    // One progress report per written piece. The last one is sent before the 24th piece, after 92
    // bytes: (92 * 100) / 96 = 95.
    ASSERT_EQ(percents.size(), 24u);
    EXPECT_EQ(percents.front(), 0u);
    EXPECT_EQ(percents[1], 4u) << "(4 * 100) / 96";
    EXPECT_EQ(percents.back(), 95u);
}

TEST_F(CalibrationBench, ArgumentsAreCheckedBeforeAnythingIsOpened)
{
    const std::string path = Path("cal.bin");
    struct Case {
        unsigned partype, itemoffset, start, end, words;
        R8K2_ERR_t result;
        int reported;
    } cases[] = {
        {kCalibration, 0, 0, 0, 29, -70, -3},      // record length
        {5, 0, 0, 0, 4, -70, -3},                  // the black box
        {kCalibration, 0, 5, 3, 4, -70, -70},      // a wrapped range
        {kCalibration, 0, 0, 8192, 4, -70, -70},   // beyond the 16-bit offsets
        {kCalibration, 0x8001, 0, 0, 4, -70, -70}, // a zero prefix beyond them
    };
    for (const Case &c : cases) {
        EXPECT_EQ(R8K2_EOL_Calibrations_CalibrationDownload(c.partype, kUnit, c.itemoffset, c.start, c.end, c.words,
                                                            path.c_str()),
                  c.result)
            << c.partype << " " << c.end << " " << c.words;
        EXPECT_EQ(StatusRecorder::Last(status.calibrations).value, c.reported);
        // A refused argument must leave no file behind, since the checks come before the file is
        // opened.
        EXPECT_FALSE(qx5test::FileExists(path));
    }
    EXPECT_EQ(R8K2_EOL_Calibrations_CalibrationDownload(kCalibration, kUnit, 0, 0, 0, 4, nullptr), -3);
    EXPECT_EQ(R8K2_EOL_Calibrations_CalibrationUpload(kUnit, 0, 0, 0, 4, nullptr), -3);
    // A directory as the target fails with -112 instead of the argument code -70.
    EXPECT_EQ(R8K2_EOL_Calibrations_CalibrationDownload(kCalibration, kUnit, 0, 0, 0, 4, bench.bench.root().c_str()), -112)
        << "a directory";
    // None of the calls above sent a request to the controller.
    EXPECT_EQ(bench.controller().Counters().reads, 0u);
}

TEST_F(CalibrationBench, UploadRefusesAShortOrMissingFileBeforeAnyWrite)
{
    // 15 bytes are short of the 24 at which record 2 of 8 bytes ends, so the upload stops before
    // its first write.
    qx5test::WriteFile(Path("short.bin"), std::string(15, 'x'));
    EXPECT_EQ(R8K2_EOL_Calibrations_CalibrationUpload(kUnit, 0, 2, 2, 4, Path("short.bin").c_str()), -112);
    EXPECT_EQ(bench.controller().Counters().writes, 0u);
    EXPECT_EQ(StatusRecorder::Last(status.calibrations).text,
              "Error: R8K2_EOL_CalibrationUpload() - last record address out of " + Path("short.bin") + " file boundary");
    // Read from a zero prefix beyond the range start, the content would run past the end.
    qx5test::WriteFile(Path("image.bin"), std::string(24, 'x'));
    EXPECT_EQ(R8K2_EOL_Calibrations_CalibrationUpload(kUnit, 8, 2, 2, 4, Path("image.bin").c_str()), 0);
    // 24 bytes hold a 16-byte prefix (item offset 8) plus one 8-byte record; a 20-byte prefix
    // leaves only 4 bytes.
    EXPECT_EQ(R8K2_EOL_Calibrations_CalibrationUpload(kUnit, 10, 2, 2, 4, Path("image.bin").c_str()), -112);
    // The two writes come from the accepted upload above: one 8-byte record in two pieces.
    EXPECT_EQ(bench.controller().Counters().writes, 2u);
    EXPECT_EQ(R8K2_EOL_Calibrations_CalibrationUpload(kUnit, 0, 0, 0, 4, Path("none.bin").c_str()), -112);
    EXPECT_EQ(R8K2_EOL_Calibrations_CalibrationUpload(kUnit, 0, 0, 0, 4, bench.bench.root().c_str()), -112);
    EXPECT_EQ(bench.controller().Counters().writes, 2u);
    // 29 words are refused by the download only.
    qx5test::WriteFile(Path("long.bin"), std::string(58, 'y'));
    // The upload accepts the 29-word record that the download refuses, and writes all 58 bytes.
    EXPECT_EQ(R8K2_EOL_Calibrations_CalibrationUpload(kUnit, 0, 0, 0, 29, Path("long.bin").c_str()), 0);
    EXPECT_EQ(Memory(bench.controller(), 0, 58), std::string(58, 'y'));
}

TEST_F(CalibrationBench, UnansweredRequestsAreTriedThreeTimes)
{
    const std::string path = Path("cal.bin");
    // Two requests are dropped, so only the third try of the first request is answered.
    bench.controller().DropNextRequests(2);
    ASSERT_EQ(R8K2_EOL_Calibrations_CalibrationDownload(kCalibration, kUnit, 0, 0, 0, 2, path.c_str()), 0);
    EXPECT_EQ(qx5test::ReadFile(path), Memory(bench.controller(), 0, 4)) << "the third try was answered";

    const std::string old = "old calibration";
    qx5test::WriteFile(path, old);
    // All three tries go unanswered, so the download fails with -1.
    bench.controller().DropNextRequests(3);
    EXPECT_EQ(R8K2_EOL_Calibrations_CalibrationDownload(kCalibration, kUnit, 0, 0, 1, 2, path.c_str()), -1);
    EXPECT_EQ(StatusRecorder::Last(status.calibrations).text, "Calibration error");
    EXPECT_EQ(StatusRecorder::Last(status.calibrations).value, -1);
    // A failed download leaves the earlier file unchanged.
    EXPECT_EQ(qx5test::ReadFile(path), old) << "a failed download keeps the old file";
}

}  // namespace
