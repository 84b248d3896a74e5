// Which message boxes the answer guard holds, and for how long. What a guarded box does with a
// click or a key is tested on a real display with the main window (smoke_test.cpp).
#include "launcher/answer_guard.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>

#include "launcher/answer_guard_test_support.h"
#include "launcher/qt_test_app.h"

namespace {

TEST(AnswerGuardTest, HoldsOnlyABoxThatOpensWhileAnUnansweredCloseIsFresh) {
  QtTestApp();
  constexpr int kAll = -1;
  struct Case {
    const char* name;
    int closes;       // questions closed unanswered before the box opens
    int timesPassed;  // of the guard's waits ended before it opens, oldest first (kAll: all)
    bool held;
  };
  const Case cases[] = {
      {.name = "nothing closed", .closes = 0, .timesPassed = 0, .held = false},
      {.name = "a close just before", .closes = 1, .timesPassed = 0, .held = true},
      {.name = "a close whose time has passed", .closes = 1, .timesPassed = kAll, .held = false},
      {.name = "a second close after the first one's time", .closes = 2, .timesPassed = 1, .held = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QObject window;
    ManualAnswerGuardTimer time;
    CAnswerGuard guard(&window);
    guard.SetTimer(&time);
    for (int i = 0; i < c.closes; ++i) guard.QuestionClosedUnanswered();
    if (c.timesPassed == kAll) {
      time.EndAll();
    } else {
      for (int i = 0; i < c.timesPassed; ++i) time.EndOldest();
    }
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    guard.Watch(box);
    for (QAbstractButton* button : box.buttons()) EXPECT_EQ(button->isEnabled(), !c.held);
    // A held box's time starts once it is on screen, not when it was made.
    const size_t before = time.Pending();
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    EXPECT_EQ(time.Pending(), before + (c.held ? 1 : 0));
    time.EndAll();
    for (QAbstractButton* button : box.buttons()) EXPECT_TRUE(button->isEnabled());
    box.hide();
  }
}

}  // namespace
