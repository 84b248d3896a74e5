/*
 * Shows a frameless window painted in four coloured quarters at known screen positions and checks
 * what SaveScreenArea writes: the picture's size and the colours at its corners, for whole, inner,
 * half and off-screen areas. Failing calls must return a message and leave no file behind. Every
 * case writes its own PNG into a temporary directory named after the case.
 */
#include "tools/screen_grab.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest/QTest>

#include "launcher/qt_test_app.h"

namespace {

// A window of four coloured quarters, so a grab shows which part of it was taken.
class Quarters : public QWidget {
 public:
  Quarters() { setWindowFlags(Qt::FramelessWindowHint); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // For 200 by 100, w is 100 and h is 50: red at (0,0), green at (100,0), blue at (0,50), yellow
    // at (100,50); with odd sizes the right and bottom quarters take the extra pixel.
    const int w = width() / 2, h = height() / 2;
    p.fillRect(0, 0, w, h, Qt::red);
    p.fillRect(w, 0, width() - w, h, Qt::green);
    p.fillRect(0, h, w, height() - h, Qt::blue);
    p.fillRect(w, h, width() - w, height() - h, Qt::yellow);
  }
};

struct GrabCase {
  const char* name;
  QRect window;  // where the window stands on the screen
  QRect area;    // what is asked for
  QSize size;    // the picture's size
  // The colours at the picture's top-left and bottom-right corners.
  Qt::GlobalColor topLeft, bottomRight;
};

class ScreenGrabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QtTestApp();
    // Case pictures are written into this directory under the case name.
    ASSERT_TRUE(dir_.isValid());
  }
  QString PathOf(const char* name) const { return dir_.filePath(QString::fromUtf8(name) + ".png"); }

  QTemporaryDir dir_;
};

TEST_F(ScreenGrabTest, SavesTheAskedPartOfTheScreenClippedToIt) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // The first point past the screen's bottom-right corner. The last case sets the window 100 left
  // of and 50 above it, so only its red top-left quarter is on screen and the clipped picture is
  // 100 by 50, red at both corners.
  const QPoint corner = screen.bottomRight() + QPoint(1, 1);
  // "its middle" asks for x 150 to 249 and y 75 to 124, window pixels 50 to 149 and 25 to 74: red
  // top-left, yellow bottom-right. "its right half" starts at window x 100: green top, yellow
  // bottom.
  const GrabCase cases[] = {
      {"whole window", {100, 50, 200, 100}, {100, 50, 200, 100}, {200, 100}, Qt::red, Qt::yellow},
      {"its middle", {100, 50, 200, 100}, {150, 75, 100, 50}, {100, 50}, Qt::red, Qt::yellow},
      {"its right half", {100, 50, 200, 100}, {200, 50, 100, 100}, {100, 100}, Qt::green, Qt::yellow},
      {"past the screen's corner", {corner - QPoint(100, 50), QSize(200, 100)},
       {corner - QPoint(100, 50), QSize(200, 100)}, {100, 50}, Qt::red, Qt::red},
  };
  for (const GrabCase& c : cases) {
    SCOPED_TRACE(c.name);
    Quarters window;
    window.setGeometry(c.window);
    window.show();
    // Waits for exposure so the grab sees the painted window and not what stood there before.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const QString path = PathOf(c.name);
    // An empty text means success; anything else is the failure message.
    EXPECT_EQ(SaveScreenArea(c.area, path).toStdString(), "");
    const QImage picture(path, "PNG");
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), c.size);
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(c.topLeft));
    EXPECT_EQ(picture.pixelColor(picture.width() - 1, picture.height() - 1), QColor(c.bottomRight));
  }
}

TEST_F(ScreenGrabTest, FailuresAreSaidAndLeaveNoFile) {
  Quarters window;
  window.setGeometry(100, 50, 200, 100);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const struct {
    const char* name;
    QRect area;
    QString path;
  } cases[] = {
      {"beyond the screen", {screen.right() + 10, 0, 50, 50}, PathOf("beyond")},
      {"empty area", {100, 50, 0, 0}, PathOf("empty")},
      {"folder missing", {100, 50, 200, 100}, dir_.filePath("missing/shot.png")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(SaveScreenArea(c.area, c.path).toStdString(), "");
    // A failing call must not leave a file at the path it was given.
    EXPECT_FALSE(QFile::exists(c.path));
  }
}

}  // namespace
