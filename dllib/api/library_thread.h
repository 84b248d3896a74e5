#pragma once
// The library's global object and its thread. The thread runs a message loop of its own on which
// every socket event and timer of the library is served; it builds the global library lock and the
// job manager (with the whole network core) before it signals its start.
//
// There is no way to kill a thread here. When the thread does not end within its bound after
// WM_QUIT (it is stuck inside a callback, or waiting for the engine to come up), it is left to end
// by itself: it then lets go of its own job manager and loop. An entry call that outlives
// finalising's bound keeps the manager until it leaves. A later DlInitialize waits for both
// (within the start bound) before it builds a new one, so two network cores never live at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "dllib.h"

class CJobManager;

namespace platform {
class MessageLoop;
}

class CDownloadLibThread {
 public:
  static constexpr uint32_t kStartWaitMs = 3000;
  static constexpr uint32_t kEndWaitMs = 3000;

  // The run flag is cleared, as when the object goes.
  CDownloadLibThread();
  // Stops the thread (WM_QUIT, a bounded wait) and destroys the job manager on this thread, unless
  // a call that outlived the bound still holds it.
  virtual ~CDownloadLibThread();
  CDownloadLibThread(const CDownloadLibThread&) = delete;
  CDownloadLibThread& operator=(const CDownloadLibThread&) = delete;

  // Starts the thread and waits (bounded) for its start. False on a time-out or when no thread
  // could be started.
  bool Start();
  // 517 when the thread built no manager, else the manager's set-up.
  uint32_t Setup(DlNotifyWindow window, DlEventCallback callback, uintptr_t userValue, uint8_t runElevated);

  // Closes the entry points' way to the manager (new calls find none) and waits, bounded, for the
  // calls under way on other threads to leave it. Finalising does this before anything is torn
  // down; a call still inside when the bound passes keeps the manager alive until it leaves.
  static void CloseEntries();

  // Waits, within the start bound, until what earlier initialisations left is gone: a thread that
  // DlFinalize had to leave running, and a manager that a late call still holds. True when
  // nothing is left.
  static bool WaitForEarlierLibrary();

  // True on a library thread and inside an entry call that holds a manager: where the library's
  // callbacks run. A start waits for every library that such a thread is inside of (or answers
  // 518 while it runs), so no start or finalise can be under way beside that library.
  static bool CalledFromInsideALibrary();

 private:
  // Shared by the thread and this object, so neither side ever signals into a freed object: a
  // thread that starts late, or ends late, still finds it.
  struct Control {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool ended = false;
    bool quitRequested = false;
    bool abandoned = false;
    uint32_t threadId = 0;                 // the loop's id, for PostThreadMessage
    // Shared with the entry points' calls under way; the last holder destroys it, and the loop
    // after it (the core's timer and socket window still name the loop while they are torn down).
    std::shared_ptr<CJobManager> manager;
  };

  static void ThreadProc(std::shared_ptr<Control> control);
  // Lets go of the control's hold on the manager; the last holder destroys it, and its loop.
  static void ReleaseManager(Control* control);

  std::shared_ptr<Control> control_;
  std::thread thread_;
};

// An entry point's hold on the manager for the length of its call: null when the library is not
// initialised or is being finalised. Calls may nest (a callback that calls the library).
class CEntryCall {
 public:
  CEntryCall();
  ~CEntryCall();
  CEntryCall(const CEntryCall&) = delete;
  CEntryCall& operator=(const CEntryCall&) = delete;

  CJobManager* get() const { return manager_.get(); }
  CJobManager* operator->() const { return manager_.get(); }
  explicit operator bool() const { return manager_ != nullptr; }

 private:
  std::shared_ptr<CJobManager> manager_;
  bool counted_ = false;  // among the calls that finalising waits for
};

// The library's one instance; null while not initialised. Set before the thread starts and
// cleared only by DlFinalize, so it stays set after a failed start.
extern std::atomic<CDownloadLibThread*> g_libraryThread;
// 1 while the library thread is meant to run.
extern std::atomic<uint32_t> g_libraryRunFlag;
// The user value of the last DlInitialize; 0 before and after DlFinalize.
extern std::atomic<uintptr_t> g_initUserValue;
