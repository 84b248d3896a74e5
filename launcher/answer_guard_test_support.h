#pragma once
// The answer guard's time in tests: its waits end only when the test ends them, so a test can act
// while a question is guarded, however slow the machine.

#include <QObject>
#include <QPointer>
#include <functional>
#include <utility>
#include <vector>

#include "launcher/answer_guard.h"

class ManualAnswerGuardTimer final : public CAnswerGuardTimer {
 public:
  void After(int, QObject* context, std::function<void()> done) override {
    m_waits.push_back({context, std::move(done)});
  }
  // Waits begun whose context is still there.
  size_t Pending() const {
    size_t pending = 0;
    for (const Wait& wait : m_waits) pending += wait.context ? 1 : 0;
    return pending;
  }
  // Ends the wait begun first, as if its time had passed.
  void EndOldest() {
    if (m_waits.empty()) return;
    Wait wait = std::move(m_waits.front());
    m_waits.erase(m_waits.begin());
    if (wait.context) wait.done();
  }
  // Ends every wait begun so far, as if its time had passed.
  void EndAll() {
    std::vector<Wait> waits = std::exchange(m_waits, {});
    for (Wait& wait : waits) {
      if (wait.context) wait.done();
    }
  }

 private:
  struct Wait {
    QPointer<QObject> context;
    std::function<void()> done;
  };
  std::vector<Wait> m_waits;
};
