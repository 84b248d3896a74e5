#pragma once
// One TCP connection (CLSID_cpCQoSContext): socket, bandwidth action, send queue, receive buffer
// and layer stack. Socket events come from the manager; connect failure, idle time-out and close
// requests are queued and reach the layers from a later message 1033, never from inside the call
// that raised them.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "connection/context_action.h"
#include "connection/qos_context.h"
#include "object/smart_ptr.h"
#include "timer/clock.h"
#include "util/ptr_list.h"

class cpCQoSContext : public tvTAtomicRefCounted<tvIQoSContext> {
 public:
  static constexpr uint32_t kConnectTimerTag = 0x1000003;
  static constexpr uint32_t kHostNameMax = 255;

  cpCQoSContext() = default;
  ~cpCQoSContext() override;
  cpCQoSContext(const cpCQoSContext&) = delete;
  cpCQoSContext& operator=(const cpCQoSContext&) = delete;

  tvResult QueryInterface(uint32_t iid, void** out) override;
  tvResult Open(uint32_t action_type, uint32_t flags, cpSocketRecord* socket) override;
  tvResult SetActionParam(uint32_t direction, const uint32_t* value) override;
  tvResult SetAction(uint32_t action_type) override;
  tvResult SetFlags(uint32_t flags) override;
  tvResult AddFlags(uint32_t flags) override;
  tvResult RemoveFlags(uint32_t flags) override;
  tvResult SetOption(uint32_t id, const uint32_t* value) override;
  tvResult GetState(uint32_t* out) override;
  tvResult Connect(cpAddress address) override;
  tvResult Connect(cpAddress address, uint32_t unused) override;
  tvResult PassDown(nwIQoSNetStack* layer, const nwDataRef* data) override;
  tvResult AddLayer(tvClassId id, uint32_t at_bottom) override;
  tvResult GetLayer(tvClassId id, tvIUnknown** out) override;
  tvResult EnableEvents() override;
  tvResult RegisterHandler(uint16_t category, uint32_t message_id, nwMessageHandler handler, void* user) override;
  tvResult SetRemoteAddress(cpAddress address) override;
  tvResult GetRemoteAddress(const cpAddress** out) override;
  tvResult Close() override;
  tvResult RequestClose() override;
  tvIUnknown* GetTopLayer() override;
  tvResult NotifyConnectedAbove(nwIQoSNetStack* layer) override;
  int32_t PassUp(nwIQoSNetStack* layer, const uint8_t* data, uint32_t length) override;
  tvResult GetSendBuffer(const uint8_t** bytes, uint32_t* length) override;
  tvResult SendBytes(const uint8_t* bytes, uint32_t length) override;
  tvResult GetReceiveRate(uint32_t* out) override;
  tvResult GetSendRate(uint32_t* out) override;
  tvResult NoOperation(uint32_t a, uint32_t b) override;
  tvResult GetQueuedBytes(uint32_t* out) override;
  tvResult GetHostName(const char** out) override;
  tvResult SetHostName(const char* name) override;
  tvResult MarkAddressGood() override;
  tvResult MarkAddressBad() override;

  // From the manager, under the global lock.
  void OnSocketEvent(uint32_t code, uint32_t error);
  void OnDeferredEvent(uint64_t record_serial);
  void PeriodStep();
  const cpSocketRecord* socket_record() const { return socket_; }

  // Tests.
  cpCQoSContextAction* action() const { return action_.get(); }
  uint32_t idle_periods() const { return idle_periods_; }
  size_t deferred_count() const { return deferred_.size(); }
  const cpReceiveBuffer& receive_buffer() const { return receive_; }
  uint64_t kept_receive_bytes() const { return receive_blocks_.kept_bytes(); }
  uint64_t receive_block_allocations() const { return receive_blocks_.allocations(); }
  int32_t layer_count() const { return static_cast<int32_t>(layers_.size()); }

 private:
  struct LayerEntry {
    tvSmartPtr layer;         // the public interface, one reference
    nwIQoSNetStack* stack;    // the same object seen as a layer, no reference
    tvClassId id;
  };
  struct SendEntry {
    uint8_t* bytes;
    uint32_t sent;
    uint32_t length;
  };
  // A copy of the stack for one walk: a layer may add layers or close the connection mid-walk.
  std::vector<LayerEntry> Snapshot() const { return layers_; }
  int32_t IndexOf(const nwIQoSNetStack* layer) const;

  static void OnConnectTimer(void* user);
  void StopConnectTimer();
  bool IsConnected() const;  // states 4, 6, 7 and 8
  void OnConnected();
  void ConnectFailed();
  void QueueDeferred(uint32_t code);
  void NotifyLayers(uint32_t code);
  void DeliverReceived();
  void QueueSend(const uint8_t* bytes, uint32_t length);
  void TakeUpNext();
  bool SendPass();
  void FreeCurrentSend();
  static void Count(uint32_t n, cpClock* start, uint32_t* bytes);
  static uint32_t Rate(cpClock* start, uint32_t* bytes);

  cpSendBuffer send_;
  cpReceiveBlocks receive_blocks_;
  cpReceiveBuffer receive_;
  cpSocketRecord* socket_ = nullptr;
  uint32_t idle_timeout_ = 60;
  uint32_t connect_timeout_ = 5;
  uint32_t flags_ = 0;
  uint32_t state_ = kQoSStateNew;
  tvCPtrList send_queue_;  // SendEntry*, oldest first
  uint32_t idle_periods_ = 0;
  std::vector<LayerEntry> layers_;  // index 0: top layer; last: next to the socket
  tvSmartPtr connect_timer_;
  std::unique_ptr<cpCQoSContextAction> action_;
  cpAddress remote_;
  cpClock send_rate_start_{};
  uint32_t send_rate_bytes_ = 0;
  cpClock receive_rate_start_{};
  uint32_t receive_rate_bytes_ = 0;
  uint32_t connected_mark_ = 0;
  char host_name_[kHostNameMax + 1] = {};
  std::deque<uint32_t> deferred_;
  tvSmartPtr dispatcher_;  // for RegisterHandler on a connection without layers
};
