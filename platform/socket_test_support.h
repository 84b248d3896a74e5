#pragma once
// Seams of the Linux sockets for tests: what the kernel's connect() answers at once can be
// scripted, so the handling of each failure it may report is tested without breaking a network;
// a race of the read notice can be held open between two of its steps; and how often the poll
// set reported a socket can be counted, so that a loop that spins shows without timing it.

#include <cstdint>
#include <functional>

#include "platform/socket.h"

namespace platform {

// While `error` is not 0, a connect to an address other than 0.0.0.0 makes no system call and
// fails at once with that errno. 0 gives the kernel its call back.
void SetConnectErrnoForTesting(int error);

class ScopedConnectErrno {
 public:
  explicit ScopedConnectErrno(int error) { SetConnectErrnoForTesting(error); }
  ~ScopedConnectErrno() { SetConnectErrnoForTesting(0); }
  ScopedConnectErrno(const ScopedConnectErrno&) = delete;
  ScopedConnectErrno& operator=(const ScopedConnectErrno&) = delete;
};

// Steps of the read notice where a test may hold its thread. Each runs, while the seams are set,
// on the thread that takes the step:
// - after_read_posted: a read notice has just been posted, under the notifier's lock;
// - after_receive_looked: a receive has just looked whether a read notice may be out, before it
//   takes the notifier's lock to let the next one come.
struct ReadNoticeSeams {
  std::function<void()> after_read_posted;
  std::function<void()> after_receive_looked;
};
// Null removes them. The seams must outlive their use.
void SetReadNoticeSeamsForTesting(const ReadNoticeSeams* seams);

class ScopedReadNoticeSeams {
 public:
  explicit ScopedReadNoticeSeams(const ReadNoticeSeams& seams) { SetReadNoticeSeamsForTesting(&seams); }
  ~ScopedReadNoticeSeams() { SetReadNoticeSeamsForTesting(nullptr); }
  ScopedReadNoticeSeams(const ScopedReadNoticeSeams&) = delete;
  ScopedReadNoticeSeams& operator=(const ScopedReadNoticeSeams&) = delete;
};

// How many times the loop's poll set has reported the socket since it was first selected.
uint64_t PollReportsForTesting(SocketHandle s);

}  // namespace platform
