#pragma once
// A loopback port handed to a server that starts listening later, perhaps in another program (the
// fake engine, which the library under test starts seconds into a test): held for as long as the
// object lives, no bind to port 0 and no outgoing connection gets it meanwhile, and a server that
// listens through ListenLoopback may still listen there and takes its connections.

#include <cstdint>

namespace trxtest {

class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  // 0 when no port could be had.
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace trxtest
