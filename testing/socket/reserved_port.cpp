#include "testing/socket/reserved_port.h"

#include <unistd.h>

#include "testing/socket/loopback_listener.h"

namespace trxtest {

// Bound and never listening. A port number given out and then let go is the next one that any
// bind to port 0 or outgoing connection on the machine may get, long before the server meant for
// it comes. Held, it is never picked for either; only a socket that asks to share ports under the
// same user may bind there too, as the loopback listeners do, and it alone then takes connections.
// No address reuse here: with it, a server that asks only for reuse could bind beside us.
ReservedPort::ReservedPort() {
  fd_ = BindLoopbackWithoutListening(true, &port_);
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace trxtest
