// The one Qt application of a GUI test process, on the offscreen platform unless the
// environment names another, with the project's fonts loaded.
#ifndef QX5_GUI_APP_H
#define QX5_GUI_APP_H

#include <stdlib.h>

#include <QApplication>

#include "qx5_fonts.h"

// fontconfig keeps caches for the life of the process that LeakSanitizer reports at exit; they
// are not ours. Include this header in one file of a test program only.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace qx5test {

inline QApplication *gui_app()
{
    static QApplication *app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "qx5_gui_test";
        static char *argv[] = {name, nullptr};
        QApplication *a = new QApplication(argc, argv);
        qx5_load_all_fonts();
        return a;
    }();
    return app;
}

}  // namespace qx5test

#endif
