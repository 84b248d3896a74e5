#pragma once
// One launcher per file list and user: a lock file in the private folder decides who runs, and a
// local socket beside it lets a second start ask the running launcher to come forward.

#include <QLocalServer>
#include <QLockFile>
#include <functional>
#include <memory>
#include <string>

// "TRXDownloadV3::" followed by the file-list address, cut to its first 260 characters.
std::string SingleInstanceName(const std::string& fileListUrl);

class CSingleInstance {
 public:
  enum class Outcome { kFirst, kOtherRunning };

  // `folder` ends with '/'; empty means no single-instance rule can be kept.
  CSingleInstance(const std::string& name, const std::string& folder);
  ~CSingleInstance();

  // kFirst also when the lock cannot be made at all: then the launcher simply runs.
  Outcome Acquire();
  // First instance: `comeForward` runs on the UI thread whenever another start asks.
  void Listen(std::function<void()> comeForward);
  // Other instance: asks the running launcher to come forward. False when nobody answered.
  bool AskToComeForward();

  const std::string& lockPath() const { return m_strLockPath; }
  const std::string& socketPath() const { return m_strSocketPath; }

 private:
  std::string m_strLockPath;
  std::string m_strSocketPath;
  std::unique_ptr<QLockFile> m_lock;
  std::unique_ptr<QLocalServer> m_server;
};
