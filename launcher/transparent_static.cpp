/*
 * A QLabel drawn over the skin with no background of its own. SetWindowText repaints the parent's
 * area under the label so the skin is drawn again behind the text. With end ellipsis on,
 * paintEvent draws the elided text itself in the palette's WindowText colour; otherwise QLabel
 * paints. A valid background colour fills only the box the shown text takes.
 */
#include "launcher/transparent_static.h"

#include <QPainter>

CTransparentStatic::CTransparentStatic(QWidget* parent) : QLabel(parent) {
  setAutoFillBackground(false);
  setAttribute(Qt::WA_TransparentForMouseEvents);  // a press on the text drags the window
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void CTransparentStatic::SetWindowText(const QString& text) {
  setText(text);
  if (QWidget* parent = parentWidget()) {
    // Repainting the parent over the label's rectangle redraws the skin there, so a shorter text
    // leaves none of a longer one behind.
    parent->repaint(geometry());
  } else {
    repaint();
  }
}

void CTransparentStatic::SetEndEllipsis(bool on) {
  m_bEndEllipsis = on;
  update();
}

void CTransparentStatic::SetTextColor(const QColor& colour) {
  QPalette p = palette();
  p.setColor(QPalette::WindowText, colour);
  setPalette(p);
}

void CTransparentStatic::SetBackgroundColor(const QColor& colour) {
  m_background = colour;
  update();
}

void CTransparentStatic::paintEvent(QPaintEvent* event) {
  const QString shown =
      m_bEndEllipsis ? fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()) : text();
  {
    // The painter lives only inside this block, so it has ended before QLabel::paintEvent opens
    // its own painter on the same widget.
    QPainter painter(this);
    if (m_background.isValid() && !shown.isEmpty()) {
      // An opaque text background covers the text's own box; the skin shows around it.
      painter.fillRect(fontMetrics().boundingRect(contentsRect(), static_cast<int>(alignment()), shown),
                       m_background);
    }
    if (m_bEndEllipsis) {
      painter.setPen(palette().color(QPalette::WindowText));
      painter.drawText(contentsRect(), static_cast<int>(alignment()), shown);
      // Falling through would let QLabel draw the full, unelided text as well.
      return;
    }
  }
  QLabel::paintEvent(event);
}
