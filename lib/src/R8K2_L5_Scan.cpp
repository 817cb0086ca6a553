#include "R8K2_L5_Scan.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "R8K2_L2_common.h"
#include "R8K2_L4_KBT.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_log_file_lnx.h"

namespace {

constexpr unsigned kBootCatchMs = 1500;
constexpr unsigned kBootMessageMs = 5000;
constexpr unsigned kManualResetMs = 10000;
// A boot loader that no catch takes has announced itself every 20 ms for the whole catch already.
constexpr unsigned kReleaseMs = 200;
constexpr unsigned kPauseMs = 50;
constexpr int kFirstUnit = 1;
constexpr int kLastUnit = 14;

int default_status_callback(unsigned progress, int code, const char *text)
{
    R8K2_LOG_printf(3, "R8K2_L5_Scan_StatusCallback(%u, %d, \"%s\")\n", progress, code, text);
    return 0;
}

R8K2_L5_Scan_StatusCallback_t status_callback = default_status_callback;
R8K2_L5_Scan_ManualResetCallback_t manual_reset_callback = nullptr;

void tell_manual_reset(bool waiting)
{
    if (manual_reset_callback != nullptr) manual_reset_callback(waiting);
}

// Reports through the status callback (the text cut to size - 1); true when it asks to stop.
bool report(size_t size, unsigned progress, int code, const char *format, ...) __attribute__((format(printf, 4, 5)));
bool report(size_t size, unsigned progress, int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const bool stop = R8K2_ReportStatusV(status_callback, size, progress, code, format, ap);
    va_end(ap);
    return stop;
}

// A controller that answered but is not the one the script named; unit -1 and an empty type
// when it was not caught (its login alone shows its node is another).
struct Passer {
    int node;
    int unit;
    std::string type;
};

// What one scan keeps besides its in/out arguments: what the script named (node -1 and a unit
// outside 1..14 name nothing), the controllers passed by, and the warning of the catch.
struct Findings {
    int named_node;
    int named_unit;
    std::vector<Passer> passers;
    std::string warning;  // the catch differs from what was named, in words
    std::string caught;   // nothing was named: which node and unit were caught, in words
};

struct Scan {
    int *node;
    int *kbtunit;
    unsigned cpunum;
    const char *hwtype;
    R8K2_WINLOADER_DEV_PARAMS_t *record;
    Findings *findings;
};

// The warning of the last scan, for the script API to record beside its step.
std::string last_warning;

bool unit_is_named(int unit)
{
    return unit >= kFirstUnit && unit <= kLastUnit;
}

// The boot loader caught must be the CPU and the device the script asked for.
R8K2_ERR_t check_identity(const Scan &s)
{
    if (s.record->memini.cpuNumber != s.cpunum) return -162;
    if (strcmp(s.record->memini.deviceName, s.hwtype) != 0) return -163;
    return R8K2_SUCCESS;
}

// Logs in to node and sends the debug-protocol reset, with the boot loader's answers let through.
R8K2_ERR_t login_and_reset(int node)
{
    int level;
    R8K2_L5_SetLoginParameters(R8K2_L5_DEFAULT_LICENSE_ID, R8K2_L5_DEFAULT_CUSTOMER_ID);
    R8K2_ERR_t err = R8K2_L5_Login((unsigned)node, &level);
    if (err < 0) return err;
    err = R8K2_L2_SetFilter(0, R8K2_L4_KBT_GetCOBID_RX(), 0);
    if (err == R8K2_SUCCESS) err = R8K2_L2_Clean();
    if (err == R8K2_SUCCESS) err = R8K2_L5_ResetDevice((unsigned)node);
    return err;
}

// The node byte that the requested CPU of the controller at a node address announces itself
// with: the second CPU of a dual-CPU controller is the node with bit 7 set. Its boot loader is
// awaited under that byte; a filter on the bare address could never match it (its CPU number is
// bit 7), and every catch of a second CPU would wait out the probe and the whole login sweep.
int announced_node_byte(int address, unsigned cpunum)
{
    return cpunum == 1 && address >= 0 && address <= 0x7F ? (address | 0x80) : address;
}

// The controller's address as the words name it: the node byte without the second CPU's bit.
int address_of(int node_byte)
{
    return node_byte >= 0 && node_byte <= 0xFF ? (node_byte & 0x7F) : node_byte;
}

bool node_is_named(const Scan &s, int node_byte)
{
    return s.findings->named_node >= 0 &&
           announced_node_byte(s.findings->named_node, s.cpunum) == announced_node_byte(node_byte, s.cpunum);
}

// What the script named, in words: "node 5 / unit 2", "node 15", "unit 2".
std::string named_text(const Findings &f)
{
    std::string text;
    if (f.named_node >= 0) text = "node " + std::to_string(f.named_node);
    if (unit_is_named(f.named_unit)) text += (text.empty() ? "unit " : " / unit ") + std::to_string(f.named_unit);
    return text;
}

std::string passer_text(const Passer &p)
{
    std::string text = "node " + std::to_string(address_of(p.node));
    if (p.unit >= 0) text += " unit " + std::to_string(p.unit);
    if (!p.type.empty()) text += " (" + p.type + ")";
    return text;
}

// Keeps a controller passed by, once per node, with the most that is known of it.
void note_passer(const Scan &s, int node_byte, int unit, const char *type)
{
    for (Passer &p : s.findings->passers) {
        if (address_of(p.node) != address_of(node_byte)) continue;
        if (unit >= 0) p.unit = unit;
        if (type[0] != '\0') p.type = type;
        return;
    }
    s.findings->passers.push_back({node_byte, unit, type});
}

// A caught controller that is not the one named: noted for the words, logged and shown; the
// caller restarts it into its application.
void pass_by(const Scan &s, int node_byte, int unit, unsigned *counter)
{
    note_passer(s, node_byte, unit, s.record->memini.deviceName);
    const std::string who = passer_text({node_byte, unit, s.record->memini.deviceName});
    const std::string named = named_text(*s.findings);
    R8K2_LOG_printf(2, "Warning L5: R8K2_L5_Scan() - %s is not the one named (%s): restarted into its application\n",
                    who.c_str(), named.c_str());
    report(256, (*counter)++, 0, "%s is not the one named (%s): restarted into its application", who.c_str(),
           named.c_str());
}

// A reset controller whose boot loader the catch did not take (another device type or CPU) is
// let back into its application, and what it announced is noted for the words.
void release_other_boot(const Scan &s, int node_filter, unsigned *counter)
{
    R8K2_WINLOADER_DEV_PARAMS_t other;
    if (R8K2_WINLOADER_ReleaseBoot(node_filter, kReleaseMs, &other) != R8K2_SUCCESS) return;
    const std::string type = other.memini.deviceName[0] != '\0' ? std::string(other.memini.deviceName)
                                                                : "type not in memory.ini";
    note_passer(s, other.nodeid, -1, type.c_str());
    const std::string who = passer_text({(int)other.nodeid, -1, type});
    R8K2_LOG_printf(2, "Warning L5: R8K2_L5_Scan() - %s is not the %s CPU %u asked for: restarted into its application\n",
                    who.c_str(), s.hwtype, s.cpunum);
    report(256, (*counter)++, 0, "%s is not the %s CPU %u asked for: restarted into its application", who.c_str(),
           s.hwtype, s.cpunum);
}

// Whether the controller caught at node_byte, of the given unit (-1: not known), is the one the
// script named: that node, or that unit. A script that names neither takes the first it finds.
// A catch that differs from what was named in its other half is taken with a warning; one that
// is neither the named node nor the named unit is noted as passed by.
bool is_the_named_one(const Scan &s, int node_byte, int unit, unsigned *counter)
{
    Findings &f = *s.findings;
    const int address = address_of(node_byte);
    const bool node_named = f.named_node >= 0, unit_named = unit_is_named(f.named_unit);
    if (!node_named && !unit_named) {
        f.caught = "none named: caught node " + std::to_string(address) +
                   (unit >= 0 ? " / unit " + std::to_string(unit) : std::string(", its unit not known"));
        R8K2_LOG_printf(3, "L5: R8K2_L5_Scan() - %s\n", f.caught.c_str());
        return true;
    }
    if (node_is_named(s, node_byte)) {
        if (unit_named && unit >= 0 && unit != f.named_unit)
            f.warning = "named " + named_text(f) + ": node " + std::to_string(address) + " answered as unit " +
                        std::to_string(unit) + "; taken as the named node";
    } else if (unit_named && unit == f.named_unit) {
        if (node_named)
            f.warning = "named " + named_text(f) + ": unit " + std::to_string(unit) + " answered at node " +
                        std::to_string(address) + "; taken as the named unit";
    } else {
        pass_by(s, node_byte, unit, counter);
        return false;
    }
    if (!f.warning.empty()) {
        R8K2_LOG_printf(2, "Warning L5: R8K2_L5_Scan() - %s\n", f.warning.c_str());
        report(256, (*counter)++, 0, "warning: %s", f.warning.c_str());  // a stop is seen by the next report
    }
    return true;
}

// The failure's words: what was asked, and what answered instead or that nothing did.
std::string failure_words(const Findings &f)
{
    const std::string named = named_text(f);
    if (f.passers.empty()) {
        char text[128];
        snprintf(text, sizeof text, "no controller answered%s%s within %.1f s: check its cable and power",
                 named.empty() ? "" : " at ", named.c_str(), kBootCatchMs / 1000.0);
        return text;
    }
    std::string words = "no controller at " + (named.empty() ? std::string("any node") : named) + "; ";
    for (size_t i = 0; i < f.passers.size(); ++i) words += (i == 0 ? "" : ", ") + passer_text(f.passers[i]);
    words += f.passers.size() == 1 ? " answered but is not the one named" : " answered but none is the one named";
    return words;
}

R8K2_ERR_t probe(const Scan &s, int node, unsigned *counter)
{
    if (report(32, (*counter)++, 0, "probing qx5 login nodeid=%d", node)) return -144;
    R8K2_ERR_t err = login_and_reset(node);
    if (err != R8K2_SUCCESS) return err;
    err = R8K2_WINLOADER_ActivateBoot(announced_node_byte(node, s.cpunum), s.cpunum, kBootCatchMs, s.hwtype,
                                      s.record);
    if (err != R8K2_SUCCESS) {
        release_other_boot(s, node, counter);
        return err;
    }
    R8K2_WINLOADER_RestartApp(s.record->nodeid, s.record->memini.cpuNumber);
    err = check_identity(s);
    if (err != R8K2_SUCCESS) return err;

    // The restarted application's boot message tells its unit; until the controller is known to
    // be the one named it stays in its application.
    int unit = -1;
    err = R8K2_L4_KBT_ReceiveBootMessage((unsigned)s.record->nodeid, kBootMessageMs, &unit);
    if (err != R8K2_SUCCESS) R8K2_LOG_printf(4, "R8K2_L4_KBT_ReceiveBootMessage ==> %d\n", err);
    R8K2_WINLOADER_DumpDeviceParam(4, s.record);
    R8K2_LOG_printf(4, "kbtunit = %d\n", unit);
    if (!is_the_named_one(s, s.record->nodeid, unit, counter)) {
        memset(s.record, 0, sizeof *s.record);
        return -176;
    }
    *s.node = s.record->nodeid;
    *s.kbtunit = unit;

    // Back into the boot loader that programming will talk to, through the controller's address.
    err = login_and_reset(node);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Scan() - second reset of node %d failed - error %d\n", node, err);
        return err;
    }
    R8K2_WINLOADER_DEV_PARAMS_t again;
    memset(&again, 0, sizeof again);
    err = R8K2_WINLOADER_ActivateBoot(*s.node, s.cpunum, kBootCatchMs, s.hwtype, &again);
    if (err != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Scan() - boot loader of node %d not caught again - error %d\n",
                        *s.node, err);
        return err;
    }
    *s.record = again;
    return R8K2_SUCCESS;
}

R8K2_ERR_t login_sweep(const Scan &s)
{
    if (report(128, 30, 0, "parallel probing qx5 login")) return -144;
    R8K2_L5_LoginParallelProbeResult_t answered;
    R8K2_ERR_t err = R8K2_L5_LoginParallelProbe(&answered);
    if (err != R8K2_SUCCESS) return err;
    unsigned counter = 31;
    R8K2_ERR_t last = -176;
    const bool only_node_named = s.findings->named_node >= 0 && !unit_is_named(s.findings->named_unit);
    for (int address = 0; address <= 254; ++address) {
        if (!answered.answered[address]) continue;
        // Its address alone shows it is not the node named: it is left alone, not reset.
        if (only_node_named && !node_is_named(s, address)) {
            note_passer(s, address, -1, "");
            continue;
        }
        last = probe(s, address, &counter);
        if (last == R8K2_SUCCESS) return R8K2_SUCCESS;
    }
    return last;
}

R8K2_ERR_t test_unit(const Scan &s, int unit, unsigned *counter)
{
    if (report(128, (*counter)++, 0, "scanning kbtunit=%d", unit)) return -144;
    R8K2_L2_SetFilter(0, R8K2_L4_KBT_GetCOBID_RX(), 0);
    R8K2_L2_Clean();
    R8K2_L2_CAN_MsgData_t f;
    memset(&f, 0, sizeof f);
    f.COB_ID = R8K2_L4_KBT_GetCOBID_TX();
    f.DLC = 4;
    f.data[0] = (uint8_t)(unit * 16 + 15);
    f.data[1] = 0x89;
    f.data[2] = 'L';
    f.data[3] = 'B';
    R8K2_ERR_t err = R8K2_L2_Write(&f);
    if (err != R8K2_SUCCESS) return err;
    err = R8K2_WINLOADER_ActivateBoot(*s.node, s.cpunum, kBootCatchMs, s.hwtype, s.record);
    if (err != R8K2_SUCCESS) {
        release_other_boot(s, *s.node, counter);
        return err;
    }
    return check_identity(s);
}

R8K2_ERR_t manual_reset(const Scan &s)
{
    for (int i = 0; i < 5; ++i) {
        if (report(128, 95, -176, "*** ATTENTION PLEASE ***")) return -144;
        R8K2_L2_Pause(100, "scan: manual reset prompt, 100 ms");
        if (report(128, 5, -176, "%s", "")) return -144;
        R8K2_L2_Pause(100, "scan: manual reset prompt, 100 ms");
    }
    if (report(128, 95, -176, "*** PLEASE RESET DEVICE NOW ***")) return -144;
    tell_manual_reset(true);
    R8K2_L2_Reset();
    if (R8K2_WINLOADER_ActivateBoot(*s.node, s.cpunum, kManualResetMs, s.hwtype, s.record) != R8K2_SUCCESS) {
        tell_manual_reset(false);
        return -176;
    }
    tell_manual_reset(false);
    R8K2_ERR_t err = check_identity(s);
    if (err != R8K2_SUCCESS) {
        R8K2_WINLOADER_RestartApp(s.record->nodeid, s.record->memini.cpuNumber);
        return err;
    }
    const int caught = s.record->nodeid;
    unsigned counter = 96;
    // The boot loader does not tell its unit, and the named unit did not answer its own request
    // in the unit sweep: a catch is taken when nothing is named or it is the named node. Any
    // other is restarted, and its application's boot message tells its unit for the words.
    if ((s.findings->named_node < 0 && !unit_is_named(s.findings->named_unit)) || node_is_named(s, caught)) {
        is_the_named_one(s, caught, -1, &counter);
        *s.node = caught;
        R8K2_WINLOADER_DumpDeviceParam(4, s.record);
        return R8K2_SUCCESS;
    }
    R8K2_WINLOADER_RestartApp(s.record->nodeid, s.record->memini.cpuNumber);
    int unit = -1;
    R8K2_L4_KBT_ReceiveBootMessage((unsigned)caught, kBootMessageMs, &unit);
    pass_by(s, caught, unit, &counter);
    memset(s.record, 0, sizeof *s.record);
    return -176;
}

R8K2_ERR_t unit_sweep(const Scan &s)
{
    R8K2_L2_SetFilter(0, R8K2_L4_KBT_GetCOBID_RX(), 0);
    if (R8K2_L2_Clean() != R8K2_SUCCESS) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Login() - R8K2_L2_Clean() error\n");
        return -80;
    }
    unsigned counter = 50;
    const int first = *s.kbtunit;
    const bool given = first >= kFirstUnit && first <= kLastUnit;
    for (int i = given ? 0 : 1; i <= kLastUnit; ++i) {
        const int unit = i == 0 ? first : i;
        if (i != 0 && given && unit == first) continue;
        if (test_unit(s, unit, &counter) != R8K2_SUCCESS) continue;
        if (is_the_named_one(s, s.record->nodeid, unit, &counter)) {
            *s.node = s.record->nodeid;
            *s.kbtunit = unit;
            return R8K2_SUCCESS;
        }
        R8K2_WINLOADER_RestartApp(s.record->nodeid, s.record->memini.cpuNumber);
        memset(s.record, 0, sizeof *s.record);
    }
    return manual_reset(s);
}

}  // namespace

R8K2_ERR_t R8K2_L5_Scan(int *node, int *kbtunit, unsigned cpunum, const char *hwtype,
                        R8K2_WINLOADER_DEV_PARAMS_t *record)
{
    if (node == nullptr || kbtunit == nullptr || hwtype == nullptr || record == nullptr) {
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Scan() - parameter isn't valid - error %d\n", -3);
        return -3;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    memset(record, 0, sizeof *record);
    Findings findings = {*node, *kbtunit, {}, {}, {}};
    last_warning.clear();
    const Scan s = {node, kbtunit, cpunum, hwtype, record, &findings};

    R8K2_ERR_t err;
    if (*node >= 0) {
        unsigned counter = 10;
        err = probe(s, *node, &counter);
        if (err != R8K2_SUCCESS) {
            *node = -1;
            R8K2_L2_Pause(kPauseMs, "scan: pause before the next search, 50 ms");
            err = login_sweep(s);
            if (err != R8K2_SUCCESS) {
                R8K2_L2_Pause(kPauseMs, "scan: pause before the next search, 50 ms");
                err = unit_sweep(s);
            }
        }
    } else {
        err = login_sweep(s);
        if (err != R8K2_SUCCESS) {
            R8K2_L2_Pause(kPauseMs, "scan: pause before the next search, 50 ms");
            err = unit_sweep(s);
        }
    }

    // A failed scan may have caught another CPU or device on the way: programming must not use it.
    if (err != R8K2_SUCCESS) memset(record, 0, sizeof *record);
    const double seconds = R8K2_SecondsSince(&start);
    R8K2_LOG_printf(3, "R8K2_L5_Scan() - done in %.1fs: nodeid=%d, kbtunit=%d (error %d)\n", seconds, *node, *kbtunit,
                    err);
    if (err == -176) {
        // The named controller was not found: say what was asked and what answered instead.
        const std::string words = failure_words(findings);
        R8K2_LOG_printf(1, "Error L5: R8K2_L5_Scan() - %s - error %d\n", words.c_str(), err);
        report(256, 100, err, "%s", words.c_str());
    } else if (err == R8K2_SUCCESS && !findings.warning.empty()) {
        last_warning = findings.warning;
        report(256, 100, err, "done in %.1fs: nodeid=%d, kbtunit=%d; warning: %s", seconds, *node, *kbtunit,
               findings.warning.c_str());
    } else if (err == R8K2_SUCCESS && !findings.caught.empty()) {
        report(256, 100, err, "done in %.1fs: nodeid=%d, kbtunit=%d (%s)", seconds, *node, *kbtunit,
               findings.caught.c_str());
    } else {
        report(128, 100, err, "done in %.1fs: nodeid=%d, kbtunit=%d", seconds, *node, *kbtunit);
    }
    return err;
}

const char *R8K2_L5_Scan_Warning(void)
{
    return last_warning.c_str();
}

void R8K2_L5_Scan_SetStatusCallback(R8K2_L5_Scan_StatusCallback_t callback)
{
    status_callback = callback != nullptr ? callback : default_status_callback;
}

void R8K2_L5_Scan_SetManualResetCallback(R8K2_L5_Scan_ManualResetCallback_t callback)
{
    manual_reset_callback = callback;
}
