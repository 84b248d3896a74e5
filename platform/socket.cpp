#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/socket_test_support.h"

namespace platform {
namespace {

int MapErrno(int e) {
  switch (e) {
    case 0:
      return 0;
    case EAGAIN:
    case EINPROGRESS:
      return kWsaWouldBlock;
    case EALREADY:
      return kWsaAlready;
    case EBADF:
    case ENOTSOCK:
      return kWsaNotSocket;
    case EINVAL:
      return kWsaInvalid;
    case EADDRNOTAVAIL:
      return kWsaAddrNotAvail;
    case ENETUNREACH:
      return kWsaNetUnreachable;
    case ECONNABORTED:
      return kWsaConnAborted;
    case ECONNRESET:
    case EPIPE:
      return kWsaConnReset;
    case ENOBUFS:
    case ENOMEM:
      return kWsaNoBuffers;
    case EISCONN:
      return kWsaIsConnected;
    case ENOTCONN:
      return kWsaNotConnected;
    case ETIMEDOUT:
      return kWsaTimedOut;
    case ECONNREFUSED:
      return kWsaConnRefused;
    case EHOSTUNREACH:
      return kWsaHostUnreachable;
    default:
      return kWsaOther;
  }
}

// Connect failures that a connect event carries to the core as an outcome of their own (refused,
// host unreachable). Reported at once, they are posted all the same, so they take the path of
// one that comes later. Any other failure reported at once is the call's result: a connect event
// carrying it would be ignored, and the attempt would wait for its time-out.
bool IsPostedConnectFailure(int e) { return e == ECONNREFUSED || e == EHOSTUNREACH; }

// Errors that Linux gives a socket only once its handshake has completed (a peer that refuses
// during the handshake gives ECONNREFUSED): the connection was accepted, then reset, EPIPE
// when the peer's FIN came first.
bool IsResetAfterHandshake(int e) { return e == ECONNRESET || e == EPIPE; }

// The select-to-window state of one socket.
struct Selection {
  enum class Phase { kUnknown, kUnconnected, kConnecting, kConnected, kDone };
  uint64_t serial = 0;
  MessageLoop* loop = nullptr;
  WindowId window = 0;
  uint32_t message = 0;
  uint32_t mask = 0;
  Phase phase = Phase::kUnknown;
  int pending_connect_error = 0;  // a failure reported before anyone selected FD_CONNECT
  int close_error = 0;            // a reset that SO_ERROR gave up at the connect, for the close
  bool read_enabled = true;       // a read (or the close) may be posted
  // After a read is posted the poll set keeps watching for it, so that the receive that follows
  // needs no change of the poll set; the first poll event while no read may be posted drops it.
  bool read_kept_watched = false;
  bool write_wanted = false;      // post write once the socket can send
  bool close_posted = false;
  bool hangup_seen = false;
  bool watching = false;
  uint32_t watched = 0;
  uint64_t poll_reports = 0;  // for tests: a loop that spins shows here
};

std::mutex g_mutex;
std::unordered_map<int, Selection> g_selections;  // by fd
uint64_t g_next_serial = 1;
std::atomic<int> g_scripted_connect_errno{0};
std::atomic<const ReadNoticeSeams*> g_read_notice_seams{nullptr};

void RunSeam(std::function<void()> ReadNoticeSeams::*step) {
  const ReadNoticeSeams* seams = g_read_notice_seams.load(std::memory_order_acquire);
  if (seams != nullptr && seams->*step) (seams->*step)();
}

// The sockets whose read notice is out (posted, and no receive since), one bit per fd, read
// without the lock: a receive while no notice is out has nothing to enable again, and most
// receives of a read pass are such. Sockets beyond the table always take the lock.
constexpr int kNoticeTableFds = 1 << 16;
std::atomic<uint64_t> g_read_notice_out[kNoticeTableFds / 64];

bool ReadNoticeMayBeOut(int fd) {
  if (fd < 0 || fd >= kNoticeTableFds) return true;
  return (g_read_notice_out[fd / 64].load(std::memory_order_acquire) >> (fd % 64)) & 1;
}

// The only writer of read_enabled, under g_mutex.
void SetReadEnabled(int fd, Selection& sel, bool enabled) {
  sel.read_enabled = enabled;
  if (fd < 0 || fd >= kNoticeTableFds) return;
  const uint64_t bit = uint64_t{1} << (fd % 64);
  if (enabled) {
    g_read_notice_out[fd / 64].fetch_and(~bit, std::memory_order_release);
  } else {
    g_read_notice_out[fd / 64].fetch_or(bit, std::memory_order_release);
  }
}

void OnPollEvents(int fd, uint64_t serial, uint32_t events);

void Post(const Selection& sel, int fd, uint32_t event, int error) {
  if ((sel.mask & event) == 0 || sel.window == 0) return;
  PostMessage(sel.window, sel.message, static_cast<uintptr_t>(fd), MakeSelectLParam(event, error));
}

// What the poll set must watch for the socket now. Level-triggered, so anything watched that no
// one will consume would spin the loop: only conditions someone waits for are watched.
uint32_t WantedEvents(const Selection& sel) {
  if (sel.mask == 0 || sel.loop == nullptr) return 0;
  switch (sel.phase) {
    case Selection::Phase::kConnecting:
      return EPOLLOUT;
    case Selection::Phase::kConnected: {
      uint32_t ev = 0;
      if ((sel.read_enabled || sel.read_kept_watched) && !sel.close_posted) ev |= EPOLLIN | EPOLLRDHUP;
      if (sel.write_wanted && !sel.hangup_seen) ev |= EPOLLOUT;
      return ev;
    }
    default:
      return 0;
  }
}

void Rearm(int fd, Selection& sel) {
  uint32_t want = WantedEvents(sel);
  if (want == 0) {
    if (sel.watching) sel.loop->UnwatchFd(fd);
    sel.watching = false;
    sel.watched = 0;
    return;
  }
  if (!sel.watching) {
    uint64_t serial = sel.serial;
    sel.watching = sel.loop->WatchFd(fd, want, [fd, serial](uint32_t events) { OnPollEvents(fd, serial, events); });
    sel.watched = sel.watching ? want : 0;
  } else if (sel.watched != want) {
    sel.loop->ModifyFd(fd, want);
    sel.watched = want;
  }
}

int PendingBytes(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Whether the peer's close (or a reset) is waiting behind no data.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool CanSend(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLHUP | POLLERR)) == 0;
}

Selection::Phase ProbePhase(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? Selection::Phase::kConnected
                                                                         : Selection::Phase::kUnconnected;
}

Selection& Touch(int fd) {
  auto [it, inserted] = g_selections.try_emplace(fd);
  if (inserted) {
    it->second.serial = g_next_serial++;
    SetReadEnabled(fd, it->second, true);
  }
  return it->second;
}

// `data_waiting`: the poll set reported input and no hang-up, so bytes are there without asking.
void PostReadOrClose(int fd, Selection& sel, bool hangup, bool data_waiting = false) {
  if (!sel.read_enabled || sel.close_posted) return;
  if (data_waiting || PendingBytes(fd) > 0) {
    // Marked out before it is posted: a receive that comes after the notice, even on another
    // thread while this one is still here, must find the mark, or the next notice never comes.
    SetReadEnabled(fd, sel, false);
    sel.read_kept_watched = sel.watching && (sel.watched & EPOLLIN) != 0;
    Post(sel, fd, kFdRead, 0);
    RunSeam(&ReadNoticeSeams::after_read_posted);
    return;
  }
  if (hangup || PeerClosed(fd)) {
    int err = sel.close_error != 0 ? sel.close_error : MapErrno(SocketError(fd));
    Post(sel, fd, kFdClose, err == kWsaOther ? kWsaConnReset : err);
    sel.close_posted = true;
    sel.hangup_seen = true;
  }
}

void ConnectCompleted(int fd, Selection& sel) {
  int err = SocketError(fd);
  if (err == 0 || IsResetAfterHandshake(err)) {
    // A peer that resets right after accepting has still connected: Windows Sockets reports the
    // connect and then a close carrying the reset, which ends the attempt at once; a connect
    // event carrying it would leave the attempt to its connect time-out.
    sel.phase = Selection::Phase::kConnected;
    Post(sel, fd, kFdConnect, 0);
    Post(sel, fd, kFdWrite, 0);
    if (err != 0) {
      sel.close_error = MapErrno(err);
      PostReadOrClose(fd, sel, true);
    }
  } else {
    sel.phase = Selection::Phase::kDone;
    Post(sel, fd, kFdConnect, MapErrno(err));
  }
}

void OnPollEvents(int fd, uint64_t serial, uint32_t events) {
  std::lock_guard lock(g_mutex);
  auto it = g_selections.find(fd);
  if (it == g_selections.end() || it->second.serial != serial) return;
  Selection& sel = it->second;
  ++sel.poll_reports;
  bool hangup = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  bool input = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  // Input while no read may be posted: the interest kept after the last notice would only spin.
  if (input && !sel.read_enabled) sel.read_kept_watched = false;
  if (sel.phase == Selection::Phase::kConnecting) {
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ConnectCompleted(fd, sel);
  } else if (sel.phase == Selection::Phase::kConnected) {
    if (input) PostReadOrClose(fd, sel, hangup, (events & EPOLLIN) != 0 && !hangup);
    if ((events & EPOLLOUT) && sel.write_wanted) {
      sel.write_wanted = false;
      Post(sel, fd, kFdWrite, 0);
    }
    if (events & (EPOLLHUP | EPOLLERR)) sel.hangup_seen = true;
  }
  Rearm(fd, sel);
}

void DropQueued(const Selection& sel, int fd) {
  if (sel.loop == nullptr || sel.window == 0) return;
  WindowId window = sel.window;
  uint32_t message = sel.message;
  sel.loop->RemoveMessages([=](const Message& m) {
    return m.window == window && m.message == message && m.wParam == static_cast<uintptr_t>(fd);
  });
}

class LinuxSocketApi final : public SocketApi {
 public:
  SocketHandle Open(int* error) override {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      if (error) *error = MapErrno(errno);
      return kInvalidSocket;
    }
    if (error) *error = 0;
    return fd;
  }

  int SetLingerReset(SocketHandle s) override {
    linger l{1, 0};
    return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : MapErrno(errno);
  }

  int SetBlocking(SocketHandle s, bool blocking) override {
    int fd = static_cast<int>(s);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return MapErrno(errno);
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : MapErrno(errno);
  }

  int Connect(SocketHandle s, uint32_t ip, uint16_t port) override {
    int fd = static_cast<int>(s);
    int rc = -1;
    int e = ECONNREFUSED;
    // Linux takes 0.0.0.0 as this host; the system was built on one that refuses it. It is
    // refused as a closed port is, so the caller hears of it the same way.
    if (ip != 0) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = ip;
      const int scripted = g_scripted_connect_errno.load(std::memory_order_relaxed);
      rc = scripted != 0 ? -1 : connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      e = rc == 0 ? 0 : (scripted != 0 ? scripted : errno);
    }
    std::lock_guard lock(g_mutex);
    Selection& sel = Touch(fd);
    if (rc == 0) {
      sel.phase = Selection::Phase::kConnected;
      Post(sel, fd, kFdConnect, 0);
      Post(sel, fd, kFdWrite, 0);
      Rearm(fd, sel);
      return 0;
    }
    if (e == EINPROGRESS) {
      sel.phase = Selection::Phase::kConnecting;
      Rearm(fd, sel);
      return kWsaWouldBlock;
    }
    // Only EINPROGRESS leaves a TCP connect under way. EAGAIN (no route cache entry to spare)
    // leaves the socket unconnected, and a poll would take it for a completed connect.
    if (e == EAGAIN) return kWsaNoBuffers;
    if (IsPostedConnectFailure(e)) {
      sel.phase = Selection::Phase::kDone;
      if (sel.mask & kFdConnect) {
        Post(sel, fd, kFdConnect, MapErrno(e));
        Rearm(fd, sel);
        return kWsaWouldBlock;
      }
      sel.pending_connect_error = MapErrno(e);
    }
    return MapErrno(e);
  }

  int64_t Send(SocketHandle s, const void* data, uint32_t length, int* error) override {
    int fd = static_cast<int>(s);
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n >= 0) {
      if (error) *error = 0;
      return n;
    }
    int e = MapErrno(errno);
    if (error) *error = e;
    if (e == kWsaWouldBlock) {
      std::lock_guard lock(g_mutex);
      auto it = g_selections.find(fd);
      if (it != g_selections.end()) {
        it->second.write_wanted = true;
        Rearm(fd, it->second);
      }
    }
    return -1;
  }

  int64_t Receive(SocketHandle s, void* buffer, uint32_t capacity, int* error) override {
    int fd = static_cast<int>(s);
    ssize_t n = recv(fd, buffer, capacity, 0);
    int e = n < 0 ? MapErrno(errno) : 0;
    const bool notice_may_be_out = ReadNoticeMayBeOut(fd);
    RunSeam(&ReadNoticeSeams::after_receive_looked);
    if (notice_may_be_out) {
      // Any receive call enables the next read notice; with data still waiting it comes at once.
      std::lock_guard lock(g_mutex);
      auto it = g_selections.find(fd);
      if (it != g_selections.end()) {
        SetReadEnabled(fd, it->second, true);
        Rearm(fd, it->second);
      }
    }
    if (error) *error = e;
    return n < 0 ? -1 : n;
  }

  int Close(SocketHandle s) override {
    int fd = static_cast<int>(s);
    {
      std::lock_guard lock(g_mutex);
      auto it = g_selections.find(fd);
      if (it != g_selections.end()) {
        if (it->second.watching) it->second.loop->UnwatchFd(fd);
        DropQueued(it->second, fd);
        SetReadEnabled(fd, it->second, true);
        g_selections.erase(it);
      }
    }
    return close(fd) == 0 ? 0 : MapErrno(errno);
  }

  int AsyncSelect(SocketHandle s, MessageLoop* loop, WindowId window, uint32_t message, uint32_t mask) override {
    int fd = static_cast<int>(s);
    std::lock_guard lock(g_mutex);
    Selection& sel = Touch(fd);
    if (sel.watching && (mask == 0 || sel.loop != loop)) {
      sel.loop->UnwatchFd(fd);
      sel.watching = false;
      sel.watched = 0;
    }
    if (mask == 0) {
      DropQueued(sel, fd);
      sel.mask = 0;
      sel.window = 0;
      return 0;
    }
    sel.loop = loop;
    sel.window = window;
    sel.message = message;
    sel.mask = mask;
    if (sel.phase == Selection::Phase::kUnknown) sel.phase = ProbePhase(fd);
    if (sel.pending_connect_error != 0 && (mask & kFdConnect)) {
      Post(sel, fd, kFdConnect, sel.pending_connect_error);
      sel.pending_connect_error = 0;
    }
    if (sel.phase == Selection::Phase::kConnected) {
      // Selecting again reports what holds now.
      SetReadEnabled(fd, sel, true);
      PostReadOrClose(fd, sel, false);
      if (!sel.hangup_seen && CanSend(fd)) {
        sel.write_wanted = false;
        Post(sel, fd, kFdWrite, 0);
      } else {
        sel.write_wanted = true;
      }
    }
    Rearm(fd, sel);
    return 0;
  }
};

std::atomic<SocketApi*> g_api{nullptr};

}  // namespace

SocketApi& SystemSocketApi() {
  static LinuxSocketApi* api = new LinuxSocketApi;
  return *api;
}

SocketApi& CurrentSocketApi() {
  SocketApi* api = g_api.load(std::memory_order_acquire);
  return api ? *api : SystemSocketApi();
}

void SetSocketApi(SocketApi* api) { g_api.store(api, std::memory_order_release); }

void SetConnectErrnoForTesting(int error) { g_scripted_connect_errno.store(error, std::memory_order_relaxed); }

void SetReadNoticeSeamsForTesting(const ReadNoticeSeams* seams) {
  g_read_notice_seams.store(seams, std::memory_order_release);
}

uint64_t PollReportsForTesting(SocketHandle s) {
  std::lock_guard lock(g_mutex);
  auto it = g_selections.find(static_cast<int>(s));
  return it == g_selections.end() ? 0 : it->second.poll_reports;
}

bool ResolveIPv4(const char* name, std::vector<uint32_t>* out) {
  if (name == nullptr || *name == '\0' || out == nullptr) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  size_t before = out->size();
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    out->push_back(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
  }
  freeaddrinfo(res);
  return out->size() > before;
}

}  // namespace platform
