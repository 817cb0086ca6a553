// kbt-sim: a simulated KBT controller on one line of the virtual bus. It runs either its
// application, whose memory areas answer the controller memory protocol (qx5_kbt_memory.h), or
// its boot loader (qx5_kbt_bootloader.h), which the application enters on request and leaves by
// restarting it; optionally it serves the debug protocol's login, whose reset also enters the
// boot loader; a dual-CPU controller (--dual-cpu) is one device whose two CPUs share its reset
// (qx5_kbt_controller.h). Prints "ready" once attached, stops on SIGINT or SIGTERM. Exit status 0 after a
// clean stop, 2 for bad arguments, 1 for an unusable memory.ini or no line.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "R8K2_PMEMINI.h"
#include "qx5_kbt_controller.h"
#include "qx5_sim_program.h"

namespace {

// The usage goes to standard output with exit 0 for --help or -h, and to standard error with exit
// 2 after any bad argument, a bad timing name or a conflicting pair of options.
const char kUsage[] =
    "usage: kbt-sim [options]\n"
    "  A simulated KBT controller on one line of the virtual bus: its application answers the\n"
    "  controller memory protocol, its boot loader takes S19 lines and keeps a flash image.\n"
    "  Prints \"ready\" once attached; stops on SIGINT or SIGTERM and prints its counters.\n"
    "  Exit status: 0 after a clean stop, 1 no line or an unusable memory.ini, 2 bad arguments.\n"
    "  --root DIR          terminal root of the virtual bus (default: $QX5_ROOT)\n"
    "  --line N            CAN line 0 or 1 (default 0)\n"
    "  --node N            node address 1..127 (default 1)\n"
    "  --unit N            unit number 0..15 (default 1)\n"
    "  --cpu N             the CPU this boot loader is, 0 or 1 (bit 7 of the node byte;\n"
    "                      default 0); a whole dual-CPU controller is --dual-cpu\n"
    "  --dual-cpu          a dual-CPU controller as one device: CPU 0 at the node, CPU 1 at\n"
    "                      node | 0x80, one reset for both: the debug reset and the unit frame\n"
    "                      put both into their boot loaders, the boot answer to CPU 0 holds\n"
    "                      both, a restart of either starts both applications; CPU 1 sends\n"
    "                      its boot message on 0x700 + (node | 0x80)\n"
    "  --hwcode N          hardware code of the announcement (default 18)\n"
    "  --cpu-type N        CPU code of the announcement (default 5)\n"
    "  --dump-flash FILE   on stop, write the flash as S-records (S2, 32 bytes a line) with the\n"
    "                      start address of the last termination record taken. Erased bytes\n"
    "                      that were never written (the all-0xFF lines that programming does\n"
    "                      not send) are not in it; compare with the programmed file by\n"
    "                      srec_cmp FILE.s19 -unfill 0xFF 1 DUMP.s19 -unfill 0xFF 1\n"
"  --dump-flash-cpu1 FILE  with --dual-cpu: the flash of CPU 1, as --dump-flash\n"
    "  --reset-ms N        from a restart to the boot message of CPU 0's application (default\n"
    "                      20: an application needs time to start, and a loader must be ready\n"
    "                      for its boot message by then)\n"
    "  --boot              start in the boot loader instead of the application\n"
    "  --boot-message      send the boot message when the application starts\n"
    "  --debug-front       also take debug-protocol logins at the node address; its\n"
    "                      reset request (PF 32) enters the boot loader\n"
    "  --memory-ini FILE   flash ranges of the controller from memory.ini (and CPU.dat beside it)\n"
    "  --timing NAME       how long the boot loader's work takes: datasheet (the default, or\n"
    "                      $QX5_SIM_TIMING when set: a block erased in 100 ms, 23 us to program\n"
    "                      a byte, answers 0.2 ms after the work, a receive FIFO of 5 frames\n"
    "                      while busy; the MC9S12DP256's figures) or zero (an instant device)\n"
    "  --line-write-ms N   boot loader: time to program one S19 line, besides --timing's (default 0)\n"
    "  --erase-ms N        boot loader: time to erase one block, besides --timing's (default 0)\n"
    "  --erases-itself     boot loader: needs no erase commands (for Prg); its first\n"
    "                      header after a reset erases all of its flash\n"
    "  --help, -h          this text\n";

// The execution start address of the last termination record the boot loader took (the one
// that closed the file; Load's stop patterns come before it), 0 when none came.
uint32_t LastStartAddress(const qx5sim::KbtBootLoaderSim &boot)
{
    // Each termination record the boot loader took overwrites the address, so the last one in the
    // list wins; 0 stays when none came.
    uint32_t address = 0;
    for (const std::string &line : boot.Lines()) {
        // Only S7, S8 and S9 lines count, and they need at least the type and the two-digit byte
        // count before the address.
        if (line.size() < 4 || line[0] != 'S' || (line[1] != '7' && line[1] != '8' && line[1] != '9')) continue;
        // The address width in hex digits follows the record type: S7 has 32 bits (8 digits), S8
        // has 24 (6) and S9 has 16 (4). For example, "S9031000EC" gives digits 4, the address
        // field "1000" and so 0x1000.
        const size_t digits = line[1] == '7' ? 8 : line[1] == '8' ? 6 : 4;
        // A line cut short before the end of its address field is skipped instead of being read
        // partly.
        if (line.size() < 4 + digits) continue;
        address = (uint32_t)strtoul(line.substr(4, digits).c_str(), nullptr, 16);
    }
    return address;
}

}  // namespace

int main(int argc, char **argv)
{
    qx5sim::KbtControllerOptions options;
    qx5sim::KbtBootLoaderOptions &boot = options.boot;
    // The application is where the controller starts unless --boot is given.
    boot.start_in_boot_loader = false;
    bool boot_message = false;
    std::string root, memory_ini, dump_flash, dump_flash_cpu1;
    unsigned line = 0;
    // A --timing argument overrides this; the name is checked only after all arguments are read,
    // so the last --timing wins over $QX5_SIM_TIMING.
    const char *timing = getenv(qx5sim::kKbtTimingVariable);
    if (timing == nullptr || timing[0] == '\0') timing = "datasheet";
    // Flags without a value are handled first and continue; every other option takes the next
    // argument as its value.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) return qx5simprog::Usage(kUsage, stdout, 0);
        if (strcmp(arg, "--boot") == 0) {
            boot.start_in_boot_loader = true;
            continue;
        }
        if (strcmp(arg, "--boot-message") == 0) {
            boot_message = true;
            continue;
        }
        if (strcmp(arg, "--erases-itself") == 0) {
            boot.erases_itself = true;
            continue;
        }
        if (strcmp(arg, "--dual-cpu") == 0) {
            options.dual_cpu = true;
            continue;
        }
        if (strcmp(arg, "--debug-front") == 0) {
            options.debug_front = true;
            continue;
        }
        // This advances i past the value. When the option is the last argument, value is null,
        // every branch below fails and the usage ends with exit 2.
        const char *value = i + 1 < argc ? argv[++i] : nullptr;
        unsigned long v = 0;
        if (strcmp(arg, "--root") == 0 && value != nullptr) {
            root = value;
        } else if (strcmp(arg, "--dump-flash") == 0 && value != nullptr) {
            dump_flash = value;
        } else if (strcmp(arg, "--dump-flash-cpu1") == 0 && value != nullptr) {
            dump_flash_cpu1 = value;
        } else if (strcmp(arg, "--cpu") == 0 && qx5simprog::ParseUnsigned(value, 1, &v)) {
            // --cpu changes only bit 7 of the node byte and --node only the low 7 bits, so the two
            // can come in either order. For example, --node 5 --cpu 1 gives 0x85.
            boot.node_byte = (uint8_t)((boot.node_byte & 0x7F) | (v << 7));
        } else if (strcmp(arg, "--hwcode") == 0 && qx5simprog::ParseUnsigned(value, 255, &v)) {
            boot.hwcode = (uint8_t)v;
        } else if (strcmp(arg, "--cpu-type") == 0 && qx5simprog::ParseUnsigned(value, 255, &v)) {
            boot.cputype = (uint8_t)v;
        } else if (strcmp(arg, "--timing") == 0 && value != nullptr) {
            timing = value;
        } else if (strcmp(arg, "--memory-ini") == 0 && value != nullptr) {
            memory_ini = value;
        } else if (strcmp(arg, "--line") == 0 && qx5simprog::ParseUnsigned(value, 1, &v)) {
            line = (unsigned)v;
        } else if (strcmp(arg, "--node") == 0 && qx5simprog::ParseUnsigned(value, 127, &v) && v >= 1) {
            boot.node_byte = (uint8_t)((boot.node_byte & 0x80) | v);
        } else if (strcmp(arg, "--unit") == 0 && qx5simprog::ParseUnsigned(value, 15, &v)) {
            boot.unit = (uint8_t)v;
        } else if (strcmp(arg, "--reset-ms") == 0 && qx5simprog::ParseUnsigned(value, 60000, &v)) {
            options.reset_ms = (unsigned)v;
        } else if (strcmp(arg, "--line-write-ms") == 0 && qx5simprog::ParseUnsigned(value, 60000, &v)) {
            boot.line_write_ms = (unsigned)v;
        } else if (strcmp(arg, "--erase-ms") == 0 && qx5simprog::ParseUnsigned(value, 60000, &v)) {
            boot.erase_ms = (unsigned)v;
        } else {
            return qx5simprog::Usage(kUsage, stderr, 2);
        }
    }
    // An unknown timing name is treated as a bad argument (exit 2), not as a failure to run.
    if (!qx5sim::KbtTimingNamed(timing, &boot.timing)) {
        fprintf(stderr, "kbt-sim: no timing profile \"%s\" (datasheet or zero)\n", timing);
        return qx5simprog::Usage(kUsage, stderr, 2);
    }
    // A dual-CPU controller puts CPU 0 at the node itself, so a node byte with bit 7 set means
    // --cpu 1 was given together with --dual-cpu.
    if (options.dual_cpu && (boot.node_byte & 0x80) != 0) {
        fprintf(stderr, "kbt-sim: --dual-cpu is the whole controller; --cpu 1 does not go with it\n");
        return qx5simprog::Usage(kUsage, stderr, 2);
    }
    if (!dump_flash_cpu1.empty() && !options.dual_cpu) {
        fprintf(stderr, "kbt-sim: --dump-flash-cpu1 goes with --dual-cpu\n");
        return qx5simprog::Usage(kUsage, stderr, 2);
    }
    // memory.ini is parsed once. A failed parse is reported the same way as a missing device
    // description, with exit 1.
    if (!memory_ini.empty()) {
        const bool parsed = R8K2_PMEMINI_ParseFile(memory_ini.c_str()) == R8K2_SUCCESS;
        // A single CPU looks up only its own CPU number (bit 7 of the node byte). A dual-CPU
        // controller looks up CPU 0 and then CPU 1; bit 7 is 0 here because of the check above.
        for (unsigned cpu = boot.node_byte >> 7; cpu <= (options.dual_cpu ? 1u : boot.node_byte >> 7); ++cpu) {
            // CPU 1 of a dual controller fills the second device description. A single CPU, even
            // CPU 1, fills boot.device.
            R8K2_PMEMINI_DeviceRecord_t *device = cpu == 0 || !options.dual_cpu ? &boot.device : &options.second_device;
            if (!parsed || R8K2_PMEMINI_GetDeviceProperties(device, boot.hwcode, boot.cputype, cpu) != R8K2_SUCCESS) {
                fprintf(stderr, "kbt-sim: no device description for hardware %u, CPU code %u, CPU number %u in %s\n",
                        boot.hwcode, boot.cputype, cpu, memory_ini.c_str());
                return 1;
            }
        }
    }
    // An empty path means no usable line, which gives exit 1; the helper is given the program name
    // for its own message.
    const std::string path = qx5simprog::LinePath("kbt-sim", root, line);
    if (path.empty()) return 1;

    // The stop signals are blocked before the controller starts; ReadyUntilStopped waits on
    // exactly this set.
    const sigset_t stop_signals = qx5simprog::BlockStopSignals();
    qx5sim::KbtControllerSim controller(options);
    std::string error;
    if (!controller.Start(path, &error)) {
        fprintf(stderr, "kbt-sim: %s\n", error.c_str());
        return 1;
    }
    // --boot-message is served by resetting the application once the controller is attached to the
    // line.
    if (boot_message) controller.application().Reset();
    qx5simprog::ReadyUntilStopped(stop_signals);
    // The controller is stopped before its flash and counters are read.
    controller.Stop();
    // A flash dump that cannot be written ends with exit 1 even after a clean stop, and then no
    // counters are printed. The dump's start address is taken from the termination records that
    // same boot loader received.
    if (!dump_flash.empty() &&
        !qx5simprog::WriteS19(dump_flash, controller.boot_loader().Flash(), LastStartAddress(controller.boot_loader()))) {
        fprintf(stderr, "kbt-sim: cannot write the flash dump %s\n", dump_flash.c_str());
        return 1;
    }
    // The second dump can only be asked for together with --dual-cpu (checked above), so
    // second_boot_loader exists here.
    if (!dump_flash_cpu1.empty() &&
        !qx5simprog::WriteS19(dump_flash_cpu1, controller.second_boot_loader().Flash(),
                              LastStartAddress(controller.second_boot_loader()))) {
        fprintf(stderr, "kbt-sim: cannot write the flash dump %s\n", dump_flash_cpu1.c_str());
        return 1;
    }
    // The reads, writes and boot counts are those of the application's memory protocol only.
    const qx5sim::KbtMemoryCounters c = controller.application().Counters();
    printf("reads %u writes %u boot requests %u boot messages %u\n", c.reads, c.writes, c.boot_requests,
           c.boot_messages);
    // The boot loaders' work: the bench sets it beside the bus's busy time.
    qx5sim::KbtBootLoaderCounters work = controller.boot_loader().Counters();
    // For a dual-CPU controller, both loaders' busy time and lost frames are added together into
    // the one line printed below.
    if (controller.dual_cpu()) {
        const qx5sim::KbtBootLoaderCounters second = controller.second_boot_loader().Counters();
        work.busy_us += second.busy_us;
        work.frames_lost += second.frames_lost;
    }
    printf("boot loader busy_us %" PRIu64 " frames lost %u\n", work.busy_us, work.frames_lost);
    return 0;
}
