#pragma once
// What the library's own tests share: a private XDG_DATA_HOME for the whole test program (set
// before the library first looks for its engine folder, so the service log lands there), the
// service log's text, and the application's side of the events: a window on the test thread's
// loop and a callback, both recording what they get.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_loop.h"

#include "dllib.h"

namespace dlapitest {

// "DL_EVENT_DATA_READY" and the like; the number for codes without a name.
std::string EventName(uint32_t code);

const std::string& DataHome();
std::string ServiceLogText();
// The texts of the log's lines, without their time stamps and line ends.
std::vector<std::string> ServiceLogLines();
void ClearServiceLog();

struct Event {
  uint32_t code = 0;
  uint32_t value = 0;
  uintptr_t user = 0;
  bool operator==(const Event&) const = default;
};

// The application's window: a loop on the test thread and a window that keeps every WM_DL_EVENT.
class EventWindow {
 public:
  EventWindow();
  ~EventWindow();

  DlNotifyWindow id() const { return window_; }
  const std::vector<Event>& events() const { return events_; }
  std::vector<uint32_t> codes() const;
  // Pumps the loop until `done` holds or the safety bound passes (a generous bound; the loop
  // wakes for every post, so nothing waits for time to pass).
  bool PumpUntil(const std::function<bool()>& done, uint32_t bound_ms = 20000);
  // Pumps until `code` has come (and `also` holds, when given). An event that settles the same
  // request the other way, coming meanwhile, ends the wait at once as a failure that names it.
  ::testing::AssertionResult WaitForEvent(uint32_t code, uint32_t bound_ms = 20000,
                                          const std::function<bool()>& also = {});
  void PumpIdle() { loop_.RunUntilIdle(); }
  platform::MessageLoop& loop() { return loop_; }

 private:
  platform::MessageLoop loop_;
  platform::WindowId window_ = 0;
  std::vector<Event> events_;
};

// The application's callback: records from whatever thread the library calls it on.
class CallbackRecorder {
 public:
  CallbackRecorder();
  ~CallbackRecorder();
  static void Callback(uint32_t code, uint32_t value, uintptr_t user);
  std::vector<Event> events() const;
  std::vector<uint32_t> codes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace dlapitest
