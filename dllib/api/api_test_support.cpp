/*
 * Gives the library's tests a private data home, the service log, and two event sinks. A temporary
 * folder becomes XDG_DATA_HOME during static initialisation, so the log is placed there.
 * EventWindow keeps each WM_DL_EVENT posted to a window on the test thread's message loop, and it
 * only sees them while one of its pump methods runs. CallbackRecorder is found by the static
 * callback through one shared atomic pointer, and its mutex guards events that other threads add.
 * WaitForEvent uses OtherOutcomes to stop early when a contrary event arrives.
 */
#include "api/api_test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/service_log.h"
#include "testing/archives/temp_dir.h"

namespace dlapitest {
namespace {

// The TempDir member is constructed before this body runs, so its folder already exists when
// XDG_DATA_HOME is overwritten with it.
struct DataHomeSetter {
  DataHomeSetter() {
    text = dir.folder();
    setenv("XDG_DATA_HOME", text.c_str(), 1);
  }
  trxtest::TempDir dir;
  std::string text;
};

DataHomeSetter& Home() {
  // A function-local static, created on first call and kept until the program exits, so the folder
  // outlives every test.
  static DataHomeSetter home;
  return home;
}

// Before main: the library keeps the log's path once it has found it.
[[maybe_unused]] const bool g_homeSet = (Home(), true);

// The callback is a plain static function and may run on any thread, so it finds the live recorder
// here; while this is null, callbacks are dropped.
std::atomic<CallbackRecorder*> g_recorder{nullptr};

// The events after which `code` will not come for the same request.
std::vector<uint32_t> OtherOutcomes(uint32_t code) {
  // For example, a wait for DL_EVENT_RESUME_QUERY fails early on a job error, a download path
  // failure or completion. Codes that map to nothing, such as progress, are ended only by the
  // bound.
  switch (code) {
    case DL_EVENT_DATA_READY:
      return {DL_EVENT_DATA_FAILED};
    case DL_EVENT_DATA_FAILED:
      return {DL_EVENT_DATA_READY};
    case DL_EVENT_SIZE_CHECK_DONE:
      return {DL_EVENT_SIZE_CHECK_FAILED};
    case DL_EVENT_SIZE_CHECK_FAILED:
      return {DL_EVENT_SIZE_CHECK_DONE};
    case DL_EVENT_FILE_DONE:
    case DL_EVENT_JOB_COMPLETE:
      return {DL_EVENT_JOB_ERROR, DL_EVENT_DOWNLOAD_PATH_FAILED};
    case DL_EVENT_RESUME_QUERY:
      return {DL_EVENT_JOB_ERROR, DL_EVENT_DOWNLOAD_PATH_FAILED, DL_EVENT_JOB_COMPLETE};
    case DL_EVENT_JOB_ERROR:
      return {DL_EVENT_JOB_COMPLETE};
    case DL_EVENT_ENGINE_READY:
      return {DL_EVENT_ENGINE_UPDATE_FAILED, DL_EVENT_ENGINE_PATH_FAILED};
    case DL_EVENT_ENGINE_UPDATE_FAILED:
      return {DL_EVENT_ENGINE_READY};
    default:
      return {};
  }
}

}  // namespace

// A linear search over 18 pairs; an unnamed code such as 9999 comes back as "9999".
std::string EventName(uint32_t code) {
  static const std::pair<uint32_t, const char*> kNames[] = {
      {DL_EVENT_JOB_SIZE, "DL_EVENT_JOB_SIZE"},
      {DL_EVENT_JOB_PROGRESS, "DL_EVENT_JOB_PROGRESS"},
      {DL_EVENT_FILE_DONE, "DL_EVENT_FILE_DONE"},
      {DL_EVENT_JOB_COMPLETE, "DL_EVENT_JOB_COMPLETE"},
      {DL_EVENT_JOB_ERROR, "DL_EVENT_JOB_ERROR"},
      {DL_EVENT_ENGINE_UPDATE_FILE, "DL_EVENT_ENGINE_UPDATE_FILE"},
      {DL_EVENT_ENGINE_UPDATE_PROGRESS, "DL_EVENT_ENGINE_UPDATE_PROGRESS"},
      {DL_EVENT_ENGINE_READY, "DL_EVENT_ENGINE_READY"},
      {DL_EVENT_ENGINE_UPDATE_FAILED, "DL_EVENT_ENGINE_UPDATE_FAILED"},
      {DL_EVENT_DATA_READY, "DL_EVENT_DATA_READY"},
      {DL_EVENT_DATA_FAILED, "DL_EVENT_DATA_FAILED"},
      {DL_EVENT_RESUME_QUERY, "DL_EVENT_RESUME_QUERY"},
      {DL_EVENT_SIZE_CHECK_DONE, "DL_EVENT_SIZE_CHECK_DONE"},
      {DL_EVENT_SIZE_CHECK_FAILED, "DL_EVENT_SIZE_CHECK_FAILED"},
      {DL_EVENT_ENGINE_PATH_FAILED, "DL_EVENT_ENGINE_PATH_FAILED"},
      {DL_EVENT_DOWNLOAD_PATH_FAILED, "DL_EVENT_DOWNLOAD_PATH_FAILED"},
      {DL_EVENT_DATA_TICK, "DL_EVENT_DATA_TICK"},
      {DL_EVENT_ENGINE_STATE, "DL_EVENT_ENGINE_STATE"},
  };
  for (const auto& [known, name] : kNames) {
    if (known == code) return name;
  }
  return std::to_string(code);
}

const std::string& DataHome() { return Home().text; }

std::string ServiceLogText() {
  char path[1024] = {};
  // If the log file is absent, the stream fails to open and the result is an empty string.
  GetServiceLogPath(path, sizeof path);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lines are split on CRLF, and a last line without one runs to the end. A trailing CRLF leaves no
// empty line, because start then equals the size. Only the text before the first "] " is cut, so
// "[t] [HiveFetchLib] X" becomes "[HiveFetchLib] X"; a line without "] " is kept whole.
std::vector<std::string> ServiceLogLines() {
  std::vector<std::string> lines;
  std::string text = ServiceLogText();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t stamp = line.find("] ");
    lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    start = end + 2;
  }
  return lines;
}

void ClearServiceLog() {
  char path[1024] = {};
  GetServiceLogPath(path, sizeof path);
  // Opening the file with trunc empties it, and the temporary stream closes at the end of the
  // statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc);
}

EventWindow::EventWindow() {
  // The handler runs on this thread only when the loop dispatches. wParam becomes the code, lParam
  // the value and user is 0; other messages are ignored.
  window_ = loop_.CreateWindow([this](const platform::Message& msg) -> intptr_t {
    if (msg.message == WM_DL_EVENT) {
      events_.push_back({static_cast<uint32_t>(msg.wParam), static_cast<uint32_t>(msg.lParam), 0});
    }
    return 0;
  });
}

// Runs before the loop_ member is destroyed, so the window goes first.
EventWindow::~EventWindow() { loop_.DestroyWindow(window_); }

std::vector<uint32_t> EventWindow::codes() const {
  std::vector<uint32_t> out;
  for (const Event& e : events_) out.push_back(e.code);
  return out;
}

bool EventWindow::PumpUntil(const std::function<bool()>& done, uint32_t bound_ms) {
  // A thread timer wakes GetMessage now and then, so the bound is checked even when nothing comes.
  uint64_t deadline = loop_.clock().MonotonicMs() + bound_ms;
  uint32_t timer = loop_.SetThreadTimer(50, [] {});
  // done is checked before any pumping, so a condition that already holds returns at once.
  bool ok = done();
  platform::Message msg;
  while (!ok && loop_.clock().MonotonicMs() < deadline) {
    // When GetMessage returns false, the wait ends with done's last result.
    if (!loop_.GetMessage(&msg)) break;
    loop_.DispatchMessage(msg);
    ok = done();
  }
  // Killed on every way out, so later pumps get no ticks from this wait.
  loop_.KillThreadTimer(timer);
  return ok;
}

::testing::AssertionResult EventWindow::WaitForEvent(uint32_t code, uint32_t bound_ms,
                                                    const std::function<bool()>& also) {
  // Only what comes during this wait counts against it: a test may have seen the other outcome
  // of an earlier request on purpose.
  const size_t first_new = events_.size();
  const std::vector<uint32_t> others = OtherOutcomes(code);
  std::optional<size_t> other;
  const bool ended = PumpUntil(
      [&] {
        // The awaited code is searched over all events, old ones too, and is checked before
        // contrary ones. Even so, if DATA_FAILED is queued ahead of DATA_READY, the check after
        // FAILED's dispatch ends the wait before READY is pumped.
        for (const Event& e : events_) {
          if (e.code == code) return !also || also();
        }
        for (size_t i = first_new; i < events_.size(); ++i) {
          if (std::find(others.begin(), others.end(), events_[i].code) != others.end()) {
            other = i;
            return true;
          }
        }
        return false;
      },
      bound_ms);
  // Success needs both that done held and that no contrary event was found.
  if (ended && !other) return ::testing::AssertionSuccess();
  std::string seen;
  // Every event is listed as name(value), e.g. "DL_EVENT_DATA_TICK(7), DL_EVENT_DATA_FAILED(7)".
  for (const Event& e : events_) seen += (seen.empty() ? "" : ", ") + EventName(e.code) + "(" + std::to_string(e.value) + ")";
  if (ended) {
    return ::testing::AssertionFailure() << EventName(events_[*other].code) << " (value " << events_[*other].value
                                         << ") came while waiting for " << EventName(code) << "; events: " << seen;
  }
  // This is reached when the bound passed or GetMessage returned false.
  return ::testing::AssertionFailure() << "no " << EventName(code) << " within " << bound_ms << " ms; events: " << seen;
}

// The most recently constructed recorder receives callbacks; the destructor clears the pointer
// whichever recorder it holds.
CallbackRecorder::CallbackRecorder() { g_recorder = this; }
CallbackRecorder::~CallbackRecorder() { g_recorder = nullptr; }

void CallbackRecorder::Callback(uint32_t code, uint32_t value, uintptr_t user) {
  CallbackRecorder* recorder = g_recorder.load();
  if (recorder == nullptr) return;
  // Locks the recorder's own mutex, since the test thread may read events at the same time.
  std::lock_guard lock(recorder->mutex_);
  recorder->events_.push_back({code, value, user});
}

std::vector<Event> CallbackRecorder::events() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller reads it without holding the lock.
  return events_;
}

std::vector<uint32_t> CallbackRecorder::codes() const {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> out;
  for (const Event& e : events_) out.push_back(e.code);
  return out;
}

}  // namespace dlapitest
