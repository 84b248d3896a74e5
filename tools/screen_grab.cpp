#include "tools/screen_grab.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

QString SaveScreenArea(const QRect& area, const QString& path) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return QStringLiteral("no screen");
  // The X server refuses a grab that reaches past the screen, so only the part it shows is asked.
  const QRect shown = area.intersected(screen->geometry());
  if (shown.isEmpty()) return QStringLiteral("the area lies outside the screen");
  const QPixmap picture = screen->grabWindow(0, shown.x(), shown.y(), shown.width(), shown.height());
  if (picture.isNull()) return QStringLiteral("the screen gave no picture");
  if (!picture.save(path, "PNG")) return QStringLiteral("cannot write ") + path;
  return {};
}
