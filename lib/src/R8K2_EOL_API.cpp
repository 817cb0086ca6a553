/*
 * Implements the script API of an end-of-line tool, plus the callback slots through which it and
 * the parameter and calibration modules report progress. Each slot starts at a default that logs,
 * and the forwarders turn a null text into "" before calling the slot. Two pieces of state are
 * shared between calls: dev_param, which BootLoader fills and the flash, FPGA and restart commands
 * read, and the dictionary store, which SetDictionary replaces and the text parameter commands
 * use. Most device commands open a step of the production record with BeginStep, add fields and
 * counts, and close it with EndStep on the command's result. Many then fold any failure into -1.
 */
#include "R8K2_EOL_API.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <re2/re2.h>

#include "R8K2_EOL_Calibrations.h"
#include "R8K2_L2_common.h"
#include "R8K2_L4_KBT.h"
#include "R8K2_L5_Scan.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_P3LF.h"
#include "R8K2_PTXT.h"
#include "R8K2_PUXX.h"
#include "R8K2_RECORD.h"
#include "R8K2_VELALOADER.h"
#include "R8K2_log_file_lnx.h"

namespace {

// Returns 0 so that nothing running is asked to stop.
int default_msg(const char *text)
{
    R8K2_LOG_printf(3, "R8K2_EOL_API_Msg(\"%s\")\n", text);
    return 0;
}

int default_calibrations(unsigned status, int value, const char *text)
{
    R8K2_LOG_printf(3, "R8K2_EOL_CalibrationsStatusCallback(%u, %d, \"%s\")\n", status, value, text);
    return 0;
}

void default_step(const char *function, bool done)
{
    R8K2_LOG_printf(3, "R8K2_EOL_API_Step(\"%s\", %s)\n", function, done ? "done" : "begins");
}

// Every slot holds a function from the start, so the forwarders call it without a null check. The
// setters assert to keep it that way.
R8K2_EOL_MsgCallback_t msg_slot = default_msg;
R8K2_EOL_StepCallback_t step_slot = default_step;
// The parameter defaults live beside the Uxx module.
R8K2_EOL_StatusCallback_t load_parameters_slot = default_LoadParametersStatusCallback;
R8K2_EOL_StatusCallback_t save_parameters_slot = default_SaveParametersStatusCallback;
R8K2_EOL_StatusCallback_t calibrations_slot = default_calibrations;

}  // namespace

// Replaces the slot for all later messages. Nothing restores the default.
void R8K2_EOL_Set_API_Msg_Callback(R8K2_EOL_MsgCallback_t callback)
{
    assert(callback != nullptr && "a callback slot needs a function");
    msg_slot = callback;
}

void R8K2_EOL_Set_LoadParametersStatusCallback(R8K2_EOL_StatusCallback_t callback)
{
    assert(callback != nullptr && "a callback slot needs a function");
    load_parameters_slot = callback;
}

void R8K2_EOL_Set_SaveParametersStatusCallback(R8K2_EOL_StatusCallback_t callback)
{
    assert(callback != nullptr && "a callback slot needs a function");
    save_parameters_slot = callback;
}

void R8K2_EOL_Set_CalibrationsStatusCallback(R8K2_EOL_StatusCallback_t callback)
{
    assert(callback != nullptr && "a callback slot needs a function");
    calibrations_slot = callback;
}

void R8K2_EOL_Set_StepCallback(R8K2_EOL_StepCallback_t callback)
{
    assert(callback != nullptr && "a callback slot needs a function");
    step_slot = callback;
}

void R8K2_EOL_API_Step(const char *function, bool done)
{
    // The forwarders give installed callbacks "" in place of null, so a callback may use its text
    // without testing it.
    step_slot(function != nullptr ? function : "", done);
}

int R8K2_EOL_API_Msg(const char *text)
{
    return msg_slot(text != nullptr ? text : "");
}

int R8K2_EOL_LoadParametersStatusCallback(unsigned status, int value, const char *text)
{
    return load_parameters_slot(status, value, text != nullptr ? text : "");
}

int R8K2_EOL_SaveParametersStatusCallback(unsigned status, int value, const char *text)
{
    return save_parameters_slot(status, value, text != nullptr ? text : "");
}

int R8K2_EOL_CalibrationsStatusCallback(unsigned status, int value, const char *text)
{
    return calibrations_slot(status, value, text != nullptr ? text : "");
}

namespace {

// The path buffers of the script API: file names and the configuration directory.
constexpr size_t kPathSize = 256;
// Bit 7 of a node byte marks CPU 1. For example, node 6 CPU 1 is 0x86, and masking with 0x7F gives
// 6 back.
constexpr uint8_t kSecondCpuBit = 0x80;
constexpr unsigned kNotGiven = 0xFFFFFFFFu;  // a node or unit the script leaves open

// Has static storage, so it is zero until the first successful BootLoader. An empty deviceName
// therefore means that nothing has been caught yet.
R8K2_WINLOADER_DEV_PARAMS_t dev_param;
// Owned here. SetDictionary frees it before it parses a new file.
R8K2_PDICT_ObjectStoreStruct_t *dictionary_object_store = nullptr;

// Text arguments come from scripts as Lua strings; a direct caller may still pass null.
bool texts_given(const char *function, std::initializer_list<const char *> texts)
{
    // Stops at the first null text and logs it with -3. Callers then return -3 without opening a
    // record step.
    for (const char *t : texts) {
        if (t == nullptr) {
            R8K2_LOG_printf(1, "ERROR: %s: a text argument isn't valid - error %d\n", function, -3);
            return false;
        }
    }
    return true;
}

// Keeps 0 and turns every other code into -1. For example, a refusal of -163 comes back as -1.
R8K2_ERR_t zero_or_minus_one(R8K2_ERR_t result)
{
    return result == R8K2_SUCCESS ? R8K2_SUCCESS : -1;
}

// The controller a step acts on, as the last BootLoader caught it (or one CPU of it).
void record_device(const R8K2_WINLOADER_DEV_PARAMS_t &device = dev_param)
{
    // The node is recorded without the CPU bit, so both CPUs of one controller show the same node.
    R8K2_RECORD_StepNumber(R8K2_RECORD_NODE, device.nodeid & (uint8_t)~kSecondCpuBit);
    R8K2_RECORD_StepNumber(R8K2_RECORD_CPU, device.cpunum);
    // The name is left out before any catch, when deviceName is empty.
    if (device.memini.deviceName[0] != '\0') R8K2_RECORD_StepText(R8K2_RECORD_DEVICE_NAME, device.memini.deviceName);
}

// A device command refused or failed: its words in the log, on the screen and in the step's row
// (through the programming's status callback). Returns code.
R8K2_ERR_t refused(const char *function, R8K2_ERR_t code, const std::string &words)
{
    // Logs at level 1 and reports through the programming's status routine. The code is passed
    // through unchanged, so callers can hand it straight to EndStep.
    R8K2_LOG_printf(1, "ERROR: R8K2_EOL_API_%s: %s - error %d\n", function, words.c_str(), (int)code);
    (void)R8K2_WINLOADER_ReportStatus(0, code, words.c_str());
    return code;
}

// "node 6" or "node 6 CPU 1", as the words of the programming name a controller.
std::string node_words(const R8K2_WINLOADER_DEV_PARAMS_t &device)
{
    // Example: nodeid 0x86 with cpunum 1 gives "node 6 CPU 1". Any non-zero cpunum reads as CPU 1.
    return "node " + std::to_string(device.nodeid & 0x7F) + (device.cpunum != 0 ? " CPU 1" : "");
}

// What the caught boot loader announced.
void record_announcement(int unit)
{
    // The unit is recorded only when it is non-negative, so an unknown unit (-1) is left out. The
    // hardware version is formatted as four dot-separated numbers.
    record_device();
    if (unit >= 0) R8K2_RECORD_StepNumber(R8K2_RECORD_UNIT, unit);
    R8K2_RECORD_StepNumber(R8K2_RECORD_BOOTLOADER_VERSION, dev_param.blv);
    char version[32];
    snprintf(version, sizeof version, "%u.%u.%u.%u", dev_param.hwverA, dev_param.hwverB, dev_param.hwverC,
             dev_param.hwverD);
    R8K2_RECORD_StepText(R8K2_RECORD_HW_VERSION, version);
    R8K2_RECORD_StepNumber(R8K2_RECORD_HW_CODE, dev_param.hwcode);
    R8K2_RECORD_StepNumber(R8K2_RECORD_CPU_TYPE, dev_param.cputype);
}

// The counts a kind of step keeps start at zero, so that nothing done reads 0, not empty.
void zero_counts(std::initializer_list<R8K2_RECORD_Field_t> fields)
{
    // Must run after BeginStep, because the counts belong to the step that is open.
    for (R8K2_RECORD_Field_t f : fields) R8K2_RECORD_Count(f, 0);
}

// Opens the flash programming step of one CPU: Prg streams, Load erases first.
void begin_flash(const char *mode, const char *path, const R8K2_WINLOADER_DEV_PARAMS_t &device)
{
    // Opens the step first, so that the device, mode, file and counts all land in it. Only Load
    // zeroes BLOCKS_ERASED, since only Load erases.
    R8K2_RECORD_BeginStep("flash");
    record_device(device);
    R8K2_RECORD_StepText(R8K2_RECORD_FLASH_MODE, mode);
    R8K2_RECORD_StepFile(path);
    zero_counts({R8K2_RECORD_DATA_BYTES});
    if (strcmp(mode, "Load") == 0) zero_counts({R8K2_RECORD_BLOCKS_ERASED});
}

// Opens the step, runs the given programming routine on path and device, and returns what EndStep
// gives for that result. The device defaults to the last caught record.
R8K2_ERR_t recorded_flash(const char *mode, const char *path, R8K2_ERR_t (*program)(const char *, const R8K2_WINLOADER_DEV_PARAMS_t *),
                          const R8K2_WINLOADER_DEV_PARAMS_t &device = dev_param)
{
    begin_flash(mode, path, device);
    return R8K2_RECORD_EndStep(program(path, &device));
}

// Why UpdateFlash may not program the controller the last BootLoader caught, judged before its
// first frame; empty when it may. second gets CPU 1's own description when a second file is given.
std::string update_refusal(const char *cpu0path, const char *cpu1path, R8K2_WINLOADER_DEV_PARAMS_t *second,
                           R8K2_ERR_t *code)
{
    *code = -163;
    // code starts at -163 and keeps that value for every refusal except a failed file check, which
    // puts the checker's own error there.
    const R8K2_PMEMINI_DeviceRecord_t &m = dev_param.memini;
    if (m.deviceName[0] == '\0') return std::string();  // programming refuses the empty record itself
    // Refused even when only one file is given: the caught record must be CPU 0's.
    if (dev_param.cpunum != 0)
        return "the last BootLoader caught CPU 1 of " + std::string(m.deviceName) + " at node " +
               std::to_string(dev_param.nodeid & 0x7F) + ": UpdateFlash programs from CPU 0, so catch CPU 1 first and CPU 0 last";
    // With a single file nothing more is checked here. The programming judges that file itself.
    if (cpu1path == nullptr) return std::string();
    if (m.dualCPU != 1) {
        R8K2_LOG_printf(1, "ERROR: R8K2_EOL_API_UpdateFlash: cpu1 file name is specified but memory.ini parameter "
                           "dualCPU is not 1\n");
        return std::string(m.deviceName) + " is no dual-CPU controller (memory.ini DualCPU=" + std::to_string(m.dualCPU) +
               "): UpdateFlash takes one file for it";
    }
    *second = dev_param;
    // The CPU 1 record is a copy of the caught CPU 0 record with cpunum 1, bit 7 set on the node
    // (node 6 becomes 0x86), and CPU 1's own memory.ini description.
    second->cpunum = 1;
    second->nodeid |= kSecondCpuBit;
    if (R8K2_PMEMINI_GetDeviceOfCpu(m.deviceName, 1, &second->memini) != R8K2_SUCCESS)
        return "memory.ini describes no CPU 1 of " + std::string(m.deviceName);
    // Each file against its own CPU's flash: CPU 0 must not be programmed when CPU 1's file fails.
    const struct {
        const char *path;
        const R8K2_WINLOADER_DEV_PARAMS_t *device;
    } files[] = {{cpu0path, &dev_param}, {cpu1path, second}};
    // Checks CPU 0's file first and then CPU 1's. The first failure returns with the checker's
    // code, so nothing is programmed unless both files pass.
    for (const auto &f : files) {
        R8K2_WINLOADER_FileVerdict_t verdict;
        const R8K2_ERR_t err = R8K2_WINLOADER_CheckFile(f.path, &f.device->memini, 1, &verdict);
        if (err == R8K2_SUCCESS) continue;
        *code = err;
        // The words use only the part after the last '/'. For example, "/x/cpu1.s19" gives
        // "cpu1.s19". A verdict line of 0 adds no line number.
        const char *name = strrchr(f.path, '/') != nullptr ? strrchr(f.path, '/') + 1 : f.path;
        return std::string("S19 file ") + name + " for CPU " + std::to_string(f.device->cpunum) + " refused" +
               (verdict.line != 0 ? ", line " + std::to_string(verdict.line) : std::string()) + ": " + verdict.text;
    }
    return std::string();
}

// A parameter or calibration step on a unit with its file.
// The unit or node a step names; all-ones: not given.
void record_target(R8K2_RECORD_Field_t field, unsigned value)
{
    if (value != kNotGiven) R8K2_RECORD_StepNumber(field, value);
}

// "param_load" zeroes ENTRIES and REFUSED_LINES. Any other kind, such as "calibration_upload",
// zeroes RECORDS and DATA_BYTES.
void begin_unit_step(const char *kind, unsigned unit, const char *path)
{
    R8K2_RECORD_BeginStep(kind);
    record_target(R8K2_RECORD_UNIT, unit);
    R8K2_RECORD_StepFile(path);
    if (strcmp(kind, "param_load") == 0) zero_counts({R8K2_RECORD_ENTRIES, R8K2_RECORD_REFUSED_LINES});
    else zero_counts({R8K2_RECORD_RECORDS, R8K2_RECORD_DATA_BYTES});
}

// Resolves the name once, at construction, into a fixed buffer of kPathSize bytes. A longer result
// is cut by snprintf or R8K2_CopyText.
struct AbsolutePath {
    explicit AbsolutePath(const char *name) { prepend_executionpath_to_filename(name, path, sizeof path); }
    char path[kPathSize];
};

}  // namespace

void prepend_executionpath_to_filename(const char *name, char *out, size_t size)
{
    // The assert keeps room for at least the terminating zero. A null name is treated as empty and
    // is then put below the directory.
    assert(out != nullptr && size >= 1);
    if (name == nullptr) name = "";
    // Built once, on first use. FullMatch needs the whole name to match, so "C:\a.s19" is absolute
    // and "xC:" is not.
    static const RE2 drive_letter("^[a-zA-Z]:(.*)");
    // Absolute means a name that starts with two backslashes or '/', or one that has a drive
    // letter and colon.
    const bool absolute = strncmp(name, "\\\\", 2) == 0 || name[0] == '/' || RE2::FullMatch(name, drive_letter);
    if (absolute) {
        R8K2_CopyText(out, size, name);
        return;
    }
    char dir[kPathSize];
    // Example: with a configuration directory D, "cfg/a.s19" becomes "D/cfg/a.s19". snprintf
    // always terminates the result and cuts it at size - 1 characters.
    R8K2_P3LF_GetEolCfgDir(dir, sizeof dir);
    snprintf(out, size, "%s/%s", dir, name);
}

// Returns the shared record itself, so anything written through it changes what later flash, FPGA
// and restart commands use.
R8K2_WINLOADER_DEV_PARAMS_t *R8K2_EOL_API_GetDevParam(void)
{
    return &dev_param;
}

R8K2_PDICT_ObjectStoreStruct_t *R8K2_EOL_API_GetDictionary(void)
{
    return dictionary_object_store;
}

R8K2_ERR_t R8K2_EOL_API_Connect(unsigned hwtype, const char *netname)
{
    // Only hardware type 2 is accepted. Any other type is logged and gives -1 before the CAN line
    // is touched.
    if (hwtype != 2) {
        R8K2_LOG_printf(1, "trying to connect to hwtype == %u != 2\n", hwtype);
        return -1;
    }
    if (!texts_given("R8K2_EOL_API_Connect", {netname})) return -3;
    // strtoul reads the leading decimal digits of netname as the bit rate. For example, "500"
    // gives 500, and a name without leading digits gives 0.
    if (R8K2_L2_Open(netname, (unsigned)strtoul(netname, nullptr, 10)) != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "CAN bus open failure (netname=\"%s\")\n", netname);
        return -1;
    }
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_EOL_API_BootLoader(unsigned nodeid, unsigned kbtunit, unsigned cpunumber, const char *hwtype)
{
    if (!texts_given("R8K2_EOL_API_BootLoader", {hwtype})) return -3;
    // Cast to int so that an all-ones argument becomes -1. The scan may then fill in the node and
    // unit it found.
    int node = (int)nodeid, unit = (int)kbtunit;  // all-ones: not known
    // The step is opened before the scan so that a failed catch is recorded too. In that case it
    // holds only the CPU number that was asked for.
    R8K2_RECORD_BeginStep("bootloader");
    const R8K2_ERR_t result = R8K2_L5_Scan(&node, &unit, cpunumber, hwtype, &dev_param);
    if (result == R8K2_SUCCESS) record_announcement(unit);
    else R8K2_RECORD_StepNumber(R8K2_RECORD_CPU, cpunumber);
    // The step is closed before the warning, so the warning is kept as a message beside the step
    // and not inside it.
    R8K2_RECORD_EndStep(result);
    // A controller other than the one named, in its other half: said beside the step.
    if (result == R8K2_SUCCESS && R8K2_L5_Scan_Warning()[0] != '\0')
        R8K2_RECORD_Message((std::string("BootLoader warning: ") + R8K2_L5_Scan_Warning()).c_str());
    return zero_or_minus_one(result);
}

R8K2_ERR_t R8K2_EOL_API_ProgramFlash(const char *filename)
{
    if (!texts_given("R8K2_EOL_API_ProgramFlash", {filename})) return -3;
    AbsolutePath file(filename);
    // Unlike UpdateFlash, this runs no checks of its own before programming the caught controller.
    return zero_or_minus_one(recorded_flash("Prg", file.path, R8K2_WINLOADER_Prg));
}

R8K2_ERR_t R8K2_EOL_API_UpdateFlash(const char *cpu0filename, const char *cpu1filename)
{
    if (!texts_given("R8K2_EOL_API_UpdateFlash", {cpu0filename})) return -3;
    AbsolutePath cpu0(cpu0filename);
    // Stays null when no second file is given, and update_refusal then sees nullptr as CPU 1's
    // path.
    std::unique_ptr<AbsolutePath> cpu1(cpu1filename != nullptr ? new AbsolutePath(cpu1filename) : nullptr);
    // Filled only when a CPU 1 file passes the dual-CPU checks. Otherwise it stays zero and
    // unused.
    R8K2_WINLOADER_DEV_PARAMS_t second{};
    R8K2_ERR_t code;
    // code is meaningful only when the refusal words are non-empty.
    const std::string refusal = update_refusal(cpu0.path, cpu1 ? cpu1->path : nullptr, &second, &code);
    if (!refusal.empty()) {
        // Nothing was sent; the step keeps what was refused and why.
        begin_flash("Load", cpu0.path, dev_param);
        return zero_or_minus_one(R8K2_RECORD_EndStep(refused("UpdateFlash", code, refusal)));
    }
    // CPU 0 is programmed before CPU 1. If CPU 0 fails, CPU 1 is not tried.
    if (recorded_flash("Load", cpu0.path, R8K2_WINLOADER_Load) != R8K2_SUCCESS) return -1;
    if (!cpu1) return R8K2_SUCCESS;
    // CPU 1 by its own description; the record of the catch stays that of CPU 0.
    return zero_or_minus_one(recorded_flash("Load", cpu1->path, R8K2_WINLOADER_Load, second));
}

R8K2_ERR_t R8K2_EOL_API_LoadFPGA(void)
{
    // Every attempt is a step of the record, a refusal too.
    R8K2_RECORD_BeginStep("fpga");
    // The device is recorded before the check, so a refusal step still names the controller.
    record_device();
    // Any value other than 2 is refused with -163. Before any catch the zero record fails here
    // too, and the words tell the two cases apart by the empty name.
    if (dev_param.memini.externalFlashAccess != 2) {
        R8K2_LOG_printf(1, "ERROR: R8K2_EOL_API_LoadFPGA: this functino is not allowed for target device %s\n",
                        dev_param.memini.deviceName);
        const std::string words =
            dev_param.memini.deviceName[0] == '\0'
                ? std::string("no boot loader caught: BootLoader must succeed before LoadFPGA")
                : "device " + std::string(dev_param.memini.deviceName) + " has no FPGA to load (memory.ini " +
                      "ExternalFlashAccess=" + std::to_string(dev_param.memini.externalFlashAccess) + ", 2 needed)";
        return zero_or_minus_one(R8K2_RECORD_EndStep(refused("LoadFPGA", -163, words)));
    }
    // The node byte is passed with its CPU bit, as the catch left it.
    const R8K2_ERR_t loaded = R8K2_WINLOADER_LoadFPGA(dev_param.nodeid, dev_param.cpunum);
    // A failure is reported with the node's words, but the step ends on the loader's own code.
    if (loaded != R8K2_SUCCESS)
        (void)refused("LoadFPGA", loaded, node_words(dev_param) + " did not load its FPGA");
    return zero_or_minus_one(R8K2_RECORD_EndStep(loaded));
}

// Returns the pause's result without folding it into -1, so a script can tell an abort apart.
R8K2_ERR_t R8K2_EOL_API_Sleep(unsigned ms)
{
    // An abort ends the wait (the pause logs it): the script stops here.
    return R8K2_L2_Pause(ms, "script: Sleep");
}

R8K2_ERR_t R8K2_EOL_API_SetDictionary(const char *filename)
{
    if (!texts_given("R8K2_EOL_API_SetDictionary", {filename})) return -3;
    AbsolutePath file(filename);
    // Checked before the old store is freed, so an unreadable file leaves the current dictionary
    // in place.
    if (access(file.path, R_OK) != 0) {
        R8K2_LOG_printf(1, "R8K2_EOL_API_SetDictionary: file %s is not accessible\n", filename);
        return -1;
    }
    // The store is replaced as a whole; the one it replaces is released.
    R8K2_PDICT_Free(dictionary_object_store);
    // Reset to null before parsing. If the parse fails, the old store is already gone, and
    // GetDictionary never hands out freed memory.
    dictionary_object_store = nullptr;
    return zero_or_minus_one(R8K2_PDICT_ParseFile(&dictionary_object_store, file.path, -1));
}

R8K2_ERR_t R8K2_EOL_API_RestartApplication(unsigned cpunum)
{
    // The step opens before cpunum is checked, so a call with a CPU above 1 is recorded as a
    // refusal.
    R8K2_RECORD_BeginStep("restart");
    record_device();
    R8K2_RECORD_StepNumber(R8K2_RECORD_CPU, cpunum);
    if (cpunum > 1)
        return zero_or_minus_one(
            R8K2_RECORD_EndStep(refused("RestartApplication", -3, "CPU " + std::to_string(cpunum) + " does not exist: a controller has CPU 0 and CPU 1")));
    // The CPU addressed answers with its own node byte.
    R8K2_WINLOADER_DEV_PARAMS_t target = dev_param;
    // The node byte is the caught node's low seven bits with cpunum in bit 7. For example, a
    // caught 0x86 with cpunum 0 gives 0x06.
    target.nodeid = (uint8_t)((dev_param.nodeid & 0x7F) | (cpunum << 7));
    target.cpunum = (uint8_t)cpunum;
    const R8K2_ERR_t restarted = R8K2_WINLOADER_RestartApp(target.nodeid, cpunum);
    if (restarted != R8K2_SUCCESS) {
        // A controller that did not take the restart stays in its boot loader: the script fails.
        const std::string why = restarted == -161 ? "no acknowledgement within 1500 ms" : restarted == -66 ? "it refused (NACK)" : "CAN error";
        return zero_or_minus_one(R8K2_RECORD_EndStep(refused(
            "RestartApplication", restarted,
            node_words(target) + " did not take the restart (" + why + "): it may stay in its boot loader")));
    }
    // Stays -1 unless the boot message names a unit.
    int unit = -1;
    // Waits up to 5000 ms. A missing boot message is only logged at level 2 and does not fail the
    // step.
    const R8K2_ERR_t booted = R8K2_L4_KBT_ReceiveBootMessage(target.nodeid, 5000, &unit);
    if (booted == R8K2_SUCCESS && unit >= 0) R8K2_RECORD_StepNumber(R8K2_RECORD_UNIT, unit);
    else R8K2_LOG_printf(2, "R8K2_EOL_API_RestartApplication: no boot message of %s within 5000 ms\n", node_words(target).c_str());
    // The restart was taken; the unit appears when the application's boot message came.
    return zero_or_minus_one(R8K2_RECORD_EndStep(restarted));
}

// Sends an empty message through the message slot and ignores the slot's return value.
R8K2_ERR_t R8K2_EOL_API_End_Unit(void)
{
    (void)R8K2_EOL_API_Msg("");
    return R8K2_SUCCESS;
}

// ---- display update, parameter and calibration commands ----

R8K2_ERR_t R8K2_EOL_API_ProgramVELA(unsigned nodeid, const char *zipfile)
{
    if (!texts_given("R8K2_EOL_API_ProgramVELA", {zipfile})) return -3;
    AbsolutePath file(zipfile);
    R8K2_RECORD_BeginStep("display_update");
    // Records the node exactly as passed, not the caught record. This command does not use
    // dev_param.
    R8K2_RECORD_StepNumber(R8K2_RECORD_NODE, nodeid);
    R8K2_RECORD_StepFile(file.path);
    zero_counts({R8K2_RECORD_FILES_SENT, R8K2_RECORD_FILES_UNCHANGED, R8K2_RECORD_DATA_BYTES});
    return zero_or_minus_one(R8K2_RECORD_EndStep(R8K2_VELALOADER_ProgramVELA(nodeid, file.path)));
}

// The result is returned as EndStep gives it, without folding into -1.
R8K2_ERR_t R8K2_EOL_API_LoadParameters_Uxx(unsigned kbtunit, const char *parfilter, int param, const char *filename)
{
    (void)param;
    if (!texts_given("R8K2_EOL_API_LoadParameters_Uxx", {parfilter, filename})) return -3;
    AbsolutePath file(filename);
    // An all-ones kbtunit leaves the unit out of the step.
    begin_unit_step("param_load", kbtunit, file.path);
    return R8K2_RECORD_EndStep(R8K2_PUXX_LoadParameters(kbtunit, parfilter, file.path));
}

R8K2_ERR_t R8K2_EOL_API_LoadParameters_Txt(unsigned nodeid, unsigned kbtunit, const char *filename)
{
    if (!texts_given("R8K2_EOL_API_LoadParameters_Txt", {filename})) return -3;
    AbsolutePath file(filename);
    begin_unit_step("param_load", kbtunit, file.path);
    record_target(R8K2_RECORD_NODE, nodeid);
    // Passes the current dictionary as it stands, which is null until SetDictionary has succeeded.
    return R8K2_RECORD_EndStep(R8K2_PTXT_LoadParameters(nodeid, kbtunit, file.path, dictionary_object_store));
}

R8K2_ERR_t R8K2_EOL_API_SaveParameters_Uxx(unsigned kbtunit, const char *partype, unsigned parstartindex,
                                           unsigned parendindex, const char *filename)
{
    if (!texts_given("R8K2_EOL_API_SaveParameters_Uxx", {partype, filename})) return -3;
    R8K2_RECORD_BeginStep("param_save");
    record_target(R8K2_RECORD_UNIT, kbtunit);
    zero_counts({R8K2_RECORD_ENTRIES});
    // filename goes to the save as given, without being made absolute, and the same name is
    // recorded after the write.
    const R8K2_ERR_t result = R8K2_PUXX_SaveParameters(kbtunit, partype, parstartindex, parendindex, filename);
    R8K2_RECORD_StepFile(filename);  // what was written
    return R8K2_RECORD_EndStep(result);
}

R8K2_ERR_t R8K2_EOL_API_SaveParameters_Txt(unsigned nodeid, unsigned kbtunit, const char *filename)
{
    if (!texts_given("R8K2_EOL_API_SaveParameters_Txt", {filename})) return -3;
    R8K2_RECORD_BeginStep("param_save");
    record_target(R8K2_RECORD_UNIT, kbtunit);
    zero_counts({R8K2_RECORD_ENTRIES});
    // The node is added after the counts. An all-ones nodeid leaves it out of the step.
    record_target(R8K2_RECORD_NODE, nodeid);
    const R8K2_ERR_t result = R8K2_PTXT_SaveParameters(nodeid, kbtunit, filename, dictionary_object_store);
    R8K2_RECORD_StepFile(filename);  // what was written
    return R8K2_RECORD_EndStep(result);
}

R8K2_ERR_t R8K2_EOL_API_SetVariable_KBT(unsigned kbtunit, unsigned cpunum, const char *varname, int value)
{
    (void)cpunum;
    if (!texts_given("R8K2_EOL_API_SetVariable_KBT", {varname})) return -3;
    R8K2_RECORD_BeginStep("kbt_write");
    R8K2_RECORD_StepNumber(R8K2_RECORD_UNIT, kbtunit);
    // On success the counts become one entry and the cell's width in bytes.
    zero_counts({R8K2_RECORD_ENTRIES, R8K2_RECORD_DATA_BYTES});
    R8K2_RECORD_StepText(R8K2_RECORD_VARIABLE, varname);
    // The value in the cell's own width, least significant byte first; a value the cell cannot
    // hold is refused before any frame.
    R8K2_MEM_CLASS_t memory_class;
    unsigned size, address;
    uint8_t bytes[4];
    std::string words;
    // Resolves varname to a memory class, width and address, and encodes value into bytes. On a
    // refusal, words explains why.
    const R8K2_ERR_t judged = R8K2_PTXT_CellValue(varname, value, &memory_class, &size, &address, bytes, &words);
    if (judged != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "ERROR: R8K2_EOL_API_SetVariable_KBT: %s - error %d\n", words.c_str(), (int)judged);
        (void)R8K2_EOL_LoadParametersStatusCallback(0, judged, words.c_str());
        return R8K2_RECORD_EndStep(judged);
    }
    // Sends exactly size bytes, the width of the cell.
    const R8K2_ERR_t written = R8K2_L5_WriteArray(kbtunit, memory_class, address, size, bytes);
    if (written == R8K2_SUCCESS) {
        R8K2_RECORD_Count(R8K2_RECORD_ENTRIES, 1);
        R8K2_RECORD_Count(R8K2_RECORD_DATA_BYTES, size);
        // The value is recorded in decimal, under the cell's name.
        R8K2_RECORD_Written(varname, std::to_string(value).c_str());
    }
    return R8K2_RECORD_EndStep(written);
}

R8K2_ERR_t R8K2_EOL_API_RecordVariable_KBT(unsigned kbtunit, const char *varname, const char *name, uint32_t *value)
{
    if (!texts_given("R8K2_EOL_API_RecordVariable_KBT", {varname})) return -3;
    // Returns before any step is opened. This command writes into the record only through
    // R8K2_RECORD_Read, and only on success.
    if (value == nullptr) {
        R8K2_LOG_printf(1, "ERROR: R8K2_EOL_API_RecordVariable_KBT: no place for the value - error %d\n", -3);
        return -3;
    }
    *value = 0;
    R8K2_MEM_CLASS_t memory_class;
    unsigned size, address;
    uint8_t bytes[4] = {0, 0, 0, 0};
    std::string words;
    // The value 0 is passed only to obtain the class, width and address. The read overwrites
    // bytes.
    const R8K2_ERR_t judged = R8K2_PTXT_CellValue(varname, 0, &memory_class, &size, &address, bytes, &words);
    if (judged != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "ERROR: R8K2_EOL_API_RecordVariable_KBT: %s - error %d\n", words.c_str(), (int)judged);
        return judged;
    }
    const R8K2_ERR_t read = R8K2_L5_ReadArray(kbtunit, memory_class, address, size, bytes);
    if (read != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "ERROR: R8K2_EOL_API_RecordVariable_KBT: can't read %s of unit %u - error %d\n", varname,
                        kbtunit, (int)read);
        return read;
    }
    uint32_t number = 0;
    // Assembles the number least significant byte first, up to four bytes. For example, size 2
    // with bytes 0x34, 0x12 gives 0x1234 = 4660.
    for (unsigned i = 0; i < size && i < sizeof bytes; ++i) number |= (uint32_t)bytes[i] << (8 * i);
    *value = number;
    const char *under = name != nullptr && name[0] != '\0' ? name : varname;
    R8K2_LOG_printf(3, "RecordVariable_KBT: %s of unit %u is %u, kept as %s\n", varname, kbtunit, (unsigned)number, under);
    R8K2_RECORD_Read(under, std::to_string(number).c_str());
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_EOL_API_CalibrationDownload_KBT(unsigned kbtunit, unsigned partype, unsigned itemoffset,
                                                unsigned startrecord, unsigned endrecord, unsigned recordlength,
                                                const char *filename)
{
    // partype is checked before the null text, so a wrong partype returns -1 with no step and no
    // check of filename.
    if (partype != 4 && partype != 5) {
        R8K2_LOG_printf(1, "ERROR: R8K2_EOL_API_CalibrationDownload: wrong value for parameter partype (it must be "
                           "either 4 for calibrations or 5 for black box)");
        return -1;
    }
    if (!texts_given("R8K2_EOL_API_CalibrationDownload_KBT", {filename})) return -3;
    R8K2_RECORD_BeginStep("calibration_download");
    R8K2_RECORD_StepNumber(R8K2_RECORD_UNIT, kbtunit);
    zero_counts({R8K2_RECORD_RECORDS, R8K2_RECORD_DATA_BYTES});
    // filename is passed as given, without being made absolute, and is recorded after the
    // transfer.
    const R8K2_ERR_t result = R8K2_EOL_Calibrations_CalibrationDownload(partype, kbtunit, itemoffset, startrecord,
                                                                        endrecord, recordlength, filename);
    R8K2_RECORD_StepFile(filename);  // what was written
    return R8K2_RECORD_EndStep(result);
}

R8K2_ERR_t R8K2_EOL_API_CalibrationUpload_KBT(unsigned kbtunit, unsigned itemoffset, unsigned startrecord,
                                              unsigned endrecord, unsigned recordlength, const char *filename)
{
    if (!texts_given("R8K2_EOL_API_CalibrationUpload_KBT", {filename})) return -3;
    AbsolutePath file(filename);
    // The file is resolved against the configuration directory. The step zeroes RECORDS and
    // DATA_BYTES, as every kind other than "param_load" does.
    begin_unit_step("calibration_upload", kbtunit, file.path);
    return R8K2_RECORD_EndStep(R8K2_EOL_Calibrations_CalibrationUpload(kbtunit, itemoffset, startrecord, endrecord,
                                                                       recordlength, file.path));
}
