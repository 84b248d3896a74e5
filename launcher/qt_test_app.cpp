#include "launcher/qt_test_app.h"

#include <filesystem>

#include "testing/archives/temp_dir.h"

namespace {

// Without a session's runtime folder Qt makes one in the temporary folder and leaves it there;
// the test program gives it one of its own, removed when the program ends.
void UseOwnRuntimeFolderWhenTheSessionHasNone() {
  if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return;
  static const trxtest::TempDir runtime;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);  // Qt asks for 0700
  qputenv("XDG_RUNTIME_DIR", runtime.path().c_str());
}

QApplication* MakeApp(const char* platform) {
  qputenv("QT_QPA_PLATFORM", platform);
  UseOwnRuntimeFolderWhenTheSessionHasNone();
  static int argc = 1;
  static char name[] = "launcher_test";
  static char* argv[] = {name, nullptr};
  return new QApplication(argc, argv);  // left for the process's end: Qt's globals outlive main
}

}  // namespace

QApplication& QtTestApp() {
  static QApplication* app = MakeApp("offscreen");
  return *app;
}

QApplication& DisplayTestApp() {
  static QApplication* app = MakeApp("xcb");
  return *app;
}

// fontconfig keeps its configuration in caches it never frees, and so does D-Bus, which the xcb
// platform opens; that is not ours to fix. Linked with the test apps, so every Qt test program
// carries it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
