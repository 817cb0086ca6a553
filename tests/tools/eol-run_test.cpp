// eol-run as an engineer or CI runs it: archives made by the zip tool, run against simulated
// controllers on the virtual bus, with the progress printed as lines, the verdict last and the
// exit status telling success, failure, an abort and bad arguments apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "R8K2_PMEMINI.h"
#include "qx5_archive_test_support.h"
#include "qx5_child_process.h"
#include "qx5_kbt_test_support.h"
#include "qx5_s19_test_support.h"
#include "qx5_sign_test_support.h"
#include "qx5_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_test_paths.h"

namespace {

const std::string kTool = QX5_TOOLS_DIR "/eol-run";
const std::string kData = QX5_TEST_DATA_DIR "/winloader/";

std::vector<std::string> Lines(const std::string &output) { return qx5test::SplitText(output, '\n'); }

bool HasLine(const std::vector<std::string> &lines, const std::string &line)
{
    for (const auto &l : lines)
        if (l == line) return true;
    return false;
}

// The child's lines up to and with last (all of them when it never comes).
std::vector<std::string> LinesUpTo(qx5test::ChildProcess &child, const std::string &last)
{
    std::vector<std::string> lines;
    for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) {
        lines.push_back(line);
        if (line == last) break;
    }
    return lines;
}

using Unit = qx5test::LineUnit;

const Unit kUnitA = {"unitA", 5, 3, {{0xE08000, qx5test::FlashPattern(300, 1)}}};
const Unit kUnitB = {"unitB", 6, 4, {{0xE09000, qx5test::FlashPattern(200, 2)}}};

class EolRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The station's USB drive, where the run's log goes.
        qx5test::MakeDirs(bench_.root() + "/mnt/floppy");
        ASSERT_EQ(R8K2_PMEMINI_ParseFile((kData + "memory.ini").c_str()), R8K2_SUCCESS);
        a_ = qx5test::StartAB12Controller(bench_.LinePath(), kUnitA.node, kUnitA.unit, true);
        b_ = qx5test::StartAB12Controller(bench_.LinePath(), kUnitB.node, kUnitB.unit, true);
    }

    // A devices directory with one subdirectory per unit, the controller descriptions at the top
    // level; before_catch goes into each script ahead of the boot-loader command.
    std::string Archive(const std::map<std::string, std::string> &extra, const std::string &corrupt_unit = "",
                        const std::string &before_catch = "")
    {
        std::map<std::string, std::string> files =
            qx5test::LineArchiveFiles(dir_.path(), {&kUnitA, &kUnitB}, kData, corrupt_unit, before_catch);
        files.insert(extra.begin(), extra.end());
        return qx5test::MakeArchive(dir_.path(), "marlin_vela_line_cfg", files);
    }

    void StopControllers()
    {
        a_->Stop();
        b_->Stop();
    }

    void ExpectUntouched(qx5sim::KbtControllerSim &c)
    {
        EXPECT_EQ(c.boot_loader().Counters().boot_answers, 0u);
        EXPECT_EQ(c.boot_loader().Counters().frames_received, 0u);
        EXPECT_TRUE(c.boot_loader().Flash().empty());
    }

    std::string Log() { return qx5test::ReadFile(bench_.root() + "/mnt/floppy/marlin.log"); }

    qx5test::TempDir dir_;
    qx5test::VirtualBench bench_{0, false};
    std::unique_ptr<qx5sim::KbtControllerSim> a_, b_;
};

// Without an entry the archive's autorun.txt decides; both units are programmed in archive order.
TEST_F(EolRun, AutorunProgramsEveryUnit)
{
    const std::string zip = Archive({{"autorun.txt", "devices\r\n"}});
    const auto r = qx5test::RunCommand({kTool, zip, "--root", bench_.root()});
    StopControllers();
    const auto lines = Lines(r.output);
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "3lf script executed successfully");
    EXPECT_EQ(lines.front(), "run: autorun.txt");
    // Names and messages in the order the screen showed them; progress as plain lines.
    std::vector<std::string> shown;
    for (const auto &l : lines)
        if (l.rfind("script: ", 0) == 0 || l.rfind("msg: ", 0) == 0) shown.push_back(l);
    EXPECT_EQ(shown, (std::vector<std::string>{"script: unitA.3lf", "msg: unitA", "msg: ", "script: unitB.3lf",
                                               "msg: unitB", "msg: "}));
    EXPECT_NE(r.output.find("\nstatus: 100% done in "), std::string::npos) << "the programming's last report";
    EXPECT_EQ(r.output.find('\r'), std::string::npos) << "no terminal, no redrawn bar";

    EXPECT_EQ(a_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitA.image));
    EXPECT_EQ(b_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitB.image));
    EXPECT_EQ(a_->boot_loader().Counters().write_faults, 0u);
    EXPECT_EQ(b_->boot_loader().Counters().write_faults, 0u);
    EXPECT_FALSE(a_->boot_loader().InBootLoader());
    EXPECT_FALSE(b_->boot_loader().InBootLoader());
    // The station's start-up: the log on the drive, the configuration directory beside the archive.
    const std::string log = Log();
    EXPECT_NE(log.find("marlin has started\n"), std::string::npos);
    EXPECT_NE(log.find("script devices/unitB/unitB.3lf has terminated with success\n"), std::string::npos);
    EXPECT_EQ(log.find("Couldn't find any memory.ini"), std::string::npos);
    EXPECT_EQ(qx5test::ReadFile(dir_.file("marlin_vela_cfg/memory.ini")), qx5test::ReadFile(kData + "memory.ini"));
}

// A corrupt image in the first unit refuses the run before its first frame: the code and the
// finding in the last lines, exit status 1, no unit touched.
TEST_F(EolRun, ABrokenFileRefusesTheRunBeforeAnyFrame)
{
    const std::string zip = Archive({}, "unitA");
    const auto r = qx5test::RunCommand({kTool, zip, "devices", "--root", bench_.root()});
    StopControllers();
    const auto lines = Lines(r.output);
    EXPECT_EQ(r.status, 1) << r.output;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "3lf script execution failure: error -196");
    EXPECT_EQ(lines[lines.size() - 2],
              "reason: devices: refused before the run: devices/unitA/app.s19:2: checksum, byte count or hex digits "
              "wrong (error -196)");
    EXPECT_FALSE(HasLine(lines, "script: unitA.3lf"));
    ExpectUntouched(*a_);
    ExpectUntouched(*b_);
    EXPECT_NE(Log().find("devices refused before the first frame: 1 finding(s) - error -196\n"), std::string::npos);
}

// A unit that stops answering fails its unit's script: the reason names the node and the line,
// the next unit is never touched.
TEST_F(EolRun, FailureStopsAtItsUnit)
{
    const std::string zip = Archive({});
    a_->boot_loader().SilentOnLine(3);
    const auto r = qx5test::RunCommand({kTool, zip, "devices", "--root", bench_.root()});
    StopControllers();
    const auto lines = Lines(r.output);
    EXPECT_EQ(r.status, 1) << r.output;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "3lf script execution failure: error -180");
    EXPECT_EQ(lines[lines.size() - 2].rfind("reason: unitA.3lf: no answer from node ", 0), 0u) << lines[lines.size() - 2];
    EXPECT_NE(lines[lines.size() - 2].find(" after 1500 ms while sending S19 line 4 (error -161)"), std::string::npos)
        << lines[lines.size() - 2];
    EXPECT_TRUE(HasLine(lines, "script: unitA.3lf"));
    EXPECT_FALSE(HasLine(lines, "script: unitB.3lf"));
    ExpectUntouched(*b_);
    EXPECT_NE(Log().find("script devices/unitA/unitA.3lf has terminated with error\n"), std::string::npos);
}

// Ctrl-C while the first unit sleeps for 20 s: the sleep ends at the request, the run stops with
// the stop code before the unit is touched, the last line and the exit status say so, and the
// record's row is ended as aborted, not left running.
TEST_F(EolRun, CtrlCEndsASleepAndTheRun)
{
    const std::string zip = Archive({}, "", "Sleep 20000\n");
    const std::string db = dir_.file("runs.db");
    qx5test::ChildProcess child({kTool, zip, "devices", "--root", bench_.root(), "--record", db});
    ASSERT_TRUE(child.Started());
    std::vector<std::string> lines = LinesUpTo(child, "msg: unitA");
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "msg: unitA");
    // The sleep follows the message at once; the request finds it under way.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(child.Stop(SIGINT), 1);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
    for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) lines.push_back(line);
    StopControllers();

    EXPECT_LT(took.count(), 10) << "the run waited out its sleep";
    EXPECT_TRUE(HasLine(lines, "abort requested"));
    EXPECT_EQ(lines.back(), "3lf script execution failure: error -144 (aborted)");
    EXPECT_FALSE(HasLine(lines, "script: unitB.3lf"));
    ExpectUntouched(*a_);
    ExpectUntouched(*b_);
    const std::string log = Log();
    EXPECT_NE(log.find("Error L2: R8K2_L2_Pause() - script: Sleep: stopped after "), std::string::npos) << log;
    EXPECT_NE(log.find("of 20000 ms - error -144\n"), std::string::npos) << log;
    EXPECT_NE(log.find("verdict of devices: 3lf script execution aborted by the operator - error -144\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("devices/unitB/unitB.3lf has terminated"), std::string::npos);
    const auto rows = qx5test::RunCommand({"/usr/bin/env", "sqlite3", db, "SELECT state, verdict_code, aborted FROM runs"});
    EXPECT_EQ(rows.output, "ended|-144|1\n");
}

// What the run would refuse at a device command, the check before the run refuses before the first
// frame: the catch order of a dual-CPU controller, LoadFPGA on a type without an FPGA, a value
// a cell cannot hold. The reason names the script's line; no controller is touched.
TEST_F(EolRun, TheCheckBeforeTheRunRefusesWhatACommandWouldRefuse)
{
    const std::string head = "[INFO CONFIG]\nHwType=2\nNetName=250\n[COMMAND]\nBootLoader 5 3 0 AB-12\n";
    const struct {
        const char *name, *commands, *reason;
    } cases[] = {
        {"CPU 1 caught last", "BootLoader 5 3 1 AB-12\nUpdateFlash \\app.s19 \\app.s19\n",
         "reason: unitC.3lf: refused before the run: devices/unitC/unitC.3lf:7: UpdateFlash after a "
         "BootLoader of CPU 1 of AB-12: the run refuses it before its first frame (catch CPU 1 first, then CPU 0) "
         "(error -196)"},
        {"LoadFPGA without an FPGA", "BootLoader 5 3 0 OTHER\nLoadFPGA\n",
         "reason: unitC.3lf: refused before the run: devices/unitC/unitC.3lf:7: LoadFPGA on OTHER, whose "
         "memory.ini description has ExternalFlashAccess=0 (2 needed): the run refuses it before its first frame "
         "(error -196)"},
        {"70000 into a 16-bit cell", "SetVariable wordp(1) UNIT3 70000\n",
         "reason: unitC.3lf: refused before the run: devices/unitC/unitC.3lf:6: SetVariable: value 70000 "
         "does not fit wordp(1), a 16-bit cell (-32768..65535) (error -196)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string zip = Archive({{"devices/unitC/unitC.3lf", head + c.commands + "End\n"},
                                         {"devices/unitC/app.s19", qx5test::ReadFile(qx5test::MakeS19(
                                                                       dir_.path(), "c.s19", kUnitA.image, 3))}});
        const auto r = qx5test::RunCommand({kTool, zip, "devices/unitC/unitC.3lf", "--root", bench_.root()});
        const auto lines = Lines(r.output);
        EXPECT_EQ(r.status, 1) << r.output;
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "3lf script execution failure: error -196");
        EXPECT_EQ(lines[lines.size() - 2], c.reason);
    }
    StopControllers();
    ExpectUntouched(*a_);
    ExpectUntouched(*b_);
}

std::string Sql(const std::string &db, const std::string &query)
{
    const auto r = qx5test::RunCommand({"/usr/bin/env", "sqlite3", db, query});
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.status == 0 ? out : "sqlite3 failed: " + out;
}

// The script names node 5 / unit 3, whose controller does not answer at all (unplugged, or an
// application that crashed); another controller of its type is at node 6 / unit 4. The scan
// catches node 6 twice (by its login and by its unit), restarts it into its application each
// time, and fails with words that name what was asked and what answered: node 6 keeps its flash
// and runs its application, no programming step follows, the record keeps the words.
TEST_F(EolRun, BootLoaderNeverTakesAnotherControllerForTheNamedOne)
{
    a_->Stop();
    const std::string zip = Archive({});
    const auto r = qx5test::RunCommand({kTool, zip, "devices/unitA/unitA.3lf", "--root", bench_.root()});
    StopControllers();
    const auto lines = Lines(r.output);
    EXPECT_EQ(r.status, 1) << r.output;
    ASSERT_GE(lines.size(), 2u);
    const std::string words = "no controller at node 5 / unit 3; node 6 unit 4 (AB-12) answered but is not the one named";
    EXPECT_EQ(lines[lines.size() - 2], "reason: unitA.3lf: " + words + " (error -176)");
    EXPECT_TRUE(HasLine(lines, "status: 100% [error -176] " + words)) << r.output;
    size_t passed = 0;
    for (const auto &l : lines)
        passed += l.find("% node 6 unit 4 (AB-12) is not the one named (node 5 / unit 3): restarted into its "
                         "application") != std::string::npos;
    EXPECT_EQ(passed, 2u) << r.output;
    EXPECT_FALSE(b_->boot_loader().InBootLoader());
    EXPECT_EQ(b_->boot_loader().Counters().restarts, 2u);
    EXPECT_EQ(b_->boot_loader().Counters().headers, 0u);
    EXPECT_TRUE(b_->boot_loader().Flash().empty());
    EXPECT_NE(Log().find("Error L5: R8K2_L5_Scan() - " + words + " - error -176\n"), std::string::npos);
    const std::string db = bench_.root() + "/mnt/floppy/marlin_runs.db";
    EXPECT_EQ(Sql(db, "SELECT kind, result_code, result_text FROM steps"), "bootloader|-176|" + words);
}

// The script names node 15 / unit 3; unit 3 is at node 5. It is taken as the named unit, and the
// progress, the log and the record (a message beside the step, whose node and unit are those
// caught) say so beside what was named; node 6 (unit 4) is never caught.
TEST_F(EolRun, TheNamedUnitAtAnotherNodeIsProgrammedWithAWarning)
{
    const Unit elsewhere = {"unitA", 15, 3, kUnitA.image};
    const std::string zip =
        qx5test::MakeArchive(dir_.path(), "marlin_vela_line_cfg",
                             qx5test::LineArchiveFiles(dir_.path(), {&elsewhere}, kData, "", ""));
    const auto r = qx5test::RunCommand({kTool, zip, "devices/unitA/unitA.3lf", "--root", bench_.root()});
    StopControllers();
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string warning = "named node 15 / unit 3: unit 3 answered at node 5; taken as the named unit";
    EXPECT_NE(r.output.find("status: 100% done in "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(": nodeid=5, kbtunit=3; warning: " + warning + "\n"), std::string::npos) << r.output;
    EXPECT_EQ(a_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitA.image));
    ExpectUntouched(*b_);
    EXPECT_NE(Log().find("Warning L5: R8K2_L5_Scan() - " + warning + "\n"), std::string::npos);
    const std::string db = bench_.root() + "/mnt/floppy/marlin_runs.db";
    EXPECT_EQ(Sql(db, "SELECT kind, node, unit, result_code FROM steps WHERE kind = 'bootloader'"), "bootloader|5|3|0");
    EXPECT_EQ(Sql(db, "SELECT text FROM messages WHERE text LIKE 'BootLoader%'"), "BootLoader warning: " + warning);
}

// Runs argv with its standard output on a pseudo-terminal and returns what it wrote there, or
// sets *status to -1 when that cannot be arranged.
std::string RunOnTerminal(const std::vector<std::string> &argv, int *status)
{
    *status = -1;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
    const std::string slave = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0) _exit(127);
        dup2(fd, 1);
        close(fd);
        close(master);
        qx5test::ExecOrExit(argv);
    }
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the program has closed its side
        output.append(buffer, (size_t)n);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(master);
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return output;
}

// On a terminal the status is one progress bar with its percentage, redrawn in place; names and
// messages are lines above it.
TEST_F(EolRun, ProgressBarOnATerminal)
{
    const std::string zip = Archive({});
    int status = 0;
    const std::string out = RunOnTerminal({kTool, zip, "devices/unitA/unitA.3lf", "--root", bench_.root()}, &status);
    StopControllers();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\r\033[K[##############################] 100% done in "), std::string::npos) << out;
    EXPECT_NE(out.find("]  10% probing qx5 login nodeid=5\r"), std::string::npos) << out;
    // A line above the bar clears the bar first and draws it again below.
    EXPECT_NE(out.find("\r\033[Kscript: unitA.3lf\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\033[Kmsg: unitA\r\n\r\033[K["), std::string::npos) << out;
    const std::string verdict = "3lf script executed successfully\r\n";
    ASSERT_GE(out.size(), verdict.size());
    EXPECT_EQ(out.substr(out.size() - verdict.size()), verdict);
    EXPECT_EQ(out.find("status: "), std::string::npos) << "no plain status lines";
    EXPECT_EQ(a_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitA.image));
}

TEST_F(EolRun, BadArguments)
{
    const std::string zip = Archive({{"autorun.txt", "missing.3lf\n"}});
    const struct {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"no archive", {}},
        {"three positionals", {zip, "devices", "x"}},
        {"unknown option", {zip, "--fast"}},
        {"--root without a directory", {zip, "--root"}},
        {"--root not a directory", {zip, "--root", dir_.file("none")}},
        {"archive missing", {dir_.file("none.zip"), "devices"}},
        {"entry not runnable", {zip, "devices/unitA/app.s19", "--root", bench_.root()}},
        {"entry missing", {zip, "devices/unitC", "--root", bench_.root()}},
        {"autorun names nothing runnable", {zip, "--root", bench_.root()}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {kTool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string err;
        const auto r = qx5test::RunCommand(argv, "", &err);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.output.find("3lf script"), std::string::npos) << c.what;
        EXPECT_FALSE(err.empty()) << c.what;
    }
    StopControllers();
    ExpectUntouched(*a_);
    ExpectUntouched(*b_);
}


// ---- signed archives ----

// Every archive that differs from what its author signed, or is signed by no trusted key, is
// refused before anything is extracted or sent: exit status 1, the reason in words with the key
// id, the same in the log, no frame reaches a unit.
TEST_F(EolRun, SignatureRefusalsSendNothing)
{
    const std::string keys = bench_.root() + "/etc/marlin/trusted-keys";
    const std::string id = qx5test::MinisignKeyPair(dir_.path(), "author");
    const std::string other_id = qx5test::MinisignKeyPair(dir_.path(), "stranger");
    ASSERT_NE(id, "");
    qx5test::InstallPublicKey(dir_.path(), "author", keys);
    const std::string zip = Archive({{"autorun.txt", "devices\n"}});
    const std::string original = qx5test::ReadFile(zip);
    const std::string other = dir_.file("marlin_vela_other_cfg.zip");
    qx5test::WriteFile(other, original + "other");
    ASSERT_TRUE(qx5test::MinisignSign(dir_.path(), "author", other, "the other archive"));
    qx5test::WriteFile(dir_.file("extra.3lf"), "Msg=slipped in\nEnd\n");

    const struct {
        const char *name;
        std::function<void()> make;  // from the signed archive
        const char *reason;
        std::string key;
    } cases[] = {
        {"one byte changed",
         [&] {
             std::string bytes = original;
             bytes[bytes.size() / 2] = (char)(bytes[bytes.size() / 2] ^ 0x20);
             qx5test::WriteFile(zip, bytes);
         },
         "signature does not match the archive", id},
        {"a member appended", [&] { ASSERT_EQ(qx5test::ZipTool(dir_.path(), zip, {"extra.3lf"}), 0); },
         "signature does not match the archive", id},
        {"another archive's signature", [&] { qx5test::WriteFile(zip + ".minisig", qx5test::ReadFile(other + ".minisig")); },
         "signature does not match the archive", id},
        {"the legacy form, one byte changed",
         [&] {
             ASSERT_TRUE(qx5test::MinisignSign(dir_.path(), "author", zip, "line 3", true));
             qx5test::WriteFile(zip, original.substr(0, original.size() - 1) + "x");
         },
         "signature does not match the archive", id},
        {"a key not installed", [&] { ASSERT_TRUE(qx5test::MinisignSign(dir_.path(), "stranger", zip, "line 3")); },
         "signed by a key this terminal does not trust", other_id},
        {"no signature", [&] { unlink((zip + ".minisig").c_str()); }, "no signature", "unknown"},
        {"a truncated signature file",
         [&] {
             const std::string sig = qx5test::ReadFile(zip + ".minisig");
             qx5test::WriteFile(zip + ".minisig", sig.substr(0, sig.rfind("trusted comment")));
         },
         "signature file damaged", "unknown"},
        {"a damaged signature file",
         [&] {
             std::string sig = qx5test::ReadFile(zip + ".minisig");
             sig[sig.find('\n') + 20] = '*';
             qx5test::WriteFile(zip + ".minisig", sig);
         },
         "signature file damaged", "unknown"},
        {"the trusted comment altered",
         [&] {
             std::string sig = qx5test::ReadFile(zip + ".minisig");
             sig.replace(sig.find("line 3"), 6, "line 4");
             qx5test::WriteFile(zip + ".minisig", sig);
         },
         "signature file damaged", id},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qx5test::WriteFile(zip, original);
        ASSERT_TRUE(qx5test::MinisignSign(dir_.path(), "author", zip, "line 3"));
        c.make();
        std::string err;
        const auto r = qx5test::RunCommand({kTool, zip, "--root", bench_.root()}, "", &err);
        EXPECT_EQ(r.status, 1) << r.output << err;
        EXPECT_EQ(err, "eol-run: the archive " + zip + " is refused: " + c.reason + " (key " + c.key + "); nothing was run\n");
        EXPECT_EQ(r.output.find("script: "), std::string::npos) << r.output;
        EXPECT_NE(Log().find("the configuration archive marlin_vela_line_cfg.zip is refused: " + std::string(c.reason) +
                             " (key " + c.key + ") - error -197\n"),
                  std::string::npos);
        EXPECT_FALSE(qx5test::FileExists(dir_.file("marlin_vela_cfg/memory.ini"))) << "nothing extracted";
    }
    StopControllers();
    ExpectUntouched(*a_);
    ExpectUntouched(*b_);
}

// An archive signed in minisign's legacy form by a key given with --trusted-keys runs, and the
// record keeps who signed it.
TEST_F(EolRun, ASignedArchiveRunsAndIsRecordedWithItsKey)
{
    const std::string keys = dir_.file("keys");
    const std::string id = qx5test::MinisignKeyPair(dir_.path(), "author");
    qx5test::InstallPublicKey(dir_.path(), "author", keys);
    const std::string zip = Archive({{"autorun.txt", "devices\n"}});
    ASSERT_TRUE(qx5test::MinisignSign(dir_.path(), "author", zip, "release 7 by the line engineer", true));
    const std::string record = dir_.file("runs.db");
    const auto r = qx5test::RunCommand({kTool, zip, "--root", bench_.root(), "--trusted-keys", keys, "--record", record});
    StopControllers();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(a_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitA.image));
    EXPECT_EQ(b_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitB.image));
    const auto q = qx5test::RunCommand({"/usr/bin/env", "sqlite3", record, "SELECT archive_key_id, archive_trusted_comment FROM runs"});
    EXPECT_EQ(q.output, id + "|release 7 by the line engineer\n");
}

}  // namespace

namespace {

// ---- the machine's serial number ----

// --serial names the machine the run programs: the run's record keeps it, the output names it.
// An archive whose station.txt asks for the serial number is not run without it, with words that
// say to pass it; a serial number that is no serial number is refused before the archive is
// opened. Neither refusal touches a unit.
TEST_F(EolRun, TheSerialNumberGoesIntoTheRecord)
{
    const std::string db = dir_.file("runs.db");
    const std::string zip =
        Archive({{"autorun.txt", "devices\n"}, {"station.txt", "# asked at the station\n serial = required \n"}});
    std::string err;
    const auto refused = qx5test::RunCommand({kTool, zip, "--root", bench_.root(), "--record", db}, "", &err);
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_NE(err.find("asks for the machine's serial number before a run: pass it with --serial TEXT"),
              std::string::npos)
        << err;
    const struct {
        std::string serial;
        const char *words;
    } bad[] = {
        {"", "empty"},
        {"SN\t1", "not printable"},
        {" SN1", "blank"},
        {std::string(65, '7'), "at most 64"},
    };
    for (const auto &b : bad) {
        err.clear();
        const auto r =
            qx5test::RunCommand({kTool, zip, "--root", bench_.root(), "--record", db, "--serial", b.serial}, "", &err);
        EXPECT_EQ(r.status, 2) << b.serial;
        EXPECT_NE(err.find("--serial refused: "), std::string::npos) << err;
        EXPECT_NE(err.find(b.words), std::string::npos) << err;
    }
    ExpectUntouched(*a_);
    ExpectUntouched(*b_);

    const auto r = qx5test::RunCommand({kTool, zip, "--root", bench_.root(), "--record", db, "--serial", "SN-4711/B"});
    StopControllers();
    EXPECT_EQ(r.status, 0) << r.output;
    const auto lines = Lines(r.output);
    EXPECT_TRUE(HasLine(lines, "machine: SN-4711/B")) << r.output;
    EXPECT_EQ(Sql(db, "SELECT run_id, machine_serial, verdict_code FROM runs"), "1|SN-4711/B|0");
    EXPECT_EQ(a_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitA.image));
}

// An archive that asks nothing runs without --serial; a station.txt line the station does not
// know (a misspelt value, another key) refuses every run of the archive before its first frame,
// with the line's words as the reason, recorded.
TEST_F(EolRun, StationSettingsAskNothingOrRefuseTheArchive)
{
    const std::string db = dir_.file("runs.db");
    const auto r = qx5test::RunCommand(
        {kTool, Archive({{"autorun.txt", "devices/unitA/unitA.3lf\n"}, {"station.txt", "serial=none\n"}}), "--root",
         bench_.root(), "--record", db});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Sql(db, "SELECT coalesce(machine_serial, '-') FROM runs"), "-");
    EXPECT_EQ(a_->boot_loader().Flash(), qx5test::ProgrammedBytes(kUnitA.image));

    const struct {
        const char *settings;
        const char *words;
    } refused[] = {
        {"serial=none\nserial=requried\n", "station.txt line 2: 'serial=requried' is not a setting of this station"},
        {"# the colour\ncolour=blue\n", "station.txt line 2: 'colour=blue' is not a setting of this station"},
        {"serial\n", "station.txt line 1: 'serial' is not a setting of this station"},
    };
    for (const auto &c : refused) {
        const std::string other = dir_.file("other.db");
        unlink(other.c_str());
        const auto f = qx5test::RunCommand(
            {kTool, Archive({{"autorun.txt", "devices\n"}, {"station.txt", c.settings}}), "--root", bench_.root(),
             "--record", other, "--serial", "SN1"});
        EXPECT_EQ(f.status, 1) << c.settings << f.output;
        EXPECT_NE(f.output.find(c.words), std::string::npos) << f.output;
        EXPECT_NE(f.output.find("correct the archive"), std::string::npos) << f.output;
        EXPECT_EQ(Sql(other, "SELECT verdict_code, (SELECT count(*) FROM steps) FROM runs"), "-196|0") << c.settings;
    }
    StopControllers();
    ExpectUntouched(*b_);
}

}  // namespace
