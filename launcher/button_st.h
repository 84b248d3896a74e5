#pragma once
// The skinned button: one of four images (normal, mouse over, pressed, disabled) drawn over
// whatever lies behind it, with a colour key for transparency, a pressed shift, hover tracking and
// a check-box mode. No frame, caption or focus mark with the launcher's settings.

#include <QImage>
#include <QPushButton>

class CButtonST : public QPushButton {
 public:
  enum class Type { kPushButton, kDefaultPushButton, kCheckBox };

  enum StateImageResult { kImagesSet = 0, kImageSizeUnreadable = 1, kMaskFailed = 2 };
  static constexpr int kShiftStyleRefused = 6;

  explicit CButtonST(QWidget* parent = nullptr, Type type = Type::kPushButton);

  // Pixels of exactly the key colour become transparent. A null normal image leaves the button
  // without images. The images are copied; the caller keeps its own.
  int SetStateImages(const QImage& normal, QRgb normalKey, const QImage& over, QRgb overKey,
                     const QImage& pressed, QRgb pressedKey, const QImage& disabled, QRgb disabledKey);
  void SetBorderVisible(bool visible, bool repaint);
  // Draws over what lies behind the button rather than over a plain fill.
  void UseParentBackground(bool repaint);
  // Sizes the button to its normal image.
  void FitToImage();
  // Style 0 shifts the pressed image by (1, 1), style 1 by (0, 2); others are refused.
  int SetPressedShift(int style);
  // Check boxes only.
  void SetCheckState(int state, bool repaint);
  int GetCheckState() const;

  bool IsHovered() const { return m_bHover; }
  bool IsCheckBox() const { return m_bIsCheckBox; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct StateImage {
    QImage image;  // with the key colour made transparent
    QRgb key = 0;
  };

  static StateImage Masked(const QImage& image, QRgb key);
  void EndHover();
  const StateImage& ChooseImage(bool pressed, bool disabled) const;

  bool m_bShowDisabledImage = true;
  QPoint m_imageOrigin{3, 3};
  QPoint m_pressedShift{1, 1};
  bool m_bFlat = true;
  bool m_bHover = false;
  bool m_bUseParentBackground = false;
  bool m_bIsDefault = false;
  bool m_bIsCheckBox = false;
  bool m_bBorder = true;
  StateImage m_images[4];  // normal, mouse over, pressed, disabled
};
