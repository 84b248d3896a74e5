#pragma once
// A loopback TCP server that speaks local frames from its own reading of the layout: it cuts what
// it receives into frames, records every one, and answers from a script. Runs on the message
// loop of the thread that creates it (its sockets are fd watches of that loop), so a test pumps
// client and server on one thread and nothing needs to sleep.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/message_loop.h"

namespace trxtest {

struct ReceivedFrame {
  int connection = 0;  // index in accept order, from 0
  uint16_t category = 0;
  uint16_t id = 0;
  uint32_t length = 0;           // the header's length field
  std::vector<uint8_t> payload;  // the length field's bytes: payload and padding
  // What the layout requires of a sender: reserved header bytes zero, whole frame a multiple of
  // 8, padding zero (checked as the trailing zero bytes a frame is allowed to end with).
  bool reserved_zero = true;
  bool size_multiple_of_8 = true;
};

class FakeFrameServer {
 public:
  // Replies to one received frame: whole byte strings sent in order on its connection.
  using Responder = std::function<std::vector<std::vector<uint8_t>>(const ReceivedFrame&)>;

  explicit FakeFrameServer(uint32_t max_length = 1u << 24);
  ~FakeFrameServer();
  FakeFrameServer(const FakeFrameServer&) = delete;
  FakeFrameServer& operator=(const FakeFrameServer&) = delete;

  // Listens on 127.0.0.1; port 0 picks a free one. Returns the bound port, 0 on failure.
  uint16_t Listen(uint16_t port = 0);
  uint16_t port() const { return port_; }

  // Script: what to send when a frame of (category, id) arrives, and on each accept.
  void On(uint16_t category, uint16_t id, Responder responder);
  void OnAccept(std::function<std::vector<std::vector<uint8_t>>(int connection)> greeting);
  // Close a connection right after answering a frame of (category, id).
  void CloseAfter(uint16_t category, uint16_t id) { close_after_[Key(category, id)] = true; }

  // While held, nothing more is read from the connection: what the peer sends waits in the
  // socket, as it does at a busy server (a reset still ends the connection).
  void HoldReading(int connection, bool held);

  void Send(int connection, const std::vector<uint8_t>& bytes);
  void CloseConnection(int connection);
  void CloseAll();

  const std::vector<ReceivedFrame>& frames() const { return frames_; }
  std::vector<ReceivedFrame> FramesOf(uint16_t category, uint16_t id) const;
  int accepted() const { return static_cast<int>(connections_.size()); }
  bool IsOpen(int connection) const;
  // Bytes that arrived after the last whole frame, and a frame refused for its length.
  size_t pending_bytes(int connection) const;
  bool saw_oversize() const { return saw_oversize_; }
  // The peer closed its side (read returned 0) on that connection.
  bool PeerClosed(int connection) const;

 private:
  struct Connection {
    int fd = -1;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    bool peer_closed = false;
    bool reading_held = false;
  };
  static uint32_t Key(uint16_t category, uint16_t id) { return (uint32_t{category} << 16) | id; }
  void OnListenReady();
  void OnConnectionEvent(int index, uint32_t events);
  void CutFrames(int index);
  void Flush(int index);
  void Watch(int index);  // the events the connection waits for now
  void Drop(int index);

  platform::MessageLoop* loop_;
  uint32_t max_length_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::map<uint32_t, Responder> responders_;
  std::map<uint32_t, bool> close_after_;
  std::function<std::vector<std::vector<uint8_t>>(int)> greeting_;
  std::vector<ReceivedFrame> frames_;
  bool saw_oversize_ = false;
};

// Pumps the calling thread's loop until `done` holds or `timeout_ms` of wall time pass. Loopback
// delivery needs no waiting of its own; the bound only ends a test that would otherwise hang.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 5000);

}  // namespace trxtest
