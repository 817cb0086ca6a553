/*
 * qx5_app_parse_options sets the run-watching flags. It hands the record path and serial number to
 * the recorder and the loader as soon as each is read. qx5_app_watch_runs installs the progress
 * printer and, when any option asks for it, a timer on the shell at the display period. That timer
 * reports each newly finished run once: its verdict, its record, an optional screenshot, and an
 * optional exit.
 */
#include "qx5_app_run_watch.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include "R8K2_EOL_support_functions.h"
#include "R8K2_RECORD.h"
#include "qx5_display.h"
#include "qx5_display_shell.h"
#include "qx5_loader_project.h"
#include "qx5_loader_screens.h"
#include "qx5_shutdown.h"

namespace {

// Called on the run's thread for every report.
void print_progress(R8K2_EOL_GUI_Published_t what)
{
    // Twice the capacity of one report's text.
    char line[2 * R8K2_EOL_GUI_TEXT_CAPACITY];
    // A report with no line to print is skipped.
    if (!R8K2_EOL_GUI_ProgressLine(what, line, sizeof line)) return;
    printf("%s\n", line);
    fflush(stdout);
}

bool message_is(const char *text)
{
    // Through the storage's bytes: the string's own body is declared one character long, and an
    // optimiser may take that literally.
    const size_t n = strlen(text);
    // A match needs both the current length and the bytes to be equal.
    return prj::msg.s.current_length == n && memcmp(prj::msg.bytes + offsetof(STRING1, body), text, n) == 0;
}

// The shown part of the shell: the chosen display's size.
bool save_screen(QWidget *shell, const std::string &path)
{
    const qx5_browser_layout *l = qx5_browser_layout_of(qx5_prj_browser_screen());
    // Without a layout for the chosen screen, the whole shell is grabbed.
    const QPixmap shot = l != nullptr ? shell->grab(QRect(0, 0, l->width, l->height)) : shell->grab();
    return shot.save(QString::fromStdString(path), "PNG");
}

}  // namespace

int qx5_app_parse_options(int argc, char **argv, qx5_app_options *options)
{
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(QX5_APP_USAGE, stdout);
            // 1 means help was printed; main turns it into exit status 0.
            return 1;
        }
        if (strcmp(a, "--progress") == 0) {
            options->progress = true;
        } else if (strcmp(a, "--exit-after-verdict") == 0) {
            options->exit_after_verdict = true;
        } else if (strcmp(a, "--screenshot") == 0) {
            // A missing or empty file name ends parsing with status 2.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                fprintf(stderr, "qx5_app: --screenshot needs a file\n%s", QX5_APP_USAGE);
                return 2;
            }
            options->screenshot = argv[++i];
        } else if (strcmp(a, "--record") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                fprintf(stderr, "qx5_app: --record needs a database file\n%s", QX5_APP_USAGE);
                return 2;
            }
            options->record = argv[++i];
            // Passed on at once, so the recorder knows its path before any task starts.
            R8K2_RECORD_SetPath(options->record.c_str());
        } else if (strcmp(a, "--serial") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "qx5_app: --serial needs the machine's serial number\n%s", QX5_APP_USAGE);
                return 2;
            }
            std::string why;
            // An empty serial number is not refused here; it reaches the validity check.
            if (!R8K2_RECORD_SerialValid(argv[i + 1], &why)) {
                fprintf(stderr, "qx5_app: --serial refused: %s\n", why.c_str());
                return 2;
            }
            options->serial = argv[++i];
            R8K2_RECORD_SetMachineSerial(options->serial.c_str());
            qx5_loader_give_serial(options->serial.c_str());
        }
    }
    return 0;
}

void qx5_app_watch_runs(QWidget *shell, const qx5_app_options &options, void (*exit_function)(int status))
{
    if (options.progress) R8K2_EOL_GUI_SetWatcher(print_progress);
    // Progress alone has already installed the watcher, and no timer is needed without a verdict
    // to act on.
    if (!options.progress && !options.exit_after_verdict && options.screenshot.empty()) return;
    // Parented to the shell, so the timer is deleted with it.
    QTimer *timer = new QTimer(shell);
    uint32_t reported = 0;
    // reported is captured by value in a mutable lambda, so its copy persists between timeouts.
    // Starting at 0, the first finished run counts.
    QObject::connect(timer, &QTimer::timeout, shell, [shell, options, exit_function, reported]() mutable {
        const uint32_t finished = qx5_prj_finished_runs.load();
        // Each tick waits while the finished count is unchanged, a run is still executing, or the
        // execute screen is not shown.
        if (finished == reported || prj::exeflag == 1 || qx5_current_screen != QX5_SCR_EXECUTE) return;
        const int result = prj::eol_returnvalue;
        // A verdict message not yet shown is retried on a later tick; the run is not marked as
        // reported.
        if (!message_is(result == 0 ? QX5_PRJ_SUCCESS_TEXT : QX5_PRJ_FAILURE_TEXT)) return;
        // Marked only after the message check, so each finished count prints one verdict.
        reported = finished;
        int status = result == 0 ? 0 : 1;
        const char *unrecorded = R8K2_RECORD_RunRecorded() ? "" : " (not recorded)";
        if (result == 0) printf("verdict: %s%s\n", QX5_PRJ_SUCCESS_TEXT, unrecorded);
        else printf("verdict: %s (error %d)%s\nreason: %.*s: %.*s\n", QX5_PRJ_FAILURE_TEXT, result, unrecorded,
                    (int)prj::eolscrfilename.s.current_length, prj::eolscrfilename.s.body,
                    (int)prj::callbackmsg.s.current_length, prj::callbackmsg.s.body);
        if (R8K2_RECORD_RunRecorded())
            printf("record: run %lld in %s\n", (long long)R8K2_RECORD_RunId(), R8K2_RECORD_GetPath().c_str());
        if (!options.screenshot.empty()) {
            if (save_screen(shell, options.screenshot)) {
                printf("screenshot: %s\n", options.screenshot.c_str());
            } else {
                fprintf(stderr, "qx5_app: cannot save the screenshot %s\n", options.screenshot.c_str());
                // A failed screenshot turns even a successful run into status 1.
                status = 1;
            }
        }
        fflush(stdout);
        if (!options.exit_after_verdict) return;
        // A given exit_function replaces qx5_end_process.
        if (exit_function != nullptr) exit_function(status);
        else qx5_end_process(status);
    });
    // Checked once per display period.
    timer->start(QX5_DISPLAY_PERIOD_MS);
}
