/*
 * Accepts loopback connections on the loop of the thread that built the server and keeps an input
 * and an output buffer per connection. Listen watches the listening socket; OnListenReady accepts,
 * watches each connection and sends the greeting; OnConnectionEvent flushes pending output, reads
 * what arrived and hands it to CutFrames, which records each whole frame, sends the scripted reply
 * and may close. Send queues bytes and Flush writes them until the socket is full, after which
 * Watch asks the loop for write readiness. A connection is its index in connections_ and is never
 * removed; Drop only sets its fd to -1, so indexes held by watch callbacks and by recorded frames
 * stay valid.
 */
#include "testing/wire/frame_server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "testing/socket/loopback_listener.h"

namespace trxtest {

namespace {

// Little-endian: the bytes 10 00 00 00 give 16.
uint32_t ReadU32(const uint8_t* at) {
  return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
}

}  // namespace

// The loop current at construction receives every watch, so the sockets are only served while that
// thread pumps it.
FakeFrameServer::FakeFrameServer(uint32_t max_length)
    : loop_(platform::MessageLoop::Current()), max_length_(max_length) {}

// Connections go first, so replies still queued are written out before the listener is unwatched
// and closed.
FakeFrameServer::~FakeFrameServer() {
  CloseAll();
  if (listen_fd_ >= 0) {
    loop_->UnwatchFd(listen_fd_);
    close(listen_fd_);
  }
}

// ListenLoopback writes the bound port into port_; on failure nothing is watched and 0 comes back.
uint16_t FakeFrameServer::Listen(uint16_t port) {
  listen_fd_ = ListenLoopback(port, 16, &port_);
  if (listen_fd_ < 0) return 0;
  loop_->WatchFd(listen_fd_, EPOLLIN, [this](uint32_t) { OnListenReady(); });
  return port_;
}

void FakeFrameServer::On(uint16_t category, uint16_t id, Responder responder) {
  // A later script for the same (category, id) replaces the earlier one.
  responders_[Key(category, id)] = std::move(responder);
}

void FakeFrameServer::OnAccept(std::function<std::vector<std::vector<uint8_t>>(int)> greeting) {
  greeting_ = std::move(greeting);
}

void FakeFrameServer::OnListenReady() {
  for (;;) {
    // Accepts repeatedly, so one readiness event takes in every waiting connection; the first
    // negative result ends the round.
    int fd = AcceptLoopback(listen_fd_);
    if (fd < 0) return;
    // The new connection's index is its position in connections_, the same number
    // ReceivedFrame::connection and the greeting get.
    int index = static_cast<int>(connections_.size());
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    connections_.push_back(std::move(c));
    loop_->WatchFd(fd, EPOLLIN | EPOLLRDHUP, [this, index](uint32_t events) { OnConnectionEvent(index, events); });
    // The watch is registered before the greeting, so the Flush and Watch that Send runs can
    // modify it.
    if (greeting_)
      for (const auto& bytes : greeting_(index)) Send(index, bytes);
  }
}

void FakeFrameServer::OnConnectionEvent(int index, uint32_t events) {
  Connection& c = *connections_[index];
  // Flush may drop the connection, hence the second fd check before reading.
  if (c.fd < 0) return;
  if (events & EPOLLOUT) Flush(index);
  if (c.fd < 0) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    uint8_t buf[4096];
    // Reads until recv stops returning bytes; 0 means the peer closed its side, a negative result
    // just ends this round.
    for (;;) {
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.insert(c.in.end(), buf, buf + n);
        continue;
      }
      if (n == 0) c.peer_closed = true;
      break;
    }
    // Frames are cut before the connection is dropped, so whole frames sent just before the peer
    // closed are still recorded and answered.
    CutFrames(index);
    // Looked up again because CutFrames may already have dropped the connection.
    if (connections_[index]->fd >= 0 && connections_[index]->peer_closed) Drop(index);
  }
}

// Header as read here: bytes 0-1 category, 2-3 id, 4-9 reserved, 10-13 length, all little-endian.
// With 30 bytes buffered and length 16, one frame of 16 payload bytes is cut and the buffer is
// empty.
void FakeFrameServer::CutFrames(int index) {
  for (;;) {
    Connection& c = *connections_[index];
    if (c.fd < 0 || c.in.size() < 14) return;
    uint32_t length = ReadU32(c.in.data() + 10);
    // A refused frame drops the connection but leaves its bytes in `in`, where pending_bytes
    // reports them.
    if (length > max_length_) {
      saw_oversize_ = true;
      Drop(index);
      return;
    }
    // Safe subtraction: the size was checked to be at least 14 above.
    if (c.in.size() - 14 < length) return;
    ReceivedFrame f;
    f.connection = index;
    f.category = static_cast<uint16_t>(c.in[0] | (c.in[1] << 8));
    f.id = static_cast<uint16_t>(c.in[2] | (c.in[3] << 8));
    f.length = length;
    // Starts true; any non-zero byte among 4 to 9 clears it.
    for (int i = 4; i < 10; ++i) f.reserved_zero = f.reserved_zero && c.in[i] == 0;
    // 64-bit so the sum cannot wrap. Length 18 gives 32, a multiple of 8; length 16 gives 30,
    // which is not.
    f.size_multiple_of_8 = (14 + uint64_t{length}) % 8 == 0;
    f.payload.assign(c.in.begin() + 14, c.in.begin() + 14 + length);
    c.in.erase(c.in.begin(), c.in.begin() + 14 + length);
    // Recorded before the responder runs, so a responder that looks at frames() already sees it.
    frames_.push_back(f);
    uint32_t key = Key(f.category, f.id);
    auto it = responders_.find(key);
    if (it != responders_.end())
      for (const auto& bytes : it->second(f)) Send(index, bytes);
    // Applies whether or not a responder exists; CloseConnection still writes out the replies just
    // queued.
    if (close_after_.count(key)) {
      CloseConnection(index);
      return;
    }
  }
}

void FakeFrameServer::Send(int index, const std::vector<uint8_t>& bytes) {
  // A bad index or a closed connection makes this a silent no-op.
  if (index < 0 || index >= accepted() || connections_[index]->fd < 0) return;
  Connection& c = *connections_[index];
  c.out.insert(c.out.end(), bytes.begin(), bytes.end());
  Flush(index);
}

void FakeFrameServer::HoldReading(int index, bool held) {
  if (index < 0 || index >= accepted() || connections_[index]->fd < 0) return;
  connections_[index]->reading_held = held;
  // Re-arms the watch, so holding removes read events at once and releasing restores them.
  Watch(index);
}

void FakeFrameServer::Watch(int index) {
  const Connection& c = *connections_[index];
  // Held with output pending gives EPOLLOUT alone; not held with nothing pending gives EPOLLIN |
  // EPOLLRDHUP.
  const uint32_t read = c.reading_held ? 0u : uint32_t{EPOLLIN | EPOLLRDHUP};
  loop_->ModifyFd(c.fd, read | (c.out.empty() ? 0u : uint32_t{EPOLLOUT}));
}

void FakeFrameServer::Flush(int index) {
  Connection& c = *connections_[index];
  // Writes as much as the socket takes; a full socket leaves the rest in `out` for the next write
  // event.
  while (!c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(c.out.begin(), c.out.begin() + n);
      continue;
    }
    // A zero-byte send or any error other than a full socket drops the connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Drop(index);
    return;
  }
  // Asks for write events only while bytes remain queued.
  Watch(index);
}

void FakeFrameServer::CloseConnection(int index) {
  if (index < 0 || index >= accepted() || connections_[index]->fd < 0) return;
  Connection& c = *connections_[index];
  // Whatever was answered still goes out before the close: the client sees the reply, then EOF.
  if (!c.out.empty()) {
    // Made blocking so the single send below waits until the socket takes the whole queue; its
    // result is not checked.
    int flags = fcntl(c.fd, F_GETFL);
    fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
    send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    c.out.clear();
  }
  Drop(index);
}

void FakeFrameServer::Drop(int index) {
  Connection& c = *connections_[index];
  // Idempotent; the Connection stays in place with fd -1, which IsOpen and the other index checks
  // read as closed.
  if (c.fd < 0) return;
  loop_->UnwatchFd(c.fd);
  close(c.fd);
  c.fd = -1;
}

void FakeFrameServer::CloseAll() {
  // Already closed connections are skipped inside CloseConnection.
  for (int i = 0; i < accepted(); ++i) CloseConnection(i);
}

std::vector<ReceivedFrame> FakeFrameServer::FramesOf(uint16_t category, uint16_t id) const {
  std::vector<ReceivedFrame> out;
  // Matching frames in arrival order, copied.
  for (const auto& f : frames_)
    if (f.category == category && f.id == id) out.push_back(f);
  return out;
}

bool FakeFrameServer::IsOpen(int index) const {
  return index >= 0 && index < accepted() && connections_[index]->fd >= 0;
}

bool FakeFrameServer::PeerClosed(int index) const {
  return index >= 0 && index < accepted() && connections_[index]->peer_closed;
}

size_t FakeFrameServer::pending_bytes(int index) const {
  // Reports the buffer even after the connection closed, so a frame refused for its length remains
  // visible.
  return index >= 0 && index < accepted() ? connections_[index]->in.size() : 0;
}

bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  platform::MessageLoop* loop = platform::MessageLoop::Current();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    // `done` is checked before the deadline, so a condition met late still counts; false only when
    // time ran out with `done` unmet.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // When the loop had nothing to run, the CPU is yielded instead of spinning on the check.
    if (loop->RunUntilIdle() == 0) sched_yield();
  }
  return true;
}

}  // namespace trxtest
