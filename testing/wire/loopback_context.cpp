/*
 * Acts as the connection beneath one protocol layer, using a real loopback socket watched on the
 * current thread's message loop. AddLayer must come before Connect; PassDown queues the layer's
 * bytes in out_ and Flush writes them when connected, while OnEvents reads, appends to in_ and
 * offers all of in_ to the layer's OnReceive, keeping what it did not consume. Close is one-way:
 * it sets closed_, drops the socket and tells the layer once. Callbacks into the layer hold a
 * reference to this object, since the layer may release the last other one while it runs.
 */
#include "testing/wire/loopback_context.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

namespace trxtest {

LoopbackContext::LoopbackContext() = default;

// Unwatched before closing, so the loop has no callback left that points at a destroyed object.
LoopbackContext::~LoopbackContext() {
  if (fd_ >= 0) {
    platform::MessageLoop::Current()->UnwatchFd(fd_);
    close(fd_);
  }
}

// at_bottom is ignored and a second layer fails; the layer must expose nwIQoSNetStack, else it is
// released again. SetContext lets the layer call PassDown and Close on this object.
tvResult LoopbackContext::AddLayer(tvClassId id, uint32_t) {
  if (layer_) return CP_FAIL;  // one layer is all this stand-in carries
  if (!layer_.CreateInstance(id)) return CP_FAIL;
  void* stack = nullptr;
  if (!layer_.QueryInterface(IID_nwIQoSNetStack, &stack)) {
    layer_ = nullptr;
    return CP_FAIL;
  }
  stack_ = static_cast<nwIQoSNetStack*>(stack);
  stack_->SetContext(this);
  layer_id_ = id;
  return CP_OK;
}

tvResult LoopbackContext::GetLayer(tvClassId id, tvIUnknown** out) {
  // Only the id that AddLayer was given is found.
  if (!layer_ || id != layer_id_) return CP_FAIL;
  *out = layer_.Get();
  return CP_OK;
}

tvResult LoopbackContext::GetState(uint32_t* out) {
  *out = closed_ ? kQoSStateClosed : fd_ >= 0 ? kQoSStateConnected : kQoSStateNew;
  return CP_OK;
}

tvResult LoopbackContext::Connect(cpAddress address) {
  // Fails when already connected, after a close, or before AddLayer.
  if (closed_ || fd_ >= 0 || !stack_) return CP_FAIL;
  remote_ = address;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(address.port);
  // Only the port of `address` is used. A refused connect still returns CP_OK: the failure reaches
  // the layer as the event, if its flag is set, and then through Close's OnClose.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    if (flags_ & kQoSEventConnectFailed) stack_->OnNotify(kQoSEventConnectFailed, 0);
    Close();
    return CP_OK;
  }
  fd_ = fd;
  // Made non-blocking only after the connect, so the connect completes before returning while
  // later sends never stall the thread the peer runs on.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  platform::MessageLoop::Current()->WatchFd(fd_, EPOLLIN | EPOLLRDHUP, [this](uint32_t e) { OnEvents(e); });
  // OnConnected and the Flush after it may lead to Close and to the layer dropping its reference;
  // this keeps the object alive until return.
  tvSmartPtr keep(this);
  stack_->OnConnected();
  // Sends what the layer passed down before the connect or during OnConnected.
  Flush();
  return CP_OK;
}

tvResult LoopbackContext::PassDown(nwIQoSNetStack* layer, const nwDataRef* data) {
  // Bytes from any other layer or after a close are dropped, still with CP_OK.
  if (closed_ || layer != stack_ || !data) return CP_OK;
  out_.insert(out_.end(), data->data, data->data + data->length);
  Flush();  // before the connect, the bytes wait for it
  return CP_OK;
}

void LoopbackContext::Flush() {
  while (fd_ >= 0 && !out_.empty()) {
    ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    // Interrupted sends are retried; a zero-byte send or any other error closes the connection.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The peer runs on this thread too: wait for room instead of blocking it out.
      platform::MessageLoop::Current()->ModifyFd(fd_, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
      return;
    }
    if (n <= 0) {
      Close();
      return;
    }
    out_.erase(out_.begin(), out_.begin() + n);
  }
  // All sent: write events are no longer wanted.
  if (fd_ >= 0) platform::MessageLoop::Current()->ModifyFd(fd_, EPOLLIN | EPOLLRDHUP);
}

void LoopbackContext::OnEvents(uint32_t events) {
  if (fd_ < 0) return;
  tvSmartPtr keep(this);
  // Pending output is written before reading, and the write may have closed the connection.
  if (events & EPOLLOUT) Flush();
  if (fd_ < 0 || !(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
  uint8_t buf[1024];
  // One read of at most 1024 bytes per event; more waiting data brings another event.
  ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    Close();
    return;
  }
  if (n < 0) return;
  in_.insert(in_.end(), buf, buf + n);
  // The layer returns how many bytes it consumed: with 20 buffered and 14 consumed, 6 stay for the
  // next read.
  int32_t r = stack_->OnReceive(in_.data(), static_cast<uint32_t>(in_.size()));
  // OnReceive may close the connection, after which in_ is left as it is.
  if (closed_) return;
  if (r < 0 || static_cast<size_t>(r) > in_.size()) {
    Close();
    return;
  }
  in_.erase(in_.begin(), in_.begin() + r);
}

void LoopbackContext::RaiseEvent(uint32_t code) {
  // Only while a layer is stacked, the connection is open and the event's bit is set in flags_.
  if (stack_ && !closed_ && (flags_ & code)) stack_->OnNotify(code, 0);
}

tvResult LoopbackContext::Close() {
  // Idempotent, so OnClose reaches the layer once.
  if (closed_) return CP_OK;
  closed_ = true;
  if (fd_ >= 0) {
    platform::MessageLoop::Current()->UnwatchFd(fd_);
    close(fd_);
    fd_ = -1;
  }
  // OnClose may release the layer's reference to this object; this keeps it alive until return.
  tvSmartPtr keep(this);
  if (stack_) stack_->OnClose();
  return CP_OK;
}

}  // namespace trxtest
