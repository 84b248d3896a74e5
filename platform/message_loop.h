#pragma once
// A per-thread message loop in the manner of a Windows thread queue.
//
// Any thread may post (never blocks, FIFO); only the owning thread gets and dispatches. A
// "window" is an id bound either to a loop and a procedure, or to a foreign receiver (the
// launcher's Qt dialog); posting to a window that is gone is a no-op. The loop also serves one
// coalescing thread timer (at most one tick pending, delivered only when no posted message
// waits) and watches file descriptors for the socket notifier. The loop never takes any lock of
// the library: procedures take what they need around each dispatch.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/clock.h"

namespace platform {

using WindowId = uint32_t;  // 0 names no window (a thread message)

inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_USER = 0x0400;

struct Message {
  WindowId window = 0;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

using WindowProc = std::function<intptr_t(const Message&)>;

class MessageLoop {
 public:
  // Binds a new loop to the calling thread; a thread has at most one.
  explicit MessageLoop(Clock* clock = nullptr);
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // The loop bound to the calling thread, or null.
  static MessageLoop* Current();

  // Id by which any thread can reach this loop (PostThreadMessage). Never 0, never reused.
  uint32_t thread_id() const { return thread_id_; }

  // Windows belong to the loop that creates them; create and destroy them on its thread.
  WindowId CreateWindow(WindowProc proc);
  void DestroyWindow(WindowId window);

  // Blocks until a message is there. False for WM_QUIT (its wParam is the exit code).
  bool GetMessage(Message* out);
  // Takes one message if one is ready now; runs due fd callbacks first.
  bool PeekMessage(Message* out);
  intptr_t DispatchMessage(const Message& msg);

  // GetMessage/DispatchMessage until WM_QUIT; returns the quit code.
  int Run();

  // Test pumps: never block. PumpOne dispatches at most one message (WM_QUIT is consumed and
  // remembered, not dispatched); RunUntilIdle dispatches until nothing is ready.
  bool PumpOne();
  size_t RunUntilIdle();
  bool quit_received() const { return quit_received_; }

  // Any thread. Posts WM_QUIT in order with the other posted messages.
  void PostQuit(int exit_code);

  // The one thread timer: its procedure runs on this thread every interval_ms while the loop
  // pumps. Setting it again replaces it. Returns the timer id (never 0).
  uint32_t SetThreadTimer(uint32_t interval_ms, std::function<void()> proc);
  void KillThreadTimer(uint32_t timer_id);

  // File-descriptor watches for the socket notifier. `events` are epoll events. The callback
  // runs on this thread while the loop waits or peeks, never inside DispatchMessage. Watch,
  // Modify and Unwatch may be called from any thread; after Unwatch returns on the loop's
  // thread, the callback is not called again.
  using FdCallback = std::function<void(uint32_t events)>;
  bool WatchFd(int fd, uint32_t events, FdCallback callback);
  bool ModifyFd(int fd, uint32_t events);
  void UnwatchFd(int fd);

  // Any thread: drops queued messages that match (for example a socket's events once its
  // notifications stop). Returns how many were dropped.
  size_t RemoveMessages(const std::function<bool(const Message&)>& match);

  // Any thread: queues a message for this loop. Used by PostMessage/PostThreadMessage.
  void Enqueue(const Message& msg);

  Clock& clock() const { return *clock_; }

 private:
  struct Watch {
    int fd;
    uint64_t key;
    FdCallback callback;
  };

  bool TakeReady(Message* out);
  bool TakeTimerTick(Message* out);
  void Wait(int timeout_ms);
  int TimeoutUntilTick() const;

  Clock* clock_;
  uint32_t thread_id_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;

  std::mutex queue_mutex_;
  std::deque<Message> queue_;

  std::unordered_map<WindowId, WindowProc> windows_;  // owning thread only

  uint32_t timer_id_ = 0;  // 0: no thread timer
  uint32_t next_timer_id_ = 1;
  uint32_t timer_interval_ms_ = 0;
  uint64_t timer_due_ms_ = 0;
  std::function<void()> timer_proc_;

  std::mutex watch_mutex_;
  std::unordered_map<int, std::shared_ptr<Watch>> watches_by_fd_;
  std::unordered_map<uint64_t, std::shared_ptr<Watch>> watches_by_key_;
  uint64_t next_watch_key_ = 1;

  bool quit_received_ = false;
};

// Any thread. False when the window does not exist (the message is dropped).
bool PostMessage(WindowId window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Any thread. False when no loop has that id.
bool PostThreadMessage(uint32_t thread_id, uint32_t message, uintptr_t wParam, intptr_t lParam);
bool IsWindow(WindowId window);

// A window whose posts are handed to `deliver` (on the posting thread, under the registry's
// lock: it must not block and must not touch the registry). The launcher's dialog uses this to
// turn posts into UI events. Remove it with UnregisterForeignWindow.
WindowId RegisterForeignWindow(std::function<void(const Message&)> deliver);
void UnregisterForeignWindow(WindowId window);

}  // namespace platform
