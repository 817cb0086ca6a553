/*
 * Simulates a power cut during file saves by limiting how many bytes a replacement writer lets
 * through. Arm resets the file-scope counters and the watched path. Writer passes writes on until
 * the budget is spent, then takes one snapshot of the watched file and fails every later call with
 * EIO. ExpectOldOrNewAtEveryCut installs Writer and runs the save uncut to learn its byte total
 * and the files it leaves. It then repeats the save from the old contents with a cut at each
 * chosen position, and finally restores the previous writer.
 */
#include "qx5_power_cut.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "R8K2_support_functions.h"
#include "qx5_test_support.h"

namespace qx5test {

namespace {

// Bytes still allowed through; zero means the next write is refused.
size_t budget = 0;
size_t written = 0;
bool happened = false;
std::string watched;
std::string found;

// The file and every file whose name starts with its name (where a temporary copy would be).
std::set<std::string> EntriesBeside(const std::string &path)
{
    const std::filesystem::path p(path);
    const std::string base = p.filename().string();
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(p.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        // Prefix match, so the path itself and names such as path.tmp are included, and the sets
        // from before and after a save can be compared.
        if (name.compare(0, base.size(), base) == 0) names.insert(name);
    }
    return names;
}

void Restore(const std::string &path, const std::string &contents)
{
    // kMissing marks an absent file, so restoring it removes the file instead of writing that
    // text.
    if (contents == PowerCut::kMissing)
        unlink(path.c_str());
    else
        WriteFile(path, contents);
}

}  // namespace

const std::string PowerCut::kMissing = "<no file>";

void PowerCut::Arm(size_t bytes, const std::string &file)
{
    budget = bytes;
    written = 0;
    happened = false;
    watched = file;
    found.clear();
}

ssize_t PowerCut::Writer(int fd, const void *data, size_t length)
{
    if (budget == 0) {
        // The snapshot is taken only at the first refused write; later refusals keep the state
        // that the next start would find.
        if (!happened && !watched.empty()) found = FileExists(watched) ? ReadFile(watched) : kMissing;
        happened = true;
        errno = EIO;
        return -1;
    }
    // A write is shortened to the budget, so a cut can fall inside one call: with budget 3 and
    // length 10, 3 bytes are written and the next call fails.
    const ssize_t n = write(fd, data, std::min(length, budget));
    if (n > 0) {
        budget -= (size_t)n;
        written += (size_t)n;
    }
    return n;
}

bool PowerCut::Happened() { return happened; }
size_t PowerCut::Written() { return written; }
const std::string &PowerCut::Found() { return found; }

size_t ExpectOldOrNewAtEveryCut(const std::string &path, const std::string &old, const std::function<bool()> &save,
                                size_t stride)
{
    const R8K2_FileWriter_t previous = R8K2_SetReplacementFileWriter(PowerCut::Writer);
    Restore(path, old);
    const std::set<std::string> beside_old = EntriesBeside(path);
    // (size_t)-1 is the largest budget, so the reference run is never cut.
    PowerCut::Arm((size_t)-1);
    const bool saved = save();
    const size_t total = PowerCut::Written();
    const std::string fresh = FileExists(path) ? ReadFile(path) : PowerCut::kMissing;
    EXPECT_TRUE(saved) << path << ": the uncut save";
    EXPECT_NE(fresh, old) << path << ": the save must change the file to show which contents survive";
    const std::set<std::string> beside_new = EntriesBeside(path);
    for (size_t k = 0; k <= total; ++k) {
        // Worked example: stride 100 and total 1000 pick 0 to 99, every multiple of 100, and 901
        // to 1000; positions 4094 to 4097 are added when the total reaches them. Stride 1 picks
        // every position.
        const bool chosen = k % stride == 0 || k < stride || k + stride > total || (k + 2) % 4096 < 4;
        if (!chosen) continue;
        const std::string label = path + ", cut after " + std::to_string(k) + " of " + std::to_string(total) + " bytes";
        Restore(path, old);
        PowerCut::Arm(k, path);
        const bool ok = save();
        const std::string after = FileExists(path) ? ReadFile(path) : PowerCut::kMissing;
        // k equal to total lets the whole uncut save through, so no write is refused and the new
        // contents must result.
        if (k < total) {
            EXPECT_TRUE(PowerCut::Happened()) << label;
            EXPECT_FALSE(ok) << label << ": a cut save reported success";
            EXPECT_EQ(PowerCut::Found(), old) << label << ": at the cut";
            EXPECT_EQ(after, old) << label << ": after the failed save";
            EXPECT_EQ(EntriesBeside(path), beside_old) << label << ": a file left beside it";
        } else {
            EXPECT_FALSE(PowerCut::Happened()) << label;
            EXPECT_TRUE(ok) << label;
            EXPECT_EQ(after, fresh) << label;
            EXPECT_EQ(EntriesBeside(path), beside_new) << label;
        }
        // Stops at the first failing position; the writer is still restored below.
        if (::testing::Test::HasFailure()) break;  // one position's report is enough to go on
    }
    R8K2_SetReplacementFileWriter(previous);
    return total;
}

}  // namespace qx5test
