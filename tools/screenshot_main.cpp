// trx_screenshot <file.png> [<x> <y> <width> <height>]
// Saves the X display's screen, or the given part of it, as a PNG file.
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <cstdio>

#include "tools/screen_grab.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: %s <file.png> [<x> <y> <width> <height>]\n", argv[0]);
    return 2;
  }
  int numbers[4] = {0, 0, 0, 0};
  for (int i = 0; i < argc - 2; ++i) {
    bool ok = false;
    numbers[i] = QString::fromLocal8Bit(argv[i + 2]).toInt(&ok);
    if (!ok) {
      std::fprintf(stderr, "%s: not a number: %s\n", argv[0], argv[i + 2]);
      return 2;
    }
  }
  // The screenshot is taken from an X display; Qt gets no command line of ours.
  qputenv("QT_QPA_PLATFORM", "xcb");
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QGuiApplication app(qtArgc, qtArgv);
  QRect area(numbers[0], numbers[1], numbers[2], numbers[3]);
  if (argc == 2) area = QGuiApplication::primaryScreen()->geometry();
  const QString failure = SaveScreenArea(area, QString::fromLocal8Bit(argv[1]));
  if (!failure.isEmpty()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], failure.toLocal8Bit().constData());
    return 1;
  }
  return 0;
}
