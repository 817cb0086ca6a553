// Archive helpers against archives made by the zip tool (and unpacked by unzip for comparison),
// gzip files checked with gunzip, and hand-made archives for what the tools would not write.
#include "R8K2_ZIP.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_test_support.h"
#include "qx5_status_recorder.h"

namespace {

using qx5test::FileExists;
using qx5test::ReadFile;
using qx5test::RunCommand;

using qx5test::RecordStatus;
using qx5test::reports;
using qx5test::stop_at_report;

// An archive written member by member with minizip, for names the zip tool would not store.
void WriteRawArchive(const std::string &path, const std::vector<std::pair<std::string, std::string>> &members)
{
    zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(z, nullptr);
    for (const auto &m : members) {
        zip_fileinfo info = {};
        ASSERT_EQ(zipOpenNewFileInZip64(z, m.first.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(z, m.second.data(), (unsigned)m.second.size()), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(z), ZIP_OK);
    }
    ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

std::vector<std::string> DirectoryListing(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

class Zip : public ::testing::Test {
protected:
    void SetUp() override
    {
        R8K2_LOG_SetLogFilePath(dir.file("marlin.log").c_str());
        R8K2_LOG_SetVerboseLevel(1);
        reports.clear();
        stop_at_report = 0;
        R8K2_ZIP_SetStatusCallback(RecordStatus);
    }
    void TearDown() override { R8K2_ZIP_SetStatusCallback(nullptr); }

    // The standard archive: nested members, a name with blanks, one member that does not compress.
    std::string Standard()
    {
        return qx5test::MakeArchive(dir.path(), "standard",
                                    {{"a/b/e.txt", "nested\n"},
                                     {"d.txt", "top level\n"},
                                     {"name with blanks.bin", qx5test::RandomBytes(300000, 3)},
                                     {"empty", ""}});
    }

    qx5test::TempDir dir;
};

TEST_F(Zip, ListingAddsImpliedParentsOnce)
{
    qx5test::WriteTree(dir.path(), {{"a/b/e.txt", "x"}, {"d.txt", "yy"}, {"a/x", "zzz"}});
    ASSERT_EQ(qx5test::ZipTool(dir.path(), "one.zip", {"a/b/e.txt", "d.txt"}), 0);
    ASSERT_EQ(qx5test::ZipTool(dir.path(), "two.zip", {"a/x"}), 0);
    // Added later, so stored after a/x; without -D the directory is stored as a member.
    ASSERT_EQ(RunCommand({"/bin/sh", "-c", "cd \"$0\" && zip -q two.zip a/", dir.path()}).status, 0);

    std::vector<ZipFileContentEntry_t> entries;
    ASSERT_EQ(R8K2_ZIP_GetZipFileContents(entries, dir.file("one.zip")), R8K2_SUCCESS);
    struct Expected {
        std::string name;
        bool is_directory;
        uint64_t size;
    };
    const std::vector<Expected> one = {{"a", true, 0}, {"a/b", true, 0}, {"a/b/e.txt", false, 1}, {"d.txt", false, 2}};
    ASSERT_EQ(entries.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(entries[i].name, one[i].name) << i;
        EXPECT_EQ(entries[i].is_directory, one[i].is_directory) << one[i].name;
        EXPECT_EQ(entries[i].size, one[i].size) << one[i].name;
    }
    // Appending: "a" is already held, so a/x implies nothing new; the member a/ is its own entry.
    ASSERT_EQ(R8K2_ZIP_GetZipFileContents(entries, dir.file("two.zip")), R8K2_SUCCESS);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[4].name, "a/x");
    EXPECT_EQ(entries[5].name, "a");
    EXPECT_TRUE(entries[5].is_directory);
}

TEST_F(Zip, ListingOfNamesWithRepeatedSlashesEndsNoEntryWithASlash)
{
    WriteRawArchive(dir.file("slashes.zip"), {{".././/escape.txt", "evil"}, {"/abs//x", "1"}, {"d//", ""}});
    std::vector<ZipFileContentEntry_t> entries;
    ASSERT_EQ(R8K2_ZIP_GetZipFileContents(entries, dir.file("slashes.zip")), R8K2_SUCCESS);
    std::vector<std::string> names;
    for (const ZipFileContentEntry_t &e : entries) names.push_back(e.name + (e.is_directory ? " (dir)" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{".. (dir)", "../. (dir)", ".././/escape.txt", "/abs (dir)", "/abs//x", "d (dir)"}));
}

TEST_F(Zip, UnzipGivesWhatTheUnzipToolGives)
{
    const std::string archive = Standard();
    ASSERT_FALSE(archive.empty());
    qx5test::MakeDirs(dir.file("ours/a/b"));  // a member's directory must exist beforehand
    ASSERT_EQ(R8K2_ZIP_unzip(archive.c_str(), dir.file("ours").c_str()), R8K2_SUCCESS);
    ASSERT_EQ(RunCommand({"/usr/bin/env", "unzip", "-q", archive, "-d", dir.file("theirs")}).status, 0);
    const auto listing = DirectoryListing(dir.file("theirs"));
    ASSERT_EQ(DirectoryListing(dir.file("ours")), listing);
    for (const std::string &name : listing) {
        if (std::filesystem::is_directory(dir.file("theirs/" + name))) continue;
        EXPECT_EQ(ReadFile(dir.file("ours/" + name)), ReadFile(dir.file("theirs/" + name))) << name;
    }
    ASSERT_FALSE(reports.empty());
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].percent, reports[i - 1].percent);
    EXPECT_EQ(reports.back().percent, 100u);
    EXPECT_EQ(reports.back().value, 0);
    EXPECT_EQ(reports.back().text.rfind("unzip " + dir.file("ours/"), 0), 0u) << reports.back().text;
    EXPECT_EQ(R8K2_ZIP_TestArchive(archive.c_str()), R8K2_SUCCESS);
}

// Names as the zip format says: without the UTF-8 flag (bit 11) in code page 437, as Windows'
// zip tools write them ("Prüfstand" with 0x81, a box-drawing 0xC4 and "ß" as 0xE1); with the flag in
// UTF-8. The listing, the unpacked files and the single member sought by its listed name all
// carry the same UTF-8 name.
TEST_F(Zip, MemberNamesAreDecodedAsTheZipFormatSays)
{
    const std::string zip = dir.file("cp437.zip");
    ASSERT_TRUE(qx5test::WriteRawZip(zip, {{"Pr\x81" "fstand_A.3lf", "a", 0},
                                           {"box\xC4\xE1.txt", "b", 0},
                                           {"utf8 \xC3\xBC.txt", "c", 1u << 11}}));
    const std::vector<std::string> names = {"Pr\xC3\xBC" "fstand_A.3lf", "box\xE2\x94\x80\xC3\x9F.txt",
                                            "utf8 \xC3\xBC.txt"};
    std::vector<ZipFileContentEntry_t> entries;
    ASSERT_EQ(R8K2_ZIP_GetZipFileContents(entries, zip), R8K2_SUCCESS);
    std::vector<std::string> listed;
    for (const auto &e : entries) listed.push_back(e.name);
    EXPECT_EQ(listed, names);

    ASSERT_EQ(R8K2_ZIP_unzip(zip.c_str(), dir.file("all").c_str()), R8K2_SUCCESS);
    EXPECT_EQ(ReadFile(dir.file("all/" + names[0])), "a");
    EXPECT_EQ(ReadFile(dir.file("all/" + names[1])), "b");
    EXPECT_EQ(ReadFile(dir.file("all/" + names[2])), "c");
    uint64_t so_far = 0;
    qx5test::MakeDirs(dir.file("one"));
    ASSERT_EQ(R8K2_ZIP_UnzipSingleFile(names[0], dir.file("one"), zip, 1, so_far), R8K2_SUCCESS);
    EXPECT_EQ(ReadFile(dir.file("one/" + names[0])), "a");
}

TEST_F(Zip, UnzipStopsAtADirectoryMember)
{
    qx5test::WriteTree(dir.path(), {{"sub/f", "f"}, {"top", "t"}});
    ASSERT_EQ(qx5test::ZipTool(dir.path(), "dirs.zip", {"top", "sub/", "sub/f"}), 0);
    EXPECT_EQ(R8K2_ZIP_unzip(dir.file("dirs.zip").c_str(), dir.file("out").c_str()), -194);
    EXPECT_EQ(ReadFile(dir.file("out/top")), "t") << "members before the directory are unpacked";
}

// The target's parent exists, so a name that the check let through would land beside the target
// (or, for the harmless member before it, inside): the refusal is the only thing that stops it.
TEST_F(Zip, MemberNamesThatLeaveTheTargetAreRefusedBeforeAnythingIsWritten)
{
    const std::string target = dir.file("target/inner");
    const std::string archive = dir.file("bad.zip");
    qx5test::MakeDirs(dir.file("target"));
    WriteRawArchive(archive, {{"harmless", "h"}});
    ASSERT_EQ(R8K2_ZIP_unzip(archive.c_str(), target.c_str()), R8K2_SUCCESS) << "the target can be written";
    ASSERT_EQ(ReadFile(target + "/harmless"), "h");

    // ".//../evil": an empty component between two slashes does not end the name.
    const std::vector<std::string> bad = {"../evil", "/tmp/evil_abs", "x/../../evil", "x/..", ".//../evil", "./../evil"};
    for (const std::string &name : bad) {
        unlink(archive.c_str());
        WriteRawArchive(archive, {{"harmless", "h"}, {name, "evil"}});
        std::filesystem::remove_all(target);
        EXPECT_EQ(R8K2_ZIP_unzip(archive.c_str(), target.c_str()), -194) << name;
        EXPECT_FALSE(FileExists(target + "/harmless")) << name;
        EXPECT_FALSE(FileExists(dir.file("target/evil"))) << name;
        EXPECT_FALSE(FileExists("/tmp/evil_abs")) << name;
    }
}

TEST_F(Zip, MemberNamesThatCannotBeHeldWholeAreRefused)
{
    // A zero byte inside a stored name (patched into both headers) would end the name early, and a
    // name longer than the name buffer would be cut: either way the member would be listed and
    // written under a name it does not have.
    WriteRawArchive(dir.file("nul.zip"), {{"x", "short"}, {"xZ/../../other", "long"}});
    std::string bytes = ReadFile(dir.file("nul.zip"));
    for (size_t at = bytes.find("xZ/"); at != std::string::npos; at = bytes.find("xZ/", at + 1)) bytes[at + 1] = '\0';
    qx5test::WriteFile(dir.file("nul.zip"), bytes);
    WriteRawArchive(dir.file("long.zip"), {{std::string(1100, 'n'), "long name"}});

    for (const char *file : {"nul.zip", "long.zip"}) {
        std::filesystem::remove_all(dir.file("out"));
        EXPECT_EQ(R8K2_ZIP_unzip(dir.file(file).c_str(), dir.file("out").c_str()), -194) << file;
        EXPECT_FALSE(FileExists(dir.file("out/x"))) << "refused before anything is written: " << file;
        std::vector<ZipFileContentEntry_t> entries;
        EXPECT_EQ(R8K2_ZIP_GetZipFileContents(entries, dir.file(file)), -194) << file;
        EXPECT_EQ(R8K2_ZIP_TestArchive(dir.file(file).c_str()), -194) << file;
    }
    EXPECT_NE(ReadFile(dir.file("marlin.log")).find("get file info failed"), std::string::npos);
}

TEST_F(Zip, SingleMemberGoesStraightIntoTheTarget)
{
    const std::string archive =
        qx5test::MakeArchive(dir.path(), "cfg", {{"cfg/memory.ini", "[mem]\n"}, {"cfg/CPU.dat", "cpu"}});
    ASSERT_FALSE(archive.empty());
    qx5test::MakeDirs(dir.file("out"));
    uint64_t so_far = 10;
    ASSERT_EQ(R8K2_ZIP_UnzipSingleFile("cfg/memory.ini", dir.file("out"), archive, 16, so_far), R8K2_SUCCESS);
    EXPECT_EQ(ReadFile(dir.file("out/memory.ini")), "[mem]\n");
    EXPECT_EQ(so_far, 16u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().percent, 100u);
    EXPECT_EQ(DirectoryListing(dir.file("out")), std::vector<std::string>{"memory.ini"});

    EXPECT_EQ(R8K2_ZIP_UnzipSingleFile("memory.ini", dir.file("out"), archive, 16, so_far), -194)
        << "the stored path must match exactly";
    EXPECT_EQ(R8K2_ZIP_UnzipSingleFile("cfg/memory.ini", dir.file("out"), dir.file("missing.zip"), 16, so_far), -112);
}

TEST_F(Zip, BrokenArchivesFailCleanly)
{
    const std::string good = Standard();
    ASSERT_FALSE(good.empty());
    const std::string bytes = ReadFile(good);
    // A flipped byte inside the member that does not compress: its CRC no longer matches.
    std::string corrupt = bytes;
    const size_t at = bytes.find("name with blanks.bin") + 20 + 1000;
    corrupt[at] = (char)(corrupt[at] ^ 0x55);
    qx5test::WriteFile(dir.file("corrupt.zip"), corrupt);
    qx5test::WriteFile(dir.file("truncated.zip"), bytes.substr(0, bytes.size() / 2));
    // An archive with no members: only the end-of-directory record.
    qx5test::WriteFile(dir.file("empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    qx5test::WriteFile(dir.file("text.zip"), "not an archive at all\n");
    // A member whose entries state one byte more than its data gives: the CRC is never reached.
    WriteRawArchive(dir.file("short.zip"), {{"short.txt", "hello world"}});
    std::string shorter = ReadFile(dir.file("short.zip"));
    const size_t central = shorter.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    for (size_t at : {size_t(22), central + 24}) {
        ASSERT_EQ(shorter[at], 11);
        shorter[at] = 12;
    }
    qx5test::WriteFile(dir.file("short.zip"), shorter);

    struct Case {
        const char *file;
        R8K2_ERR_t unzip, test, list;
    };
    const Case cases[] = {
        {"corrupt.zip", -194, -194, R8K2_SUCCESS},
        {"short.zip", -194, -194, R8K2_SUCCESS},
        {"truncated.zip", -112, -112, -112},
        {"empty.zip", -112, -112, -112},  // minizip does not open an archive without members
        {"text.zip", -112, -112, -112},
        {"missing.zip", -112, -112, -112},
    };
    for (const Case &c : cases) {
        std::filesystem::remove_all(dir.file("out"));
        qx5test::MakeDirs(dir.file("out/a/b"));
        EXPECT_EQ(R8K2_ZIP_unzip(dir.file(c.file).c_str(), dir.file("out").c_str()), c.unzip) << c.file;
        EXPECT_EQ(R8K2_ZIP_TestArchive(dir.file(c.file).c_str()), c.test) << c.file;
        std::vector<ZipFileContentEntry_t> entries;
        EXPECT_EQ(R8K2_ZIP_GetZipFileContents(entries, dir.file(c.file)), c.list) << c.file;
    }
}

TEST_F(Zip, CallbackStopsUnpacking)
{
    const std::string archive = Standard();
    ASSERT_FALSE(archive.empty());
    qx5test::MakeDirs(dir.file("out/a/b"));
    stop_at_report = 3;
    EXPECT_EQ(R8K2_ZIP_unzip(archive.c_str(), dir.file("out").c_str()), -144);
    EXPECT_EQ(reports.size(), 3u) << "nothing is reported after the stop";
}

TEST_F(Zip, GzipOutputIsWhatGunzipExpects)
{
    const std::vector<std::string> contents = {"", "short text\n", qx5test::RandomBytes(200000, 9),
                                               std::string(100000, 'z')};
    for (size_t i = 0; i < contents.size(); ++i) {
        qx5test::WriteFile(dir.file("in"), contents[i]);
        ASSERT_EQ(R8K2_ZIP_gzip(dir.file("in").c_str(), dir.file("in.gz").c_str()), R8K2_SUCCESS) << i;
        const auto r = RunCommand({"/usr/bin/env", "gunzip", "-c", dir.file("in.gz")});
        EXPECT_EQ(r.status, 0) << i;
        EXPECT_EQ(r.output, contents[i]) << i;
    }
    EXPECT_EQ(R8K2_ZIP_gzip(dir.file("missing").c_str(), dir.file("out.gz").c_str()), -112);
    EXPECT_FALSE(FileExists(dir.file("out.gz")));
    EXPECT_EQ(R8K2_ZIP_gzip(dir.file("in").c_str(), dir.file("no/such/dir/out.gz").c_str()), -112);
    EXPECT_EQ(R8K2_ZIP_gzip(nullptr, dir.file("out.gz").c_str()), -3);
}

}  // namespace
