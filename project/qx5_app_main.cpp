// qx5_app, the terminal application: the display runtime hosting the loader project.
//
// Start-up runs once in a fixed order: the screens, the persistent memory and the project are
// ready before any task starts, so the project task never sees an uninitialised screen. The
// process has no orderly stop: it ends through the goodbye screen, a signal, or a failed check
// (or, when asked, after a run's verdict: qx5_app_run_watch.h).
#include <stdio.h>
#include <stdlib.h>

#include <QApplication>
#include <QFile>
#include <QPixmap>
#include <QSplashScreen>

#include "R8K2_RECORD_UPLOAD.h"
#include "qx5_app_run_watch.h"
#include "qx5_can_dispatch.h"
#include "qx5_clock.h"
#include "qx5_display.h"
#include "qx5_display_shell.h"
#include "qx5_eventlog.h"
#include "qx5_fonts.h"
#include "qx5_iec_strings.h"
#include "qx5_loader_project.h"
#include "qx5_loader_screens.h"
#include "qx5_loader_tasks.h"
#include "qx5_shutdown.h"
#include "qx5_startup.h"
#include "qx5_tasks.h"
#include "qx5_watchdog.h"

namespace {

// The application's sheet needs a selector where the widget's own takes bare declarations.
const char kAppStyle[] = "QWidget { background: black }";
const char kStyle[] = "background: black";

}  // namespace

int main(int argc, char **argv)
{
    qx5_app_options options;
    const int parsed = qx5_app_parse_options(argc, argv, &options);
    if (parsed == 1) return 0;
    if (parsed != 0) return parsed;

    KeyFilter key_filter;
    qx5_start_watchdog_kick();
    printf("QX5 application is running\n");
    fflush(stdout);

    // Qt 6 needs no "-qws": the platform plugin (QT_QPA_PLATFORM) takes the window server's part.
    QApplication app(argc, argv);
    qx5_load_all_fonts();
    qx5_eventlog_init();
    qx5_install_signal_handlers();

    if (qx5_init_gpio_and_relay() != R8K2_SUCCESS) qx5_end_process(-1);
    qx5_init_loader_can_interfaces();
    qx5_knob_reset();
    qx5_check_device_type(QX5_LOADER_SHORT_NAME);

    qx5_prj_init_global_data();
    qx5_load_persistent_memory();

    qx5_fix_string_sizes(qx5_prj_string_variables, qx5_prj_string_variable_count);
    qx5_disp_set_project(&qx5_loader_project_display);
    qx5_disp_init();

    app.setStyleSheet(kAppStyle);
    qx5_Shell *shell = new qx5_Shell();
    shell->setStyleSheet(kStyle);
    shell->installEventFilter(&key_filter);

    QSplashScreen *splash = nullptr;
    if (QFile::exists("qx5_splash.png")) {
        splash = new QSplashScreen(QPixmap("qx5_splash.png"));
        splash->show();
    }
    shell->showFullScreen();

    printf("calling ISOBUSVT_initVirtualTerminal() and ISOBUSTC_initTaskController if needed... \n");
    const uint32_t isobus_start = qx5_get_system_ticks();
    printf("ISOBUSVT_initVirtualTerminal() has terminated in %ums\n", qx5_get_ms_since_start(isobus_start));
    qx5_stop_watchdog_kick();
    qx5_app_up_and_running = 1;

    // Before the tasks: the autorun's first reports are printed as well.
    qx5_app_watch_runs(shell, options, nullptr);
    if (qx5_define_loader_tasks(qx5_task_table) != 0) {
        printf("error: task slots cannot be allocated\n");
        qx5_end_process(-1);
    }
    // The runs' upload to the central store (when QX5_RECORD_SERVER names one): a thread of its own
    // that no run waits for; it lives until the process ends.
    R8K2_RECORD_UPLOAD_Start();
    qx5_start_loader_tasks();
    qx5_start_idle_thread(nullptr);

    printf("run event loop\n");
    fflush(stdout);
    if (splash != nullptr) splash->finish(shell);
    const int result = app.exec();

    // The event loop ends only when Qt is told to quit; the task threads still run, so the
    // process leaves the way the goodbye screen does.
    qx5_app_up_and_running = 0;
    qx5_join_idle_thread();
    qx5_end_process(result);
}
