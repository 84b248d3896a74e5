/*
 * Keeps a static pointer to the recorder constructed last; Callback appends each event to that
 * recorder, or drops it when there is none. The destructor sets the pointer to null, not back to
 * any recorder built earlier.
 */
#pragma once
// Tests: records the events that reach a DlEventCallback, one recorder at a time.

#include <cstdint>
#include <vector>

#include "dllib.h"

struct EventRecord {
  uint32_t code;
  uint32_t value;
  uintptr_t user;
  bool operator==(const EventRecord&) const = default;
};

class EventRecorder {
 public:
  EventRecorder() { current_ = this; }
  ~EventRecorder() { current_ = nullptr; }

  static void Callback(uint32_t code, uint32_t value, uintptr_t user) {
    if (current_ != nullptr) current_->events.push_back({code, value, user});
  }
  // Returns only the codes, in the order they arrived, so a test can compare whole sequences.
  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> codes;
    for (const EventRecord& e : events) codes.push_back(e.code);
    return codes;
  }

  std::vector<EventRecord> events;

 private:
  static inline EventRecorder* current_ = nullptr;
};
