#pragma once
// A text field drawn straight over the skin: no background of its own, so the skin shows around
// and behind the letters, and a text that gets shorter leaves nothing of the old one behind.

#include <QColor>
#include <QLabel>

class CTransparentStatic : public QLabel {
 public:
  explicit CTransparentStatic(QWidget* parent = nullptr);

  // Sets the text and repaints the area behind it at once.
  void SetWindowText(const QString& text);
  // Ends a text too long for the field with an ellipsis.
  void SetEndEllipsis(bool on);
  void SetTextColor(const QColor& colour);
  // An opaque background behind the text itself (the notice line): the box the text takes, and
  // nothing at all while there is no text. An invalid colour goes back to transparent.
  void SetBackgroundColor(const QColor& colour);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool m_bEndEllipsis = false;
  QColor m_background;
};
