#pragma once
// The listening side of the loopback fake servers that run on a message loop: a non-blocking
// socket on 127.0.0.1, and accepted connections that are non-blocking with Nagle off, so that a
// scripted reply of a few bytes leaves at once.

#include <netinet/in.h>

#include <cstdint>

namespace trxtest {

// 127.0.0.1:port.
sockaddr_in LoopbackAddress(uint16_t port);

// A socket bound to a free port of 127.0.0.1 and never listening, so connects there are refused;
// with `share_port`, a socket that asks to share ports under the same user may bind there too.
// Returns the socket and sets *bound_port, or -1.
int BindLoopbackWithoutListening(bool share_port, uint16_t* bound_port);

// Listens on 127.0.0.1:port (0 picks a free one), also on a port a ReservedPort holds for it.
// Returns the socket and sets *bound_port, or -1 when the port cannot be had.
int ListenLoopback(uint16_t port, int backlog, uint16_t* bound_port);

// The next waiting connection, or -1 when none is waiting.
int AcceptLoopback(int listen_fd);

}  // namespace trxtest
