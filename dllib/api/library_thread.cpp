#include "api/library_thread.h"

#include <chrono>
#include <system_error>

#include "api/job_manager.h"
#include "api/library_thread_test_support.h"
#include "core/service_log.h"
#include "object/class_ids.h"
#include "platform/message_loop.h"
#include "sync/mutex.h"

std::atomic<CDownloadLibThread*> g_libraryThread{nullptr};
std::atomic<uint32_t> g_libraryRunFlag{0};
std::atomic<uintptr_t> g_initUserValue{0};

namespace {

std::atomic<uint32_t> g_startWaitMs{CDownloadLibThread::kStartWaitMs};
std::atomic<uint32_t> g_endWaitMs{CDownloadLibThread::kEndWaitMs};

std::mutex g_hookMutex;
std::function<void()> g_startHook;
std::function<void()> g_leaveHook;
std::atomic<bool> g_hasLeaveHook{false};
std::function<void()> g_earlierWaitHook;

// Runs a hook set by a test, outside the hook lock, so the hook may set hooks itself.
void RunHook(const std::function<void()>& slot) {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hookMutex);
    hook = slot;
  }
  if (hook) hook();
}

}  // namespace

void SetLibraryThreadBoundsForTesting(uint32_t start_ms, uint32_t end_ms) {
  g_startWaitMs = start_ms != 0 ? start_ms : CDownloadLibThread::kStartWaitMs;
  g_endWaitMs = end_ms != 0 ? end_ms : CDownloadLibThread::kEndWaitMs;
}

void SetLibraryThreadStartHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(g_hookMutex);
  g_startHook = std::move(hook);
}

void SetEntryCallLeaveHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(g_hookMutex);
  g_hasLeaveHook = hook != nullptr;
  g_leaveHook = std::move(hook);
}

void SetEarlierLibraryWaitHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(g_hookMutex);
  g_earlierWaitHook = std::move(hook);
}

namespace {

// What earlier initialisations left behind: a thread that DlFinalize had to leave running, and
// managers that a call past finalising's bound still holds. Each still owns a network core, whose
// singletons are process-wide: a new core is built only once both are gone.
struct LeftOver {
  std::mutex mutex;
  std::condition_variable gone;
  bool threadDone = true;
  int managers = 0;  // alive, of this initialisation and earlier ones
};
// Never destroyed: a thread left running may still signal it while the process exits.
LeftOver& g_leftOver = *new LeftOver;

// The entry points' way to the manager. Never destroyed: calls may still come while the process
// exits.
struct EntryGate {
  std::mutex mutex;
  std::condition_variable left;
  std::shared_ptr<CJobManager> manager;
  int calls = 0;  // calls under way that hold the manager, on every thread
};
EntryGate& g_entryGate = *new EntryGate;
thread_local int t_entryCalls = 0;  // calls under way that hold the manager, on this thread
thread_local bool t_onLibraryThread = false;

void OpenEntries(std::shared_ptr<CJobManager> manager) {
  std::lock_guard lock(g_entryGate.mutex);
  g_entryGate.manager = std::move(manager);
}

}  // namespace

CEntryCall::CEntryCall() {
  std::lock_guard lock(g_entryGate.mutex);
  manager_ = g_entryGate.manager;
  // A call that found no manager holds nothing finalising must wait for; counting it would let
  // threads that keep calling hold finalising to its whole bound.
  counted_ = manager_ != nullptr;
  if (!counted_) return;
  ++g_entryGate.calls;
  ++t_entryCalls;
}

CEntryCall::~CEntryCall() {
  // Let go before counting out: once the last call is out, finalising drops its own hold and
  // returns, and the manager must go with it then, not later on this thread beside the next
  // library. Only a call that outlived finalising's bound is the last holder here.
  manager_.reset();
  if (g_hasLeaveHook.load()) RunHook(g_leaveHook);
  if (!counted_) return;
  {
    std::lock_guard lock(g_entryGate.mutex);
    --g_entryGate.calls;
    --t_entryCalls;
  }
  g_entryGate.left.notify_all();
}

CJobManager* EntryManagerForTesting() {
  std::lock_guard lock(g_entryGate.mutex);
  return g_entryGate.manager.get();
}

void CDownloadLibThread::CloseEntries() {
  std::unique_lock lock(g_entryGate.mutex);
  g_entryGate.manager.reset();
  // Calls of this very thread (a callback that finalises) cannot leave while it waits.
  g_entryGate.left.wait_for(lock, std::chrono::milliseconds(g_endWaitMs.load()),
                            [] { return g_entryGate.calls <= t_entryCalls; });
}

bool CDownloadLibThread::CalledFromInsideALibrary() { return t_onLibraryThread || t_entryCalls > 0; }

bool CDownloadLibThread::WaitForEarlierLibrary() {
  RunHook(g_earlierWaitHook);
  std::unique_lock lock(g_leftOver.mutex);
  return g_leftOver.gone.wait_for(lock, std::chrono::milliseconds(g_startWaitMs.load()),
                                  [] { return g_leftOver.threadDone && g_leftOver.managers == 0; });
}

int LiveJobManagersForTesting() {
  std::lock_guard lock(g_leftOver.mutex);
  return g_leftOver.managers;
}

CDownloadLibThread::CDownloadLibThread() : control_(std::make_shared<Control>()) { g_libraryRunFlag = 0; }

CDownloadLibThread::~CDownloadLibThread() {
  CloseEntries();
  g_libraryRunFlag = 0;
  uint32_t threadId;
  {
    std::lock_guard lock(control_->mutex);
    // A thread that has no loop yet finds the request when it makes one.
    control_->quitRequested = true;
    threadId = control_->threadId;
  }
  if (threadId != 0) platform::PostThreadMessage(threadId, platform::WM_QUIT, 0, 0);

  bool ended = true;
  if (thread_.joinable()) {
    // Called from a callback on the library thread itself: it cannot end while it waits for
    // itself, so it is left to end once the callback returns.
    const bool self = thread_.get_id() == std::this_thread::get_id();
    {
      std::unique_lock lock(control_->mutex);
      ended = !self && control_->changed.wait_for(lock, std::chrono::milliseconds(g_endWaitMs.load()),
                                                  [this] { return control_->ended; });
      if (!ended) {
        // Decided under the thread's own mutex, so the thread either sees this and cleans up
        // after itself, or had already ended and is joined below.
        control_->abandoned = true;
        std::lock_guard left(g_leftOver.mutex);
        g_leftOver.threadDone = false;
      }
    }
    if (ended) {
      thread_.join();
    } else {
      AppendServiceLog("[HiveFetchLib] Library thread still running, left to end by itself");
      thread_.detach();
    }
  }
  if (ended) {
    AppendServiceLog("[HiveFetchLib] Destroy JobManager");
    ReleaseManager(control_.get());
  }
  g_libraryRunFlag = 0;
}

bool CDownloadLibThread::Start() {
  g_libraryRunFlag = 1;
  try {
    thread_ = std::thread(ThreadProc, control_);
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(control_->mutex);
  return control_->changed.wait_for(lock, std::chrono::milliseconds(g_startWaitMs.load()),
                                    [this] { return control_->started; });
}

uint32_t CDownloadLibThread::Setup(DlNotifyWindow window, DlEventCallback callback, uintptr_t userValue,
                                   uint8_t runElevated) {
  std::shared_ptr<CJobManager> manager;
  {
    std::lock_guard lock(control_->mutex);
    manager = control_->manager;
  }
  if (!manager) return DL_RESULT_FAILED;
  // Open before the set-up: an event raised inside it may call back into the library, and
  // entry points from other threads wait on the lock that the set-up holds.
  OpenEntries(manager);
  uint32_t result = manager->Setup(window, callback, userValue, runElevated);
  if (result != DL_RESULT_OK) CloseEntries();
  return result;
}

void CDownloadLibThread::ReleaseManager(Control* control) {
  // The last holder destroys it: here, unless an entry call that outlived finalising's bound
  // still holds it.
  std::shared_ptr<CJobManager> manager;
  {
    std::lock_guard lock(control->mutex);
    manager = std::move(control->manager);
  }
}

void CDownloadLibThread::ThreadProc(std::shared_ptr<Control> control) {
  t_onLibraryThread = true;
  RunHook(g_startHook);
  auto* loop = new platform::MessageLoop();

  tvSmartPtr lock;
  lock.CreateInstance(CLSID_cpCMutex);
  cpCMutex* mutex = lock.As<cpCMutex>();
  mutex->Lock();
  // Manager first, then its loop: the core's timer manager and socket window still refer to it.
  {
    std::lock_guard left(g_leftOver.mutex);
    ++g_leftOver.managers;
  }
  auto manager = std::shared_ptr<CJobManager>(new CJobManager(lock), [loop](CJobManager* m) {
    delete m;
    delete loop;
    {
      std::lock_guard left(g_leftOver.mutex);
      --g_leftOver.managers;
    }
    g_leftOver.gone.notify_all();
  });
  bool quit;
  {
    std::lock_guard guard(control->mutex);
    control->manager = manager;
    control->threadId = loop->thread_id();
    control->started = true;
    quit = control->quitRequested;
  }
  control->changed.notify_all();
  mutex->Unlock();
  if (quit) loop->PostQuit(0);

  platform::Message msg;
  while (loop->GetMessage(&msg)) {
    if (g_libraryRunFlag.load() == 0) break;
    loop->DispatchMessage(msg);
  }
  AppendServiceLog("[HiveFetchLib] Exit GetMessage Loop");
  manager->Shutdown();
  manager.reset();
  lock = nullptr;

  bool abandoned;
  {
    std::lock_guard guard(control->mutex);
    control->ended = true;
    abandoned = control->abandoned;
  }
  control->changed.notify_all();
  if (abandoned) {
    // Nobody waits for this thread any more: it lets go of what it built itself.
    ReleaseManager(control.get());
    std::lock_guard left(g_leftOver.mutex);
    g_leftOver.threadDone = true;
    g_leftOver.gone.notify_all();
  }
}
