/*
 * Runs a single manager that owns the async socket window and 64 slots, each holding one counted
 * reference to a connection. RegisterSocket attaches a socket under a slot index, the window
 * reports events with that index, and OnSocketEvent and OnDeferredEvent use it to find the
 * connection. A timer calls EndPeriod every kPeriodMs, and EndPeriod runs each registered
 * connection's PeriodStep. All slot access happens under lock_.
 */
#include "connection/qos.h"

#include "connection/qos_connection.h"
#include "sync/mutex.h"
#include "timer/timer.h"

namespace {

// Set by the constructor and cleared by the destructor only if it still points at that manager.
cpCQoS* g_qos = nullptr;

}  // namespace

cpCQoS* cpCQoS::Instance() { return g_qos; }

cpCQoS::cpCQoS(tvSmartPtr lock) {
  // Set before Init so that anything Init starts can already reach the manager through Instance.
  g_qos = this;
  Init(lock);
}

cpCQoS::~cpCQoS() {
  Shutdown();
  period_timer_ = nullptr;
  lock_ = nullptr;
  if (g_qos == this) g_qos = nullptr;
}

void cpCQoS::Init(tvSmartPtr lock) {
  lock_ = lock;
  next_slot_ = 0;
  for (auto& slot : slots_) slot = nullptr;
  // The manager is the window's sink, and the window reports each event with the slot index given
  // at attach.
  CreateAsyncSocketWindow(&window_, lock_, this);
  if (period_timer_.CreateInstance(CLSID_cpCTimer)) {
    period_timer_.As<cpCTimer>()->Start(kPeriodMs, OnPeriodTimer, this, kTimerTag, tvSmartPtr());
  }
}

void cpCQoS::Shutdown() {
  cpCMutexLock hold(lock_);
  if (period_timer_) {
    period_timer_.As<cpCTimer>()->Stop();
    period_timer_ = nullptr;
  }
  for (int32_t i = 0; i < kMaxSlots; ++i) {
    if (cpCQoSContext* connection = slots_[i]) {
      // Close unregisters the socket, which drops the slot's reference; this local one keeps the
      // object alive through the call.
      tvSmartPtr keep(connection);
      connection->Close();
    }
  }
  if (window_) {
    DestroyAsyncSocketWindow(window_);
    window_ = nullptr;
  }
}

void cpCQoS::Lock() {
  if (lock_) lock_.As<cpCMutex>()->Lock();
}

void cpCQoS::Unlock() {
  if (lock_) lock_.As<cpCMutex>()->Unlock();
}

cpCQoSContext* cpCQoS::connection_in_slot(int32_t slot) const {
  return slot >= 0 && slot < kMaxSlots ? slots_[slot] : nullptr;
}

// Searches from just after the cursor to the end, then wraps to the slots before it. For example,
// with the cursor at 62, slot 63 taken and slot 5 free, the cursor moves to 5. If every slot is
// taken, the cursor stays put and still points at a taken slot.
void cpCQoS::FindFreeSlot() {
  for (int32_t i = next_slot_ + 1; i < kMaxSlots; ++i) {
    if (!slots_[i]) {
      next_slot_ = i;
      return;
    }
  }
  for (int32_t i = 0; i < next_slot_; ++i) {
    if (!slots_[i]) {
      next_slot_ = i;
      return;
    }
  }
}

cpSocketRecord* cpCQoS::RegisterSocket(cpCQoSContext* connection, cpSocketRecord* record) {
  if (!record) {
    tvResult r = cpCreateSocket(&record);
    if (!record) return nullptr;
    if (tvFailed(r)) {
      // A socket that would not reset on close is not one the actions can use.
      cpCloseSocket(record);
      return nullptr;
    }
  }
  cpSetBlocking(record, 0);
  cpCMutexLock hold(lock_);
  // If no slot is free, the cursor's slot stays taken and the next check refuses the socket.
  if (slots_[next_slot_]) FindFreeSlot();
  if (!window_ || slots_[next_slot_]) {
    // The socket is closed even when the caller supplied it.
    cpCloseSocket(record);
    return nullptr;
  }
  cpAttachSocket(window_, record, next_slot_);
  slots_[next_slot_] = connection;
  // This reference belongs to the slot and is dropped only by UnregisterSocket.
  connection->AddRef();
  FindFreeSlot();
  return record;
}

tvResult cpCQoS::UnregisterSocket(cpCQoSContext* connection, cpSocketRecord* record) {
  {
    cpCMutexLock hold(lock_);
    int32_t old = -1;
    // The detach reports the slot the record was attached under. The release happens only when
    // that slot still holds this connection, so no other connection's reference is dropped.
    cpDetachSocket(window_, record, &old);
    if (old >= 0 && old < kMaxSlots && slots_[old] == connection) {
      slots_[old] = nullptr;
      connection->Release();  // callers keep their own reference for the rest of their call
    }
  }
  return cpCloseSocket(record);
}

void cpCQoS::OnSocketEvent(int32_t slot, uint32_t code, uint32_t error, platform::SocketHandle socket) {
  cpCMutexLock hold(lock_);
  cpCQoSContext* connection = connection_in_slot(slot);
  // Only codes from readable through host-unreachable pass, except 5.
  if (!connection || code < kSocketCodeReadable || code > kSocketCodeHostUnreachable || code == 5) return;
  // A notice for the slot's previous socket must not reach the connection that took the slot.
  if (!connection->socket_record() || connection->socket_record()->socket != socket) return;
  // The event may close the connection and free its slot, which would drop the slot's reference.
  tvSmartPtr keep(connection);
  connection->OnSocketEvent(code, error);
}

void cpCQoS::OnDeferredEvent(int32_t slot, uint64_t record_serial) {
  cpCMutexLock hold(lock_);
  cpCQoSContext* connection = connection_in_slot(slot);
  if (!connection) return;
  tvSmartPtr keep(connection);
  // The connection compares the serial with its current socket itself.
  connection->OnDeferredEvent(record_serial);
}

void cpCQoS::EndPeriod() {
  cpCMutexLock hold(lock_);
  for (int32_t i = 0; i < kMaxSlots; ++i) {
    if (cpCQoSContext* connection = slots_[i]) {
      tvSmartPtr keep(connection);
      connection->PeriodStep();
    }
  }
}

void cpCQoS::OnPeriodTimer(void* user) { static_cast<cpCQoS*>(user)->EndPeriod(); }
