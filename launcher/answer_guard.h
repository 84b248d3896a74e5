#pragma once
// A question that opens just after another one closed by itself (its job ended) opens where that
// one was, and a click or key already on its way to the closed one would answer it: a "yes" meant
// for stopping the download would start the installer. Such a question takes no answer for its
// first second on screen (its buttons are disabled), and no key that was down in that second
// answers it until it is let go and pressed anew.

#include <QObject>
#include <functional>

class QMessageBox;

// The guard's time: a one-shot timer. Tests give their own and end its waits by hand.
class CAnswerGuardTimer {
 public:
  virtual ~CAnswerGuardTimer() = default;
  // Calls `done` once `ms` have passed, unless `context` is gone by then.
  virtual void After(int ms, QObject* context, std::function<void()> done) = 0;
};

class CAnswerGuard {
 public:
  // How long a closed question keeps the next one guarded, and how long that one takes no answer
  // once on screen: about the time a person takes to see that the question changed.
  static constexpr int kGuardMs = 1000;

  // `owner` outlives the guard's waits (the window the questions belong to).
  explicit CAnswerGuard(QObject* owner) : m_owner(owner) {}

  // nullptr: the real timer.
  void SetTimer(CAnswerGuardTimer* timer) { m_timer = timer; }

  // A question closed without the person's answer.
  void QuestionClosedUnanswered();
  // Guards `box`, about to run, when a question closed unanswered just before.
  void Watch(QMessageBox& box);

 private:
  CAnswerGuardTimer& Timer();

  QObject* m_owner;
  CAnswerGuardTimer* m_timer = nullptr;
  unsigned m_closedCount = 0;  // which close the pending wait belongs to
  bool m_armed = false;
};
