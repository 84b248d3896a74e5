// Draws the three skinned controls over a skin-like background and saves the picture
// (launcher-controls.png in TRX_SCREENSHOT_DIR) for the documentation.
#include <gtest/gtest.h>

#include <QDir>
#include <QLinearGradient>
#include <QPainter>

#include "launcher/button_st.h"
#include "launcher/progress_st.h"
#include "launcher/qt_test_app.h"
#include "launcher/skin_fonts.h"
#include "launcher/transparent_static.h"

namespace {

constexpr QRgb kMagenta = 0xFF00FF;

// Parent that paints a diagonal gradient crossed by faint white lines every 12 pixels, so a
// control that leaves pixels unpainted or paints the key shows up against it.
class Skin : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, QColor(0x1B, 0x2A, 0x4A));
    g.setColorAt(1, QColor(0x4A, 0x1B, 0x3A));
    p.fillRect(rect(), g);
    p.setPen(QColor(255, 255, 255, 40));
    // Starting at -height() lets the first 45-degree lines, each running from (x, height) up to (x
    // + height, 0), also cover the bottom-left corner.
    for (int x = -height(); x < width(); x += 12) p.drawLine(x, height(), x + height(), 0);
  }
};

// A rounded button face on magenta, which must not show.
QImage ButtonFace(QColor fill, const QString& label) {
  // RGB32 has no alpha, so the corners outside the rounded face keep the exact magenta fill; the
  // test expects CButtonST to let the skin show there.
  QImage image(84, 30, QImage::Format_RGB32);
  image.fill(QColor(kMagenta));
  QPainter p(&image);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRect(0, 0, 84, 30), 14, 14);  // not antialiased: the key stays exact
  p.setPen(Qt::white);
  QFont font(QString::fromUtf8("돋움"));
  font.setPixelSize(13);
  font.setBold(true);
  p.setFont(font);
  p.drawText(image.rect(), Qt::AlignCenter, label);
  return image;
}

TEST(ScreenshotTest, ThreeControlsOverTheSkin) {
  QtTestApp();
  // Must come before any QFont below is made, and after the application exists.
  InstallSkinFontSubstitutes();
  Skin skin;
  skin.resize(420, 130);

  CTransparentStatic caption(&skin);
  caption.setGeometry(16, 14, 390, 18);
  QFont face(QString::fromUtf8("돋움"));
  face.setPixelSize(12);
  caption.setFont(face);
  caption.SetTextColor(QColor(0xEF, 0xEF, 0xEF));
  caption.SetWindowText(QString::fromUtf8("[1/3]frostgleam_setup.exe  —  다운로드 폴더: ~/Downloads/frostgleam/"));

  CProgressST bar(&skin);
  QImage pattern(6, 8, QImage::Format_RGB32);
  pattern.fill(QColor(0x3F, 0xB4, 0xF0));
  QPainter(&pattern).fillRect(0, 0, 6, 3, QColor(0x9A, 0xDD, 0xFF));
  bar.SetPattern(pattern, true);
  bar.SetBounds(0, 100);
  bar.SetPosition(45);
  bar.setGeometry(16, 44, 282, 10);

  CTransparentStatic percent(&skin);
  percent.setGeometry(306, 40, 60, 18);
  percent.setFont(face);
  percent.SetTextColor(QColor(0xEF, 0xEF, 0xEF));
  percent.SetWindowText(QStringLiteral("45%"));

  CButtonST start(&skin), stop(&skin);
  start.SetStateImages(ButtonFace(QColor(0x2E, 0x8B, 0x57), QString::fromUtf8("시작")), kMagenta,
                       ButtonFace(QColor(0x3C, 0xB3, 0x71), QString::fromUtf8("시작")), kMagenta,
                       ButtonFace(QColor(0x20, 0x60, 0x40), QString::fromUtf8("시작")), kMagenta,
                       ButtonFace(QColor(0x70, 0x70, 0x70), QString::fromUtf8("시작")), kMagenta);
  stop.SetStateImages(ButtonFace(QColor(0xB2, 0x22, 0x22), QString::fromUtf8("중지")), kMagenta,
                      ButtonFace(QColor(0xDC, 0x40, 0x40), QString::fromUtf8("중지")), kMagenta,
                      ButtonFace(QColor(0x80, 0x10, 0x10), QString::fromUtf8("중지")), kMagenta,
                      ButtonFace(QColor(0x70, 0x70, 0x70), QString::fromUtf8("중지")), kMagenta);
  for (CButtonST* b : {&start, &stop}) {
    b->SetBorderVisible(false, true);
    b->UseParentBackground(false);
    b->FitToImage();
  }
  start.move(16, 80);
  stop.move(108, 80);
  stop.setEnabled(false);

  QImage shot = skin.grab().toImage();
  // The rounded corners show the skin, never the key colour.
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) ASSERT_NE(shot.pixel(x, y) & 0xFFFFFF, kMagenta) << x << "," << y;
  }
  // The bar sits at x 16 and is 282 wide; the test takes the fill to start one pixel in, over 280
  // pixels, and 45% of 280 is 126, so offsets 0..125 are filled and offset 126 is the first empty
  // one. Row 44 + 4 is inside the 10-pixel-high bar.
  EXPECT_EQ(shot.pixelColor(16 + 1 + 125, 44 + 4), shot.pixelColor(16 + 1, 44 + 4));  // filled to 126
  EXPECT_NE(shot.pixelColor(16 + 1 + 126, 44 + 4), shot.pixelColor(16 + 1, 44 + 4));
  // (16 + 20, 80 + 15) lies inside the Start face, whose top-left corner is (16, 80), at the
  // vertical middle of the 30-pixel-high face.
  EXPECT_EQ(shot.pixelColor(16 + 20, 80 + 15), QColor(0x2E, 0x8B, 0x57));  // Start: normal image
  EXPECT_EQ(shot.pixelColor(108 + 10, 80 + 15), QColor(0x70, 0x70, 0x70));  // Stop: disabled image

  const QString dir = QString::fromUtf8(TRX_SCREENSHOT_DIR);
  // The save below fails if the folder is missing, so it is made first.
  QDir().mkpath(dir);
  ASSERT_TRUE(shot.save(dir + QStringLiteral("/launcher-controls.png"), "PNG"));
}

}  // namespace
