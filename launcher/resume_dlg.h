#pragma once
// The question whether partly present files are resumed, asked before a job's first progress.

#include <QDialog>
#include <cstdint>

class QCheckBox;
class QLabel;
class QPushButton;

class CResumeDlg : public QDialog {
 public:
  CResumeDlg(QWidget* parent, const QString& gameTitle);

  // Read after the dialog ended, however it ended.
  uint8_t ResumeAnswer() const { return m_nResume; }
  uint8_t ApplyToAllAnswer() const { return m_nApplyToAll; }

  // "예" and "아니오".
  void OnBnClickedYes();
  void OnBnClickedNo();

  QPushButton* yesButton() const { return m_btnYes; }
  QPushButton* noButton() const { return m_btnNo; }
  QLabel* captionLabel() const { return m_stCaption; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QCheckBox* m_chkApplyToAll;
  uint8_t m_nApplyToAll = 1;
  uint8_t m_nResume = 1;
  QLabel* m_stCaption;
  QLabel* m_stQuestion;
  QPushButton* m_btnNo;
  QPushButton* m_btnYes;
};
