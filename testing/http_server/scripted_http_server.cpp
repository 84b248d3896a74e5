/*
 * Serves scripted HTTP replies on loopback from fd watches on the creating thread's message loop.
 * Each accepted socket gets a Connection indexed by accept order and never removed, so an index
 * stays valid after its socket is dropped (fd set to -1). Readable events append bytes to the
 * connection's input. TakeRequests cuts each complete head at the blank line, records it, asks the
 * handler for the exact target (or the default) and queues the reply's pieces. Advance moves
 * pieces up to the first held one into the output buffer and sends until the socket would block,
 * asking for EPOLLOUT to send the rest.
 */
#include "testing/http_server/scripted_http_server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "testing/socket/loopback_listener.h"

namespace trxtest {
namespace {

// Passes each byte through unsigned char, so bytes above 127 never reach std::tolower as negative
// values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Splits a head that still ends in its blank line. For "GET /a?b HTTP/1.1" the spaces sit at 3 and
// 8, so method is "GET" and target is substr(4, 4), "/a?b". With no space at all, both stay empty.
// Each later line with a colon becomes a name/value pair, with the spaces after the colon skipped.
// Lines without a colon, including the empty ones at the end, are ignored.
HttpRequestSeen ParseRequest(int connection, const std::string& head) {
  HttpRequestSeen r;
  r.connection = connection;
  r.raw = head;
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t s1 = first.find(' ');
  size_t s2 = first.find(' ', s1 == std::string::npos ? 0 : s1 + 1);
  if (s1 != std::string::npos) {
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
  }
  // Skips the request line and its CRLF; with no CRLF there are no header lines.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    // On the last line this can step one past the end, which also ends the loop.
    pos = end + 2;
  }
  return r;
}

}  // namespace

// Scans in received order, so a repeated header yields its first value.
std::string HttpRequestSeen::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (Lower(n) == Lower(name)) return v;
  }
  return "";
}

HttpReply HttpReply::Raw(std::string bytes, bool close_after) {
  HttpReply reply;
  reply.pieces.push_back({std::move(bytes), false});
  reply.close_after = close_after;
  return reply;
}

HttpReply HttpReply::Status(int code, const std::string& reason, const std::string& body,
                            const std::vector<std::string>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  bool has_length = false;
  for (const std::string& h : headers) {
    head += h + "\r\n";
    std::string l = Lower(h);
    // Matches only at the start of the lowered line, so "content-length:" counts but "
    // Content-Length:" does not. For the body "not found" the added header is "Content-Length: 9".
    if (l.rfind("content-length:", 0) == 0 || l.rfind("transfer-encoding:", 0) == 0) has_length = true;
  }
  if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return Raw(head + "\r\n" + body);
}

HttpReply& HttpReply::Then(std::string bytes, bool held) {
  pieces.push_back({std::move(bytes), held});
  return *this;
}

ScriptedHttpServer::ScriptedHttpServer() : loop_(platform::MessageLoop::Current()) {
  default_ = [](const HttpRequestSeen&) { return HttpReply::Status(404, "Not Found", "not found"); };
}

// Connections are dropped before the listening socket is closed.
ScriptedHttpServer::~ScriptedHttpServer() {
  CloseAll();
  StopListening();
}

void ScriptedHttpServer::StopListening() {
  if (listen_fd_ < 0) return;
  loop_->UnwatchFd(listen_fd_);
  close(listen_fd_);
  listen_fd_ = -1;
}

uint16_t ScriptedHttpServer::Listen(uint16_t port) {
  listen_fd_ = ListenLoopback(port, 64, &port_);
  if (listen_fd_ < 0) return 0;
  loop_->WatchFd(listen_fd_, EPOLLIN, [this](uint32_t) { OnListenReady(); });
  return port_;
}

std::string ScriptedHttpServer::Url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

void ScriptedHttpServer::On(const std::string& target, HttpReply reply) {
  // The reply is captured by value, so every request to this target gets its own copy of the same
  // pieces and flags.
  handlers_[target] = [reply](const HttpRequestSeen&) { return reply; };
}

void ScriptedHttpServer::On(const std::string& target, Handler handler) { handlers_[target] = std::move(handler); }

void ScriptedHttpServer::ServeFile(const std::string& target, std::string body) {
  // Reads only the start offset. For a 1000-byte body, "bytes=100-" gives 206 with 900 bytes and
  // "Content-Range: bytes 100-999/1000". An end after the dash is ignored, and digits that do not
  // parse give offset 0: the whole body as a 206.
  handlers_[target] = [body](const HttpRequestSeen& request) {
    std::string range = request.Header("Range");
    if (range.rfind("bytes=", 0) != 0) return HttpReply::Status(200, "OK", body);
    unsigned long long from = std::strtoull(range.c_str() + 6, nullptr, 10);
    // Any offset for an empty body lands here too.
    if (from >= body.size()) {
      return HttpReply::Status(416, "Range Not Satisfiable", "",
                               {"Content-Range: bytes */" + std::to_string(body.size())});
    }
    return HttpReply::Status(206, "Partial Content", body.substr(from),
                             {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                              "/" + std::to_string(body.size())});
  };
}

// Accepts until AcceptLoopback fails. The index is the vector size before the push, so it matches
// accept order and HttpRequestSeen::connection.
void ScriptedHttpServer::OnListenReady() {
  for (;;) {
    int fd = AcceptLoopback(listen_fd_);
    if (fd < 0) return;
    int index = accepted();
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    connections_.push_back(std::move(c));
    peak_ = std::max(peak_, ++open_);
    loop_->WatchFd(fd, EPOLLIN | EPOLLRDHUP, [this, index](uint32_t events) { OnEvents(index, events); });
  }
}

void ScriptedHttpServer::OnEvents(int index, uint32_t events) {
  Connection& c = *connections_[index];
  if (c.fd < 0) return;
  if (events & EPOLLOUT) Advance(index);
  // Advance may have dropped the connection on a send error or a finished close.
  if (connections_[index]->fd < 0) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      // End of stream or a hard error marks the peer closed; EAGAIN only means the socket is
      // drained.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) c.peer_closed = true;
      break;
    }
    // Requests already read are answered before a closed peer's connection is dropped.
    TakeRequests(index);
    if (connections_[index]->fd >= 0 && connections_[index]->peer_closed) Drop(index);
  }
}

void ScriptedHttpServer::TakeRequests(int index) {
  // Loops because one read can hold several pipelined heads. A head without its blank line stays
  // in the buffer until the next read.
  for (;;) {
    Connection& c = *connections_[index];
    // A reply to an earlier head may already have closed this connection through Advance.
    if (c.fd < 0) return;
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    HttpRequestSeen request = ParseRequest(index, c.in.substr(0, end + 4));
    c.in.erase(0, end + 4);
    requests_.push_back(request);
    auto it = handlers_.find(request.target);
    HttpReply reply = it != handlers_.end() ? it->second(request) : default_(request);
    c.queued.insert(c.queued.end(), reply.pieces.begin(), reply.pieces.end());
    if (reply.close_after) c.close_when_sent = true;
    if (reply.reset) c.reset_when_sent = true;
    Advance(index);
  }
}

void ScriptedHttpServer::Release() {
  for (int i = 0; i < accepted(); ++i) {
    Connection& c = *connections_[i];
    // Connections whose front piece is not held, because nothing is queued or it is already moving
    // out, are left alone.
    if (c.fd < 0 || c.queued.empty() || !c.queued.front().held) continue;
    c.queued.front().held = false;
    Advance(i);
  }
}

void ScriptedHttpServer::Advance(int index) {
  Connection& c = *connections_[index];
  if (c.fd < 0) return;
  // A held piece stops the move, so no bytes behind it reach out before Release.
  while (!c.queued.empty() && !c.queued.front().held) {
    c.out += c.queued.front().bytes;
    c.queued.erase(c.queued.begin());
  }
  while (!c.out.empty()) {
    // MSG_NOSIGNAL turns a send to a vanished peer into an error instead of SIGPIPE.
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A zero-byte send or any error other than would-block drops the connection.
    Drop(index);
    return;
  }
  // Closes only after every piece is sent, so a reply with a held piece stays open until it is
  // released.
  if (c.out.empty() && c.queued.empty() && c.close_when_sent) {
    Drop(index, c.reset_when_sent);
    return;
  }
  // EPOLLOUT is requested only while bytes wait, so a drained socket does not keep waking the
  // loop.
  loop_->ModifyFd(c.fd, EPOLLIN | EPOLLRDHUP | (c.out.empty() ? 0u : uint32_t{EPOLLOUT}));
}

// Repeat calls return at once: the slot keeps fd -1 and open_ is lowered only once.
void ScriptedHttpServer::Drop(int index, bool reset) {
  Connection& c = *connections_[index];
  if (c.fd < 0) return;
  loop_->UnwatchFd(c.fd);
  if (reset) {
    // A zero linger time makes close() send RST and drop what the peer has not acknowledged.
    linger hard{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  close(c.fd);
  c.fd = -1;
  --open_;
}

void ScriptedHttpServer::CloseAll() {
  for (int i = 0; i < accepted(); ++i) Drop(i);
}

// Indices out of range answer false instead of touching the vector.
bool ScriptedHttpServer::PeerClosed(int connection) const {
  return connection >= 0 && connection < accepted() && connections_[connection]->peer_closed;
}

}  // namespace trxtest
