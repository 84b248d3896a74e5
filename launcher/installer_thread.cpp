#include "launcher/installer_thread.h"

#include <QCoreApplication>
#include <QMetaObject>

bool CInstallerThread::Start(const CDownloadHelper& helper, std::string path, std::string downloadFolder,
                             QObject* receiver, Outcome outcome) {
  if (m_thread.joinable()) return false;
  QPointer<QObject> target(receiver);
  QCoreApplication* app = QCoreApplication::instance();
  m_thread = std::thread([helper, path = std::move(path), folder = std::move(downloadFolder), target, app,
                          outcome = std::move(outcome)]() mutable {
    std::string message;
    const bool started = helper.RunProgram(path.empty() ? nullptr : path.c_str(), folder, &message);
    // Queued to the application object, which outlives this thread; the receiver is looked at only
    // there, on the UI thread, where it cannot be destroyed meanwhile. This thread never waits.
    QMetaObject::invokeMethod(
        app,
        [target, outcome = std::move(outcome), started, message] {
          if (target) outcome(started, message);
        },
        Qt::QueuedConnection);
  });
  return true;
}

void CInstallerThread::Join() {
  if (m_thread.joinable()) m_thread.join();
}
