// The loader's front end below the screens: finding the configuration archive and preparing the
// configuration directory, the browser (grid, scrolling, enter, back, per-directory memory),
// the autorun, the published status and the abort request.
#include "R8K2_EOL_support_functions.h"
#include "R8K2_RECORD.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

#include "R8K2_EOL_API.h"
#include "R8K2_L5_Scan.h"
#include "R8K2_P3LF.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_sign_test_support.h"
#include "qx5_test_support.h"

namespace {

const char kZipMemoryIni[] = "[INZIP]\nHWcode=77\nCPUcode=1\nCPUnumber=0\nInternalFlashStart=0xE0\nInternalFlashEnd=0xFF\n\n";
const char kCwdMemoryIni[] = "[INCWD]\nHWcode=88\nCPUcode=1\nCPUnumber=0\nInternalFlashStart=0xE0\nInternalFlashEnd=0xFF\n\n";
const char kCpuDat[] = "1: S12X\n";

bool DeviceKnown(uint32_t hw)
{
    R8K2_PMEMINI_DeviceRecord_t record;
    return R8K2_PMEMINI_GetDeviceProperties(&record, hw, 1, 0) == R8K2_SUCCESS;
}

// Every test owns a temporary directory and the library log inside it.
class FrontEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        R8K2_LOG_SetLogFilePath(dir_.file("marlin.log").c_str());
        R8K2_LOG_SetVerboseLevel(4);
    }
    void TearDown() override { R8K2_LOG_SetVerboseLevel(1); }

    std::string Log() { return qx5test::ReadFile(dir_.file("marlin.log")); }
    bool Logged(const std::string &text) { return Log().find(text) != std::string::npos; }

    qx5test::TempDir dir_;
};

// ---- the configuration archive ----

TEST_F(FrontEnd, ConfigurationArchiveLookup)
{
    const struct {
        const char *dir;                  // below the temporary directory
        std::vector<const char *> names;  // archives made there, each with its own script
        R8K2_ERR_t result;
        const char *opened;  // the script that shows which archive was opened
    } cases[] = {
        {"none", {}, -112, nullptr},
        {"mismatch", {"marlin_vela_cfg.zip", "marlin_vela_x_cfg.zip.bak", "other_x_cfg.zip"}, -112, nullptr},
        {"one", {"marlin_vela_a_cfg.zip"}, 0, "marlin_vela_a.3lf"},
        // Two matches: choosing one by name order would program with whatever was left on the
        // drive; none is opened.
        {"two", {"marlin_vela_b_cfg.zip", "marlin_vela_a_cfg.zip"}, -195, nullptr},
        {"empty middle", {"marlin_vela__cfg.zip"}, 0, "marlin_vela_.3lf"},
        // Characters that a shell or a pattern would read are taken literally in the directory.
        {"a b;touch pwned;$(touch pwned2)'", {"marlin_vela_s_cfg.zip"}, 0, "marlin_vela_s.3lf"},
        {"[ab]*?", {"marlin_vela_g_cfg.zip"}, 0, "marlin_vela_g.3lf"},
    };
    for (const auto &c : cases) {
        const std::string dir = dir_.file(c.dir);
        qx5test::MakeDirs(dir);
        for (const char *name : c.names) {
            const std::string base = std::string(name).substr(0, std::string(name).find("_cfg.zip"));
            const std::string zip = qx5test::MakeArchive(dir_.path(), "staged", {{base + ".3lf", "End\n"}});
            ASSERT_FALSE(zip.empty());
            ASSERT_EQ(rename(zip.c_str(), (dir + "/" + name).c_str()), 0);
        }
        // A directory that the directory part matches when read as a pattern must not be searched.
        if (std::string(c.dir) == "[ab]*?") {
            qx5test::MakeDirs(dir_.file("ab"));
            const std::string zip = qx5test::MakeArchive(dir_.path(), "staged", {{"wrong.3lf", "End\n"}});
            ASSERT_EQ(rename(zip.c_str(), dir_.file("ab/marlin_vela_0_cfg.zip").c_str()), 0);
        }
        ASSERT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(qx5test::MakeArchive(dir_.path(), "neutral", {{"n.3lf", "End\n"}}).c_str()), 0);

        EXPECT_EQ(R8K2_P3LF_LookForMarlinConfigurationZipFile(dir.c_str()), c.result) << c.dir;
        EXPECT_TRUE(Logged("Looking for " + dir + "/marlin_vela_*_cfg.zip\n")) << c.dir;
        if (c.opened != nullptr) {
            EXPECT_TRUE(R8K2_P3LF_IsRunnableFile(c.opened)) << c.dir;
            EXPECT_TRUE(Logged("found " + dir + "/" + std::string(c.opened).substr(0, strlen(c.opened) - 4) + "_cfg.zip\n"))
                << c.dir;
        } else {
            EXPECT_TRUE(R8K2_P3LF_IsRunnableFile("n.3lf")) << c.dir << ": the open archive stays";
        }
    }
    EXPECT_FALSE(Logged("found " + dir_.file("none")));
    EXPECT_TRUE(Logged("2 configuration archives in " + dir_.file("two") + ", none opened - error -195\n"));
    EXPECT_TRUE(Logged("  " + dir_.file("two") + "/marlin_vela_a_cfg.zip\n"));
    EXPECT_TRUE(Logged("  " + dir_.file("two") + "/marlin_vela_b_cfg.zip\n"));
    char line[256];
    R8K2_EOL_GUI_GetArchiveLine(line, sizeof line);
    EXPECT_STREQ(line, "marlin_vela_g_cfg.zip") << "the name of the archive opened last";
    EXPECT_FALSE(qx5test::FileExists(dir_.file("pwned")));
    EXPECT_FALSE(qx5test::FileExists("pwned2"));
    EXPECT_EQ(R8K2_P3LF_LookForMarlinConfigurationZipFile(nullptr), -3);
}

class ConfigDirectory : public FrontEnd {
protected:
    std::string Open(const std::map<std::string, std::string> &files)
    {
        const std::string zip = qx5test::MakeArchive(dir_.path(), "marlin_vela_t_cfg", files);
        EXPECT_EQ(R8K2_EOL_GUI_OpenCfgZipFile(zip.c_str()), R8K2_SUCCESS);
        return zip;
    }
    std::string cfg_ = dir_.file("marlin_vela_cfg");
};

TEST_F(ConfigDirectory, RecreatedWithMemoryIniAndCpuDat)
{
    Open({{"a.3lf", "End\n"}, {"memory.ini", kZipMemoryIni}, {"CPU.dat", kCpuDat}, {"sub/memory.ini", "wrong"}});
    qx5test::WriteTree(cfg_, {{"stale.txt", "old"}, {"deep/er/stale.s19", "old"}});
    // A link in the directory is removed, never followed.
    qx5test::WriteTree(dir_.file("kept"), {{"precious.txt", "keep"}});
    ASSERT_EQ(symlink(dir_.file("kept").c_str(), (cfg_ + "/link").c_str()), 0);

    EXPECT_EQ(R8K2_P3LF_LookForMemoryIniCpuDatInZipFileAndInflateThem(cfg_.c_str()), R8K2_SUCCESS);
    EXPECT_EQ(qx5test::ReadFile(cfg_ + "/memory.ini"), kZipMemoryIni);
    EXPECT_EQ(qx5test::ReadFile(cfg_ + "/CPU.dat"), kCpuDat);
    EXPECT_FALSE(qx5test::FileExists(cfg_ + "/stale.txt"));
    EXPECT_FALSE(qx5test::FileExists(cfg_ + "/deep"));
    EXPECT_FALSE(qx5test::FileExists(cfg_ + "/link"));
    EXPECT_EQ(qx5test::ReadFile(dir_.file("kept/precious.txt")), "keep");

    // A directory given as a link: the link goes, what it pointed to stays.
    const std::string linked = dir_.file("linked_cfg");
    ASSERT_EQ(symlink(dir_.file("kept").c_str(), linked.c_str()), 0);
    EXPECT_EQ(R8K2_P3LF_LookForMemoryIniCpuDatInZipFileAndInflateThem(linked.c_str()), R8K2_SUCCESS);
    EXPECT_EQ(qx5test::ReadFile(dir_.file("kept/precious.txt")), "keep");
    EXPECT_EQ(qx5test::ReadFile(linked + "/memory.ini"), kZipMemoryIni);
}

TEST_F(ConfigDirectory, BothFilesOrNeither)
{
    const struct {
        const char *what;
        std::map<std::string, std::string> files;
    } cases[] = {
        {"no CPU.dat", {{"a.3lf", "End\n"}, {"memory.ini", kZipMemoryIni}}},
        {"no memory.ini", {{"a.3lf", "End\n"}, {"CPU.dat", kCpuDat}}},
        {"only below the top", {{"d/memory.ini", kZipMemoryIni}, {"d/CPU.dat", kCpuDat}}},
        {"names in another case", {{"Memory.ini", kZipMemoryIni}, {"cpu.dat", kCpuDat}}},
    };
    for (const auto &c : cases) {
        Open(c.files);
        qx5test::WriteTree(cfg_, {{"stale.txt", "old"}});
        EXPECT_EQ(R8K2_P3LF_LookForMemoryIniCpuDatInZipFileAndInflateThem(cfg_.c_str()), -112) << c.what;
        EXPECT_TRUE(qx5test::FileExists(cfg_)) << c.what;
        EXPECT_FALSE(qx5test::FileExists(cfg_ + "/stale.txt")) << c.what;
        EXPECT_FALSE(qx5test::FileExists(cfg_ + "/memory.ini")) << c.what;
    }
    // A directory that cannot be made.
    EXPECT_EQ(R8K2_P3LF_LookForMemoryIniCpuDatInZipFileAndInflateThem(dir_.file("no/such/parent").c_str()), -112);
    EXPECT_TRUE(Logged("cannot create " + dir_.file("no/such/parent")));
    EXPECT_EQ(R8K2_P3LF_LookForMemoryIniCpuDatInZipFileAndInflateThem(nullptr), -3);
}

// Changes the working directory for the holder's lifetime.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string &dir)
    {
        EXPECT_NE(getcwd(old_, sizeof old_), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~ScopedChdir() { EXPECT_EQ(chdir(old_), 0); }

private:
    char old_[PATH_MAX];
};

TEST_F(ConfigDirectory, MemoryIniFromTheArchiveOrTheWorkingDirectory)
{
    qx5test::WriteTree(dir_.file("work"), {{"memory.ini", kCwdMemoryIni}, {"CPU.dat", kCpuDat}});
    ScopedChdir in_work(dir_.file("work"));

    Open({{"a.3lf", "End\n"}, {"memory.ini", kZipMemoryIni}, {"CPU.dat", kCpuDat}});
    EXPECT_EQ(R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni(cfg_.c_str()), R8K2_SUCCESS);
    EXPECT_TRUE(DeviceKnown(77));
    EXPECT_FALSE(DeviceKnown(88));
    char configured[256];
    R8K2_P3LF_GetEolCfgDir(configured, sizeof configured);
    EXPECT_EQ(configured, cfg_);
    EXPECT_FALSE(Logged("Couldn't find"));

    Open({{"a.3lf", "End\n"}, {"CPU.dat", kCpuDat}});
    EXPECT_EQ(R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni(cfg_.c_str()), R8K2_SUCCESS);
    EXPECT_TRUE(Logged("Marlin GUI: Couldn't find any memory.ini or CPU.dat in zip file\n"));
    EXPECT_TRUE(DeviceKnown(88));
    EXPECT_FALSE(DeviceKnown(77));

    ASSERT_EQ(unlink(dir_.file("work/memory.ini").c_str()), 0);
    EXPECT_EQ(R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni(cfg_.c_str()), -112);
    EXPECT_TRUE(Logged("cannot read " + dir_.file("work/memory.ini")));
}

// The archive's memory.ini is there but damaged: the working directory's is not taken in its
// place; the archive cannot be used, so nothing of it is listed, selected or run.
TEST_F(ConfigDirectory, ADamagedMemoryIniMakesTheArchiveUnusable)
{
    qx5test::WriteTree(dir_.file("work"), {{"memory.ini", kCwdMemoryIni}, {"CPU.dat", kCpuDat}});
    ScopedChdir in_work(dir_.file("work"));
    std::string ini = kZipMemoryIni;
    for (int i = 0; i < 20; ++i) ini += "; a comment that compresses well\n";
    const std::string zip = Open({{"a.3lf", "End\n"}, {"autorun.txt", "a.3lf\n"}, {"memory.ini", ini}, {"CPU.dat", kCpuDat}});
    ASSERT_TRUE(qx5test::DamageMember(zip, "memory.ini"));
    // A table from elsewhere, so that a fall-back to the working directory's would show.
    qx5test::WriteTree(dir_.file("other"), {{"memory.ini", "[OTHER]\nHWcode=66\nCPUcode=1\nCPUnumber=0\n"
                                                           "InternalFlashStart=0xE0\nInternalFlashEnd=0xFF\n\n"},
                                            {"CPU.dat", kCpuDat}});
    ASSERT_EQ(R8K2_PMEMINI_ParseFile(dir_.file("other/memory.ini").c_str()), R8K2_SUCCESS);
    ASSERT_FALSE(DeviceKnown(88));

    EXPECT_EQ(R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni(cfg_.c_str()), -194);
    EXPECT_FALSE(DeviceKnown(88)) << "the working directory's table was taken";
    EXPECT_FALSE(Logged("Couldn't find"));
    EXPECT_TRUE(Logged("Error EOL: the configuration archive " + zip + " cannot be used")) << Log();
    EXPECT_EQ(R8K2_P3LF_GetCfgZipFile(), "");
    EXPECT_EQ(R8K2_P3LF_IsRunnable("a.3lf"), 0);
    EXPECT_FALSE(R8K2_EOL_GUI_GetReadyForAutoRun("autorun.txt"));
    EXPECT_FALSE(R8K2_EOL_GUI_SelectEntry("a.3lf"));
    ASSERT_EQ(R8K2_EOL_GUI_PopulateFilenamesArray("."), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), -112) << "nothing to run";

    // Without memory.ini the working directory's is read, as before.
    Open({{"a.3lf", "End\n"}, {"CPU.dat", kCpuDat}});
    EXPECT_EQ(R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni(cfg_.c_str()), R8K2_SUCCESS);
    EXPECT_TRUE(DeviceKnown(88));
    EXPECT_EQ(R8K2_P3LF_IsRunnable("a.3lf"), 1);
}

// ---- the browser ----

// Ten top-level scripts, a devices directory with units, a plain directory with scripts, and
// files that are never listed.
std::map<std::string, std::string> BrowserFiles()
{
    std::map<std::string, std::string> files;
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i);
        files["s" + n + ".3lf"] = "Msg=s" + n + "\nEnd\n";
        files["ten/n" + n + ".3lf"] = "Msg=n" + n + "\nEnd\n";
    }
    files["devices/u1/a.3lf"] = "Msg=a\nEnd\n";
    files["devices/u2/b.3lf"] = "Msg=b\nEnd\n";
    files["tools/t1.3lf"] = "Msg=t1\nEnd\n";
    files["tools/t2.3lf"] = "Msg=t2\nEnd\n";
    files["tools/t3.3lf"] = "Msg=t3\nEnd\n";
    files["notes.txt"] = "not listed\n";
    return files;
}

class Browser : public FrontEnd {
protected:
    void SetUp() override
    {
        FrontEnd::SetUp();
        Open(BrowserFiles());
    }
    void Open(const std::map<std::string, std::string> &files)
    {
        const std::string zip = qx5test::MakeArchive(dir_.path(), "marlin_vela_b_cfg", files);
        ASSERT_EQ(R8K2_EOL_GUI_OpenCfgZipFile(zip.c_str()), R8K2_SUCCESS);
        qx5test::MakeDirs(dir_.file("cfg"));
        R8K2_P3LF_SetEolCfgDir(dir_.file("cfg").c_str());
        Home(".");
    }
    // Lists dir with the selection on its first row (the browser state lives for the process).
    void Home(const char *dir)
    {
        ASSERT_EQ(R8K2_EOL_GUI_PopulateFilenamesArray(dir), R8K2_SUCCESS);
        for (int i = 0; i < 100; ++i) R8K2_EOL_GUI_ScrollUp();
    }
    static void Move(int steps)
    {
        for (; steps > 0; --steps) R8K2_EOL_GUI_ScrollDown();
        for (; steps < 0; ++steps) R8K2_EOL_GUI_ScrollUp();
    }
    // The grid as the screen draws it: each row's text, the selected row marked with ">".
    static std::vector<std::string> Grid(uint32_t rows)
    {
        std::vector<std::string> out;
        for (uint32_t r = 0; r < rows; ++r) {
            char text[64];
            EXPECT_EQ(R8K2_EOL_GUI_PopulateGrid(r, 0, rows, text, sizeof text), R8K2_SUCCESS);
            out.push_back((R8K2_EOL_GUI_GridBackground(r, 0) ? ">" : "") + std::string(text));
        }
        return out;
    }
    static std::string CurrentPath()
    {
        STRING1_STORAGE<255> s{};
        s.s.maximum_length = 255;
        EXPECT_EQ(R8K2_EOL_GUI_GetCurrentPath(&s.s), R8K2_SUCCESS);
        return std::string(s.s.body, s.s.current_length);
    }
    static uint32_t Enter()
    {
        uint32_t action = 99;
        EXPECT_EQ(R8K2_EOL_GUI_ManageEnterEvent(&action), R8K2_SUCCESS);
        return action;
    }
    static uint32_t Back()
    {
        uint32_t action = 99;
        EXPECT_EQ(R8K2_EOL_GUI_GoingBackOneDirectory(&action), R8K2_SUCCESS);
        return action;
    }
};

TEST_F(Browser, TopLevelListingAndColumns)
{
    EXPECT_EQ(Grid(14), (std::vector<std::string>{">devices", "s0.3lf", "s1.3lf", "s2.3lf", "s3.3lf", "s4.3lf",
                                                  "s5.3lf", "s6.3lf", "s7.3lf", "s8.3lf", "s9.3lf", "ten", "tools", ""}));
    char text[8] = "x";
    EXPECT_EQ(R8K2_EOL_GUI_PopulateGrid(0, 1, 3, text, sizeof text), R8K2_SUCCESS);
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(R8K2_EOL_GUI_GridBackground(0, 1));
    // Cut to the destination.
    EXPECT_EQ(R8K2_EOL_GUI_PopulateGrid(0, 0, 3, text, 4), R8K2_SUCCESS);
    EXPECT_STREQ(text, "dev");
    EXPECT_EQ(R8K2_EOL_GUI_PopulateGrid(0, 0, 3, nullptr, 4), -3);
    EXPECT_EQ(CurrentPath(), ".");
}

// A window of 3 rows over a list of 10 names.
TEST_F(Browser, ScrollingWindow)
{
    Move(11);
    ASSERT_EQ(Enter(), R8K2_EOL_GUI_ACTION_ENTERED);
    ASSERT_EQ(CurrentPath(), "./ten");
    const struct {
        int move;
        std::vector<std::string> rows;
    } steps[] = {
        {0, {">n0.3lf", "n1.3lf", "n2.3lf"}},
        {-1, {">n0.3lf", "n1.3lf", "n2.3lf"}},  // at the first row: nothing changes
        {1, {"n0.3lf", ">n1.3lf", "n2.3lf"}},
        {4, {"n3.3lf", "n4.3lf", ">n5.3lf"}},   // from 1 to 5: rows show 3, 4, 5
        {-3, {">n2.3lf", "n3.3lf", "n4.3lf"}},  // back to 2: rows show 2, 3, 4
        {1, {"n2.3lf", ">n3.3lf", "n4.3lf"}},
        {6, {"n7.3lf", "n8.3lf", ">n9.3lf"}},
        {1, {"n7.3lf", "n8.3lf", ">n9.3lf"}},  // at the last row: nothing changes
        {-9, {">n0.3lf", "n1.3lf", "n2.3lf"}},
    };
    int n = 0;
    for (const auto &s : steps) {
        Move(s.move);
        EXPECT_EQ(Grid(3), s.rows) << "step " << n++;
    }
    // Rows beyond the list are empty and never selected.
    EXPECT_EQ(Grid(12)[11], "");
}

// Enter and Back: what each entry means, per-directory memory of selection and scroll position.
TEST_F(Browser, EnterBackAndMemory)
{
    EXPECT_EQ(Enter(), R8K2_EOL_GUI_ACTION_ASK_DEVICES);  // devices: runnable directory
    EXPECT_EQ(CurrentPath(), ".");
    Move(1);
    EXPECT_EQ(Enter(), R8K2_EOL_GUI_ACTION_RUN_SCRIPT);  // s0.3lf
    EXPECT_EQ(CurrentPath(), ".");

    // The dialog's Enter: into devices, then into a unit (plain directories are entered at once).
    Move(-1);
    ASSERT_EQ(R8K2_EOL_GUI_EnterCurrentDir(), R8K2_SUCCESS);
    EXPECT_EQ(CurrentPath(), "./devices");
    EXPECT_EQ(Grid(3), (std::vector<std::string>{">u1", "u2", ""}));
    Move(1);
    EXPECT_EQ(Enter(), R8K2_EOL_GUI_ACTION_ENTERED);
    EXPECT_EQ(CurrentPath(), "./devices/u2");
    EXPECT_EQ(Grid(3), (std::vector<std::string>{">b.3lf", "", ""}));
    EXPECT_EQ(Enter(), R8K2_EOL_GUI_ACTION_RUN_SCRIPT);

    // Back restores u2 selected in devices, then devices selected at the top.
    EXPECT_EQ(Back(), 99u);
    EXPECT_EQ(CurrentPath(), "./devices");
    EXPECT_EQ(Grid(3), (std::vector<std::string>{"u1", ">u2", ""}));
    EXPECT_EQ(Back(), 99u);
    EXPECT_EQ(CurrentPath(), ".");
    EXPECT_EQ(Grid(3), (std::vector<std::string>{">devices", "s0.3lf", "s1.3lf"}));

    // tools: select t3 in a window of 2, leave, come back: t3 and its window again.
    Move(12);
    EXPECT_EQ(Grid(3), (std::vector<std::string>{"s9.3lf", "ten", ">tools"}));
    EXPECT_EQ(Enter(), R8K2_EOL_GUI_ACTION_ENTERED);
    EXPECT_EQ(CurrentPath(), "./tools");
    Move(2);
    EXPECT_EQ(Grid(2), (std::vector<std::string>{"t2.3lf", ">t3.3lf"}));
    EXPECT_EQ(Back(), 99u);
    EXPECT_EQ(Grid(3), (std::vector<std::string>{"s9.3lf", "ten", ">tools"}));
    EXPECT_EQ(Enter(), R8K2_EOL_GUI_ACTION_ENTERED);
    EXPECT_EQ(Grid(2), (std::vector<std::string>{"t2.3lf", ">t3.3lf"}));
    Move(2);
    EXPECT_EQ(Back(), 99u);
    Move(-12);
    EXPECT_EQ(Enter(), R8K2_EOL_GUI_ACTION_ASK_DEVICES);

    // Back at the top level reports 3 and leaves the listing alone.
    EXPECT_EQ(Back(), R8K2_EOL_GUI_ACTION_TOP_LEVEL);
    EXPECT_EQ(CurrentPath(), ".");
    EXPECT_EQ(Grid(3), (std::vector<std::string>{">devices", "s0.3lf", "s1.3lf"}));

    EXPECT_EQ(R8K2_EOL_GUI_ManageEnterEvent(nullptr), -3);
    EXPECT_EQ(R8K2_EOL_GUI_GoingBackOneDirectory(nullptr), -3);
    EXPECT_EQ(R8K2_EOL_GUI_PopulateFilenamesArray(nullptr), -3);
}

// Going back restores the memory of the directory returned to, remembered when it was left.
// Enter a directory, move, Back, Enter again: the selection and window left there; another
// archive starts afresh.
TEST_F(Browser, ReenteringFindsTheSelectionLeftThere)
{
    Move(11);
    ASSERT_EQ(Enter(), R8K2_EOL_GUI_ACTION_ENTERED);  // ten
    Move(7);
    EXPECT_EQ(Grid(3), (std::vector<std::string>{"n5.3lf", "n6.3lf", ">n7.3lf"}));
    Move(-1);
    ASSERT_EQ(Back(), 99u);
    ASSERT_EQ(Enter(), R8K2_EOL_GUI_ACTION_ENTERED);
    EXPECT_EQ(Grid(3), (std::vector<std::string>{"n5.3lf", ">n6.3lf", "n7.3lf"}));

    // Through the dialog's Enter as well.
    ASSERT_EQ(Back(), 99u);
    Move(-11);
    ASSERT_EQ(R8K2_EOL_GUI_EnterCurrentDir(), R8K2_SUCCESS);  // devices
    Move(1);
    ASSERT_EQ(Back(), 99u);
    ASSERT_EQ(R8K2_EOL_GUI_EnterCurrentDir(), R8K2_SUCCESS);
    EXPECT_EQ(Grid(3), (std::vector<std::string>{"u1", ">u2", ""}));

    Open(BrowserFiles());
    EXPECT_EQ(Enter(), R8K2_EOL_GUI_ACTION_ASK_DEVICES);
    ASSERT_EQ(R8K2_EOL_GUI_EnterCurrentDir(), R8K2_SUCCESS);
    EXPECT_EQ(Grid(3), (std::vector<std::string>{">u1", "u2", ""}));
}

// An archive without a script: nothing to show, and no operation indexes the empty list.
TEST_F(Browser, EmptyListing)
{
    Open({{"notes.txt", "x\n"}, {"dir/readme.txt", "y\n"}});
    EXPECT_EQ(Grid(3), (std::vector<std::string>{"", "", ""}));
    Move(2);
    Move(-3);
    EXPECT_EQ(Enter(), R8K2_EOL_GUI_ACTION_ENTERED);
    EXPECT_EQ(CurrentPath(), ".");
    EXPECT_EQ(R8K2_EOL_GUI_EnterCurrentDir(), R8K2_SUCCESS);
    EXPECT_EQ(CurrentPath(), ".");
    EXPECT_EQ(Back(), R8K2_EOL_GUI_ACTION_TOP_LEVEL);
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), -112);
    EXPECT_TRUE(Logged("R8K2_EOL_GUI_RunMarlin() - nothing selected to run"));
}

// The IEC string copy rules, with the texts the screens read.
TEST_F(Browser, IecStringCopies)
{
    STRING1_STORAGE<4> small{};
    small.s.maximum_length = 4;
    ASSERT_EQ(R8K2_EOL_GUI_EnterCurrentDir(), R8K2_SUCCESS);  // ./devices
    EXPECT_EQ(R8K2_EOL_GUI_GetCurrentPath(&small.s), R8K2_SUCCESS);
    EXPECT_EQ(small.s.current_length, 4);
    EXPECT_STREQ(small.s.body, "./de");

    STRING1_STORAGE<4> corrupt{};
    corrupt.s.maximum_length = 2;
    corrupt.s.current_length = 3;
    corrupt.s.body[0] = 'k';
    for (auto get : {R8K2_EOL_GUI_GetCurrentPath, R8K2_EOL_GUI_Get3lfFileName, R8K2_EOL_GUI_Get3lfMsg,
                     R8K2_EOL_GUI_GetCallbackMsg}) {
        EXPECT_EQ(get(nullptr), -3);
        EXPECT_EQ(get(&corrupt.s), -3);
        EXPECT_EQ(corrupt.s.current_length, 3);
        EXPECT_EQ(corrupt.s.body[0], 'k');
    }
}

// ---- the run, the published status and the abort ----

std::vector<std::string> watched;
bool abort_on_message_a = false;
bool watch_run_percent = false;  // each message with the run's percentage then

std::string Published(R8K2_ERR_t (*get)(STRING1 *))
{
    STRING1_STORAGE<300> s{};
    s.s.maximum_length = 300;
    EXPECT_EQ(get(&s.s), R8K2_SUCCESS);
    EXPECT_EQ(strlen(s.s.body), s.s.current_length);
    return std::string(s.s.body, s.s.current_length);
}

void Watch(R8K2_EOL_GUI_Published_t what)
{
    switch (what) {
    case R8K2_EOL_GUI_PUBLISHED_STATUS:
        watched.push_back("status " + std::to_string(R8K2_EOL_GUI_GetCallbackPercent()) + " " +
                          std::to_string(R8K2_EOL_GUI_GetCallbackErr()));
        break;
    case R8K2_EOL_GUI_PUBLISHED_MESSAGE: {
        const std::string m = Published(R8K2_EOL_GUI_Get3lfMsg);
        watched.push_back("msg " + m +
                          (watch_run_percent ? " " + std::to_string(R8K2_EOL_GUI_GetRunPercent()) + "%" : ""));
        if (abort_on_message_a && m == "a") R8K2_EOL_GUI_SetAbortFlag();
        // A report of a lower percentage (a step's phase that starts again) never takes the run back.
        if (watch_run_percent && m == "b") {
            R8K2_EOL_LoadParametersStatusCallback(10, 0, "a phase that starts again");
            watched.push_back("msg b, then a report of 10 %: " + std::to_string(R8K2_EOL_GUI_GetRunPercent()) + "%");
        }
        break;
    }
    case R8K2_EOL_GUI_PUBLISHED_SCRIPT:
        watched.push_back("script " + Published(R8K2_EOL_GUI_Get3lfFileName));
        break;
    }
}

class Run : public Browser {
protected:
    void SetUp() override
    {
        Browser::SetUp();
        watched.clear();
        abort_on_message_a = false;
        watch_run_percent = false;
        R8K2_EOL_GUI_SetWatcher(Watch);
        R8K2_RECORD_SetPath(record_.file("marlin_runs.db").c_str());
    }
    void TearDown() override
    {
        R8K2_RECORD_SetPath(nullptr);
        R8K2_EOL_GUI_SetWatcher(nullptr);
        Browser::TearDown();
    }
    qx5test::TempDir record_;
};

TEST_F(Run, SelectedEntryRunsWithItsReportsPublished)
{
    const std::string long_message(300, 'm');
    auto files = BrowserFiles();
    files["s0.3lf"] = "Msg{displaytxt=string.rep('m', 300)}\nEnd\n";
    // Fails only on the bus (no CAN line is open): the check before the run cannot see it.
    files["devices/u2/b.3lf"] = "Msg=b\nSetVariable wordm(12) UNIT2 500\n";
    Open(files);

    Move(1);  // s0.3lf
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), R8K2_SUCCESS);
    EXPECT_EQ(Published(R8K2_EOL_GUI_Get3lfFileName), "s0.3lf");
    EXPECT_EQ(Published(R8K2_EOL_GUI_Get3lfMsg), long_message.substr(0, 255));
    // Extracting the script's files reported through the front end's status callback.
    EXPECT_EQ(R8K2_EOL_GUI_GetCallbackPercent(), 100u);
    EXPECT_EQ(R8K2_EOL_GUI_GetCallbackErr(), 0);
    ASSERT_GE(watched.size(), 3u);
    EXPECT_EQ(watched.front().rfind("status ", 0), 0u) << "the first report is the extraction's";
    EXPECT_EQ(watched[watched.size() - 2], "script s0.3lf");
    EXPECT_EQ(watched.back(), "msg " + long_message.substr(0, 255));

    // A directory run: every unit's script in order, the failing one ends it with its code.
    Move(-1);
    watched.clear();
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), -180);
    std::vector<std::string> scripts_and_messages;
    for (const auto &w : watched)
        if (w.rfind("status", 0) != 0) scripts_and_messages.push_back(w);
    EXPECT_EQ(scripts_and_messages, (std::vector<std::string>{"script a.3lf", "msg a", "script b.3lf", "msg b"}));
    EXPECT_TRUE(Logged("script devices/u2/b.3lf has terminated with error\n"));
}

// The run's percentage counts the whole run: each unit an equal share, each step of a unit (as the
// check counts them) an equal share of its unit, a step whole once it has succeeded. It only moves
// forward, stays below 100 until the run has succeeded, and after a failure stays where the run
// stopped.
TEST_F(Run, TheRunsPercentageCountsUnitsAndSteps)
{
    watch_run_percent = true;
    auto files = BrowserFiles();
    files["devices/u1/a.3lf"] = "Msg=a\nSleep 1\nMsg=b\nSleep 1\nMsg=c\nEnd\n";
    // A second script of the first unit: the reports of its files' extraction start again from 0.
    files["devices/u1/x/f.3lf"] = "Msg=f\nEnd\n";
    // Fails only on the bus (no CAN line is open), at the second of its three steps.
    files["devices/u2/b.3lf"] = "Msg=d\nSleep 1\nMsg=e\nSetVariable wordm(12) UNIT2 500\nSleep 1\nEnd\n";
    files["s0.3lf"] = "Msg=a\nSleep 1\nMsg=b\nEnd\n";
    Open(files);
    const struct {
        int move;
        R8K2_ERR_t result;
        std::vector<std::string> messages;
        uint32_t after;  // the percentage after the run
    } cases[] = {
        {-1,
         -180,
         {"msg a 0%", "msg b 25%", "msg b, then a report of 10 %: 25%", "msg c 50%", "msg f 50%", "msg d 50%",
          "msg e 66%"},
         66},  // devices
        {1, R8K2_SUCCESS, {"msg a 0%", "msg b 99%", "msg b, then a report of 10 %: 99%"}, 100},  // s0.3lf
    };
    for (const auto &c : cases) {
        Move(c.move);
        watched.clear();
        EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), c.result);
        std::vector<std::string> messages;
        for (const auto &w : watched)
            if (w.rfind("msg ", 0) == 0) messages.push_back(w);
        EXPECT_EQ(messages, c.messages) << c.move;
        EXPECT_EQ(R8K2_EOL_GUI_GetRunPercent(), c.after) << c.move;
        EXPECT_EQ(R8K2_EOL_GUI_GetVerdictPercent(), c.result == R8K2_SUCCESS ? 0u : c.after) << c.move;
    }
}

// A broken file in the second unit refuses the whole run before the first unit's script runs:
// nothing reaches a device, the finding is on the screen and every finding in the log.
TEST_F(Run, FilesAreCheckedBeforeTheRunSendsAnything)
{
    auto files = BrowserFiles();
    files["devices/u2/b.3lf"] = "Msg=b\nLoadParameters PO UNIT02 \\b.U02\nEnd\n";
    files["devices/u2/b.U02"] = ":PO 0\nPO...1: 1\tPO...2;  2\n";
    Open(files);
    Move(-1);  // devices
    watched.clear();
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), -196);
    for (const auto &w : watched) EXPECT_EQ(w.rfind("script", 0), std::string::npos) << w << ": no script ran";
    EXPECT_EQ(R8K2_EOL_GUI_GetCallbackErr(), -196);
    const std::string finding =
        "devices/u2/b.U02:2: entry after the last good one does not parse: 'PO...2;  2' (an entry is PO...5: value); "
        "the load refuses the file";
    EXPECT_EQ(Published(R8K2_EOL_GUI_GetCallbackMsg), "refused before the run: " + finding);
    EXPECT_TRUE(Logged("Error EOL: devices refused before the first frame: 1 finding(s) - error -196\n"));
    EXPECT_TRUE(Logged("  " + finding + "\n"));
    STRING1_STORAGE<255> verdict;
    verdict.s.maximum_length = 255;
    verdict.s.current_length = 0;
    ASSERT_EQ(R8K2_EOL_GUI_GetVerdictText(&verdict.s), 0);
    EXPECT_EQ(std::string(verdict.s.body, verdict.s.current_length), "devices: refused before the run: " + finding + " (error -196)");
    EXPECT_FALSE(Logged("Executing 3LF script"));
}

// A status report of 300 characters reaches the screens as its first 255.
TEST_F(Run, StatusMessageCutTo255)
{
    Move(1);
    ASSERT_EQ(R8K2_EOL_GUI_RunMarlin(), R8K2_SUCCESS);  // installs the front end's callbacks
    const std::string text(300, 'x');
    EXPECT_EQ(R8K2_EOL_LoadParametersStatusCallback(42, -7, text.c_str()), 0);
    EXPECT_EQ(Published(R8K2_EOL_GUI_GetCallbackMsg), text.substr(0, 255));
    EXPECT_EQ(R8K2_EOL_GUI_GetCallbackPercent(), 42u);
    EXPECT_EQ(R8K2_EOL_GUI_GetCallbackErr(), -7);
    EXPECT_EQ(R8K2_EOL_CalibrationsStatusCallback(3, 0, nullptr), 0);
    EXPECT_EQ(Published(R8K2_EOL_GUI_GetCallbackMsg), "");
}

// The reports as console lines: a new text or error value always, the same text once per tenth
// of its percentage; a new script shows its first status again; lines cut to the buffer.
TEST_F(Run, ProgressLines)
{
    Move(1);
    ASSERT_EQ(R8K2_EOL_GUI_RunMarlin(), R8K2_SUCCESS);  // installs the front end's callbacks
    char line[64];
    ASSERT_TRUE(R8K2_EOL_GUI_ProgressLine(R8K2_EOL_GUI_PUBLISHED_SCRIPT, line, sizeof line));
    EXPECT_EQ(std::string(line), "script: " + Published(R8K2_EOL_GUI_Get3lfFileName));
    const struct {
        unsigned percent;
        int value;
        const char *text;
        const char *line;  // "": nothing to show
    } cases[] = {
        {0, 0, "erasing", "status:   0% erasing"},
        {9, 0, "erasing", ""},
        {10, 0, "erasing", "status:  10% erasing"},
        {19, 0, "erasing", ""},
        {99, 0, "erasing", "status:  99% erasing"},
        {100, 0, "erasing", "status: 100% erasing"},
        {100, 0, "erasing", ""},
        {100, -66, "erasing", "status: 100% [error -66] erasing"},
        {250, 0, "writing", "status: 100% writing"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(R8K2_EOL_LoadParametersStatusCallback(c.percent, c.value, c.text), 0);
        const bool shown = R8K2_EOL_GUI_ProgressLine(R8K2_EOL_GUI_PUBLISHED_STATUS, line, sizeof line);
        EXPECT_EQ(shown ? std::string(line) : std::string(), c.line) << c.percent << " " << c.text;
    }
    ASSERT_TRUE(R8K2_EOL_GUI_ProgressLine(R8K2_EOL_GUI_PUBLISHED_SCRIPT, line, sizeof line));
    ASSERT_TRUE(R8K2_EOL_GUI_ProgressLine(R8K2_EOL_GUI_PUBLISHED_STATUS, line, sizeof line));
    EXPECT_STREQ(line, "status: 100% writing");

    char small[8];
    ASSERT_TRUE(R8K2_EOL_GUI_ProgressLine(R8K2_EOL_GUI_PUBLISHED_MESSAGE, small, sizeof small));
    EXPECT_EQ(std::string(small), ("msg: " + Published(R8K2_EOL_GUI_Get3lfMsg)).substr(0, 7));
    EXPECT_FALSE(R8K2_EOL_GUI_ProgressLine(R8K2_EOL_GUI_PUBLISHED_MESSAGE, nullptr, sizeof small));
    EXPECT_FALSE(R8K2_EOL_GUI_ProgressLine(R8K2_EOL_GUI_PUBLISHED_MESSAGE, small, 0));
}

TEST_F(Run, AbortRequests)
{
    // Asked for while no run is asked for or in progress: nothing to stop, and nothing is kept.
    R8K2_EOL_GUI_SetAbortFlag();
    EXPECT_FALSE(R8K2_EOL_GUI_AbortRequested());
    Move(1);
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), R8K2_SUCCESS);
    EXPECT_EQ(watched.back(), "msg s0");
    // Asked for after the run was requested: that run's first report refuses its script, and the
    // verdict says so.
    ASSERT_TRUE(R8K2_EOL_GUI_RequestRun());
    R8K2_EOL_GUI_SetAbortFlag();
    EXPECT_TRUE(R8K2_EOL_GUI_AbortRequested());
    watched.clear();
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), -144);
    EXPECT_FALSE(R8K2_EOL_GUI_AbortRequested());
    EXPECT_EQ(std::count(watched.begin(), watched.end(), "msg s0"), 0);
    EXPECT_TRUE(Logged("verdict of s0.3lf: 3lf script execution aborted by the operator - error -144\n"));
    // The run after it is not affected.
    watched.clear();
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), R8K2_SUCCESS);
    EXPECT_EQ(watched.back(), "msg s0");
    EXPECT_TRUE(Logged("verdict of s0.3lf: 3lf script executed successfully\n"));

    // Requested during the first unit of a directory run: the second never starts, even though
    // End_Unit, which ignores its answer, reports after the request.
    auto files = BrowserFiles();
    files["devices/u1/a.3lf"] = "Msg=a\nEnd_Unit\nEnd\n";
    Open(files);
    abort_on_message_a = true;
    watched.clear();
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), -144);
    EXPECT_EQ(std::count(watched.begin(), watched.end(), "script b.3lf"), 0);
    EXPECT_EQ(std::count(watched.begin(), watched.end(), "msg b"), 0);
    EXPECT_TRUE(Logged("script devices/u1/a.3lf has terminated with success\n"));
    EXPECT_FALSE(Logged("script devices/u2/b.3lf has terminated"));
    EXPECT_FALSE(R8K2_EOL_GUI_AbortRequested());
}

// A run with nothing to run ends all the same: an abort asked for meanwhile does not stop the
// next run.
TEST_F(Run, AnAbortEndsWithARunThatHadNothingToRun)
{
    Open({{"notes.txt", "x\n"}});
    R8K2_EOL_GUI_SetAbortFlag();
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), -112);
    EXPECT_FALSE(R8K2_EOL_GUI_AbortRequested());
    Open(BrowserFiles());
    Move(1);
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), R8K2_SUCCESS);
}

// The requested run runs the entry selected at the request, whatever is selected when it starts;
// one request at a time, none without a selection.
TEST_F(Run, TheRequestedEntryRuns)
{
    Open({{"notes.txt", "x\n"}});
    EXPECT_FALSE(R8K2_EOL_GUI_RequestRun()) << "nothing selected";
    auto files = BrowserFiles();
    files["devices/u2/b.3lf"] = "Msg=b\nSetVariable wordm(12) UNIT2 500\n";  // fails on the bus only
    Open(files);
    Move(1);  // s0.3lf
    ASSERT_TRUE(R8K2_EOL_GUI_RequestRun());
    EXPECT_FALSE(R8K2_EOL_GUI_RequestRun()) << "already asked for";
    Move(-1);  // devices
    watched.clear();
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), R8K2_SUCCESS);
    EXPECT_EQ(Published(R8K2_EOL_GUI_Get3lfFileName), "s0.3lf");
    EXPECT_EQ(std::count(watched.begin(), watched.end(), "script a.3lf"), 0);
    // Without a request, the selection when the run starts.
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), -180);  // devices: b.3lf fails
    EXPECT_TRUE(Logged("verdict of devices: 3lf script execution failure - error -180\n"));
}

// ---- the autorun ----

TEST_F(Browser, Autorun)
{
    const struct {
        const char *what;
        const char *autorun;  // null: the archive has none
        bool ready;
        const char *path;      // the browser's directory afterwards
        const char *selected;  // the selected row afterwards
    } cases[] = {
        {"devices with CRLF", "devices\r\n", true, ".", "devices"},
        {"script in a unit", "devices/u2/b.3lf\nsecond line\n", true, "devices/u2", "b.3lf"},
        {"with ./ and no line end", "./tools/t3.3lf", true, "./tools", "t3.3lf"},
        // Archive paths have one normal form: backslashes read as "/" in every operation.
        {"backslashes in a script path", "devices\\u1\\a.3lf\r\n", true, "devices/u1", "a.3lf"},
        {"missing script", "missing.3lf\n", false, ".", "devices"},
        {"not runnable", "tools\n", false, ".", "devices"},
        {"empty first line", "\r\ns0.3lf\n", false, ".", "devices"},
        {"empty file", "", false, ".", "devices"},
        {"no autorun entry", nullptr, false, ".", "devices"},
    };
    for (const auto &c : cases) {
        auto files = BrowserFiles();
        if (c.autorun != nullptr) files["autorun.txt"] = c.autorun;
        Open(files);
        EXPECT_EQ(R8K2_EOL_GUI_GetReadyForAutoRun("autorun.txt"), c.ready) << c.what;
        EXPECT_EQ(CurrentPath(), c.path) << c.what;
        std::string selected;
        for (const auto &row : Grid(14))
            if (!row.empty() && row[0] == '>') selected = row.substr(1);
        EXPECT_EQ(selected, c.selected) << c.what;
    }
    EXPECT_TRUE(Logged("can't uncompress autorun.txt\n"));
    EXPECT_FALSE(R8K2_EOL_GUI_GetReadyForAutoRun(nullptr));
}

// After an autorun the selection belongs to its directory; listing the top level brings it back
// into range, and the run runs what the autorun named.
TEST_F(Run, AutorunSelectionThenTopLevel)
{
    auto files = BrowserFiles();
    for (int i = 0; i < 12; ++i) files["devices/u2/z" + std::to_string(i) + ".3lf"] = "End\n";
    files["autorun.txt"] = "devices/u2/z11.3lf\n";
    Open(files);
    ASSERT_TRUE(R8K2_EOL_GUI_GetReadyForAutoRun("autorun.txt"));
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), R8K2_SUCCESS);
    EXPECT_EQ(Published(R8K2_EOL_GUI_Get3lfFileName), "z11.3lf");

    // The screens list the top level when the operator returns to the browser.
    ASSERT_EQ(R8K2_EOL_GUI_PopulateFilenamesArray("."), R8K2_SUCCESS);
    EXPECT_EQ(Grid(3), (std::vector<std::string>{">devices", "s0.3lf", "s1.3lf"}));
    EXPECT_EQ(Enter(), R8K2_EOL_GUI_ACTION_ASK_DEVICES);

    // The record tells the autorun from the operator's runs, also of the same entry.
    ASSERT_TRUE(R8K2_EOL_GUI_SelectEntry("devices/u2/z11.3lf"));
    ASSERT_TRUE(R8K2_EOL_GUI_RequestRun());
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), R8K2_SUCCESS);
    EXPECT_TRUE(R8K2_RECORD_RunRecorded());
    const auto r = qx5test::RunCommand({"/usr/bin/env", "sqlite3", R8K2_RECORD_GetPath(),
                                        "SELECT group_concat(mode || ' ' || entry || ' ' || verdict_code, ', ') FROM runs"});
    EXPECT_EQ(r.output, "autorun devices/u2/z11.3lf 0, operator devices/u2/z11.3lf 0\n");
}


// ---- signed archives ----

// The station's start-up on a terminal root: the archive found on the drive opened, the
// configuration directory prepared (where the archive is copied and its signature checked).
class SignedArchive : public Run {
protected:
    void SetUp() override
    {
        Run::SetUp();
        qx5test::MakeDirs(drive_);
        ASSERT_NE(qx5test::MinisignKeyPair(dir_.path(), "author"), "");
    }
    std::map<std::string, std::string> Files(const std::string &message)
    {
        return {{"memory.ini", kZipMemoryIni}, {"CPU.dat", kCpuDat}, {"run.3lf", "Msg=" + message + "\nEnd\n"}};
    }
    // An archive on the drive under the station's name for it.
    std::string Put(const std::map<std::string, std::string> &files)
    {
        const std::string made = qx5test::MakeArchive(dir_.path(), "made", files);
        qx5test::WriteFile(zip_, qx5test::ReadFile(made));
        return zip_;
    }
    R8K2_ERR_t StartUp()
    {
        EXPECT_EQ(R8K2_P3LF_LookForMarlinConfigurationZipFile(drive_.c_str()), R8K2_SUCCESS);
        return R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni(cfg_.c_str());
    }
    static std::string ArchiveLine()
    {
        char line[256];
        R8K2_EOL_GUI_GetArchiveLine(line, sizeof line);
        return line;
    }
    std::string RecordOf(const char *columns)
    {
        return qx5test::RunCommand({"/usr/bin/env", "sqlite3", R8K2_RECORD_GetPath(),
                                    std::string("SELECT ") + columns + " FROM runs ORDER BY run_id DESC LIMIT 1"})
            .output;
    }

    std::string root_ = dir_.file("root");
    qx5test::ScopedTerminalRoot terminal_{root_};
    std::string drive_ = dir_.file("drive");
    std::string zip_ = drive_ + "/marlin_vela_line_cfg.zip";
    std::string cfg_ = dir_.file("marlin_vela_cfg");
};

// The archive is read once into the station's copy and checked there; a drive whose file is
// replaced after the check runs what was checked. A start with that drive verifies again and
// refuses the new file, before anything of it is extracted.
TEST_F(SignedArchive, WhatWasCheckedIsWhatRuns)
{
    const std::string id = qx5test::MinisignKeyPair(dir_.path(), "author");
    qx5test::InstallPublicKey(dir_.path(), "author", root_ + "/etc/marlin/trusted-keys");
    Put(Files("checked"));
    ASSERT_TRUE(qx5test::MinisignSign(dir_.path(), "author", zip_, "line 3 release 7"));
    ASSERT_EQ(StartUp(), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_P3LF_GetCfgZipFile(), cfg_ + "/.archive/marlin_vela_line_cfg.zip");
    EXPECT_EQ(ArchiveLine(), "marlin_vela_line_cfg.zip (signed " + id + ")");
    EXPECT_TRUE(Logged("the configuration archive marlin_vela_line_cfg.zip is signed by key " + id +
                       ", trusted comment \"line 3 release 7\"\n"));

    Put(Files("swapped"));  // the drive's file changes after the check
    Home(".");
    watched.clear();
    ASSERT_TRUE(R8K2_EOL_GUI_SelectEntry("run.3lf"));
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), R8K2_SUCCESS);
    EXPECT_EQ(Published(R8K2_EOL_GUI_Get3lfMsg), "checked");
    EXPECT_EQ(RecordOf("archive_name, archive_key_id, archive_trusted_comment"),
              "marlin_vela_line_cfg.zip|" + id + "|line 3 release 7\n");

    // The drive pulled and put back: the start-up checks again, and nothing of the archive is
    // listed before its copy is checked.
    ASSERT_EQ(R8K2_P3LF_LookForMarlinConfigurationZipFile(drive_.c_str()), R8K2_SUCCESS);
    EXPECT_FALSE(R8K2_P3LF_IsRunnableFile("run.3lf"));
    EXPECT_EQ(R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni(cfg_.c_str()), R8K2_SIGN_ERR_REFUSED);
    EXPECT_EQ(R8K2_P3LF_GetCfgZipFile(), "");
    EXPECT_FALSE(R8K2_P3LF_IsRunnableFile("run.3lf"));
    EXPECT_FALSE(qx5test::FileExists(cfg_ + "/memory.ini")) << "refused before anything is extracted";
    EXPECT_FALSE(qx5test::FileExists(cfg_ + "/.archive/marlin_vela_line_cfg.zip"));
    EXPECT_EQ(ArchiveLine(), "marlin_vela_line_cfg.zip: signature does not match the archive");
    EXPECT_TRUE(Logged("Error EOL: the configuration archive marlin_vela_line_cfg.zip is refused: signature does not "
                       "match the archive (key " + id + ") - error -197\n"));
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), -112) << "nothing to run";
}

// No key installed: the station behaves as before, and the archive line, the log and the record
// say unsigned; the run still reads only the station's copy.
TEST_F(SignedArchive, UnsignedWhileNoKeyIsInstalled)
{
    Put(Files("plain"));
    ASSERT_TRUE(qx5test::MinisignSign(dir_.path(), "author", zip_, "ignored"));
    ASSERT_EQ(StartUp(), R8K2_SUCCESS);
    EXPECT_EQ(ArchiveLine(), "marlin_vela_line_cfg.zip (unsigned)");
    EXPECT_TRUE(Logged("the configuration archive marlin_vela_line_cfg.zip is unsigned: no trusted key in " + root_ +
                       "/etc/marlin/trusted-keys\n"));
    EXPECT_EQ(R8K2_P3LF_GetCfgZipFile(), cfg_ + "/.archive/marlin_vela_line_cfg.zip");
    Put(Files("swapped"));
    Home(".");
    ASSERT_TRUE(R8K2_EOL_GUI_SelectEntry("run.3lf"));
    EXPECT_EQ(R8K2_EOL_GUI_RunMarlin(), R8K2_SUCCESS);
    EXPECT_EQ(Published(R8K2_EOL_GUI_Get3lfMsg), "plain");
    EXPECT_EQ(RecordOf("archive_key_id, quote(archive_trusted_comment)"), "unsigned|NULL\n");
}

}  // namespace
