#pragma once
// A loopback HTTP server that answers from a script with exact bytes, for the HTTP layer and the
// download sessions. It runs on the message loop of the thread that creates it (fd watches), so a
// test pumps client and server on one thread. Faults are scripted: replies in pieces, pieces held
// back until the test releases them (a delay the test controls, or a stall when never released),
// a close right after any piece, heads that never end. It counts connections and the peak number
// open at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/message_loop.h"

namespace trxtest {

struct HttpRequestSeen {
  int connection = 0;  // accept order, from 0
  std::string raw;     // the whole head as received
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header of that name (any letter case); empty when none.
  std::string Header(const std::string& name) const;
};

struct HttpReply {
  struct Piece {
    std::string bytes;
    bool held = false;  // waits for ScriptedHttpServer::Release before it goes out
  };
  std::vector<Piece> pieces;
  bool close_after = false;  // close the connection once every piece is out
  bool reset = false;        // ... and end it with a reset rather than an orderly close

  // The bytes exactly as given.
  static HttpReply Raw(std::string bytes, bool close_after = false);
  // A status line, the headers, Content-Length of the body (unless a header names
  // Content-Length or Transfer-Encoding itself), the empty line and the body.
  static HttpReply Status(int code, const std::string& reason, const std::string& body,
                          const std::vector<std::string>& headers = {});
  // Nothing at all: the request is read and never answered.
  static HttpReply Stall() { return HttpReply{}; }
  // Appends a piece; a held piece and everything after it wait for Release.
  HttpReply& Then(std::string bytes, bool held = false);
  HttpReply& AndClose() {
    close_after = true;
    return *this;
  }
  // Closes after the last piece with a reset (RST), as a crashed peer or a middlebox does.
  HttpReply& AndReset() {
    close_after = true;
    reset = true;
    return *this;
  }
};

class ScriptedHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestSeen&)>;

  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // Listens on 127.0.0.1; port 0 picks a free one. Returns the bound port, 0 on failure.
  uint16_t Listen(uint16_t port = 0);
  uint16_t port() const { return port_; }
  std::string Url(const std::string& target) const;

  // Answers requests for exactly this target (path and query as sent).
  void On(const std::string& target, HttpReply reply);
  void On(const std::string& target, Handler handler);
  // Everything else; a 404 unless set.
  void SetDefault(Handler handler) { default_ = std::move(handler); }
  // A file: 200 with the whole body, or 206 from the offset of a "Range: bytes=N-" header (416
  // for an offset at or past the end).
  void ServeFile(const std::string& target, std::string body);

  // Lets the first held piece of every connection (and what follows it up to the next held one)
  // go out.
  void Release();
  void CloseAll();
  // Closes the listening socket: later connects to the port are refused.
  void StopListening();

  const std::vector<HttpRequestSeen>& requests() const { return requests_; }
  int accepted() const { return static_cast<int>(connections_.size()); }
  int open_connections() const { return open_; }
  int peak_connections() const { return peak_; }
  bool PeerClosed(int connection) const;

 private:
  struct Connection {
    int fd = -1;
    std::string in;
    std::vector<HttpReply::Piece> queued;
    std::string out;  // bytes released to the socket, not yet sent
    bool close_when_sent = false;
    bool reset_when_sent = false;
    bool peer_closed = false;
  };
  void OnListenReady();
  void OnEvents(int index, uint32_t events);
  void TakeRequests(int index);
  void Advance(int index);  // moves released pieces to out, sends, closes when due
  void Drop(int index, bool reset = false);

  platform::MessageLoop* loop_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::map<std::string, Handler> handlers_;
  Handler default_;
  std::vector<HttpRequestSeen> requests_;
  int open_ = 0;
  int peak_ = 0;
};

}  // namespace trxtest
