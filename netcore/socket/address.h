#pragma once
// The remote address of a connection, copied whole.

#include <cstdint>

struct cpAddress {
  uint32_t ip = 0;    // IPv4, network byte order, as name resolution returns it
  uint16_t port = 0;  // host byte order
};
static_assert(sizeof(cpAddress) == 8);
