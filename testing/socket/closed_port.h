#pragma once
// A loopback port where nothing answers, for built-in addresses that must lead nowhere: a connect
// to it is refused, for as long as the object lives.

#include <cstdint>

namespace trxtest {

class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  // 0 when no port could be had.
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace trxtest
