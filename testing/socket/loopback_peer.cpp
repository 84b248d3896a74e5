/*
 * LoopbackPeer is a blocking TCP server on 127.0.0.1. The constructor binds a kernel-chosen port
 * and listens; Accept stores each client socket in connections_, and the other methods act on a
 * connection by its index there. Close sets a slot to -1 instead of removing it, so indexes handed
 * out earlier stay valid. The destructor closes the slots still open, then the listener.
 */
#include "testing/socket/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testing/socket/closed_port.h"

namespace trxtest {
namespace {

// Reads back the port the kernel picked for a bind to port 0.
uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int BindLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// port_ stays 0 when binding or listening fails.
LoopbackPeer::LoopbackPeer(int backlog) {
  listener_ = BindLoopback();
  if (listener_ >= 0 && listen(listener_, backlog) == 0) port_ = BoundPort(listener_);
}

LoopbackPeer::~LoopbackPeer() {
  for (int fd : connections_) {
    if (fd >= 0) close(fd);
  }
  StopListening();
}

// Waits up to 5000 ms. The accepted socket is blocking, so Send can wait until all bytes are
// written. The result indexes connections_: the first accept gives 0, the next 1.
int LoopbackPeer::Accept() {
  pollfd p{listener_, POLLIN, 0};
  if (listener_ < 0 || poll(&p, 1, 5000) <= 0) return -1;
  int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  connections_.push_back(fd);
  return static_cast<int>(connections_.size()) - 1;
}

// `connection` must be an index from Accept. The loop resends the rest after a partial send and
// retries on EINTR. MSG_NOSIGNAL makes a gone peer return an error instead of raising SIGPIPE.
bool LoopbackPeer::Send(int connection, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(connections_[connection], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void LoopbackPeer::ShutdownWrite(int connection) { shutdown(connections_[connection], SHUT_WR); }

void LoopbackPeer::Close(int connection) {
  if (connections_[connection] >= 0) close(connections_[connection]);
  connections_[connection] = -1;
}

// SO_LINGER on with a zero timeout makes close drop unsent data and send a reset instead of a FIN.
void LoopbackPeer::Reset(int connection) {
  linger l{1, 0};
  setsockopt(connections_[connection], SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close(connection);
}

// Stops at the first read that returns nothing: 0 at end of stream, or -1 when no more data is
// waiting.
std::string LoopbackPeer::Drain(int connection) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(connections_[connection], buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void LoopbackPeer::StopListening() {
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

// The ClosedPort is made on the first call and lives until program exit, so every call returns the
// same port.
uint16_t LoopbackPeer::UnusedPort() {
  // Held closed for the whole test program: a released port may go to another test's server.
  static ClosedPort held;
  return held.port();
}

}  // namespace trxtest
