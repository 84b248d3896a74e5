#pragma once
// The core's socket records and the hidden socket window.
//
// Sockets are non-blocking TCP; their events reach the library thread as messages to one hidden
// window (1034 + slot, wParam the socket, lParam the event and its error), and the connections'
// deferred events as message 1033. The window procedure takes the global library lock around
// each dispatch and hands the events to a sink (the connection manager) that it knows only by
// this interface.

#include <cstdint>
#include <vector>

#include "object/result_codes.h"
#include "platform/message_loop.h"
#include "platform/socket.h"
#include "socket/address.h"

class cpCMutex;
class tvSmartPtr;

inline constexpr uint32_t kMsgDeferredEvent = 0x409;     // 1033
inline constexpr uint32_t kMsgSocketEventBase = 0x40A;   // 1034 + slot
inline constexpr int32_t kSocketEventMessageCount = 64;  // one per connection slot

// Codes the window procedure hands to the manager's socket-event entry.
inline constexpr uint32_t kSocketCodeReadable = 2;
inline constexpr uint32_t kSocketCodeWritable = 3;
inline constexpr uint32_t kSocketCodeConnected = 4;
inline constexpr uint32_t kSocketCodeAccept = 6;
inline constexpr uint32_t kSocketCodeClosed = 7;
inline constexpr uint32_t kSocketCodeRefused = 8;
inline constexpr uint32_t kSocketCodeHostUnreachable = 9;

inline constexpr uint32_t kSelectAll = 63;    // read, write, oob, accept, connect, close
inline constexpr uint32_t kSelectRearm = 39;  // read, write, oob, close

struct cpAsyncWindow;

// The peer address in the layout of the system's socket address.
struct cpPeerAddress {
  uint16_t family = 0;  // 2: IPv4
  uint16_t port = 0;    // network byte order
  uint32_t ip = 0;      // network byte order
};

struct cpSocketRecord {
  platform::SocketHandle socket = platform::kInvalidSocket;
  uint32_t kind = 0;  // 0: TCP
  cpPeerAddress peer;
  int32_t address_length = 0;
  uint32_t nonblocking = 0;  // the value last given to the blocking switch
  int32_t slot = -1;         // -1 while not attached
  cpAsyncWindow* window = nullptr;
  // Deferred-event messages name the record by this number, never reused, so a message left
  // for a freed record cannot match a new record that happens to get the same address.
  uint64_t serial = 0;
};

// Receives what the socket window's procedure decodes, under the global lock.
class cpISocketEventSink {
 public:
  virtual void OnSocketEvent(int32_t slot, uint32_t code, uint32_t error, platform::SocketHandle socket) = 0;
  virtual void OnDeferredEvent(int32_t slot, uint64_t record_serial) = 0;

 protected:
  ~cpISocketEventSink() = default;
};

struct cpAsyncWindow {
  platform::WindowId window = 0;
  uint32_t reserved = 0;
  platform::MessageLoop* loop = nullptr;
};

tvResult cpMapSocketError(int error);

// Socket record operations.
tvResult cpCreateSocket(cpSocketRecord** out);
tvResult cpSetBlocking(cpSocketRecord* record, uint8_t blocking);
tvResult cpConnect(cpSocketRecord* record, cpAddress address);
tvResult cpSend(cpSocketRecord* record, const uint8_t* bytes, uint32_t length, uint32_t* sent);
tvResult cpReceive(cpSocketRecord* record, uint8_t* buffer, uint32_t capacity, uint32_t* received);
tvResult cpCloseSocket(cpSocketRecord* record);
tvResult cpAttachSocket(cpAsyncWindow* window, cpSocketRecord* record, int32_t slot);
tvResult cpRearmSocket(cpSocketRecord* record);
tvResult cpDetachSocket(cpAsyncWindow* window, cpSocketRecord* record, int32_t* slot);
tvResult cpPostDeferredEvent(cpSocketRecord* record);

// Nothing to start or clean up on Linux; kept so the start-up and the ending thread read alike.
tvResult cpSocketStartup();
tvResult cpSocketCleanup();

// Blocking name look-up, IPv4 in network byte order.
tvResult cpGetHostByName(const char* name, uint32_t* address);
tvResult cpGetHostAddresses(const char* name, std::vector<uint32_t>* addresses);
uint16_t cpHostToNet16(uint16_t value);
uint16_t cpNetToHost16(uint16_t value);

// The code a select event gives the manager; false when the event yields none.
bool cpSocketEventCode(uint32_t event, uint32_t error, uint32_t* code);

// The hidden window, made on the calling thread's message loop. `sink` gets the decoded events.
tvResult CreateAsyncSocketWindow(cpAsyncWindow** out, const tvSmartPtr& lock, cpISocketEventSink* sink);
void DestroyAsyncSocketWindow(cpAsyncWindow* window);
int32_t cpLiveAsyncWindowCount();
