#include "launcher/qt_test_app.h"

QApplication& QtTestApp() {
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "launcher_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);  // left for the process's end: Qt's globals outlive main
  }();
  return *app;
}

// fontconfig keeps its configuration in caches it never frees; that is not ours to fix. Linked
// with QtTestApp, so every Qt test program carries it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
