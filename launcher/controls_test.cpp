/*
 * Google Test cases for the skinned button, the transparent label, the pattern progress bar and
 * the skin's font substitutes. Most are drawn over SkinWindow, a single-colour window, so any
 * pixel that should be transparent reads as kSkin. ButtonFixture builds a button with four framed
 * images on such a window. OnScreen reads what was actually painted to the screen, where stale
 * pixels would show. Widget grab() is used where a fresh render is enough.
 */
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <functional>

#include "launcher/button_st.h"
#include "launcher/progress_st.h"
#include "launcher/qt_test_app.h"
#include "launcher/skin_fonts.h"
#include "launcher/transparent_static.h"

namespace {

// No alpha byte. Masked compares only the RGB bits, so it still matches the opaque magenta pixels
// of the images.
constexpr QRgb kMagenta = 0xFF00FF;
const QColor kSkin(0x20, 0x60, 0x20);

// RGB32 has no alpha, so any transparency seen later comes only from the colour key.
QImage Flat(int w, int h, QColor colour) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

// A window painted like the skin: one colour, so what shows through a control is easy to check.
class SkinWindow : public QWidget {
 public:
  SkinWindow() {
    resize(200, 80);
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), kSkin); }
};

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override { QtTestApp(); }

  // What is on the (offscreen) screen, as repainted so far: stale pixels would show here, unlike
  // in QWidget::grab(), which paints everything afresh.
  static QImage OnScreen(QWidget& w) {
    // Pending update() calls are painted first; otherwise the grab would show the screen before
    // the last change.
    QCoreApplication::processEvents();
    return w.windowHandle()->screen()->grabWindow(w.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  }
  static void ShowAndWait(QWidget& w) {
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  }
};

// Button images: normal red, mouse over green, pressed blue, disabled grey, each 20 x 10 with a
// magenta frame of one pixel that must show the window behind.
struct ButtonFixture {
  SkinWindow window;
  CButtonST* button = new CButtonST(&window);
  // Each image is 20 x 10. Its one-pixel magenta frame becomes transparent, and the 18 x 8 inside
  // at (1, 1) is the state colour.
  ButtonFixture() {
    button->setGeometry(10, 10, 50, 40);  // the template size; FitToImage replaces it
    auto image = [](QColor c) {
      QImage im = Flat(20, 10, QColor(kMagenta));
      QPainter(&im).fillRect(1, 1, 18, 8, c);
      return im;
    };
    EXPECT_EQ(button->SetStateImages(image(Qt::red), kMagenta, image(Qt::green), kMagenta, image(Qt::blue), kMagenta,
                                     image(Qt::gray), kMagenta),
              CButtonST::kImagesSet);
    button->SetBorderVisible(false, true);
    // The argument is the repaint flag. The call itself turns the parent-background mode on, so no
    // white fill hides the window.
    button->UseParentBackground(false);
    button->FitToImage();
  }
  QColor At(int x, int y) { return button->grab().toImage().pixelColor(x, y); }
  QColor InWindow(int x, int y) { return window.grab().toImage().pixelColor(x, y); }
};

TEST_F(ControlsTest, EachButtonStatePaintsItsOwnImage) {
  ButtonFixture f;
  EXPECT_EQ(f.button->size(), QSize(20, 10));
  EXPECT_EQ(f.At(5, 5), QColor(Qt::red));

  // Sent straight to the button with no left mouse button held, so enterEvent turns hover on.
  QEnterEvent enter(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
  QCoreApplication::sendEvent(f.button, &enter);
  EXPECT_TRUE(f.button->IsHovered());
  EXPECT_EQ(f.At(5, 5), QColor(Qt::green));

  f.button->setDown(true);
  // Pressed: the blue image, shifted one pixel right and down, so (1, 1) is still frame (window).
  QImage pressed = f.window.grab().toImage();
  // The button sits at (10, 10), so window pixels are offset by 10. With the (1, 1) shift, button
  // pixel (1, 1) shows image pixel (0, 0), which is magenta and so shows the skin. Button pixel
  // (2, 2) shows image pixel (1, 1), which is blue.
  EXPECT_EQ(pressed.pixelColor(10 + 5, 10 + 5), QColor(Qt::blue));
  EXPECT_EQ(pressed.pixelColor(10 + 1, 10 + 1), kSkin);
  EXPECT_EQ(pressed.pixelColor(10 + 2, 10 + 2), QColor(Qt::blue));
  f.button->setDown(false);

  // The EnabledChange event clears hover.
  f.button->setEnabled(false);
  EXPECT_FALSE(f.button->IsHovered());
  QCoreApplication::sendEvent(f.button, &enter);  // even with the mouse over it
  // Even if the enter event sets hover, ChooseImage puts disabled ahead of hover, so grey is
  // drawn.
  EXPECT_EQ(f.At(5, 5), QColor(Qt::gray));

  f.button->setEnabled(true);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(f.button, &leave);
  EXPECT_FALSE(f.button->IsHovered());
  EXPECT_EQ(f.At(5, 5), QColor(Qt::red));
}

TEST_F(ControlsTest, KeyColourShowsTheWindowBehind) {
  ButtonFixture f;
  // The window pixels (10, 10) and (29, 19) are the opposite corners of the image's magenta frame.
  EXPECT_EQ(f.InWindow(10, 10), kSkin);        // corner of the image: magenta
  EXPECT_EQ(f.InWindow(10 + 19, 10 + 9), kSkin);
  EXPECT_EQ(f.InWindow(10 + 1, 10 + 1), QColor(Qt::red));
  // A colour one step off the key is drawn as it is.
  CButtonST near(&f.window);
  // 0xFE00FF differs from the key only in red, by one, and the match is exact. Only a normal image
  // is given, so the other states would draw nothing.
  near.SetStateImages(Flat(4, 4, QColor(0xFE, 0x00, 0xFF)), kMagenta, {}, kMagenta, {}, kMagenta, {}, kMagenta);
  near.UseParentBackground(false);
  near.FitToImage();
  EXPECT_EQ(near.grab().toImage().pixelColor(1, 1), QColor(0xFE, 0x00, 0xFF));
}

TEST_F(ControlsTest, ButtonWithoutImagesKeepsItsSizeAndRefusesUnknownShift) {
  CButtonST b;
  b.resize(50, 16);
  // The null normal image clears everything, the red over image too, so FitToImage below has
  // nothing to size to.
  EXPECT_EQ(b.SetStateImages({}, kMagenta, Flat(2, 2, Qt::red), kMagenta, {}, kMagenta, {}, kMagenta),
            CButtonST::kImagesSet);
  b.FitToImage();
  EXPECT_EQ(b.size(), QSize(50, 16));
  EXPECT_EQ(b.SetPressedShift(1), 0);
  EXPECT_EQ(b.SetPressedShift(2), CButtonST::kShiftStyleRefused);
}

TEST_F(ControlsTest, DoubleClickActsAsTwoClicks) {
  ButtonFixture f;
  QSignalSpy clicks(f.button, &QAbstractButton::clicked);
  const QPointF at(5, 5);
  // Press, release, double-click, release. The double-click counts as the second press, so two
  // clicked signals are expected. On each release no button is still held.
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                            QEvent::MouseButtonRelease}) {
    QMouseEvent e(type, at, f.button->mapToGlobal(at), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(f.button, &e);
  }
  EXPECT_EQ(clicks.count(), 2);
}

TEST_F(ControlsTest, CheckBoxTogglesOnClickAndDrawsPressed) {
  SkinWindow window;
  CButtonST box(&window, CButtonST::Type::kCheckBox);
  EXPECT_TRUE(box.IsCheckBox());
  EXPECT_EQ(box.GetCheckState(), 0);
  // Any nonzero state checks the box, and GetCheckState reports it as 1.
  box.SetCheckState(2, true);
  EXPECT_EQ(box.GetCheckState(), 1);
  box.SetCheckState(0, true);
  EXPECT_EQ(box.GetCheckState(), 0);
  // The box is checkable, so click() toggles it from 0 to 1.
  box.click();
  EXPECT_EQ(box.GetCheckState(), 1);
  box.SetStateImages(Flat(6, 6, Qt::red), kMagenta, Flat(6, 6, Qt::green), kMagenta, Flat(6, 6, Qt::blue), kMagenta,
                     Flat(6, 6, Qt::gray), kMagenta);
  box.FitToImage();
  QImage checked = box.grab().toImage();
  // The 6 x 6 images have no magenta, so pixel (0, 0) is opaque blue. It is unshifted because the
  // box is a check box.
  EXPECT_EQ(checked.pixelColor(0, 0), QColor(Qt::blue));  // pressed image, not shifted
  // A push button ignores the check state.
  CButtonST push(&window);
  push.SetCheckState(1, false);
  EXPECT_EQ(push.GetCheckState(), 0);
}

TEST_F(ControlsTest, DisablingTheFocusedButtonMovesTheFocusOn) {
  SkinWindow window;
  CButtonST first(&window), second(&window);
  first.setGeometry(0, 0, 20, 10);
  second.setGeometry(30, 0, 20, 10);
  ShowAndWait(window);
  window.activateWindow();
  first.setFocus();
  QCoreApplication::processEvents();
  ASSERT_EQ(window.focusWidget(), &first);
  // The move of focus relies on Qt passing focus on when the focused widget is disabled, as the
  // comment in changeEvent notes.
  first.setEnabled(false);
  EXPECT_EQ(window.focusWidget(), &second);
}

TEST_F(ControlsTest, ShrinkingTextLeavesNoTrace) {
  SkinWindow window;
  CTransparentStatic label(&window);
  label.setGeometry(10, 10, 180, 20);
  label.SetTextColor(QColor(0xEF, 0xEF, 0xEF));
  ShowAndWait(window);
  label.SetWindowText(QString::fromUtf8("[1/3]a-very-long-file-name-of-the-game.zip"));
  // Read from the screen, not with grab(), so leftovers of the long name would remain in the
  // short-text picture.
  QImage long_text = OnScreen(window);
  label.SetWindowText(QStringLiteral("[2/3]b.zip"));
  QImage short_text = OnScreen(window);

  SkinWindow fresh;
  CTransparentStatic reference(&fresh);
  reference.setGeometry(10, 10, 180, 20);
  reference.SetTextColor(QColor(0xEF, 0xEF, 0xEF));
  reference.setText(QStringLiteral("[2/3]b.zip"));
  // A label that only ever held the short text. Here a fresh grab() is the wanted picture.
  QImage expected = fresh.grab().toImage().convertToFormat(QImage::Format_RGB32);

  ASSERT_EQ(short_text.size(), expected.size());
  // This shows the comparison can tell the two texts apart, so the equality below means something.
  EXPECT_NE(long_text, expected);
  EXPECT_EQ(short_text, expected);
}

TEST_F(ControlsTest, OpaqueTextBackgroundCoversOnlyTheText) {
  SkinWindow window;
  window.resize(420, 30);
  CTransparentStatic notice(&window);
  const QRect field(10, 8, 400, 14);
  notice.setGeometry(field);
  notice.SetBackgroundColor(Qt::black);
  notice.SetTextColor(Qt::yellow);
  auto countIn = [](const QImage& shot, const QRect& area, const std::function<bool(QColor)>& match) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) n += match(shot.pixelColor(x, y)) ? 1 : 0;
    }
    return n;
  };
  auto isSkin = [](QColor c) { return c == kSkin; };

  // Without a text nothing at all is drawn.
  EXPECT_EQ(countIn(window.grab().toImage(), field, isSkin), field.width() * field.height());

  notice.setText(QStringLiteral("abc"));
  const QImage shot = window.grab().toImage();
  // The text's own box, from the same contents rect and alignment the label uses. It must end
  // before the field does so that there are pixels left over to check.
  const QRect text = notice.fontMetrics().boundingRect(notice.contentsRect(), int(notice.alignment()), notice.text());
  ASSERT_LT(text.right() + 1, field.width() - 1);
  const QRect behindText = text.intersected(notice.rect()).translated(field.topLeft());
  EXPECT_GT(countIn(shot, behindText, [](QColor c) { return c == QColor(Qt::black); }), 0);
  // The thresholds accept the anti-aliased yellow glyph pixels, not only pure yellow.
  EXPECT_GT(countIn(shot, behindText, [](QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() < 80; }), 0);
  EXPECT_EQ(countIn(shot, behindText, isSkin), 0);  // the text's own box is opaque
  // Beyond the text the field shows the skin.
  const QRect rest(behindText.right() + 1, field.top(), field.right() - behindText.right(), field.height());
  EXPECT_EQ(countIn(shot, rest, isSkin), rest.width() * rest.height());
}

TEST_F(ControlsTest, EllipsisEndsAFolderTooLongForItsField) {
  CTransparentStatic label;
  label.resize(60, 14);
  label.setText(QStringLiteral("/home/user/Downloads/frostgleam/"));
  QImage plain = label.grab().toImage();
  // At 60 pixels the path does not fit, so turning the ellipsis on must change the rendering.
  label.SetEndEllipsis(true);
  QImage cut = label.grab().toImage();
  EXPECT_NE(plain, cut);
}

TEST_F(ControlsTest, ProgressFillsPatternFromOneOneAndShowsTheSkinElsewhere) {
  SkinWindow window;
  window.resize(300, 40);
  CProgressST bar(&window);
  QImage pattern = Flat(4, 8, Qt::yellow);
  // Pattern columns 0 and 1 are red, 2 and 3 yellow, all 8 rows.
  QPainter(&pattern).fillRect(0, 0, 2, 8, Qt::red);  // red, red, yellow, yellow columns
  EXPECT_EQ(bar.SetPattern(pattern, true), 1);
  bar.SetBounds(0, 100);
  bar.SetPosition(0);
  bar.setGeometry(10, 10, 282, 10);
  ShowAndWait(window);

  bar.SetPosition(45);
  QImage at45 = OnScreen(window);
  // The inside of the bar is 282 - 2 = 280 pixels wide, so 45 of 0..100 fills 280 * 45 / 100 = 126
  // columns.
  EXPECT_EQ(bar.CurrentFill().width, 126);
  // Columns 1..126 of the bar are filled, from y = 1, 7 rows high; the tiling starts at x = 1.
  EXPECT_EQ(at45.pixelColor(10 + 1, 10 + 1), QColor(Qt::red));
  EXPECT_EQ(at45.pixelColor(10 + 3, 10 + 1), QColor(Qt::yellow));
  EXPECT_EQ(at45.pixelColor(10 + 5, 10 + 7), QColor(Qt::red));
  EXPECT_EQ(at45.pixelColor(10 + 126, 10 + 4), QColor(Qt::red));  // strip column 125: 125 % 4 = 1
  EXPECT_EQ(at45.pixelColor(10 + 127, 10 + 4), kSkin);
  EXPECT_EQ(at45.pixelColor(10 + 0, 10 + 4), kSkin);
  EXPECT_EQ(at45.pixelColor(10 + 5, 10 + 0), kSkin);
  EXPECT_EQ(at45.pixelColor(10 + 5, 10 + 8), kSkin);

  // Going back: the part no longer filled shows the skin again, not the old fill.
  bar.SetPosition(10);
  QImage at10 = OnScreen(window);
  // 280 * 10 / 100 = 28. Column 28 shows pattern column 27 % 4 = 3 (yellow), and column 60, filled
  // before, is skin again.
  EXPECT_EQ(bar.CurrentFill().width, 28);
  EXPECT_EQ(at10.pixelColor(10 + 60, 10 + 4), kSkin);
  EXPECT_EQ(at10.pixelColor(10 + 28, 10 + 4), QColor(Qt::yellow));

  // Positions outside the bounds are clamped: -5 becomes 0, and 150 becomes 100 with the full 280
  // columns filled.
  bar.SetPosition(-5);
  EXPECT_EQ(bar.GetPosition(), 0);
  bar.SetPosition(150);
  EXPECT_EQ(bar.GetPosition(), 100);
  EXPECT_EQ(bar.CurrentFill().width, 280);
}

TEST_F(ControlsTest, BarWithoutPatternIsAPlainProgressBar) {
  CProgressST bar;
  bar.resize(100, 12);
  bar.SetBounds(0, 100);
  bar.SetPosition(50);
  QProgressBar plain;
  plain.resize(100, 12);
  plain.setTextVisible(false);
  plain.setRange(0, 100);
  plain.setValue(50);
  // With no pattern set, the bar must render pixel for pixel like a QProgressBar with hidden text
  // and the same range and value.
  EXPECT_EQ(bar.grab().toImage(), plain.grab().toImage());
}

TEST_F(ControlsTest, KoreanFaceMapsToAKoreanFont) {
  // After the substitutes are installed, the skin's face name must resolve to one of the two
  // accepted family names. The actual family is printed on failure.
  InstallSkinFontSubstitutes();
  QFont face(QString::fromUtf8("돋움"));
  face.setPixelSize(12);
  const QString family = QFontInfo(face).family();
  EXPECT_TRUE(family == QStringLiteral("UnDotum") || family == QString::fromUtf8("은 돋움")) << family.toStdString();
}

}  // namespace
