// The demo's bench in its short form (small images, a bus without wire time): the sample archive
// runs in qx5_app to a verified success with a screenshot of the verdict screen, and no process
// the bench started is left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <string>

#include "qx5_archive_test_support.h"
#include "qx5_s19_test_support.h"
#include "qx5_test_support.h"
#include "qx5_test_paths.h"

namespace {

// Processes whose command line or environment names text.
std::string ProcessesNaming(const std::string &text)
{
    std::string found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return "cannot list /proc";
    while (dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        for (const char *file : {"/cmdline", "/environ"}) {
            std::string content = qx5test::ReadFile(std::string("/proc/") + e->d_name + file);
            for (char &c : content)
                if (c == '\0') c = ' ';
            if (content.find(text) != std::string::npos) found += std::string(e->d_name) + ": " + content + "\n";
        }
    }
    closedir(proc);
    return found;
}

TEST(BenchScript, SampleArchiveRunsToAVerifiedSuccessAndLeavesNothingBehind)
{
    std::string err;
    const auto r = qx5test::RunCommand(
        {"/bin/bash", QX5_TEST_DATA_DIR "/../../scripts/bench.sh", "--build", QX5_TOOLS_DIR "/..", "--quick"}, "", &err);
    EXPECT_EQ(r.status, 0) << r.output << err;
    for (const char *line : {"flash unit_a.s19: identical", "flash unit_b_cpu0.s19: identical",
                             "flash unit_b_cpu1.s19: identical", "parameters unit_a.U02: read back equal",
                             "parameters vela.txt: read back equal", "display: 3 application files equal",
                             "\nstation: qx5_app showed \"3lf script executed successfully\"\n",
                             "\nverdict: 3lf script executed successfully\n", "\nVERDICT: success, verified\n",
                             "\nrecord flash unit_a.s19 data bytes: 1024\n", "\nrecord parameters unit_b.U07 entries: 3\n",
                             "\nrecord display_update vela_image.zip SHA-256: ",
                             "\nrecord: verified against the archive's members\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    // The record of the display update, kept beside the log: every file of the image sent or
    // found unchanged by its digest.
    const size_t kept = r.output.find("; the record: ");
    ASSERT_NE(kept, std::string::npos) << r.output;
    const std::string db = r.output.substr(kept + 14, r.output.find(')', kept) - kept - 14);
    const auto update = qx5test::RunCommand(
        {"/usr/bin/env", "sqlite3", db,
         "SELECT node, files_sent + files_unchanged, data_bytes > 0, result_code FROM steps WHERE kind = 'display_update'"});
    EXPECT_EQ(update.output, "2|3|1|0\n") << db;
    // The bench's last word on the screenshot: kept beside the log, a PNG file.
    const size_t shot = r.output.rfind("\nscreenshot: ");
    ASSERT_NE(shot, std::string::npos) << r.output;
    const std::string png = r.output.substr(shot + 13, r.output.find('\n', shot + 1) - shot - 13);
    EXPECT_EQ(qx5test::ReadFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n") << png;
    const size_t at = r.output.find("== bench below ");
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::string root = r.output.substr(at + 15, r.output.find('\n', at) - at - 15);
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(ProcessesNaming(root), "");
    EXPECT_FALSE(qx5test::FileExists(root)) << root << " left behind";
}

// An archive written here, for two units of types the sample does not have: the bench is made
// from what its scripts talk to, runs it and compares each unit's flash with its S19 file.
TEST(BenchScript, AnyArchiveRunsOnTheBenchItsScriptsNeed)
{
    qx5test::TempDir dir;
    const std::string data = QX5_TEST_DATA_DIR "/winloader/";
    std::map<std::string, std::string> files;
    files["memory.ini"] = qx5test::ReadFile(data + "memory.ini");
    files["CPU.dat"] = qx5test::ReadFile(data + "CPU.dat");
    files["autorun.txt"] = "devices\n";
    files["devices/u1/u1.s19"] = qx5test::ReadFile(
        qx5test::MakeS19(dir.path(), "u1.s19", {{0xE08000, qx5test::FlashPattern(700, 1)}}, 3));
    files["devices/u2/u2.s19"] = qx5test::ReadFile(
        qx5test::MakeS19(dir.path(), "u2.s19", {{0xF00000, qx5test::FlashPattern(500, 2)}}, 3));
    const std::string head = "[INFO CONFIG]\nHwType=2\nNetName=250\n[COMMAND]\n";
    files["devices/u1/u1.3lf"] = head + "Msg=U1\nBootLoader 9 3 0 AB-12\nProgramFlash \\u1.s19\nRestartApplication CPU0\nEnd\n";
    files["devices/u2/u2.3lf"] = head + "Msg=U2\nBootLoader 11 4 0 OTHER\nUpdateFlash \\u2.s19\nRestartApplication CPU0\nEnd\n";
    const std::string zip = qx5test::MakeArchive(dir.path(), "marlin_vela_two_cfg", files);
    std::string err;
    const auto r = qx5test::RunCommand({"/bin/bash", QX5_TEST_DATA_DIR "/../../scripts/bench.sh", "--build",
                                        QX5_TOOLS_DIR "/..", "--quick", "--runner", "eol-run", "--archive", zip},
                                       "", &err);
    EXPECT_EQ(r.status, 0) << r.output << err;
    for (const char *line : {"flash u1.s19: identical to the simulated flash", "flash u2.s19: identical to the simulated flash",
                             "\n3lf script executed successfully\n", "\nVERDICT: success, verified\n",
                             "\nrecord flash u2.s19 data bytes: 500\n", "\nrecord: verified against the archive's members\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// The sample's second layout: unit B's controller on line 1, both units programmed at once and
// verified; the bus carried frames on both lines, and the timeline shows them side by side.
TEST(BenchScript, TheTwoLineLayoutProgramsBothUnitsAtOnce)
{
    std::string err;
    const auto r = qx5test::RunCommand({"/bin/bash", QX5_TEST_DATA_DIR "/../../scripts/bench.sh", "--build",
                                        QX5_TOOLS_DIR "/..", "--quick", "--two-lines", "--runner", "eol-run"},
                                       "", &err);
    EXPECT_EQ(r.status, 0) << r.output << err;
    for (const char *line : {"flash unit_a.s19: identical", "flash unit_b_cpu0.s19: identical",
                             "flash unit_b_cpu1.s19: identical", "\nVERDICT: success, verified\n",
                             "\nrecord: verified against the archive's members\n", "\nbus: line 1: frames ",
                             "both lines side by side", "\nboth lines busy: "})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    const size_t line1 = r.output.find("\nbus: line 1: frames ");
    ASSERT_NE(line1, std::string::npos);
    EXPECT_NE(r.output.compare(line1, 23, "\nbus: line 1: frames 0 "), 0) << "nothing went over line 1";
    EXPECT_NE(qx5test::RunCommand({"/bin/bash", QX5_TEST_DATA_DIR "/../../scripts/bench.sh", "--build", QX5_TOOLS_DIR "/..",
                                   "--two-lines", "--archive", QX5_SAMPLE_ARCHIVE}, "", &err).status, 0);
    EXPECT_NE(err.find("--two-lines is a layout of the sample"), std::string::npos) << err;
}

TEST(BenchScript, Usage)
{
    const std::string script = QX5_TEST_DATA_DIR "/../../scripts/bench.sh";
    std::string err;
    EXPECT_EQ(qx5test::RunCommand({"/bin/bash", script, "--help"}).status, 0);
    for (const char *bad : {"--bogus", "--runner"})
        EXPECT_EQ(qx5test::RunCommand({"/bin/bash", script, bad}, "", &err).status, 2) << bad;
    EXPECT_EQ(qx5test::RunCommand({"/bin/bash", script, "--runner", "make"}, "", &err).status, 2);
    EXPECT_NE(err.find("usage: scripts/bench.sh"), std::string::npos) << err;
}

}  // namespace
