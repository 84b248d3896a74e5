#include "launcher/resume_dlg.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "launcher/dialog_units.h"
#include "launcher/launcher_texts.h"

CResumeDlg::CResumeDlg(QWidget* parent, const QString& gameTitle) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setFixedSize(DluRect(0, 0, 216, 91).size());
  m_chkApplyToAll = new QCheckBox(QString::fromUtf8(launcher::texts::kResumeApplyToAll), this);
  m_chkApplyToAll->setGeometry(DluRect(72, 53, 66, 10));
  m_chkApplyToAll->hide();  // never shown: every answer applies to all files
  m_stCaption = new QLabel(this);
  m_stCaption->setAlignment(Qt::AlignCenter);
  m_stCaption->setGeometry(DluRect(7, 17, 202, 17));
  m_stQuestion = new QLabel(this);
  m_stQuestion->setGeometry(DluRect(65, 36, 86, 8));
  m_btnYes = new QPushButton(this);
  m_btnYes->setGeometry(DluRect(31, 70, 54, 14));
  m_btnNo = new QPushButton(this);
  m_btnNo->setGeometry(DluRect(132, 70, 54, 14));
  for (QPushButton* b : {m_btnYes, m_btnNo}) b->setAutoDefault(false);  // no default button
  connect(m_btnYes, &QPushButton::clicked, this, [this] { OnBnClickedYes(); });
  connect(m_btnNo, &QPushButton::clicked, this, [this] { OnBnClickedNo(); });

  // What OnInitDialog does: the texts, whatever a template held, and the box from the answer.
  QString caption = QString::fromUtf8(launcher::texts::kResumeCaptionFormat);
  m_stCaption->setText(caption.replace(QStringLiteral("%s"), gameTitle));
  m_stQuestion->setText(QString::fromUtf8(launcher::texts::kResumeQuestion));
  m_btnYes->setText(QString::fromUtf8(launcher::texts::kYes));
  m_btnNo->setText(QString::fromUtf8(launcher::texts::kNo));
  m_chkApplyToAll->setChecked(m_nApplyToAll != 0);
}

void CResumeDlg::OnBnClickedYes() {
  m_nResume = 1;
  close();
}

void CResumeDlg::OnBnClickedNo() {
  m_nResume = 0;
  close();
}

void CResumeDlg::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  // The thin border of a caption-less pop-up: the window has no frame of its own.
  QPainter painter(this);
  painter.setPen(Qt::black);
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void CResumeDlg::closeEvent(QCloseEvent* event) {
  m_nApplyToAll = m_chkApplyToAll->isChecked() ? 1 : 0;
  QDialog::closeEvent(event);  // ends the dialog as cancelled
}

void CResumeDlg::keyPressEvent(QKeyEvent* event) {
  // Escape and Enter end the question without an answer: the answers keep their defaults.
  switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      close();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}
