#pragma once
// Non-blocking IPv4 TCP sockets with Windows Sockets' select-to-window notification.
//
// Events reach a window of a MessageLoop as posted messages (wParam: the socket; lParam: the
// event in the low 16 bits, its Windows Sockets error in the high 16 bits), under the rules the
// bandwidth actions depend on:
// - read is posted once, and again only after the next Receive on the socket;
// - write after the connect completes, and after a Send that would block once it can send again;
// - selecting again re-posts whatever holds now (data waiting, room to send, the peer's close);
// - close is posted once, and only once all data has been read.
// Unconnected and failed sockets stay out of the loop's poll set. Selecting with mask 0 stops the
// notifications and drops the socket's messages still queued.
//
// Every call goes through SocketApi, so tests can script a peer without the kernel.

#include <cstdint>
#include <vector>

#include "platform/message_loop.h"

namespace platform {

using SocketHandle = intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// Event bits of the notification, as Windows Sockets numbers them.
inline constexpr uint32_t kFdRead = 1;
inline constexpr uint32_t kFdWrite = 2;
inline constexpr uint32_t kFdOob = 4;
inline constexpr uint32_t kFdAccept = 8;
inline constexpr uint32_t kFdConnect = 16;
inline constexpr uint32_t kFdClose = 32;

// Errors are reported with Windows Sockets' numbers; the core maps them to its result codes.
inline constexpr int kWsaWouldBlock = 10035;
inline constexpr int kWsaInProgress = 10036;
inline constexpr int kWsaAlready = 10037;
inline constexpr int kWsaNotSocket = 10038;
inline constexpr int kWsaInvalid = 10022;
inline constexpr int kWsaAddrNotAvail = 10049;
inline constexpr int kWsaNetUnreachable = 10051;
inline constexpr int kWsaConnAborted = 10053;
inline constexpr int kWsaConnReset = 10054;
inline constexpr int kWsaNoBuffers = 10055;
inline constexpr int kWsaIsConnected = 10056;
inline constexpr int kWsaNotConnected = 10057;
inline constexpr int kWsaTimedOut = 10060;
inline constexpr int kWsaConnRefused = 10061;
inline constexpr int kWsaHostUnreachable = 10065;
inline constexpr int kWsaOther = 10000;  // anything without a closer match

inline uint32_t MakeSelectLParam(uint32_t event, int error) {
  return (event & 0xFFFF) | (static_cast<uint32_t>(error) << 16);
}

class SocketApi {
 public:
  virtual ~SocketApi() = default;
  // Each returns 0 or a Windows Sockets error number unless said otherwise.
  virtual SocketHandle Open(int* error) = 0;  // a TCP socket, or kInvalidSocket
  // Closing resets the connection at once and discards unsent data.
  virtual int SetLingerReset(SocketHandle s) = 0;
  virtual int SetBlocking(SocketHandle s, bool blocking) = 0;
  // ip in network byte order, port in host byte order. kWsaWouldBlock while in progress. A
  // refusal or an unreachable host that the kernel reports at once is posted as a connect event
  // instead, so it takes the same path as one reported later; any other failure is returned.
  virtual int Connect(SocketHandle s, uint32_t ip, uint16_t port) = 0;
  // Bytes sent or received (0 from Receive: the peer closed), or -1 with *error set.
  virtual int64_t Send(SocketHandle s, const void* data, uint32_t length, int* error) = 0;
  virtual int64_t Receive(SocketHandle s, void* buffer, uint32_t capacity, int* error) = 0;
  virtual int Close(SocketHandle s) = 0;
  // Select-to-window. `loop` owns `window`; mask 0 stops the notifications.
  virtual int AsyncSelect(SocketHandle s, MessageLoop* loop, WindowId window, uint32_t message,
                          uint32_t mask) = 0;
};

// The calls of the real kernel.
SocketApi& SystemSocketApi();
// The calls the core makes. Defaults to SystemSocketApi(); SetSocketApi(nullptr) restores it.
SocketApi& CurrentSocketApi();
void SetSocketApi(SocketApi* api);

class ScopedSocketApi {
 public:
  explicit ScopedSocketApi(SocketApi& api) { SetSocketApi(&api); }
  ~ScopedSocketApi() { SetSocketApi(nullptr); }
  ScopedSocketApi(const ScopedSocketApi&) = delete;
  ScopedSocketApi& operator=(const ScopedSocketApi&) = delete;
};

// Blocking IPv4 look-up of a host name (or dotted address): every address in the resolver's
// order, network byte order. False when the name does not resolve or gives none.
bool ResolveIPv4(const char* name, std::vector<uint32_t>* out);

}  // namespace platform
