#pragma once
// The installer thread: checks and starts the downloaded installer off the UI thread (the ready
// wait may take a while) and hands the outcome back to the UI thread, which shows any message.

#include <QObject>
#include <QPointer>
#include <functional>
#include <string>
#include <thread>

#include "launcher/download_helper.h"

class CInstallerThread {
 public:
  // Runs on the UI thread with what RunProgram gave: started, and the message to show ("" none).
  using Outcome = std::function<void(bool started, const std::string& message)>;

  CInstallerThread() = default;
  ~CInstallerThread() { Join(); }
  CInstallerThread(const CInstallerThread&) = delete;
  CInstallerThread& operator=(const CInstallerThread&) = delete;

  // False when a thread was already started. `receiver` belongs to the UI thread; when it is gone
  // before the outcome arrives, the outcome is dropped.
  bool Start(const CDownloadHelper& helper, std::string path, std::string downloadFolder, QObject* receiver,
             Outcome outcome);
  bool Started() const { return m_thread.joinable(); }
  // Waits for the thread; it never waits on the UI thread, so this cannot deadlock.
  void Join();

 private:
  std::thread m_thread;
};
