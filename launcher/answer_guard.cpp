#include "launcher/answer_guard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <set>
#include <utility>

namespace {

class RealTimer final : public CAnswerGuardTimer {
 public:
  void After(int ms, QObject* context, std::function<void()> done) override {
    QTimer::singleShot(ms, context, std::move(done));
  }
};

// Holds a guarded box's answers. Its buttons stay disabled until it has been on screen for the
// guard's time, and meanwhile no key reaches it (Escape would answer it too). After that, a key
// answers only once pressed there: the repeats of a key held since before are dropped.
class BoxGuard final : public QObject {
 public:
  BoxGuard(QMessageBox& box, CAnswerGuardTimer& timer) : QObject(&box), m_box(box), m_timer(timer) {
    for (QAbstractButton* button : box.buttons()) button->setEnabled(false);
    box.installEventFilter(this);
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Show:
        if (watched == &m_box && !m_waiting && !m_open) {
          m_waiting = true;
          m_timer.After(CAnswerGuard::kGuardMs, this, [this] { Open(); });
        }
        return false;
      case QEvent::ShortcutOverride:
        // Taken here, a dropped key tries no button's shortcut either; its press is dropped next.
        if (!InBox(watched) || !DropKey(*static_cast<QKeyEvent*>(event))) return false;
        event->accept();
        return true;
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        return InBox(watched) && DropKey(*static_cast<QKeyEvent*>(event));
      default:
        return false;
    }
  }

 private:
  bool InBox(QObject* watched) const {
    auto* widget = qobject_cast<QWidget*>(watched);
    return widget && (widget == &m_box || m_box.isAncestorOf(widget));
  }

  bool DropKey(const QKeyEvent& key) {
    if (!m_open) return true;
    if (key.type() == QEvent::KeyPress && !key.isAutoRepeat()) m_pressedHere.insert(key.key());
    return key.isAutoRepeat() && m_pressedHere.count(key.key()) == 0;
  }

  void Open() {
    m_open = true;
    QPushButton* preferred = m_box.defaultButton();
    for (QAbstractButton* button : m_box.buttons()) {
      button->setEnabled(true);
      auto* push = qobject_cast<QPushButton*>(button);
      if (!preferred && push && push->isDefault()) preferred = push;
    }
    // Disabled buttons took no focus when the box came up: Enter and Space work as in any box.
    if (preferred) preferred->setFocus();
  }

  QMessageBox& m_box;
  CAnswerGuardTimer& m_timer;
  bool m_waiting = false;
  bool m_open = false;
  std::set<int> m_pressedHere;  // keys pressed since the box takes answers
};

}  // namespace

CAnswerGuardTimer& CAnswerGuard::Timer() {
  static RealTimer real;
  return m_timer ? *m_timer : real;
}

void CAnswerGuard::QuestionClosedUnanswered() {
  m_armed = true;
  const unsigned close = ++m_closedCount;
  Timer().After(kGuardMs, m_owner, [this, close] {
    if (close == m_closedCount) m_armed = false;
  });
}

void CAnswerGuard::Watch(QMessageBox& box) {
  if (m_armed) new BoxGuard(box, Timer());
}
