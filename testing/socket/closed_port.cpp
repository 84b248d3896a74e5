#include "testing/socket/closed_port.h"

#include <unistd.h>

#include "testing/socket/loopback_listener.h"

namespace trxtest {

// Bound and never listening: the kernel refuses connects with a reset, and since the socket does
// not allow address reuse, no other socket can bind the port, servers that ask for reuse included.
ClosedPort::ClosedPort() {
  fd_ = BindLoopbackWithoutListening(false, &port_);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace trxtest
