#pragma once
// Shown while the downloaded installer is checked and started: a turning animation and one line
// of text. It stays until the launcher's loop is told to quit, or Alt+F4 closes it.

#include <QDialog>

class QLabel;
class QMovie;

class CNowLoading : public QDialog {
 public:
  explicit CNowLoading(QWidget* parent, const QString& animation = QStringLiteral(":/launcher/loading.gif"));

  // The animation runs (false: it could not be loaded and the area stays empty).
  bool IsAnimating() const;
  QLabel* noticeLabel() const { return m_stNotice; }
  QLabel* pictureLabel() const { return m_picture; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* m_picture;
  QLabel* m_stNotice;
  QMovie* m_movie = nullptr;
};
