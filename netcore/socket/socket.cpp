/*
 * Wraps the platform socket API for the core: it creates, connects, sends on, receives from and
 * closes cpSocketRecords, and maps platform errors to result codes. Attaching gives a record a
 * slot, so its select events arrive on the hidden window as message kMsgSocketEventBase plus slot.
 * Deferred events are posted tagged with the record's serial. The window procedure takes the owner
 * lock and decodes each message for the sink that CreateAsyncSocketWindow installed. Detaching
 * purges that record's queued deferred events. When the last window is destroyed, the sink is
 * cleared so that late messages are dropped.
 */
#include "socket/socket.h"

#include <atomic>
#include <bit>

#include "object/smart_ptr.h"
#include "sync/mutex.h"

namespace {

// The procedure ignores every message while this is 0.
std::atomic<int32_t> g_live_windows{0};
// Starts at 1 and only grows, so no record gets serial 0 and no serial repeats.
std::atomic<uint64_t> g_next_record_serial{1};
cpISocketEventSink* g_sink = nullptr;  // set and read under the global lock

platform::SocketApi& Api() { return platform::CurrentSocketApi(); }

tvResult MapError(int error) { return cpMapSocketError(error); }

// Holds a local reference to the owner lock for the whole dispatch; cpCMutexLock does nothing when
// the owner is empty.
intptr_t AsyncSocketWindowProc(const platform::Message& msg) {
  tvSmartPtr lock = g_asyncSocketWindowOwner;
  cpCMutexLock hold(lock);
  // Socket-event messages run from 1034 to 1097, one for each of the 64 slots.
  bool socket_event = msg.message >= kMsgSocketEventBase &&
                      msg.message < kMsgSocketEventBase + static_cast<uint32_t>(kSocketEventMessageCount);
  // Without a live window record the manager has shut down, and it closed every connection
  // first: a deferred event (message 1033) would find no connection to take it.
  if (g_live_windows.load() == 0 || g_sink == nullptr) return 0;
  if (msg.message == kMsgDeferredEvent) {
    g_sink->OnDeferredEvent(static_cast<int32_t>(msg.wParam), static_cast<uint64_t>(msg.lParam));
    return 0;
  }
  if (!socket_event) return 0;
  // A message naming no valid handle has no socket to act on and is dropped.
  if (static_cast<platform::SocketHandle>(msg.wParam) == platform::kInvalidSocket) return 0;
  auto lparam = static_cast<uint32_t>(msg.lParam);
  uint32_t code = 0;
  // Low 16 bits are the select event, high 16 its error. A connect refused maps to
  // kSocketCodeRefused; a connect with any other nonzero error yields no code and is dropped.
  if (cpSocketEventCode(lparam & 0xFFFF, lparam >> 16, &code)) {
    g_sink->OnSocketEvent(static_cast<int32_t>(msg.message - kMsgSocketEventBase), code, lparam >> 16,
                          static_cast<platform::SocketHandle>(msg.wParam));
  }
  return 0;
}

}  // namespace

// Only the six listed platform errors keep a distinct code; any other value, including 0, becomes
// CP_FAIL.
tvResult cpMapSocketError(int error) {
  switch (error) {
    case platform::kWsaWouldBlock:
      return CP_E_WOULD_BLOCK;
    case platform::kWsaInProgress:
      return CP_E_IN_PROGRESS;
    case platform::kWsaAlready:
      return CP_E_ALREADY;
    case platform::kWsaNotSocket:
      return CP_E_NOT_SOCKET;
    case platform::kWsaNoBuffers:
      return CP_E_NO_BUFFERS;
    case platform::kWsaConnRefused:
      return CP_E_REFUSED;
    default:
      return CP_FAIL;
  }
}

// The serial is taken before the open, so a failed open still consumes one. Once *out is set, the
// caller owns the record even if SetLingerReset then fails, and must close it.
tvResult cpCreateSocket(cpSocketRecord** out) {
  auto* record = new cpSocketRecord;
  record->serial = g_next_record_serial.fetch_add(1);
  int error = 0;
  record->socket = Api().Open(&error);
  if (record->socket == platform::kInvalidSocket) {
    delete record;
    *out = nullptr;
    return CP_E_NO_SOCKET;
  }
  *out = record;
  int rc = Api().SetLingerReset(record->socket);
  return rc == 0 ? CP_OK : MapError(rc);
}

// Only 1 means blocking; 0, 2 or any other value selects non-blocking. The stored flag changes
// even when the platform call fails.
tvResult cpSetBlocking(cpSocketRecord* record, uint8_t blocking) {
  record->nonblocking = blocking == 1 ? 0 : 1;
  int rc = Api().SetBlocking(record->socket, record->nonblocking == 0);
  return rc == 0 ? CP_OK : MapError(rc);
}

// The stored peer keeps the port in network order (8080, 0x1F90, is stored as 0x901F on
// little-endian hosts). Connect itself gets the host-order port, while the ip is passed through in
// network order.
tvResult cpConnect(cpSocketRecord* record, cpAddress address) {
  record->peer.family = 2;
  record->peer.port = cpHostToNet16(address.port);
  record->peer.ip = address.ip;
  record->address_length = 16;
  int rc = Api().Connect(record->socket, address.ip, address.port);
  return rc == 0 ? CP_OK : MapError(rc);
}

// *sent is written only when Send returns a count of 0 or more.
tvResult cpSend(cpSocketRecord* record, const uint8_t* bytes, uint32_t length, uint32_t* sent) {
  int error = 0;
  int64_t n = Api().Send(record->socket, bytes, length, &error);
  if (n < 0) return MapError(error);
  *sent = static_cast<uint32_t>(n);
  return CP_OK;
}

// *received is written only for a positive count.
tvResult cpReceive(cpSocketRecord* record, uint8_t* buffer, uint32_t capacity, uint32_t* received) {
  int error = 0;
  int64_t n = Api().Receive(record->socket, buffer, capacity, &error);
  if (n > 0) {
    *received = static_cast<uint32_t>(n);
    return CP_OK;
  }
  // 0 is the peer's orderly close: a failure here; the close itself arrives as its own event.
  return MapError(n == 0 ? 0 : error);
}

// The record is freed whatever Close returns, so the pointer is dead afterwards.
tvResult cpCloseSocket(cpSocketRecord* record) {
  int rc = Api().Close(record->socket);
  delete record;
  return rc == 0 ? CP_OK : MapError(rc);
}

// window and slot are stored before AsyncSelect, so they stay set even when it fails. Slot 3
// listens on message 1037; the procedure accepts only slots 0 to 63.
tvResult cpAttachSocket(cpAsyncWindow* window, cpSocketRecord* record, int32_t slot) {
  record->window = window;
  record->slot = slot;
  int rc = Api().AsyncSelect(record->socket, window->loop, window->window,
                             kMsgSocketEventBase + static_cast<uint32_t>(slot), kSelectAll);
  return rc == 0 ? CP_OK : MapError(rc);
}

// Uses the narrower kSelectRearm set without accept or connect, and fails for a record that was
// never attached or is detached.
tvResult cpRearmSocket(cpSocketRecord* record) {
  if (record->window == nullptr || record->slot < 0) return CP_FAIL;
  int rc = Api().AsyncSelect(record->socket, record->window->loop, record->window->window,
                             kMsgSocketEventBase + static_cast<uint32_t>(record->slot), kSelectRearm);
  return rc == 0 ? CP_OK : MapError(rc);
}

// *slot is -1 unless the record was attached, in which case it gets the former slot. The record's
// own window is preferred over the one passed in. A zero event mask stops further select messages
// before queued deferred events with this serial are purged.
tvResult cpDetachSocket(cpAsyncWindow* window, cpSocketRecord* record, int32_t* slot) {
  *slot = -1;
  if (record->slot < 0) return CP_FAIL;
  *slot = record->slot;
  record->slot = -1;
  cpAsyncWindow* attached = record->window ? record->window : window;
  int rc = 0;
  if (attached) {
    rc = Api().AsyncSelect(record->socket, attached->loop, attached->window,
                           kMsgSocketEventBase + static_cast<uint32_t>(*slot), 0);
    // Deferred events still queued for this record would otherwise reach whichever connection
    // takes the slot next.
    uint64_t serial = record->serial;
    platform::WindowId id = attached->window;
    if (attached->loop) {
      attached->loop->RemoveMessages([=](const platform::Message& m) {
        return m.window == id && m.message == kMsgDeferredEvent && static_cast<uint64_t>(m.lParam) == serial;
      });
    }
  }
  return rc == 0 ? CP_OK : MapError(rc);
}

// wParam carries the slot and lParam the serial; the procedure hands both unchanged to
// OnDeferredEvent.
tvResult cpPostDeferredEvent(cpSocketRecord* record) {
  if (record->window == nullptr) return CP_FAIL;
  platform::PostMessage(record->window->window, kMsgDeferredEvent, static_cast<uintptr_t>(record->slot),
                        static_cast<intptr_t>(record->serial));
  return CP_OK;
}

// Both do nothing and report NW_OK.
tvResult cpSocketStartup() { return NW_OK; }
tvResult cpSocketCleanup() { return NW_OK; }

// Keeps only the first of the addresses the platform resolver returns.
tvResult cpGetHostByName(const char* name, uint32_t* address) {
  std::vector<uint32_t> all;
  if (!platform::ResolveIPv4(name, &all)) return CP_FAIL;
  *address = all.front();
  return CP_OK;
}

tvResult cpGetHostAddresses(const char* name, std::vector<uint32_t>* addresses) {
  return platform::ResolveIPv4(name, addresses) ? CP_OK : CP_FAIL;
}

// Swaps the two bytes on little-endian hosts (0x1F90 becomes 0x901F) and is the identity on
// big-endian ones. Because the swap is its own inverse, cpNetToHost16 reuses it.
uint16_t cpHostToNet16(uint16_t value) {
  if constexpr (std::endian::native == std::endian::little) return static_cast<uint16_t>((value >> 8) | (value << 8));
  return value;
}
uint16_t cpNetToHost16(uint16_t value) { return cpHostToNet16(value); }

// Only connect events look at the error, which picks connected, refused or host unreachable. Every
// other event ignores the error, and unlisted events such as out-of-band data give no code.
bool cpSocketEventCode(uint32_t event, uint32_t error, uint32_t* code) {
  switch (event) {
    case platform::kFdRead:
      *code = kSocketCodeReadable;
      return true;
    case platform::kFdWrite:
      *code = kSocketCodeWritable;
      return true;
    case platform::kFdAccept:
      *code = kSocketCodeAccept;
      return true;
    case platform::kFdConnect:
      if (error == 0) {
        *code = kSocketCodeConnected;
        return true;
      }
      if (error == static_cast<uint32_t>(platform::kWsaConnRefused)) {
        *code = kSocketCodeRefused;
        return true;
      }
      if (error == static_cast<uint32_t>(platform::kWsaHostUnreachable)) {
        *code = kSocketCodeHostUnreachable;
        return true;
      }
      return false;  // the connect time-out ends the attempt
    case platform::kFdClose:
      *code = kSocketCodeClosed;
      return true;
    default:
      return false;
  }
}

// The window lives on the calling thread's loop, and the function fails with *out null when there
// is none. A later call replaces g_sink and raises the live count again.
tvResult CreateAsyncSocketWindow(cpAsyncWindow** out, const tvSmartPtr& lock, cpISocketEventSink* sink) {
  *out = nullptr;
  g_asyncSocketWindowOwner = lock;
  platform::MessageLoop* loop = platform::MessageLoop::Current();
  if (loop == nullptr) return CP_FAIL;
  auto* record = new cpAsyncWindow;
  record->loop = loop;
  record->window = loop->CreateWindow(AsyncSocketWindowProc);
  g_sink = sink;
  g_live_windows.fetch_add(1);
  *out = record;
  return CP_OK;
}

void DestroyAsyncSocketWindow(cpAsyncWindow* window) {
  if (window == nullptr) return;
  // fetch_sub returning 1 means this was the last live window, so the sink is cleared and later
  // messages are dropped.
  if (g_live_windows.fetch_sub(1) == 1) g_sink = nullptr;
  g_asyncSocketWindowOwner = nullptr;
  // A window of ours must not outlive its manager across a restart; from another thread it stays
  // and its late messages find no live record.
  if (platform::MessageLoop::Current() == window->loop) window->loop->DestroyWindow(window->window);
  delete window;
}

int32_t cpLiveAsyncWindowCount() { return g_live_windows.load(); }
