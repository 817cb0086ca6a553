// The station's real jobs run through the virtual bus under injected faults: lost frames, error
// frames, bus-off, a device that resets or falls silent in the middle of the job, and answers
// that come late (outside their deadline and well inside it). For every cell the job either
// succeeds and its data is found whole on the device, or it fails with its code and a log line
// no sooner than the deadline that failed and within a bound made of the job's deadlines. A cell
// runs in a child process with a hard bound, so a hang fails its cell instead of the suite, and
// counts its descriptors and threads before and after. Each job is one test, so ctest runs them
// side by side; each prints its row of the matrix.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "R8K2_EOL_API.h"
#include "R8K2_L2_common.h"
#include "R8K2_L4_qx5_debug.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_LuaRun.h"
#include "R8K2_P3LF.h"
#include "R8K2_PDICT.h"
#include "R8K2_PMEMINI.h"
#include "R8K2_PTXT.h"
#include "R8K2_WINLOADER.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_can_test_support.h"
#include "qx5_child_process.h"
#include "qx5_debug_test_support.h"
#include "qx5_kbt_bootloader.h"
#include "qx5_kbt_test_support.h"
#include "qx5_parameter_test_support.h"
#include "qx5_remote_terminal.h"
#include "qx5_s19_test_support.h"
#include "qx5_virtual_bench.h"
#include "qx5_test_paths.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define QX5_LEAK_CHECK() __lsan_do_recoverable_leak_check()
#else
#define QX5_LEAK_CHECK() 0
#endif

namespace {

using qx5test::kCanGenerousMs;

constexpr unsigned kAnswerDeadlineMs = 1500;  // every answer of the jobs below (line ACK, layer 4)
constexpr unsigned kLateOutsideMs = 2500;     // well beyond it
constexpr unsigned kLateInsideMs = 750;       // well inside it
constexpr uint32_t kSeed = 20;

enum class Fault { kNone, kLoss1, kLoss5, kErrorFrames, kBusOff, kReset, kSilent, kLateOutside, kLateInside };

const struct {
    Fault fault;
    const char *name;
} kFaults[] = {
    {Fault::kNone, "none"},
    {Fault::kLoss1, "1% frames lost"},
    {Fault::kLoss5, "5% frames lost"},
    {Fault::kErrorFrames, "error frames"},
    {Fault::kBusOff, "bus-off"},
    {Fault::kReset, "device resets mid-job"},
    {Fault::kSilent, "device stops answering"},
    {Fault::kLateOutside, "answer late (2.5 s > 1.5 s)"},
    {Fault::kLateInside, "answer late (0.75 s < 1.5 s)"},
};

uint64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int Entries(const char *dir)
{
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// What one job reports of one run.
struct JobResult {
    int code = 0;      // the job's own result
    int cause = 0;     // the first error its status callbacks reported (0: none, or no callback)
    bool verified = false;  // the device holds exactly the data of the job
    uint64_t frames = 0;    // frames the line carried during the job
    std::string log;   // the library's log file after the run
};

// The faults of one cell on the bus: lost frames, error frames, and a bus-off (one frame destroyed,
// its receivers' controllers reporting bus-off) at the job's busoff_frame-th frame. The devices'
// own faults are armed by the jobs, which know their device.
class BusFaults {
public:
    BusFaults(qx5sim::CanBusHub &hub, Fault fault, uint64_t busoff_frame)
        : hub_(hub), fault_(fault), busoff_frame_(busoff_frame)
    {
    }
    ~BusFaults() { Disarm(); }

    void Arm()
    {
        start_frames_ = hub_.Stats(0).frames;
        if (fault_ == Fault::kLoss1) hub_.SetFaults(1, 0, kSeed);
        if (fault_ == Fault::kLoss5) hub_.SetFaults(5, 0, kSeed);
        if (fault_ == Fault::kBusOff) hub_.BusOffAt(busoff_frame_);
        if (fault_ == Fault::kErrorFrames) {
            // Status records as can4linux hands them to a reader: error passive, error warning and
            // a buffer overrun (no frame was lost with it here), one after every few frames.
            injector_ = std::thread([this] {
                const int flags[] = {MSG_PASSIVE, MSG_WARNING, MSG_BOVR};
                uint64_t next = hub_.Stats(0).frames + 3;
                for (unsigned i = 0; !stop_.load(); ++i) {
                    if (!hub_.WaitForStats(0, [next](const qx5sim::CanLineStats &s) { return s.frames >= next; }, 100))
                        continue;
                    hub_.Inject(0, qx5test::CanRecord(CAN_STATUS_RECORD_ID, flags[i % 3], {}));
                    next += 7;
                }
            });
        }
    }
    // Ends every fault: the bus clean again. Returns the frames the line carried since Arm.
    uint64_t Disarm()
    {
        stop_.store(true);
        if (injector_.joinable()) injector_.join();
        hub_.SetFaults(0, 0, kSeed);
        hub_.BusOffAt(0);
        return hub_.Stats(0).frames - start_frames_;
    }
private:
    qx5sim::CanBusHub &hub_;
    Fault fault_;
    uint64_t busoff_frame_, start_frames_ = 0;
    std::atomic<bool> stop_{false};
    std::thread injector_;
};

// The first error value any status callback reported during a job.
int first_cause = 0;
int RecordCause(unsigned, int value, const char *)
{
    if (first_cause == 0 && value != 0) first_cause = value;
    return 0;
}

void InstallStatusRecorders()
{
    first_cause = 0;
    R8K2_WINLOADER_SetStatusCallback(RecordCause);
    R8K2_EOL_Set_LoadParametersStatusCallback(RecordCause);
}

unsigned LineWriteMs(Fault fault)
{
    return fault == Fault::kLateOutside ? kLateOutsideMs : fault == Fault::kLateInside ? kLateInsideMs : 0;
}

// A device fault of a boot loader: it resets under the third line, or stops answering at the
// second.
void ArmBootLoader(qx5sim::KbtBootLoaderSim &boot, Fault fault)
{
    if (fault == Fault::kReset) boot.ResetInLine(3);
    if (fault == Fault::kSilent) boot.DieAtLine(2);
}

// ---- the jobs ------------------------------------------------------------------------------------

// A small image of a few S19 lines in the internal flash of the AB-12.
const qx5test::S19Image kImage = {{0xE08000, qx5test::FlashPattern(160, 5)}};

// Catches the boot loader and programs the image with Prg (a boot loader that erases itself) or
// Load (erase commands per block); the flash must then hold the image and nothing written twice.
JobResult FlashJob(Fault fault, bool load)
{
    qx5test::VirtualBench bench;
    const std::string log = bench.root() + "/marlin.log";
    R8K2_LOG_SetLogFilePath(log.c_str());
    R8K2_LOG_SetVerboseLevel(3);
    EXPECT_EQ(R8K2_PMEMINI_ParseFile(QX5_TEST_DATA_DIR "/winloader/memory.ini"), R8K2_SUCCESS);
    qx5sim::KbtBootLoaderOptions o;
    o.node_byte = 1;
    EXPECT_EQ(R8K2_PMEMINI_GetDeviceProperties(&o.device, 18, 5, 0), R8K2_SUCCESS);
    o.erases_itself = !load;
    o.line_write_ms = LineWriteMs(fault);
    qx5sim::KbtBootLoaderSim boot(o);
    ArmBootLoader(boot, fault);
    EXPECT_TRUE(boot.Start(bench.LinePath()));
    EXPECT_TRUE(bench.hub().WaitForConnections(0, 2, kCanGenerousMs));
    const std::string s19 = qx5test::MakeS19(bench.root(), "app.s19", kImage, 3);
    InstallStatusRecorders();

    BusFaults faults(bench.hub(), fault, 20);  // in the second line
    faults.Arm();
    JobResult r;
    R8K2_WINLOADER_DEV_PARAMS_t rec;
    r.code = R8K2_WINLOADER_ActivateBoot(-1, 0, 3000, "AB-12", &rec);
    if (r.code == R8K2_SUCCESS)
        r.code = load ? R8K2_WINLOADER_Load(s19.c_str(), &rec) : R8K2_WINLOADER_Prg(s19.c_str(), &rec);
    r.frames = faults.Disarm();
    r.cause = first_cause;
    boot.Stop();
    r.verified = boot.Flash() == qx5test::ProgrammedBytes(kImage) && boot.Counters().write_faults == 0;
    r.log = qx5test::ReadFile(log);
    return r;
}

JobResult PrgJob(Fault fault) { return FlashJob(fault, false); }
JobResult LoadJob(Fault fault) { return FlashJob(fault, true); }

// A device fault of a simulated terminal at its frame-th request frame of the job: a reset (logins
// gone), silence, or late answers.
void ArmTerminal(qx5sim::TerminalSim &terminal, Fault fault, unsigned frame)
{
    if (fault == Fault::kReset) terminal.FaultAtFrame(frame, qx5sim::TerminalFault::kReset);
    if (fault == Fault::kSilent) terminal.FaultAtFrame(frame, qx5sim::TerminalFault::kSilent);
    if (fault == Fault::kLateOutside || fault == Fault::kLateInside)
        terminal.FaultAtFrame(frame, qx5sim::TerminalFault::kLate, LineWriteMs(fault));
}

// Variables of several sizes in two arrays of a terminal, loaded from a text file through the
// terminal's dictionary and read back from the terminal's memory.
JobResult TextParameterJob(Fault fault)
{
    qx5test::ParameterBench bench;
    const std::string root = bench.bench.root();
    R8K2_LOG_SetVerboseLevel(3);
    const std::string dict_path = root + "/station.dict";
    qx5test::WriteFile(dict_path, qx5test::Qx5Dictionary({"SPEED;INT;2;M;10", "LIMIT;DINT;4;M;20", "GAIN;REAL;4;P;40",
                                                          "NAME;STRING[10];15;P;60", "FLAGS;WORD;2;M;30"}));
    R8K2_PDICT_ObjectStoreStruct_t *dict = nullptr;
    EXPECT_EQ(R8K2_PDICT_ParseFile(&dict, dict_path.c_str(), 0), 0);
    const std::string path = root + "/p.txt";
    qx5test::WriteFile(path, "SPEED = -1234\nLIMIT = 70000\nGAIN = 0.5\nNAME = 'line 4'\nFLAGS = 16#A55A\n");
    InstallStatusRecorders();
    qx5sim::TerminalSim &terminal = bench.terminal();

    BusFaults faults(bench.bench.hub(), fault, 6);  // the answer to the first write
    ArmTerminal(terminal, fault, 4);               // the second write, after the login
    faults.Arm();
    JobResult r;
    r.code = R8K2_PTXT_LoadParameters(qx5test::ParameterBench::kTerminalNode, qx5test::ParameterBench::kControllerUnit,
                                      path.c_str(), dict);
    r.frames = faults.Disarm();
    r.cause = first_cause;
    R8K2_PDICT_Free(dict);
    uint32_t speed = 0, limit = 0, gain = 0, flags = 0;
    std::string name;
    r.verified = terminal.ReadValue(1, 10, 2, &speed) && speed == 0xFB2E && terminal.ReadValue(1, 20, 4, &limit) &&
                 limit == 70000 && terminal.ReadValue(2, 40, 4, &gain) && gain == 0x3F000000 &&
                 terminal.ReadString(2, 60, &name) && name == "line 4" && terminal.ReadValue(1, 30, 2, &flags) &&
                 flags == 0xA55A;
    r.log = qx5test::ReadFile(root + "/marlin.log");
    return r;
}

// A login and the upload of a file of two blocks to a terminal; the terminal's copy must have the
// file's digest.
JobResult FileTransferJob(Fault fault)
{
    qx5test::RemoteTerminal remote;
    R8K2_LOG_SetVerboseLevel(3);
    const std::string local = remote.root() + "/upload.bin";
    qx5test::WriteFile(local, qx5test::RandomBytes(3000, 11));

    BusFaults faults(remote.bench().hub(), fault, 100);  // in the first block, after the login
    ArmTerminal(remote.terminal(), fault, 100);
    faults.Arm();
    JobResult r;
    int level = 0;
    r.code = R8K2_L5_Login(qx5test::RemoteTerminal::kNode, &level);
    if (r.code > 0) r.code = R8K2_L5_WriteFile(qx5test::RemoteTerminal::kNode, local.c_str());
    r.frames = faults.Disarm();
    const std::string stored = remote.Path("/var/tmp/candaemon-filewrite");
    r.verified = qx5test::FileExists(stored) && qx5test::Md5Tool(stored) == qx5test::Md5Tool(local);
    r.log = qx5test::ReadFile(remote.root() + "/marlin.log");
    return r;
}

// A 3LF script from a configuration archive, run by the script engine as the station runs it:
// catch the controller's boot loader, program it, restart it, load parameters into it.
JobResult ScriptJob(Fault fault)
{
    qx5test::VirtualBench bench(0, false);
    const std::string root = bench.root();
    R8K2_LOG_SetLogFilePath((root + "/marlin.log").c_str());
    R8K2_LOG_SetVerboseLevel(3);
    EXPECT_EQ(R8K2_PMEMINI_ParseFile(QX5_TEST_DATA_DIR "/winloader/memory.ini"), R8K2_SUCCESS);
    EXPECT_EQ(R8K2_L4_SetSAMaster(qx5test::kMaster), 0);
    auto controller = qx5test::StartAB12Controller(bench.LinePath(), 5, 3, true, LineWriteMs(fault));
    ArmBootLoader(controller->boot_loader(), fault);
    const std::string s19 = qx5test::ReadFile(qx5test::MakeS19(root, "image.s19", kImage, 3));
    const std::string archive = qx5test::MakeArchive(
        root, "marlin_vela_matrix_cfg",
        {{"unit/unit.3lf", "[INFO CONFIG]\nHwType=2\nNetName=250\n[COMMAND]\nMsg=unit\n"
                           "BootLoader 5 3 0 AB-12\nProgramFlash \\app.s19\nRestartApplication CPU0\n"
                           "SetDictionary{filename=\"ctrl.h\"}\n"
                           "LoadParameters_Txt{kbtunit=3, filename=\"params.txt\"}\nEnd\n"},
         {"unit/app.s19", s19},
         {"unit/ctrl.h", "#define SPEED wordm[10]\n#define TORQUE dworp[7]\n"},
         {"unit/params.txt", "SPEED = 1234\nTORQUE = 70000\n"}});
    EXPECT_EQ(R8K2_P3LF_SetCfgZipFileAndOpenIt(archive.c_str()), R8K2_SUCCESS);
    qx5test::MakeDirs(root + "/cfg");
    R8K2_P3LF_SetEolCfgDir((root + "/cfg").c_str());
    EXPECT_TRUE(bench.hub().WaitForConnections(0, 1, kCanGenerousMs));  // the controller: one connection for its parts
    InstallStatusRecorders();

    BusFaults faults(bench.hub(), fault, 40);  // the scan done, in the flash programming
    faults.Arm();
    JobResult r;
    r.code = R8K2_P3LF_RunProgram("unit/unit.3lf");
    r.frames = faults.Disarm();
    r.cause = first_cause;
    controller->Stop();
    uint8_t speed[2] = {0, 0}, torque[4] = {0, 0, 0, 0};
    r.verified = controller->boot_loader().Flash() == qx5test::ProgrammedBytes(kImage) &&
                 controller->boot_loader().Counters().write_faults == 0 &&
                 controller->application().Read(133, 20, speed, 2) && speed[0] == 0xD2 && speed[1] == 0x04 &&
                 controller->application().Read(136, 28, torque, 4) && torque[0] == 0x70 && torque[1] == 0x11 &&
                 torque[2] == 0x01 && torque[3] == 0x00;
    r.log = qx5test::ReadFile(root + "/marlin.log");
    return r;
}

// ---- one cell ------------------------------------------------------------------------------------

struct Cell {
    bool finished = false;  // the child reported (false: it hung or crashed)
    int code = 0, cause = 0;
    bool verified = false, logged = false;
    uint64_t ms = 0, frames = 0;
    int fds = 0, threads = 0, leaks = 0, failures = 0;  // changes seen by the child
    std::string log_line;  // the first error line of the library's log
    std::string output;
};

// The first error line of a log without its time stamp, the failure's own text.
std::string ErrorLine(const std::string &log)
{
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        for (const char *mark : {"Error", "ERROR", "NACK"})
            if (line.find(mark) != std::string::npos) return line.substr(line.find(": ") + 2);
    return "";
}

// hard_bound_ms: a cell still running then is a hang; it is ended and fails.
Cell RunCell(const std::function<JobResult(Fault)> &job, Fault fault, int hard_bound_ms)
{
    fflush(nullptr);  // nothing of the test's own output is left to the child to write
    qx5test::ChildProcess child([&] {
        const int fds = Entries("/proc/self/fd"), threads = Entries("/proc/self/task");
        const auto *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        const int parts = result->total_part_count();
        const uint64_t start = MonotonicMs();
        JobResult r;
        uint64_t ms = 0;
        {
            r = job(fault);
            ms = MonotonicMs() - start;
        }
        const int leaks = QX5_LEAK_CHECK();
        printf("\nCELL %d %d %d %llu %llu %d %d %d %d %d\n", r.code, r.cause, r.verified ? 1 : 0,
               (unsigned long long)ms, (unsigned long long)r.frames,
               !ErrorLine(r.log).empty() ? 1 : 0, Entries("/proc/self/fd") - fds, Entries("/proc/self/task") - threads,
               leaks, result->total_part_count() - parts);
        printf("LOG %s\n", ErrorLine(r.log).c_str());
        fflush(stdout);
    });
    Cell c;
    if (child.WaitFor(hard_bound_ms, &c.output) != 0) return c;
    const size_t at = c.output.rfind("\nCELL ");
    if (at == std::string::npos) return c;
    int verified = 0, logged = 0;
    unsigned long long ms = 0, frames = 0;
    c.finished = sscanf(c.output.c_str() + at, "\nCELL %d %d %d %llu %llu %d %d %d %d %d", &c.code, &c.cause,
                        &verified, &ms, &frames, &logged, &c.fds, &c.threads, &c.leaks, &c.failures) == 10;
    c.frames = frames;
    const size_t log = c.output.find("\nLOG ", at + 1);
    if (log != std::string::npos) c.log_line = c.output.substr(log + 5, c.output.find('\n', log + 5) - log - 5);
    c.verified = verified != 0;
    c.logged = logged != 0;
    c.ms = ms;
    return c;
}

// ---- what each cell may end in -------------------------------------------------------------------

enum class Verdict { kSucceeds, kEither, kFails };

struct Rule {
    Verdict verdict;
    std::set<int> codes;   // the job's failure results allowed here
    uint64_t min_ms = 0;   // a failure must not come before the deadline that failed
};

struct Job {
    const char *name;
    std::function<JobResult(Fault)> run;
    std::function<Rule(Fault)> rule;
    // Every wait of the job at its full deadline: no cell may take longer (beyond kMarginMs).
    uint64_t max_ms;
};

// What a loaded machine may add to a job's deadlines.
constexpr uint64_t kMarginMs = 10000;

std::string Outcome(const Cell &c)
{
    if (!c.finished) return "HANG/CRASH";
    if (c.code >= 0) return c.verified ? "ok, verified" : "OK BUT WRONG DATA";
    return "failed";
}

// Runs every fault against job, checks each cell against its rule and prints the job's rows.
void RunMatrix(const Job &job)
{
    std::ostringstream table, lines;
    char row[200];
    snprintf(row, sizeof row, "\n%-20s | %-28s | %-17s | %5s | %5s | %6s | %6s\n", "job", "fault", "outcome", "code",
             "cause", "time s", "frames");
    table << row << std::string(105, '-') << "\n";
    for (const auto &f : kFaults) {
        const int hard_bound_ms = (int)(job.max_ms + 3 * kMarginMs);
        const Cell c = RunCell(job.run, f.fault, hard_bound_ms);
        const Rule rule = job.rule(f.fault);
        snprintf(row, sizeof row, "%-20s | %-28s | %-17s | %5d | %5d | %6.1f | %6llu\n", job.name, f.name,
                 Outcome(c).c_str(), c.code, c.cause, c.ms / 1000.0, (unsigned long long)c.frames);
        table << row;
        if (c.finished && c.code < 0) lines << "  " << f.name << ": " << c.log_line << "\n";
        const std::string cell = std::string(job.name) + " / " + f.name;
        if (!c.finished) {
            ADD_FAILURE() << cell << ": hung or crashed (no report within " << hard_bound_ms << " ms)\n" << c.output;
            continue;
        }
        EXPECT_EQ(c.failures, 0) << cell << ": the bench failed\n" << c.output;
        EXPECT_EQ(c.fds, 0) << cell << ": descriptors left open";
        EXPECT_EQ(c.threads, 0) << cell << ": threads left running";
        EXPECT_EQ(c.leaks, 0) << cell << ": memory leaked\n" << c.output;
        EXPECT_LE(c.ms, job.max_ms + kMarginMs) << cell << ": longer than all its deadlines";
        const bool succeeded = c.code >= 0;
        if (succeeded) {
            EXPECT_TRUE(c.verified) << cell << ": success with wrong data";
            EXPECT_NE(rule.verdict, Verdict::kFails) << cell << ": a success where the job must fail";
        } else {
            EXPECT_NE(rule.verdict, Verdict::kSucceeds) << cell << ": failed with " << c.code << "\n" << c.output;
            EXPECT_TRUE(rule.codes.count(c.code)) << cell << ": failed with " << c.code;
            EXPECT_TRUE(c.logged) << cell << ": failure without a log line";
            EXPECT_GE(c.ms, rule.min_ms) << cell << ": failed before its deadline";
        }
    }
    printf("%s\nfirst error line logged by each failed cell:\n%s\n", table.str().c_str(), lines.str().c_str());
}

// The rules common to every job: the clean cells succeed; lost frames may cost the job (then it
// fails with one of its codes), and so does the frame a bus-off destroys, unless the job has no
// retry; a device that stops answering or answers too late fails it after the deadline, and one
// that resets under it fails it.
Rule CommonRule(Fault fault, const std::set<int> &codes, uint64_t timeout_ms, uint64_t reset_min_ms,
                bool retries = false)
{
    switch (fault) {
        case Fault::kNone:
        case Fault::kErrorFrames:
        case Fault::kLateInside: return {Verdict::kSucceeds, {}, 0};
        case Fault::kLoss1:
        case Fault::kLoss5: return {Verdict::kEither, codes, 0};
        case Fault::kBusOff: return {retries ? Verdict::kEither : Verdict::kFails, codes, 0};
        case Fault::kReset: return {Verdict::kFails, codes, reset_min_ms};
        case Fault::kSilent:
        case Fault::kLateOutside: return {Verdict::kFails, codes, timeout_ms};
    }
    return {Verdict::kSucceeds, {}, 0};
}

// Flash programming ends through its line callback (-144); ActivateBoot's own is -160.
Rule FlashRule(Fault fault) { return CommonRule(fault, {-144, -160}, kAnswerDeadlineMs, kAnswerDeadlineMs); }

// The load returns -1 after a failure it reported, the login's code when the login failed.
Rule TextRule(Fault fault) { return CommonRule(fault, {-1, -80}, kAnswerDeadlineMs, 0); }

// A refused block is tried three times, one left unanswered only once (the node may have stored
// it). After a reset the terminal refuses the blocks of a client that is no longer logged in.
Rule FileRule(Fault fault) { return CommonRule(fault, {-1, -66, -80, -36}, kAnswerDeadlineMs, 0, true); }

// A script that fails ends the run with the script's run error.
Rule ScriptRule(Fault fault) { return CommonRule(fault, {-180}, kAnswerDeadlineMs, kAnswerDeadlineMs); }

// The catch (3 s), then six data lines and the termination, each acknowledged within 1.5 s.
TEST(FaultMatrix, FlashProgrammingWithPrg)
{
    RunMatrix({"flash Prg", PrgJob, FlashRule, 3000 + 7 * kAnswerDeadlineMs});
}

// As Prg, and the stop pattern (1.5 s) and the erase of the one block (10 s) before the first line.
TEST(FaultMatrix, FlashProgrammingWithLoad)
{
    RunMatrix({"flash Load", LoadJob, FlashRule, 3000 + kAnswerDeadlineMs + 10000 + 7 * kAnswerDeadlineMs});
}

// Two login answers and eight writes (the string in four pieces).
TEST(FaultMatrix, TextParameterLoad)
{
    RunMatrix({"text parameter load", TextParameterJob, TextRule, 10 * kAnswerDeadlineMs});
}

// Two login answers and two blocks, each tried up to three times.
TEST(FaultMatrix, FileTransfer)
{
    RunMatrix({"file transfer", FileTransferJob, FileRule, (2 + 2 * 3) * kAnswerDeadlineMs});
}

// The scan (the probe's 1.5 s, the login, the boot loader's catch within 3 s), the flash job, the
// restart's acknowledgement and boot message, two parameter writes.
TEST(FaultMatrix, ScriptRun)
{
    RunMatrix({"script run", ScriptJob, ScriptRule, 2 * (3000 + 7 * kAnswerDeadlineMs) + 10 * kAnswerDeadlineMs});
}

}  // namespace
