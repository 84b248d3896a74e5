#pragma once
// The interface of one TCP connection: a socket registered with the connection manager, a
// bandwidth action, a send queue, a receive buffer and a stack of protocol layers. Sessions create
// it by CLSID_cpCQoSContext and reach their protocol layer through it. Every operation runs with
// the global library lock held.

#include <cstdint>

#include "object/class_ids.h"
#include "object/unknown.h"
#include "socket/address.h"

struct cpSocketRecord;
struct nwDataRef;
class nwIQoSNetStack;

// Connection states.
inline constexpr uint32_t kQoSStateNew = 0;
inline constexpr uint32_t kQoSStateOpening = 1;
inline constexpr uint32_t kQoSStateSocketReady = 2;
inline constexpr uint32_t kQoSStateConnecting = 3;
inline constexpr uint32_t kQoSStateConnected = 4;
inline constexpr uint32_t kQoSStateConnectFailed = 5;
inline constexpr uint32_t kQoSStateSending = 6;
inline constexpr uint32_t kQoSStateReceiving = 7;
inline constexpr uint32_t kQoSStateIdle = 8;
inline constexpr uint32_t kQoSStateClosing = 9;
inline constexpr uint32_t kQoSStateClosed = 10;

// Event codes and the flag bits that enable them share one set of bits.
inline constexpr uint32_t kQoSEventConnectFailed = 1;
inline constexpr uint32_t kQoSEventSendDrained = 2;
inline constexpr uint32_t kQoSEventIdleTimeout = 4;
inline constexpr uint32_t kQoSFlagCountReceive = 8;
inline constexpr uint32_t kQoSFlagCountSend = 16;
inline constexpr uint32_t kQoSEventCloseRequest = 32;
// Reserved: no connection raises it; the layer base still routes it to a handler of its own.
inline constexpr uint32_t kQoSEventReserved = 64;

// SetOption ids.
inline constexpr uint32_t kQoSOptionConnectTimeout = 1;  // whole seconds, default 5
inline constexpr uint32_t kQoSOptionIdleTimeout = 4;     // bandwidth periods, default 60

// Bandwidth action types.
inline constexpr uint32_t kQoSActionHigh = 1;
inline constexpr uint32_t kQoSActionOwn = 5;
inline constexpr uint32_t kQoSActionOwnReceiveOnly = 6;

// SetActionParam directions.
inline constexpr uint32_t kQoSDirectionReceive = 0;
inline constexpr uint32_t kQoSDirectionSend = 1;

// Frame handlers of a dispatcher. The user value is the registering layer.
using nwMessageHandler = void (*)(const uint8_t* payload, uint32_t length, void* user);
using nwStreamHandler = int32_t (*)(const uint8_t* data, uint32_t length, void* user);

class tvIQoSContext : public tvIUnknown {
 public:
  virtual tvResult Open(uint32_t action_type, uint32_t flags, cpSocketRecord* socket) = 0;
  virtual tvResult SetActionParam(uint32_t direction, const uint32_t* value) = 0;
  virtual tvResult SetAction(uint32_t action_type) = 0;
  virtual tvResult SetFlags(uint32_t flags) = 0;
  virtual tvResult AddFlags(uint32_t flags) = 0;
  virtual tvResult RemoveFlags(uint32_t flags) = 0;
  virtual tvResult SetOption(uint32_t id, const uint32_t* value) = 0;
  virtual tvResult GetState(uint32_t* out) = 0;
  virtual tvResult Connect(cpAddress address) = 0;
  virtual tvResult Connect(cpAddress address, uint32_t unused) = 0;
  virtual tvResult PassDown(nwIQoSNetStack* layer, const nwDataRef* data) = 0;
  virtual tvResult AddLayer(tvClassId id, uint32_t at_bottom) = 0;
  // out receives the layer's public interface; no reference is taken.
  virtual tvResult GetLayer(tvClassId id, tvIUnknown** out) = 0;
  virtual tvResult EnableEvents() = 0;
  virtual tvResult RegisterHandler(uint16_t category, uint32_t message_id, nwMessageHandler handler,
                                   void* user) = 0;
  virtual tvResult SetRemoteAddress(cpAddress address) = 0;
  virtual tvResult GetRemoteAddress(const cpAddress** out) = 0;
  virtual tvResult Close() = 0;
  virtual tvResult RequestClose() = 0;
  // The public interface of the layer at index 0, no reference taken; null without layers.
  virtual tvIUnknown* GetTopLayer() = 0;
  virtual tvResult NotifyConnectedAbove(nwIQoSNetStack* layer) = 0;
  virtual int32_t PassUp(nwIQoSNetStack* layer, const uint8_t* data, uint32_t length) = 0;
  virtual tvResult GetSendBuffer(const uint8_t** bytes, uint32_t* length) = 0;
  virtual tvResult SendBytes(const uint8_t* bytes, uint32_t length) = 0;
  virtual tvResult GetReceiveRate(uint32_t* out) = 0;
  virtual tvResult GetSendRate(uint32_t* out) = 0;
  virtual tvResult NoOperation(uint32_t a, uint32_t b) = 0;
  virtual tvResult GetQueuedBytes(uint32_t* out) = 0;
  virtual tvResult GetHostName(const char** out) = 0;
  virtual tvResult SetHostName(const char* name) = 0;
  virtual tvResult MarkAddressGood() = 0;
  virtual tvResult MarkAddressBad() = 0;
};

#include "layer/qos_net_stack.h"  // nwDataRef and nwIQoSNetStack for every user of a connection
