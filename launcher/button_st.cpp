/*
 * Draws a flat push button or check box from four colour-keyed images (normal, mouse over,
 * pressed, disabled), picked on each paint from the pressed, disabled and hover states.
 * SetStateImages masks and stores the images, FitToImage sizes the button to the normal one, and
 * paintEvent draws them. The enter, leave, focus and change events keep the one shared hover flag,
 * and EndHover is where it is cleared.
 */
#include "launcher/button_st.h"

#include <QApplication>
#include <QPainter>
#include <qdrawutil.h>

namespace {

// Indices into m_images, in the order the images are passed to SetStateImages.
enum { kNormal, kOver, kPressed, kDisabled };

// Drawn under the image only when the button is not set to show its parent's background.
const QColor kFillColour(0xFF, 0xFF, 0xFF);

}  // namespace

CButtonST::CButtonST(QWidget* parent, Type type) : QPushButton(parent) {
  m_bIsCheckBox = type == Type::kCheckBox;
  m_bIsDefault = type == Type::kDefaultPushButton;
  setCheckable(m_bIsCheckBox);
  setDefault(m_bIsDefault);
  setFlat(true);
  setMouseTracking(true);
}

// Only the low 24 RGB bits are compared, so alpha in the key or the pixel is ignored. Key 0xFF00FF
// clears 0xFFFF00FF but keeps 0xFFFE00FF. A null image gives a null image with just the key
// recorded.
CButtonST::StateImage CButtonST::Masked(const QImage& image, QRgb key) {
  StateImage out;
  out.key = key;
  if (image.isNull()) return out;
  QImage masked = image.convertToFormat(QImage::Format_ARGB32);
  const QRgb match = key & 0x00FFFFFF;
  for (int y = 0; y < masked.height(); ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(masked.scanLine(y));
    for (int x = 0; x < masked.width(); ++x) {
      // Zero is fully transparent, so what lies behind the button shows through.
      if ((line[x] & 0x00FFFFFF) == match) line[x] = 0;
    }
  }
  out.image = masked.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return out;
}

int CButtonST::SetStateImages(const QImage& normal, QRgb normalKey, const QImage& over, QRgb overKey,
                              const QImage& pressed, QRgb pressedKey, const QImage& disabled, QRgb disabledKey) {
  // All four are cleared first, so a null normal image drops every image, including any other ones
  // passed in the same call.
  for (StateImage& s : m_images) s = StateImage{};
  if (normal.isNull()) return kImagesSet;
  m_images[kNormal] = Masked(normal, normalKey);
  m_images[kOver] = Masked(over, overKey);
  m_images[kPressed] = Masked(pressed, pressedKey);
  m_images[kDisabled] = Masked(disabled, disabledKey);
  update();
  return kImagesSet;
}

void CButtonST::SetBorderVisible(bool visible, bool repaint) {
  m_bBorder = visible;
  if (repaint) update();
}

void CButtonST::UseParentBackground(bool repaint) {
  m_bUseParentBackground = true;
  if (repaint) update();
}

void CButtonST::FitToImage() {
  // Without a normal image the current size is kept. The origin goes to (0, 0) so the image starts
  // at the left edge.
  if (m_images[kNormal].image.isNull()) return;
  m_imageOrigin = QPoint(0, 0);
  resize(m_images[kNormal].image.size());
}

int CButtonST::SetPressedShift(int style) {
  switch (style) {
    case 0:
      m_pressedShift = QPoint(1, 1);
      return 0;
    case 1:
      m_pressedShift = QPoint(0, 2);
      return 0;
    default:
      return kShiftStyleRefused;
  }
}

void CButtonST::SetCheckState(int state, bool repaint) {
  if (!m_bIsCheckBox) return;
  setChecked(state != 0);
  if (repaint) update();
}

int CButtonST::GetCheckState() const { return m_bIsCheckBox && isChecked() ? 1 : 0; }

QSize CButtonST::sizeHint() const {
  return m_images[kNormal].image.isNull() ? QPushButton::sizeHint() : m_images[kNormal].image.size();
}

// Pressed wins over disabled, disabled over hover. A state given a null image draws no image at
// all.
const CButtonST::StateImage& CButtonST::ChooseImage(bool pressed, bool disabled) const {
  if (pressed) return m_images[kPressed];
  if (disabled && m_bShowDisabledImage) return m_images[kDisabled];
  if (m_bHover) return m_images[kOver];
  return m_images[kNormal];
}

void CButtonST::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // A checked check box is drawn as pressed.
  const bool pressed = isDown() || (m_bIsCheckBox && isChecked());
  const bool disabled = !isEnabled();
  // Over the parent's background Qt has already drawn what lies behind us: nothing to copy.
  if (!m_bUseParentBackground) painter.fillRect(rect(), kFillColour);

  if (m_bFlat && m_bBorder && (m_bHover || pressed)) {
    qDrawShadeRect(&painter, rect(), palette(), /*sunken=*/pressed, 1);
  }

  const StateImage& chosen = ChooseImage(pressed, disabled);
  if (!chosen.image.isNull()) {
    // With no text the image is centred across, e.g. 20 wide in 50 gives x = 15. With text it
    // starts at m_imageOrigin (3, or 0 after FitToImage). It is always centred down.
    QPoint at(text().isEmpty() ? (width() - chosen.image.width()) / 2 : m_imageOrigin.x(),
              (height() - chosen.image.height()) / 2);
    // Check boxes are never shifted, so a checked box shows its pressed image in place.
    if (pressed && !m_bIsCheckBox) at += m_pressedShift;
    painter.drawImage(at, chosen.image);
  }
  if (!text().isEmpty()) painter.drawText(rect(), Qt::AlignCenter, text());
}

void CButtonST::enterEvent(QEnterEvent* event) {
  QPushButton::enterEvent(event);
  // A drag that started elsewhere does not light the button up.
  if ((QApplication::mouseButtons() & Qt::LeftButton) && !m_bHover) return;
  if (!m_bFlat || m_bHover) return;
  m_bHover = true;
  update();
}

void CButtonST::leaveEvent(QEvent* event) {
  QPushButton::leaveEvent(event);
  EndHover();
}

void CButtonST::focusOutEvent(QFocusEvent* event) {
  QPushButton::focusOutEvent(event);
  EndHover();
}

void CButtonST::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  // Disabling moves the focus on by itself (Qt passes it to the next tab item).
  if ((event->type() == QEvent::EnabledChange && !isEnabled()) ||
      (event->type() == QEvent::ActivationChange && !isActiveWindow())) {
    EndHover();
  }
}

// Shared by leave, focus out, disabling and deactivation; it repaints only when hover was on.
void CButtonST::EndHover() {
  if (m_bFlat && m_bHover) {
    m_bHover = false;
    update();
  }
}
