#include "api/api_test_support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/service_log.h"
#include "testing/archives/temp_dir.h"

namespace dlapitest {
namespace {

struct DataHomeSetter {
  DataHomeSetter() {
    text = dir.folder();
    setenv("XDG_DATA_HOME", text.c_str(), 1);
  }
  trxtest::TempDir dir;
  std::string text;
};

DataHomeSetter& Home() {
  static DataHomeSetter home;
  return home;
}

// Before main: the library keeps the log's path once it has found it.
[[maybe_unused]] const bool g_homeSet = (Home(), true);

std::atomic<CallbackRecorder*> g_recorder{nullptr};

}  // namespace

const std::string& DataHome() { return Home().text; }

std::string ServiceLogText() {
  char path[1024] = {};
  GetServiceLogPath(path, sizeof path);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
  std::ofstream(path, std::ios::binary | std::ios::trunc);
}

EventWindow::EventWindow() {
  window_ = loop_.CreateWindow([this](const platform::Message& msg) -> intptr_t {
    if (msg.message == WM_DL_EVENT) {
      events_.push_back({static_cast<uint32_t>(msg.wParam), static_cast<uint32_t>(msg.lParam), 0});
    }
    return 0;
  });
}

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
  bool ok = done();
  platform::Message msg;
  while (!ok && loop_.clock().MonotonicMs() < deadline) {
    if (!loop_.GetMessage(&msg)) break;
    loop_.DispatchMessage(msg);
    ok = done();
  }
  loop_.KillThreadTimer(timer);
  return ok;
}

bool EventWindow::WaitForEvent(uint32_t code, uint32_t bound_ms) {
  return PumpUntil(
      [&] {
        for (const Event& e : events_) {
          if (e.code == code) return true;
        }
        return false;
      },
      bound_ms);
}

CallbackRecorder::CallbackRecorder() { g_recorder = this; }
CallbackRecorder::~CallbackRecorder() { g_recorder = nullptr; }

void CallbackRecorder::Callback(uint32_t code, uint32_t value, uintptr_t user) {
  CallbackRecorder* recorder = g_recorder.load();
  if (recorder == nullptr) return;
  std::lock_guard lock(recorder->mutex_);
  recorder->events_.push_back({code, value, user});
}

std::vector<Event> CallbackRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<uint32_t> CallbackRecorder::codes() const {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> out;
  for (const Event& e : events_) out.push_back(e.code);
  return out;
}

}  // namespace dlapitest
