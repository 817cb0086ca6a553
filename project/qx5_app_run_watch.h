// What qx5_app does for a run without an operator (the demo's bench, a screen nobody watches):
// the run's progress as console lines, the verdict screen saved as a PNG, and the end of the
// process once the verdict is shown. Without these options qx5_app behaves as on a terminal.
#ifndef QX5_APP_RUN_WATCH_H
#define QX5_APP_RUN_WATCH_H

#include <string>

class QWidget;

#define QX5_APP_USAGE \
    "usage: qx5_app [--progress] [--screenshot FILE] [--exit-after-verdict] [--record DATABASE] [--serial TEXT]\n" \
    "  --progress            print the run's progress on standard output: script names, the scripts'\n" \
    "                        messages, status lines with the percentage, and the verdict\n" \
    "  --screenshot FILE     save the execution screen as a PNG file when a run's verdict is shown\n" \
    "  --exit-after-verdict  end once the first run's verdict is shown: status 0 after a success,\n" \
    "                        1 after a failure (or when the screenshot cannot be saved)\n" \
    "  --record DATABASE     the production record of the runs (SQLite); default: $QX5_RECORD_DB, else\n" \
    "                        /mnt/floppy/marlin_runs.db (below the terminal root)\n" \
    "  --serial TEXT         the machine's serial number for the first run: it answers the serial\n" \
    "                        number prompt of an archive that asks for one, and the run's record\n" \
    "                        keeps it; refused (status 2) when it is no serial number\n" \
    "Other arguments are left to Qt (e.g. -platform offscreen).\n"

struct qx5_app_options {
    bool progress = false;
    bool exit_after_verdict = false;
    std::string screenshot;  // empty: none
    std::string record;      // empty: the record's default
    std::string serial;      // empty: none given
};

// Takes the options above out of the command line and leaves every other argument alone, for
// Qt and the terminal's start scripts; --record is handed to the record (R8K2_RECORD_SetPath),
// --serial to the record (R8K2_RECORD_SetMachineSerial) and to the serial number prompt. 0 when
// usable; 1 after --help or -h (the usage is on standard output); 2 for an option without its
// value or a serial number that is none (the usage or the reason is on standard error).
int qx5_app_parse_options(int argc, char **argv, qx5_app_options *options);

// Watches the runs from the GUI thread, between display cycles, as options ask: a verdict
// counts once the project task has finished the run and the execution screen shows it (a
// failure's verdict while its blink shows the text). exit_function ends the process with the
// status; null ends it through qx5_end_process.
void qx5_app_watch_runs(QWidget *shell, const qx5_app_options &options, void (*exit_function)(int status));

#endif
