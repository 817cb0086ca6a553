#include "R8K2_L5_Scan.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "R8K2_L2_common.h"
#include "R8K2_L4_KBT.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_log_file_lnx.h"

namespace {

constexpr unsigned kBootCatchMs = 1500;
constexpr unsigned kBootMessageMs = 5000;
constexpr unsigned kManualResetMs = 10000;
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

struct Scan {
    int *node;
    int *kbtunit;
    unsigned cpunum;
    const char *hwtype;
    R8K2_WINLOADER_DEV_PARAMS_t *record;
};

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

R8K2_ERR_t probe(const Scan &s, int node, unsigned *counter)
{
    if (report(32, (*counter)++, 0, "probing qx5 login nodeid=%d", node)) return -144;
    R8K2_ERR_t err = login_and_reset(node);
    if (err != R8K2_SUCCESS) return err;
    err = R8K2_WINLOADER_ActivateBoot(announced_node_byte(node, s.cpunum), s.cpunum, kBootCatchMs, s.hwtype,
                                      s.record);
    if (err != R8K2_SUCCESS) return err;
    R8K2_WINLOADER_RestartApp(s.record->nodeid, s.record->memini.cpuNumber);
    err = check_identity(s);
    if (err != R8K2_SUCCESS) return err;

    *s.node = s.record->nodeid;
    err = R8K2_L4_KBT_ReceiveBootMessage((unsigned)*s.node, kBootMessageMs, s.kbtunit);
    if (err != R8K2_SUCCESS) R8K2_LOG_printf(4, "R8K2_L4_KBT_ReceiveBootMessage ==> %d\n", err);
    R8K2_WINLOADER_DumpDeviceParam(4, s.record);
    R8K2_LOG_printf(4, "kbtunit = %d\n", *s.kbtunit);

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
    for (int address = 0; address <= 254; ++address) {
        if (!answered.answered[address]) continue;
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
    if (err != R8K2_SUCCESS) return err;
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
    const R8K2_ERR_t caught = R8K2_WINLOADER_ActivateBoot(*s.node, s.cpunum, kManualResetMs, s.hwtype, s.record);
    tell_manual_reset(false);
    if (caught != R8K2_SUCCESS) return -176;
    const R8K2_ERR_t err = check_identity(s);
    if (err == R8K2_SUCCESS) {
        *s.node = s.record->nodeid;
        R8K2_WINLOADER_DumpDeviceParam(4, s.record);
        return R8K2_SUCCESS;
    }
    R8K2_WINLOADER_RestartApp(s.record->nodeid, s.record->memini.cpuNumber);
    return err;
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
        if (test_unit(s, unit, &counter) == R8K2_SUCCESS) {
            *s.node = s.record->nodeid;
            *s.kbtunit = unit;
            return R8K2_SUCCESS;
        }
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
    const Scan s = {node, kbtunit, cpunum, hwtype, record};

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
    report(128, 100, err, "done in %.1fs: nodeid=%d, kbtunit=%d", R8K2_SecondsSince(&start), *node, *kbtunit);
    return err;
}

void R8K2_L5_Scan_SetStatusCallback(R8K2_L5_Scan_StatusCallback_t callback)
{
    status_callback = callback != nullptr ? callback : default_status_callback;
}

void R8K2_L5_Scan_SetManualResetCallback(R8K2_L5_Scan_ManualResetCallback_t callback)
{
    manual_reset_callback = callback;
}
