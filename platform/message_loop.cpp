#include "platform/message_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <variant>
#include <vector>

namespace platform {
namespace {

thread_local MessageLoop* tls_loop = nullptr;

using ForeignDeliver = std::function<void(const Message&)>;

// Which loop (or foreign receiver) each window id and thread id reaches. Posting looks up and
// enqueues under this one lock, so a loop that unregisters here can never receive a late post.
struct Registry {
  std::mutex mutex;
  std::unordered_map<WindowId, std::variant<MessageLoop*, ForeignDeliver>> windows;
  std::unordered_map<uint32_t, MessageLoop*> loops;
  WindowId next_window = 1;
  uint32_t next_thread = 1;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static that might still post at exit
  return *r;
}

constexpr uint64_t kWakeKey = 0;

}  // namespace

MessageLoop::MessageLoop(Clock* clock) : clock_(clock ? clock : &CurrentClock()) {
  assert(tls_loop == nullptr && "one message loop per thread");
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    thread_id_ = r.next_thread++;
    r.loops[thread_id_] = this;
  }
  tls_loop = this;
}

MessageLoop::~MessageLoop() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.loops.erase(thread_id_);
    for (const auto& [id, proc] : windows_) r.windows.erase(id);
  }
  windows_.clear();
  if (tls_loop == this) tls_loop = nullptr;
  close(wake_fd_);
  close(epoll_fd_);
}

MessageLoop* MessageLoop::Current() { return tls_loop; }

WindowId MessageLoop::CreateWindow(WindowProc proc) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  WindowId id = r.next_window++;
  r.windows.emplace(id, this);
  windows_.emplace(id, std::move(proc));
  return id;
}

void MessageLoop::DestroyWindow(WindowId window) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.windows.find(window);
    if (it == r.windows.end()) return;
    auto* owner = std::get_if<MessageLoop*>(&it->second);
    if (owner == nullptr || *owner != this) return;
    r.windows.erase(it);
  }
  windows_.erase(window);
  // Messages already queued for it are dropped at dispatch, as for a destroyed window.
}

void MessageLoop::Enqueue(const Message& msg) {
  bool was_empty;
  {
    std::lock_guard lock(queue_mutex_);
    was_empty = queue_.empty();
    queue_.push_back(msg);
  }
  // The loop looks at its queue before every wait that could block, so it needs waking only for
  // the first message of an empty queue, and never by its own thread (which is not waiting).
  if (!was_empty || tls_loop == this) return;
  uint64_t one = 1;
  // A full eventfd counter still wakes the reader; nothing to do on EAGAIN.
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void MessageLoop::PostQuit(int exit_code) {
  Enqueue({0, WM_QUIT, static_cast<uintptr_t>(exit_code), 0});
}

size_t MessageLoop::RemoveMessages(const std::function<bool(const Message&)>& match) {
  std::lock_guard lock(queue_mutex_);
  size_t before = queue_.size();
  std::erase_if(queue_, match);
  return before - queue_.size();
}

bool MessageLoop::TakeReady(Message* out) {
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return false;
  *out = queue_.front();
  queue_.pop_front();
  return true;
}

bool MessageLoop::TakeTimerTick(Message* out) {
  if (timer_id_ == 0) return false;
  uint64_t now = clock_->MonotonicMs();
  if (now < timer_due_ms_) return false;
  // Coalesce: however many intervals passed, one tick is delivered and the next one is due on
  // the original cadence.
  uint64_t missed = (now - timer_due_ms_) / timer_interval_ms_;
  timer_due_ms_ += (missed + 1) * timer_interval_ms_;
  *out = {0, WM_TIMER, timer_id_, 0};
  return true;
}

int MessageLoop::TimeoutUntilTick() const {
  if (timer_id_ == 0) return -1;
  uint64_t now = clock_->MonotonicMs();
  if (now >= timer_due_ms_) return 0;
  return static_cast<int>(timer_due_ms_ - now);
}

void MessageLoop::Wait(int timeout_ms) {
  epoll_event events[32];
  int n;
  do {
    n = epoll_wait(epoll_fd_, events, 32, timeout_ms);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) {
    uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
      continue;
    }
    std::shared_ptr<Watch> watch;
    {
      std::lock_guard lock(watch_mutex_);
      auto it = watches_by_key_.find(key);
      if (it == watches_by_key_.end()) continue;  // unwatched by an earlier callback
      watch = it->second;
    }
    watch->callback(events[i].events);
  }
}

bool MessageLoop::PeekMessage(Message* out) {
  if (TakeReady(out)) return true;
  Wait(0);
  if (TakeReady(out)) return true;
  return TakeTimerTick(out);
}

bool MessageLoop::GetMessage(Message* out) {
  for (;;) {
    if (TakeReady(out)) break;
    // Until the tick is due, the blocking wait alone runs what the watched fds have, so no
    // separate look without waiting is needed first; once it is due, the fds still go first.
    const int timeout = TimeoutUntilTick();
    if (timeout != 0) {
      Wait(timeout);
    } else if (PeekMessage(out)) {
      break;
    }
  }
  return out->message != WM_QUIT;
}

intptr_t MessageLoop::DispatchMessage(const Message& msg) {
  if (msg.window == 0) {
    if (msg.message == WM_TIMER && timer_id_ != 0 && msg.wParam == timer_id_) {
      auto proc = timer_proc_;  // the procedure may kill or replace the timer
      if (proc) proc();
    }
    return 0;
  }
  auto it = windows_.find(msg.window);
  if (it == windows_.end()) return 0;
  auto proc = it->second;  // the procedure may destroy its own window
  return proc(msg);
}

int MessageLoop::Run() {
  Message msg;
  while (GetMessage(&msg)) DispatchMessage(msg);
  quit_received_ = true;
  return static_cast<int>(msg.wParam);
}

bool MessageLoop::PumpOne() {
  Message msg;
  if (!PeekMessage(&msg)) return false;
  if (msg.message == WM_QUIT && msg.window == 0) {
    quit_received_ = true;
    return true;
  }
  DispatchMessage(msg);
  return true;
}

size_t MessageLoop::RunUntilIdle() {
  size_t count = 0;
  while (!quit_received_ && PumpOne()) ++count;
  return count;
}

uint32_t MessageLoop::SetThreadTimer(uint32_t interval_ms, std::function<void()> proc) {
  if (interval_ms == 0) interval_ms = 1;
  timer_id_ = next_timer_id_++;
  timer_interval_ms_ = interval_ms;
  timer_due_ms_ = clock_->MonotonicMs() + interval_ms;
  timer_proc_ = std::move(proc);
  return timer_id_;
}

void MessageLoop::KillThreadTimer(uint32_t timer_id) {
  if (timer_id == 0 || timer_id != timer_id_) return;
  timer_id_ = 0;
  timer_proc_ = nullptr;
  // A tick already taken but not yet dispatched is ignored by DispatchMessage.
}

bool MessageLoop::WatchFd(int fd, uint32_t events, FdCallback callback) {
  std::lock_guard lock(watch_mutex_);
  auto old = watches_by_fd_.find(fd);
  if (old != watches_by_fd_.end()) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    watches_by_key_.erase(old->second->key);
    watches_by_fd_.erase(old);
  }
  auto watch = std::make_shared<Watch>(Watch{fd, next_watch_key_++, std::move(callback)});
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = watch->key;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  watches_by_fd_[fd] = watch;
  watches_by_key_[watch->key] = watch;
  return true;
}

bool MessageLoop::ModifyFd(int fd, uint32_t events) {
  std::lock_guard lock(watch_mutex_);
  auto it = watches_by_fd_.find(fd);
  if (it == watches_by_fd_.end()) return false;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = it->second->key;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void MessageLoop::UnwatchFd(int fd) {
  std::lock_guard lock(watch_mutex_);
  auto it = watches_by_fd_.find(fd);
  if (it == watches_by_fd_.end()) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  watches_by_key_.erase(it->second->key);
  watches_by_fd_.erase(it);
}

bool PostMessage(WindowId window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.windows.find(window);
  if (it == r.windows.end()) return false;
  Message msg{window, message, wParam, lParam};
  if (auto* loop = std::get_if<MessageLoop*>(&it->second)) {
    (*loop)->Enqueue(msg);
  } else {
    std::get<ForeignDeliver>(it->second)(msg);
  }
  return true;
}

bool PostThreadMessage(uint32_t thread_id, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loops.find(thread_id);
  if (it == r.loops.end()) return false;
  it->second->Enqueue({0, message, wParam, lParam});
  return true;
}

bool IsWindow(WindowId window) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.windows.count(window) != 0;
}

WindowId RegisterForeignWindow(std::function<void(const Message&)> deliver) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  WindowId id = r.next_window++;
  r.windows.emplace(id, std::move(deliver));
  return id;
}

void UnregisterForeignWindow(WindowId window) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.windows.find(window);
  if (it != r.windows.end() && std::holds_alternative<ForeignDeliver>(it->second)) r.windows.erase(it);
}

}  // namespace platform
