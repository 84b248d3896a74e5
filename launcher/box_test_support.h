#pragma once
// Window tests on a display: the window's own message boxes, found as the user sees them, and
// pictures of the screen.

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <filesystem>
#include <string>

inline bool OnScreen(const QWidget* w) { return w->isVisible() && w->windowHandle() && w->windowHandle()->isExposed(); }

// The message box on screen that says `text`, or none.
inline QMessageBox* BoxSaying(const std::string& text) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box && OnScreen(box) && box->text().toStdString() == text) return box;
  }
  return nullptr;
}

// Saves what the screen shows in `area` (boxes over the window included) as `path`, making its
// folder; false when it could not be saved.
inline bool SaveScreenArea(const QRect& area, const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  return QGuiApplication::primaryScreen()
      ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
      .save(QString::fromStdString(path));
}
