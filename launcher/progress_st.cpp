/*
 * Draws the skinned bar: with a pattern set, paintEvent draws the optional background, then the
 * pattern tiled over the strip ComputeProgressFill gives from the stored bounds and position;
 * without one, QProgressBar paints itself. The base bar's range and value are kept in step with
 * the bounds so its value changes trigger repaints.
 */
#include "launcher/progress_st.h"

#include <QPainter>
#include <algorithm>
#include <cstdlib>

CProgressST::CProgressST(QWidget* parent) : QProgressBar(parent) {
  setTextVisible(false);
  QProgressBar::setRange(0, 100);
  QProgressBar::setValue(0);
}

int CProgressST::SetPattern(const QImage& pattern, bool repaint) {
  m_pattern = pattern.isNull() ? QImage() : pattern.convertToFormat(QImage::Format_RGB32);
  if (repaint) update();
  return 1;
}

void CProgressST::SetBounds(int lower, int upper) {
  m_nLower = lower;
  m_nUpper = upper;
  // m_nRange is the bounds' distance, never zero: SetBounds(100, 0) gives 100, SetBounds(5, 5)
  // gives 1.
  m_nRange = std::abs(upper - lower);
  if (m_nRange == 0) m_nRange = 1;
  QProgressBar::setRange(std::min(lower, upper), std::max(lower, upper));
}

void CProgressST::SetPosition(int position) {
  // Bounds may be given reversed, so the clamp uses their min and max: with bounds 100 and 0, 150
  // becomes 100.
  m_nPos = std::clamp(position, std::min(m_nLower, m_nUpper), std::max(m_nLower, m_nUpper));
  QProgressBar::setValue(m_nPos);  // repaints when the value changed
}

void CProgressST::SetTextFormat(const QString& format, int size) {
  m_textFormat = !format.isEmpty() && size != 0 ? format : QString();
}

ProgressFill CProgressST::CurrentFill() const {
  return ComputeProgressFill(width(), height(), m_nLower, m_nRange, m_nPos, !m_background.isNull());
}

void CProgressST::paintEvent(QPaintEvent* event) {
  if (m_pattern.isNull()) {
    QProgressBar::paintEvent(event);
    return;
  }
  QPainter painter(this);
  if (!m_background.isNull()) painter.drawImage(QPoint(0, 0), m_background);
  const ProgressFill fill = CurrentFill();
  if (fill.width <= 0 || fill.height <= 0) return;
  // The pattern tiled from the bar's inner origin, so a longer strip only reveals more of it.
  QImage strip(fill.width, fill.height, QImage::Format_RGB32);
  {
    QPainter tiler(&strip);
    for (int y = 0; y < fill.height; y += m_pattern.height()) {
      for (int x = 0; x < fill.width; x += m_pattern.width()) tiler.drawImage(QPoint(x, y), m_pattern);
    }
  }
  painter.drawImage(QPoint(1, 1), strip);
}
