#pragma once
// Seam of the Linux sockets for tests: what the kernel's connect() answers at once can be
// scripted, so the handling of each failure it may report is tested without breaking a network.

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

}  // namespace platform
