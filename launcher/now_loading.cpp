/*
 * Builds the frameless loading dialog: a centred animation above one line of black notice text on
 * a white fill. closeEvent stops and frees the movie, after which IsAnimating reports false.
 */
#include "launcher/now_loading.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMovie>
#include <QPainter>

#include "launcher/dialog_units.h"
#include "launcher/launcher_texts.h"

CNowLoading::CNowLoading(QWidget* parent, const QString& animation) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setFixedSize(DluRect(0, 0, 213, 86).size());
  m_picture = new QLabel(this);
  const QRect area = DluRect(90, 18, 20, 20);
  m_picture->setGeometry(area);
  m_picture->setAlignment(Qt::AlignCenter);
  m_stNotice = new QLabel(this);
  m_stNotice->setGeometry(DluRect(8, 67, 195, 8).adjusted(0, -2, 0, 2));
  m_stNotice->setAlignment(Qt::AlignCenter);
  QPalette black = m_stNotice->palette();
  black.setColor(QPalette::WindowText, Qt::black);
  m_stNotice->setPalette(black);

  auto* movie = new QMovie(animation, QByteArray(), this);
  // A missing or unreadable animation gives an invalid movie; m_movie then stays null, which
  // IsAnimating and closeEvent rely on.
  if (movie->isValid()) {
    m_movie = movie;
    m_picture->setMovie(m_movie);
    m_movie->start();
  } else {
    delete movie;  // the picture area stays empty; the notice still shows
  }
  m_stNotice->setText(QString::fromUtf8(launcher::texts::kLoadingNotice));
}

bool CNowLoading::IsAnimating() const { return m_movie && m_movie->state() == QMovie::Running; }

void CNowLoading::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), Qt::white); }

void CNowLoading::closeEvent(QCloseEvent* event) {
  if (m_movie) {
    m_movie->stop();
    // The label lets go of the movie before it is deleted, so it keeps no pointer to a freed
    // object.
    m_picture->setMovie(nullptr);
    delete m_movie;
    m_movie = nullptr;
  }
  QDialog::closeEvent(event);
}
