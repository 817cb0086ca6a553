// Power cuts while the station writes its files: replacement files (saved text and Uxx parameter
// files, calibration downloads) cut at every byte they write, against the simulated devices.
// What the next start finds is the old file whole or the new one whole, never a mixture.
#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "R8K2_EOL_Calibrations.h"
#include "R8K2_PDICT.h"
#include "R8K2_PTXT.h"
#include "R8K2_PUXX.h"
#include "R8K2_support_functions.h"
#include "qx5_parameter_test_support.h"
#include "qx5_power_cut.h"
#include "qx5_test_support.h"

namespace {

using qx5test::ExpectOldOrNewAtEveryCut;
using qx5test::ParameterBench;
using qx5test::PowerCut;

constexpr unsigned kNode = ParameterBench::kTerminalNode;
constexpr unsigned kUnit = ParameterBench::kControllerUnit;
constexpr unsigned kCalibration = 4;

TEST(PowerCut, ReplacementFileOfManyWritesIsOldOrNewWhole)
{
    // Larger than the stream's buffer, so that the file reaches the disk in several writes.
    qx5test::TempDir dir;
    std::string text;
    for (int i = 0; text.size() < 9000; ++i) text += "line " + std::to_string(i) + "\n";
    const auto save = [&] {
        R8K2_ReplacementFile out;
        if (!out.Open(dir.file("data.txt").c_str())) return false;
        for (size_t at = 0; at < text.size(); at += 1000) {
            const size_t n = std::min<size_t>(1000, text.size() - at);
            if (fwrite(text.data() + at, 1, n, out.file()) != n) return false;
        }
        return out.Commit();
    };
    for (const std::string &old : {std::string("old contents\n"), PowerCut::kMissing}) {
        // Every byte of the writes' edges; in between, a stride keeps the saves few.
        EXPECT_EQ(ExpectOldOrNewAtEveryCut(dir.file("data.txt"), old, save, 97), text.size());
    }
}

class PowerCutBench : public ::testing::Test {
protected:
    std::string Path(const std::string &name) const { return bench.bench.root() + "/" + name; }
    ParameterBench bench;
    qx5test::StatusRecorder status;
};

TEST_F(PowerCutBench, UxxSave)
{
    for (unsigned i = 0; i < 7; ++i) {
        const uint8_t b[2] = {(uint8_t)(i * 37), (uint8_t)(i == 3 ? 0x80 : 0)};
        ASSERT_TRUE(bench.controller().Write(R8K2_MEM_CLASS_WORDP, 2 * i, b, 2));
    }
    const std::string path = Path("set.U03");
    const auto save = [&] { return R8K2_PUXX_SaveParameters(kUnit, "PO", 0, 6, path.c_str()) == 0; };
    for (const std::string &old : {std::string(":PO 0\nPO...1:      1\n"), PowerCut::kMissing})
        EXPECT_GT(ExpectOldOrNewAtEveryCut(path, old, save), 0u);
}

TEST_F(PowerCutBench, TextParameterSave)
{
    const std::string dictionary_path = Path("station.dict");
    qx5test::WriteFile(dictionary_path, qx5test::Qx5Dictionary({"a;INT;2;M;0", "b;INT;2;M;2", "c;BOOL;1;M;4"}));
    R8K2_PDICT_ObjectStoreStruct_t *raw = nullptr;
    const R8K2_ERR_t parsed = R8K2_PDICT_ParseFile(&raw, dictionary_path.c_str(), 0);
    std::unique_ptr<R8K2_PDICT_ObjectStoreStruct_t, void (*)(R8K2_PDICT_ObjectStoreStruct_t *)> dictionary(
        raw, R8K2_PDICT_Free);
    ASSERT_EQ(parsed, 0);
    ASSERT_TRUE(bench.terminal().WriteValue(1, 0, 2, 0xFFFE));
    ASSERT_TRUE(bench.terminal().WriteValue(1, 2, 2, 7));
    const std::string path = Path("saved.txt");
    const auto save = [&] { return R8K2_PTXT_SaveParameters(kNode, kUnit, path.c_str(), dictionary.get()) == 0; };
    // An old file names the variables that are saved again; without one, every variable is saved.
    for (const std::string &old : {std::string("b = 1\na = 2\n"), PowerCut::kMissing})
        EXPECT_GT(ExpectOldOrNewAtEveryCut(path, old, save), 0u);
}

TEST_F(PowerCutBench, CalibrationDownload)
{
    std::vector<uint8_t> pattern(64);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = (uint8_t)(i * 7 + 1);
    ASSERT_TRUE(bench.controller().Write(R8K2_MEM_CLASS_CALIBRATION, 0, pattern.data(), pattern.size()));
    const std::string path = Path("cal.bin");
    // Three zero words first, then two records of four words.
    const auto save = [&] {
        return R8K2_EOL_Calibrations_CalibrationDownload(kCalibration, kUnit, 3, 0, 1, 4, path.c_str()) == 0;
    };
    for (const std::string &old : {std::string("previous calibration"), PowerCut::kMissing})
        EXPECT_EQ(ExpectOldOrNewAtEveryCut(path, old, save), 22u);
}

}  // namespace
