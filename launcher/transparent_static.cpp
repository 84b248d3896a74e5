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
  QPalette p = palette();
  if (colour.isValid()) p.setColor(QPalette::Window, colour);
  setPalette(p);
  setAutoFillBackground(colour.isValid());
}

void CTransparentStatic::paintEvent(QPaintEvent* event) {
  if (!m_bEndEllipsis) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
  painter.drawText(contentsRect(), static_cast<int>(alignment()), shown);
}
