/*
 * Implements one connection. Layers pass data down through PassDown, and the last layer's data
 * enters send_queue_. Entries move one at a time into send_, where the action writes them on
 * writable events. Readable events let the action fill receive_, and DeliverReceived hands those
 * bytes to the lowest layer or the dispatcher. Connect failures, idle time-outs and close requests
 * go into deferred_ with a posted event. OnDeferredEvent later handles one code per event, and
 * only if the event carries the serial of the current socket record.
 */
#include "connection/qos_connection.h"

#include <cstring>

#include "connection/qos.h"
#include "layer/stream_dispatcher.h"
#include "resolve/host_resolve_cache.h"
#include "socket/socket.h"
#include "timer/timer.h"

namespace {

// Once set, OnConnected does nothing more and a queued connect failure is ignored.
constexpr uint32_t kConnectedMark = 2;

}  // namespace

cpCQoSContext::~cpCQoSContext() {
  StopConnectTimer();
  layers_.clear();
  while (send_queue_.GetCount() > 0) {
    auto* entry = static_cast<SendEntry*>(send_queue_.RemoveAt(0));
    delete[] entry->bytes;
    delete entry;
  }
  FreeCurrentSend();
  // The receive bytes go back to their block pool before the buffer is cleared, so the pool still
  // accounts for them.
  receive_blocks_.Give(receive_.bytes);
  receive_ = cpReceiveBuffer{};
  action_.reset();
  if (socket_) {
    // Only reachable when the manager went away first: the socket must not leak.
    cpCloseSocket(socket_);
    socket_ = nullptr;
  }
}

tvResult cpCQoSContext::QueryInterface(uint32_t iid, void** out) {
  // The connection answers no interface itself: every query goes to the top layer, and without
  // layers every query fails.
  if (layers_.empty() || !layers_.front().stack) return TV_E_NOINTERFACE;
  return layers_.front().stack->QueryInterface(iid, out);
}

// Only a New connection can open. If registration fails, the state stays Opening, so any later
// Open fails as well. A supplied socket counts as already connected; without one, Connect must
// follow.
tvResult cpCQoSContext::Open(uint32_t action_type, uint32_t flags, cpSocketRecord* socket) {
  if (state_ != kQoSStateNew || !IsQoSContextActionType(action_type)) return CP_FAIL;
  state_ = kQoSStateOpening;
  flags_ = flags;
  cpCQoS* manager = cpCQoS::Instance();
  cpSocketRecord* record = manager ? manager->RegisterSocket(this, socket) : nullptr;
  if (!record) return CP_FAIL;
  socket_ = record;
  state_ = socket ? kQoSStateConnected : kQoSStateSocketReady;
  SetAction(action_type);
  return CP_OK;
}

tvResult cpCQoSContext::SetActionParam(uint32_t direction, const uint32_t* value) {
  if (!action_) return CP_FAIL;
  action_->SetLimit(direction, value);
  return CP_OK;
}

// A request for the current type keeps the existing action and its limits. An unknown type leaves
// action_ null. Bind gets the addresses of the members, so the action sees later changes, such as
// socket_ being cleared by Close.
tvResult cpCQoSContext::SetAction(uint32_t action_type) {
  if (action_ && action_->GetType() == action_type) return CP_OK;
  action_.reset(CreateQoSContextAction(action_type));
  if (!action_) return CP_FAIL;
  action_->Bind(&send_, &receive_, &socket_, &receive_blocks_);
  return CP_OK;
}

tvResult cpCQoSContext::SetFlags(uint32_t flags) {
  flags_ = flags;
  return CP_OK;
}

tvResult cpCQoSContext::AddFlags(uint32_t flags) {
  flags_ |= flags;
  return CP_OK;
}

tvResult cpCQoSContext::RemoveFlags(uint32_t flags) {
  flags_ &= ~flags;
  return CP_OK;
}

tvResult cpCQoSContext::SetOption(uint32_t id, const uint32_t* value) {
  if (!value) return CP_FAIL;
  switch (id) {
    case kQoSOptionConnectTimeout:
      connect_timeout_ = *value;
      return CP_OK;
    case kQoSOptionIdleTimeout:
      idle_timeout_ = *value;
      return CP_OK;
    default:
      return CP_FAIL;
  }
}

tvResult cpCQoSContext::GetState(uint32_t* out) {
  if (!out) return CP_FAIL;
  *out = state_;
  return CP_OK;
}

tvResult cpCQoSContext::Connect(cpAddress address) {
  if (state_ != kQoSStateSocketReady || !socket_) return CP_FAIL;
  state_ = kQoSStateConnecting;
  // OnConnected or RequestClose may lead to Close, which frees the slot's reference.
  tvSmartPtr keep(this);
  tvResult r = cpConnect(socket_, address);
  if (!tvFailed(r)) {
    OnConnected();
  } else if (tvIsWouldBlock(r)) {
    cpCQoS* manager = cpCQoS::Instance();
    if (connect_timer_.CreateInstance(CLSID_cpCTimer)) {
      // The option is in seconds, so the default of 5 gives 5000 ms. If the timer cannot be made,
      // the connect has no time-out.
      connect_timer_.As<cpCTimer>()->Start(connect_timeout_ * 1000, OnConnectTimer, this, kConnectTimerTag,
                                           manager ? manager->GetLock() : tvSmartPtr());
    }
  } else {
    state_ = kQoSStateConnectFailed;
    RequestClose();
  }
  // Failures are reported later through events, so the call itself still succeeds.
  return CP_OK;
}

tvResult cpCQoSContext::Connect(cpAddress address, uint32_t) { return Connect(address); }

int32_t cpCQoSContext::IndexOf(const nwIQoSNetStack* layer) const {
  for (size_t i = 0; i < layers_.size(); ++i) {
    if (layers_[i].stack == layer) return static_cast<int32_t>(i);
  }
  return -1;
}

// Data from layer i goes to layer i+1, one step nearer the socket, and data from the last layer
// goes to the send queue. An unknown layer or null data is ignored, yet the call still succeeds.
tvResult cpCQoSContext::PassDown(nwIQoSNetStack* layer, const nwDataRef* data) {
  int32_t i = IndexOf(layer);
  if (i < 0 || !data) return CP_OK;
  if (i == static_cast<int32_t>(layers_.size()) - 1) {
    QueueSend(data->data, data->length);
  } else {
    tvSmartPtr keep(layers_[i + 1].layer);
    layers_[i + 1].stack->Send(data);
  }
  return CP_OK;
}

tvResult cpCQoSContext::AddLayer(tvClassId id, uint32_t at_bottom) {
  tvSmartPtr holder;
  if (!holder.CreateInstance(id)) return CP_FAIL;
  nwIQoSNetStack* stack = nullptr;
  // stack takes no reference; the holder's reference, kept in the entry, keeps it alive.
  if (!holder.QueryInterface(IID_nwIQoSNetStack, reinterpret_cast<void**>(&stack)) || !stack) return CP_FAIL;
  stack->SetContext(this);
  LayerEntry entry{holder, stack, id};
  // For example, adding A at the bottom and then B on top gives [B, A]: B's data passes to A, and
  // A's data goes to the socket.
  if (at_bottom) {
    layers_.push_back(entry);
  } else {
    layers_.insert(layers_.begin(), entry);
  }
  return CP_OK;
}

tvResult cpCQoSContext::GetLayer(tvClassId id, tvIUnknown** out) {
  for (const LayerEntry& entry : layers_) {
    if (entry.id == id) {
      // out may be null to test only whether a layer of that class is present.
      if (out) *out = entry.layer.Get();
      return CP_OK;
    }
  }
  return CP_FAIL;
}

tvResult cpCQoSContext::EnableEvents() { return socket_ ? cpRearmSocket(socket_) : CP_FAIL; }

tvResult cpCQoSContext::RegisterHandler(uint16_t category, uint32_t message_id, nwMessageHandler handler,
                                        void* user) {
  // The dispatcher is made on the first registration and then reused.
  if (!dispatcher_ && !dispatcher_.CreateInstance(CLSID_nwCStreamDispatcher)) return CP_FAIL;
  return dispatcher_.As<nwCStreamDispatcher>()->RegisterHandler(category, message_id, handler, user);
}

tvResult cpCQoSContext::SetRemoteAddress(cpAddress address) {
  remote_ = address;
  return CP_OK;
}

tvResult cpCQoSContext::GetRemoteAddress(const cpAddress** out) {
  if (!out) return CP_FAIL;
  *out = &remote_;
  return CP_OK;
}

tvResult cpCQoSContext::Close() {
  // Closing is done once: later calls and calls before Open succeed without doing anything.
  if (state_ == kQoSStateNew || state_ == kQoSStateClosing || state_ == kQoSStateClosed) return CP_OK;
  // The manager's slot may hold the last reference: keep this object alive to the end.
  tvSmartPtr keep(this);
  StopConnectTimer();
  state_ = kQoSStateClosing;
  if (socket_) {
    cpSocketRecord* record = socket_;
    // Cleared before unregistering, so any callback during the close finds no socket, and
    // RequestClose and ConnectFailed queue nothing.
    socket_ = nullptr;
    if (cpCQoS* manager = cpCQoS::Instance()) {
      manager->UnregisterSocket(this, record);
    } else {
      cpCloseSocket(record);
    }
  }
  std::vector<LayerEntry> layers = Snapshot();
  // Layers hear OnClose from the one next to the socket up to the top, walking a copy.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) it->stack->OnClose();
  state_ = kQoSStateClosed;
  // Nothing is read any more: what was kept for later passes goes now, not when the last holder
  // lets go of the connection.
  receive_blocks_.ReleaseFree();
  return CP_OK;
}

tvResult cpCQoSContext::RequestClose() {
  // Without a socket there is nothing to carry the posted event, so the request is dropped.
  if (socket_) QueueDeferred(kQoSEventCloseRequest);
  return CP_OK;
}

tvIUnknown* cpCQoSContext::GetTopLayer() { return layers_.empty() ? nullptr : layers_.front().layer.Get(); }

tvResult cpCQoSContext::NotifyConnectedAbove(nwIQoSNetStack* layer) {
  int32_t i = IndexOf(layer);
  // The top layer (index 0) and unknown layers have nothing above them.
  if (i > 0) {
    tvSmartPtr keep(layers_[i - 1].layer);
    layers_[i - 1].stack->OnConnected();
  }
  return CP_OK;
}

int32_t cpCQoSContext::PassUp(nwIQoSNetStack* layer, const uint8_t* data, uint32_t length) {
  int32_t i = IndexOf(layer);
  // The top layer and unknown layers have no layer to pass to, so 0 bytes count as taken.
  if (i <= 0) return 0;
  tvSmartPtr keep(layers_[i - 1].layer);
  return layers_[i - 1].stack->OnReceive(data, length);
}

tvResult cpCQoSContext::GetSendBuffer(const uint8_t** bytes, uint32_t* length) {
  if (bytes) *bytes = send_.bytes;
  if (length) *length = send_.length;
  return CP_OK;
}

tvResult cpCQoSContext::SendBytes(const uint8_t* bytes, uint32_t length) {
  QueueSend(bytes, length);
  return CP_OK;
}

void cpCQoSContext::Count(uint32_t n, cpClock* start, uint32_t* bytes) {
  if (n == 0) return;
  // The first counted bytes after a rate read start the clock.
  if (*bytes == 0) cpGetClock(start);
  *bytes += n;
}

// Gives bytes per second since the first counted byte, then resets the count and the clock. For
// example, 5000 bytes over 250 ms gives 5000 * 1000 / 250 = 20000. The 64-bit product keeps large
// counts from overflowing, and 0 elapsed ms gives 0.
uint32_t cpCQoSContext::Rate(cpClock* start, uint32_t* bytes) {
  uint32_t ms = *bytes ? cpGetElapsedMs(*start) : 0;
  uint32_t rate = ms ? static_cast<uint32_t>(static_cast<uint64_t>(*bytes) * 1000 / ms) : 0;
  *bytes = 0;
  cpGetClock(start);
  return rate;
}

tvResult cpCQoSContext::GetReceiveRate(uint32_t* out) {
  if (!(flags_ & kQoSFlagCountReceive) || !out) return CP_FAIL;
  *out = Rate(&receive_rate_start_, &receive_rate_bytes_);
  return CP_OK;
}

tvResult cpCQoSContext::GetSendRate(uint32_t* out) {
  if (!(flags_ & kQoSFlagCountSend) || !out) return CP_FAIL;
  *out = Rate(&send_rate_start_, &send_rate_bytes_);
  return CP_OK;
}

tvResult cpCQoSContext::NoOperation(uint32_t, uint32_t) { return CP_OK; }

// Only entries still queued count; the buffer already taken into send_ does not.
tvResult cpCQoSContext::GetQueuedBytes(uint32_t* out) {
  if (!out) return CP_FAIL;
  uint32_t total = 0;
  for (int32_t i = 0; i < send_queue_.GetCount(); ++i) {
    auto* entry = static_cast<SendEntry*>(send_queue_.GetAt(i));
    total += entry->length - entry->sent;
  }
  *out = total;
  return CP_OK;
}

tvResult cpCQoSContext::GetHostName(const char** out) {
  if (!out) return CP_FAIL;
  *out = host_name_;
  return CP_OK;
}

tvResult cpCQoSContext::SetHostName(const char* name) {
  if (!name) return CP_FAIL;
  // At most 255 characters are copied; the 256-byte array always has room for the terminator.
  size_t n = strnlen(name, kHostNameMax);
  std::memcpy(host_name_, name, n);
  host_name_[n] = '\0';
  return CP_OK;
}

tvResult cpCQoSContext::MarkAddressGood() {
  // The cache keeps no good mark: an address is good again once its failure is 30 s old.
  if (host_name_[0] == '\0' || remote_.ip == 0 || remote_.port == 0) return CP_FAIL;
  return CP_OK;
}

tvResult cpCQoSContext::MarkAddressBad() {
  // An address never set has port 0. 0.0.0.0 itself can be marked: a resolver may answer it for
  // a host, the socket layer refuses it, and the host's other addresses must then come first.
  if (host_name_[0] == '\0' || remote_.port == 0) return CP_FAIL;
  nwCHostResolveCache::MarkAddressBad(host_name_, remote_.port, remote_.ip);
  return CP_OK;
}

void cpCQoSContext::StopConnectTimer() {
  if (!connect_timer_) return;
  connect_timer_.As<cpCTimer>()->Stop();
  connect_timer_ = nullptr;
}

// The timer firing means the connect did not finish in time.
void cpCQoSContext::OnConnectTimer(void* user) {
  auto* self = static_cast<cpCQoSContext*>(user);
  tvSmartPtr keep(self);
  self->ConnectFailed();
}

void cpCQoSContext::OnConnected() {
  if (connected_mark_ == kConnectedMark) return;
  StopConnectTimer();
  connected_mark_ = kConnectedMark;
  state_ = kQoSStateConnected;
  std::vector<LayerEntry> layers = Snapshot();
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    // Layers hear the news from the socket side up; a layer that returns false stops it from
    // reaching the layers above.
    if (!it->stack->OnConnected()) break;
  }
  // Data queued before the connect went through is written now.
  if (!SendPass()) RequestClose();
}

void cpCQoSContext::ConnectFailed() {
  state_ = kQoSStateConnectFailed;
  StopConnectTimer();
  // Layers learn of the failure only later, from the deferred event, and only while a socket
  // exists to carry it.
  if (socket_) QueueDeferred(kQoSEventConnectFailed);
}

void cpCQoSContext::QueueDeferred(uint32_t code) {
  deferred_.push_back(code);
  // Each post carries one code: OnDeferredEvent removes one code per event, oldest first.
  cpPostDeferredEvent(socket_);
}

void cpCQoSContext::NotifyLayers(uint32_t code) {
  std::vector<LayerEntry> layers = Snapshot();
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    if (!it->stack->OnNotify(code, 0)) break;
  }
}

void cpCQoSContext::OnSocketEvent(uint32_t code, uint32_t) {
  tvSmartPtr keep(this);
  switch (code) {
    case kSocketCodeConnected:
      OnConnected();
      break;
    case kSocketCodeRefused:
      ConnectFailed();
      break;
    case kSocketCodeHostUnreachable: {
      ConnectFailed();
      std::vector<LayerEntry> layers = Snapshot();
      for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        if (!it->stack->OnHostUnreachable()) break;
      }
      break;
    }
    case kSocketCodeReadable: {
      // Reads happen only once connected and outside a send pass. Any read resets the idle count.
      if (state_ != kQoSStateConnected && state_ != kQoSStateSending && state_ != kQoSStateIdle) break;
      if (!action_) break;
      idle_periods_ = 0;
      state_ = kQoSStateReceiving;
      uint32_t n = action_->OnReadable();
      if (flags_ & kQoSFlagCountReceive) Count(n, &receive_rate_start_, &receive_rate_bytes_);
      // Goes back to Idle only if nothing changed the state during the read.
      if (state_ == kQoSStateReceiving) state_ = kQoSStateIdle;
      if (n > 0) DeliverReceived();
      break;
    }
    case kSocketCodeWritable:
      if (!send_.bytes) TakeUpNext();
      if (!SendPass()) RequestClose();
      break;
    case kSocketCodeClosed:
      Close();
      break;
    default:
      break;
  }
}

void cpCQoSContext::OnDeferredEvent(uint64_t record_serial) {
  // A missing socket or a different serial means the event was posted for a closed or earlier
  // socket record.
  if (!socket_ || socket_->serial != record_serial || deferred_.empty()) return;
  tvSmartPtr keep(this);
  uint32_t code = deferred_.front();
  deferred_.pop_front();
  switch (code) {
    case kQoSEventIdleTimeout:
      // Reads between queueing and delivery reset the count, so the time-out is checked again
      // here. Event codes double as their enabling flag bits.
      if (idle_periods_ >= idle_timeout_ && (flags_ & kQoSEventIdleTimeout)) {
        MarkAddressBad();
        NotifyLayers(kQoSEventIdleTimeout);
      }
      break;
    case kQoSEventConnectFailed:
      // A connect that succeeded after the failure was queued, such as a late timer, wins.
      if (!(flags_ & kQoSEventConnectFailed) || connected_mark_ == kConnectedMark) break;
      MarkAddressBad();
      NotifyLayers(kQoSEventConnectFailed);
      Close();
      break;
    default:
      // A close request closes the connection even when its flag bit is off; only the notice
      // depends on the flag.
      if (flags_ & code) NotifyLayers(code);
      if (code == kQoSEventCloseRequest) Close();
      break;
  }
}

void cpCQoSContext::PeriodStep() {
  receive_blocks_.EndPeriod();
  if (action_) {
    action_->EndPeriod();
    // Both flags are taken: a connection blocked both ways must get both directions going again.
    bool receive_blocked = action_->TakeReceiveBlocked();
    bool send_blocked = action_->TakeSendBlocked();
    // A connected socket is selected again at every period end, not only when blocked: an answer
    // whose read notice was taken without a read gets no other notice. It comes before the idle
    // time-out is queued, so a waiting answer is read first and the time-out finds the count reset.
    if (receive_blocked || send_blocked || IsConnected()) EnableEvents();
  }
  // The post-increment queues the time-out once, on the step that finds the count equal to the
  // limit. With the default 60, that is the 61st period without a read, and the count is then 61,
  // which passes the check of at least 60.
  uint32_t before = idle_periods_++;
  if (before == idle_timeout_ && (flags_ & kQoSEventIdleTimeout)) QueueDeferred(kQoSEventIdleTimeout);
}

bool cpCQoSContext::IsConnected() const {
  return state_ == kQoSStateConnected || state_ == kQoSStateSending || state_ == kQoSStateReceiving ||
         state_ == kQoSStateIdle;
}

void cpCQoSContext::DeliverReceived() {
  if (state_ == kQoSStateClosing || state_ == kQoSStateClosed || !receive_.bytes) return;
  tvSmartPtr keep(this);
  int32_t consumed;
  if (!layers_.empty()) {
    // A copy, so the entry stays usable even if the layer changes layers_ during the call.
    LayerEntry lowest = layers_.back();
    consumed = lowest.stack->OnReceive(receive_.bytes, receive_.used);
  } else if (dispatcher_) {
    tvSmartPtr dispatcher = dispatcher_;
    dispatcher.As<nwCStreamDispatcher>()->Dispatch(receive_.bytes, receive_.used, &consumed);
  } else {
    return;
  }
  // A negative count, or a count larger than what was offered, is treated as a broken stream.
  if (consumed < 0 || static_cast<uint32_t>(consumed) > receive_.used) {
    Close();
  } else if (static_cast<uint32_t>(consumed) == receive_.used) {
    // Freed for the connection; its memory serves the next read pass, if one can still come.
    receive_blocks_.Give(receive_.bytes);
    receive_ = cpReceiveBuffer{};
    // If the connection closed during delivery, Close's release ran before this buffer was
    // returned, so it is released now.
    if (state_ == kQoSStateClosed) receive_blocks_.ReleaseFree();
  } else if (consumed > 0) {
    // A partial take moves the rest to the front. For example, with 100 bytes used and 30 taken,
    // 70 bytes move and used becomes 70. A take of 0 keeps everything for the next read.
    std::memmove(receive_.bytes, receive_.bytes + consumed, receive_.used - consumed);
    receive_.used -= static_cast<uint32_t>(consumed);
  }
}

void cpCQoSContext::QueueSend(const uint8_t* bytes, uint32_t length) {
  if (state_ == kQoSStateConnectFailed || state_ == kQoSStateClosing || state_ == kQoSStateClosed) return;
  if (!bytes && length) return;
  // Always allocates at least one byte, because a null send_.bytes means no current buffer, and an
  // empty entry must still be taken up.
  auto* entry = new SendEntry{new uint8_t[length ? length : 1], 0, length};
  if (length) std::memcpy(entry->bytes, bytes, length);
  send_queue_.AddTail(entry);
  if (!send_.bytes) TakeUpNext();
  if (!SendPass()) RequestClose();
}

void cpCQoSContext::TakeUpNext() {
  if (send_.bytes) return;
  if (send_queue_.GetCount() == 0) {
    if (flags_ & kQoSEventSendDrained) NotifyLayers(kQoSEventSendDrained);
    return;
  }
  auto* entry = static_cast<SendEntry*>(send_queue_.RemoveAt(0));
  // The entry's bytes now belong to send_ and are freed by FreeCurrentSend.
  send_ = cpSendBuffer{entry->bytes, entry->sent, entry->length};
  delete entry;
}

void cpCQoSContext::FreeCurrentSend() {
  delete[] send_.bytes;
  send_ = cpSendBuffer{};
}

bool cpCQoSContext::SendPass() {
  if (!socket_ || !send_.bytes || !action_) return true;
  // Data waits in the queue until connected. Sending is left out, so a call nested inside a pass
  // returns at once.
  if (state_ != kQoSStateConnected && state_ != kQoSStateReceiving && state_ != kQoSStateIdle) return true;
  tvSmartPtr keep(this);
  state_ = kQoSStateSending;
  bool ok = true;
  while (send_.bytes) {
    uint32_t sent = 0;
    ok = action_->OnWritable(&sent);
    if (flags_ & kQoSFlagCountSend) Count(sent, &send_rate_start_, &send_rate_bytes_);
    if (send_.sent >= send_.length) FreeCurrentSend();
    // An unfinished buffer means the socket took less than offered; the next writable event
    // continues it.
    if (!ok || send_.bytes) break;
    TakeUpNext();
  }
  // Returning false makes every caller request a close.
  if (state_ == kQoSStateSending) state_ = kQoSStateIdle;
  return ok;
}
