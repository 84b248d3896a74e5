#pragma once
// A plain loopback TCP peer for socket tests: it listens on 127.0.0.1, accepts with a bounded
// wait, and sends, half-closes, resets or drains each accepted connection. Independent of the
// core's socket code, so a fault there cannot hide behind the peer.

#include <cstdint>
#include <string>
#include <vector>

namespace trxtest {

class LoopbackPeer {
 public:
  explicit LoopbackPeer(int backlog = 128);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  uint16_t port() const { return port_; }
  // The index of the accepted connection, or -1 when none came within 5 seconds.
  int Accept();
  // Blocks until every byte is written; false when the connection failed.
  bool Send(int connection, const std::string& bytes);
  void ShutdownWrite(int connection);
  void Close(int connection);
  // Closes with linger 0: the core's side sees a reset.
  void Reset(int connection);
  // What has arrived so far, without waiting; empties the socket.
  std::string Drain(int connection);
  void StopListening();

  // A port that nothing listens on, nor can, while the test program runs.
  static uint16_t UnusedPort();

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> connections_;
};

}  // namespace trxtest
