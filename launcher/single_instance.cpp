#include "launcher/single_instance.h"

#include <QCryptographicHash>
#include <QLocalSocket>

namespace {

constexpr size_t kMaxNameLength = 260;
constexpr int kAskTimeoutMs = 2000;
constexpr char kComeForward[] = "come-forward\n";

}  // namespace

std::string SingleInstanceName(const std::string& fileListUrl) {
  std::string name = "TRXDownloadV3::" + fileListUrl;
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  return name;
}

CSingleInstance::CSingleInstance(const std::string& name, const std::string& folder) {
  if (folder.empty()) return;
  // The name holds an address: its digest makes a file name of fixed, safe characters.
  const std::string digest =
      QCryptographicHash::hash(QByteArray::fromStdString(name), QCryptographicHash::Sha256).toHex().left(32).toStdString();
  m_strLockPath = folder + digest + ".lock";
  m_strSocketPath = folder + digest + ".sock";
}

CSingleInstance::~CSingleInstance() {
  if (m_server) m_server->close();
}

CSingleInstance::Outcome CSingleInstance::Acquire() {
  if (m_strLockPath.empty()) return Outcome::kFirst;
  m_lock = std::make_unique<QLockFile>(QString::fromStdString(m_strLockPath));
  // Only a dead holder makes the lock stale, never its age: a launcher may run for hours.
  m_lock->setStaleLockTime(0);
  if (m_lock->tryLock(0)) return Outcome::kFirst;
  return m_lock->error() == QLockFile::LockFailedError ? Outcome::kOtherRunning : Outcome::kFirst;
}

void CSingleInstance::Listen(std::function<void()> comeForward) {
  if (m_strSocketPath.empty() || !m_lock || !m_lock->isLocked()) return;
  m_server = std::make_unique<QLocalServer>();
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  // We hold the lock, so a socket file left here belongs to a launcher that is gone.
  QLocalServer::removeServer(QString::fromStdString(m_strSocketPath));
  if (!m_server->listen(QString::fromStdString(m_strSocketPath))) return;
  QObject::connect(m_server.get(), &QLocalServer::newConnection, m_server.get(), [this, comeForward] {
    while (QLocalSocket* peer = m_server->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, comeForward] {
        while (peer->canReadLine()) {
          if (peer->readLine() == kComeForward) comeForward();
        }
      });
    }
  });
}

bool CSingleInstance::AskToComeForward() {
  if (m_strSocketPath.empty()) return false;
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(m_strSocketPath));
  if (!socket.waitForConnected(kAskTimeoutMs)) return false;
  socket.write(kComeForward);
  const bool sent = socket.waitForBytesWritten(kAskTimeoutMs);
  socket.disconnectFromServer();
  return sent;
}
