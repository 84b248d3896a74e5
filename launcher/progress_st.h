#pragma once
// The skinned progress bar: the filled part is the skin's pattern tiled from the left; the rest
// shows the skin behind the bar. Without a pattern it is a plain progress bar.

#include <QFont>
#include <QImage>
#include <QProgressBar>

#include "launcher/progress_fill.h"

class CProgressST : public QProgressBar {
 public:
  explicit CProgressST(QWidget* parent = nullptr);

  // The pattern is copied; a null image drops it. Returns 1.
  int SetPattern(const QImage& pattern, bool repaint);
  void SetBounds(int lower, int upper);
  // Kept within the bounds.
  void SetPosition(int position);
  int GetPosition() const { return m_nPos; }
  // Kept for a percentage text that the bar does not draw.
  void SetTextFormat(const QString& format, int size);
  void SetTextFont(const QFont& font) { m_textFont = font; }

  // What the next paint fills, for the current size and position.
  ProgressFill CurrentFill() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_nLower = 0;
  int m_nUpper = 100;
  int m_nRange = 100;
  int m_nStep = 10;
  QImage m_pattern;
  QImage m_background;  // never set by the launcher; drawn when present
  QColor m_textColours[2] = {QColor(0xEF, 0xEF, 0xEF), QColor(0xEF, 0xEF, 0xEF)};
  QFont m_textFont;
  QString m_textFormat;
  int m_nPos = 0;
};
