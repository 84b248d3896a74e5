#pragma once
// The connection manager: owns the hidden socket window and 64 connection slots, routes socket
// and deferred events to the connection registered in a slot, and runs every connection's
// period step each 1000 ms (allowance refill, idle count). Sessions reach the global library
// lock through it.

#include <cstdint>

#include "object/smart_ptr.h"
#include "socket/socket.h"

class cpCQoSContext;

class cpCQoS : public cpISocketEventSink {
 public:
  static constexpr int32_t kMaxSlots = 64;
  static constexpr uint32_t kPeriodMs = 1000;
  static constexpr uint32_t kTimerTag = 0x1000002;

  // The manager made by the library start-up, or null.
  static cpCQoS* Instance();

  // Made on the library thread (it needs that thread's message loop for its window).
  explicit cpCQoS(tvSmartPtr lock);
  virtual ~cpCQoS();
  cpCQoS(const cpCQoS&) = delete;
  cpCQoS& operator=(const cpCQoS&) = delete;

  virtual void Init(tvSmartPtr lock);
  // Stops the period and closes every registered connection, so no socket or slot reference
  // outlives the manager.
  virtual void Shutdown();

  void Lock();
  void Unlock();
  const tvSmartPtr& GetLock() const { return lock_; }

  // Registers the connection in a slot with its socket (made here when none is given); the
  // record, or null when refused (the socket is then closed).
  cpSocketRecord* RegisterSocket(cpCQoSContext* connection, cpSocketRecord* record);
  // Frees the slot and closes the socket.
  tvResult UnregisterSocket(cpCQoSContext* connection, cpSocketRecord* record);

  void OnSocketEvent(int32_t slot, uint32_t code, uint32_t error, platform::SocketHandle socket) override;
  void OnDeferredEvent(int32_t slot, uint64_t record_serial) override;
  void EndPeriod();

  int32_t next_slot() const { return next_slot_; }
  cpCQoSContext* connection_in_slot(int32_t slot) const;
  bool has_window() const { return window_ != nullptr; }

 private:
  static void OnPeriodTimer(void* user);
  void FindFreeSlot();

  tvSmartPtr lock_;
  tvSmartPtr period_timer_;
  cpAsyncWindow* window_ = nullptr;
  cpCQoSContext* slots_[kMaxSlots] = {};
  int32_t next_slot_ = 0;
};
