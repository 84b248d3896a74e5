#include "connection/context_action.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>  // no-op macros outside AddressSanitizer builds
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include "connection/qos_context.h"
#include "socket/socket.h"

namespace {

size_t WholePages(size_t n) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

constexpr size_t kHugePagesFrom = 4u << 20;

// The region a rung of the doubling ladder lives in: each doubling moves to the other one.
int RegionOf(uint32_t capacity) { return std::bit_width(capacity) & 1; }

}  // namespace

cpReceiveBlocks::~cpReceiveBlocks() {
  for (Region& r : regions_) Shrink(&r, 0);
}

uint8_t* cpReceiveBlocks::Take(uint32_t capacity) {
  Region& r = regions_[RegionOf(capacity)];
  if (r.lent || (r.size < capacity && !Grow(&r, capacity))) {
    // Only a buffer taken beside the ladder lands here: it comes from the heap and goes back to it.
    ++allocations_;
    return new uint8_t[capacity];
  }
  r.lent = true;
  r.lent_capacity = capacity;
  r.asked[period_] = std::max(r.asked[period_], capacity);
  ASAN_UNPOISON_MEMORY_REGION(r.bytes, capacity);
  return r.bytes;
}

void cpReceiveBlocks::Give(uint8_t* bytes) {
  if (!bytes) return;
  for (Region& r : regions_) {
    if (r.lent && r.bytes == bytes) {
      r.lent = false;
      // A buffer held across periods counts as asked for until it is given back.
      r.asked[period_] = std::max(r.asked[period_], r.lent_capacity);
      ASAN_POISON_MEMORY_REGION(r.bytes, r.size);
      return;
    }
  }
  delete[] bytes;
}

void cpReceiveBlocks::EndPeriod() {
  period_ = (period_ + 1) % kQuietPeriods;
  for (Region& r : regions_) {
    r.asked[period_] = 0;
    if (!r.lent) Shrink(&r, WholePages(*std::max_element(std::begin(r.asked), std::end(r.asked))));
  }
}

void cpReceiveBlocks::ReleaseFree() {
  for (Region& r : regions_) {
    if (!r.lent) Shrink(&r, 0);
  }
}

uint64_t cpReceiveBlocks::kept_bytes() const {
  uint64_t total = 0;
  for (const Region& r : regions_) total += r.size;
  return total;
}

bool cpReceiveBlocks::Grow(Region* r, uint32_t capacity) {
  const size_t size = WholePages(capacity);
  void* bytes;
  if (r->bytes) {
    // Moving keeps the pages already touched: only the added ones are fresh.
    ASAN_UNPOISON_MEMORY_REGION(r->bytes, r->size);
    bytes = mremap(r->bytes, r->size, size, MREMAP_MAYMOVE);
  } else {
    bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (bytes == MAP_FAILED) {
    if (r->bytes) ASAN_POISON_MEMORY_REGION(r->bytes, r->size);
    return false;
  }
  ++allocations_;
  r->bytes = static_cast<uint8_t*>(bytes);
  r->size = size;
  // A large region is first touched in the middle of a pass, on a thread that may be starved:
  // huge pages make that a few faults instead of thousands. Only advice; refused, nothing changes.
  if (size >= kHugePagesFrom) madvise(r->bytes, r->size, MADV_HUGEPAGE);
  ASAN_POISON_MEMORY_REGION(r->bytes, r->size);
  return true;
}

void cpReceiveBlocks::Shrink(Region* r, size_t size) {
  if (!r->bytes || size >= r->size) return;
  // Unpoisoned first: the sanitizer's view of these addresses must not outlive the mapping.
  ASAN_UNPOISON_MEMORY_REGION(r->bytes + size, r->size - size);
  munmap(r->bytes + size, r->size - size);
  if (size == 0) {
    *r = Region{};
  } else {
    r->size = size;
  }
}

void cpCQoSContextAction::SetLimit(uint32_t, const uint32_t*) {}
void cpCQoSContextAction::EndPeriod() {}

uint8_t* cpCQoSContextAction::NewBlock(uint32_t capacity) {
  return blocks_ ? blocks_->Take(capacity) : new uint8_t[capacity];
}

void cpCQoSContextAction::FreeBlock(uint8_t* bytes) {
  if (blocks_) {
    blocks_->Give(bytes);
  } else {
    delete[] bytes;
  }
}

void cpCQoSContextAction::EnsureReceiveBuffer() {
  if (receive_->bytes) return;
  receive_->bytes = NewBlock(kReadBlock);
  receive_->used = 0;
  receive_->capacity = kReadBlock;
}

void cpCQoSContextAction::AppendReceived(const uint8_t* bytes, uint32_t n) {
  uint64_t need = static_cast<uint64_t>(receive_->used) + n;
  if (need > receive_->capacity) {
    uint64_t capacity = receive_->capacity ? receive_->capacity : kReadBlock;
    while (capacity < need) capacity *= 2;
    uint8_t* grown = NewBlock(static_cast<uint32_t>(capacity));
    if (receive_->used) std::memcpy(grown, receive_->bytes, receive_->used);
    FreeBlock(receive_->bytes);
    receive_->bytes = grown;
    receive_->capacity = static_cast<uint32_t>(capacity);
  }
  std::memcpy(receive_->bytes + receive_->used, bytes, n);
  receive_->used += n;
}

uint32_t cpCQoSHighContextAction::GetType() { return kQoSActionHigh; }

uint32_t cpCQoSHighContextAction::OnReadable() {
  cpSocketRecord* record = socket();
  if (!record) return 0;
  EnsureReceiveBuffer();
  uint8_t block[kReadBlock];
  uint32_t total = 0;
  // Beyond 1 MiB the layers get what is there first; the rest waits for the next readable event.
  // Every notice still receives once: only a receive call brings the next notice, so a layer
  // that holds 1 MiB unconsumed would otherwise never hear of the bytes behind it.
  do {
    uint32_t n = 0;
    if (tvFailed(cpReceive(record, block, kReadBlock, &n))) break;
    AppendReceived(block, n);
    total += n;
  } while (receive_->used < kUnlimitedReadCap);
  return total;
}

bool cpCQoSHighContextAction::OnWritable(uint32_t* sent) {
  *sent = 0;
  cpSocketRecord* record = socket();
  if (!send_->bytes || send_->length == 0 || !record) return true;
  while (send_->sent < send_->length) {
    uint32_t chunk = std::min(send_->length - send_->sent, kSendChunk);
    uint32_t n = 0;
    tvResult r = cpSend(record, send_->bytes + send_->sent, chunk, &n);
    if (tvFailed(r)) {
      if (tvIsWouldBlock(r)) break;
      return false;
    }
    if (n == 0) break;  // nothing taken: wait for the next writable notice
    *sent += n;
    send_->sent += n;
    if (send_->sent >= send_->length) {
      cpRearmSocket(record);
      return true;
    }
  }
  cpRearmSocket(record);
  return true;
}

uint32_t cpCQoSLowContextAction::OnReadable() {
  cpSocketRecord* record = socket();
  if (!record) return 0;
  EnsureReceiveBuffer();
  uint8_t block[kReadBlock];
  uint32_t total = 0;
  for (;;) {
    uint32_t granted = AcquireReceive(kReadBlock);
    if (granted == 0) {
      // No receive call now means no new read notice: the period end re-arms the socket.
      receive_blocked_ = 1;
      return total;
    }
    uint32_t n = 0;
    if (tvFailed(cpReceive(record, block, granted, &n))) {
      ReturnReceive(granted);
      return total;
    }
    if (granted > n) ReturnReceive(granted - n);
    AppendReceived(block, n);
    total += n;
  }
}

bool cpCQoSLowContextAction::OnWritable(uint32_t* sent) {
  *sent = 0;
  cpSocketRecord* record = socket();
  if (send_blocked_) return true;
  if (!send_->bytes || send_->length == 0 || !record) return true;
  while (send_->sent < send_->length) {
    uint32_t chunk = std::min(send_->length - send_->sent, kSendChunk);
    uint32_t granted = AcquireSend(chunk);
    if (granted == 0) {
      send_blocked_ = 1;
      return true;
    }
    uint32_t n = 0;
    tvResult r = cpSend(record, send_->bytes + send_->sent, granted, &n);
    // A send that took nothing gives its grant back; a partial one is charged the whole grant.
    if (tvFailed(r) || n == 0) ReturnSend(granted);
    if (tvFailed(r)) {
      if (tvIsWouldBlock(r)) break;
      return false;
    }
    if (n == 0) break;
    *sent += n;
    send_->sent += n;
    if (send_->sent >= send_->length) {
      cpRearmSocket(record);
      return true;
    }
  }
  cpRearmSocket(record);
  return true;
}

bool cpCQoSLowContextAction::TakeSendBlocked() {
  bool was = send_blocked_ != 0;
  send_blocked_ = 0;
  return was;
}

bool cpCQoSLowContextAction::TakeReceiveBlocked() {
  bool was = receive_blocked_ != 0;
  receive_blocked_ = 0;
  return was;
}

uint32_t cpCQoSOwnContextAction::GetType() { return kQoSActionOwn; }

void cpCQoSOwnContextAction::SetLimit(uint32_t direction, const uint32_t* value) {
  if (!value) return;
  if (direction == kQoSDirectionReceive) receive_limit_ = *value;
  if (direction == kQoSDirectionSend) send_limit_ = *value;
}

void cpCQoSOwnContextAction::EndPeriod() {
  receive_used_ = 0;
  send_used_ = 0;
  receive_allowance_ = receive_limit_;
  send_allowance_ = send_limit_;
}

uint32_t cpCQoSOwnContextAction::AcquireReceive(uint32_t n) {
  uint32_t g = std::min(n, receive_allowance_);
  receive_allowance_ -= g;
  receive_used_ += g;
  return g;
}

uint32_t cpCQoSOwnContextAction::AcquireSend(uint32_t n) {
  uint32_t g = std::min(n, send_allowance_);
  send_allowance_ -= g;
  send_used_ += g;
  return g;
}

void cpCQoSOwnContextAction::ReturnReceive(uint32_t n) {
  receive_allowance_ += n;
  receive_used_ -= n;
}

void cpCQoSOwnContextAction::ReturnSend(uint32_t n) {
  send_allowance_ += n;
  send_used_ -= n;
}

uint32_t cpCQoSOwnReceiveOnlyContextAction::GetType() { return kQoSActionOwnReceiveOnly; }

cpCQoSContextAction* CreateQoSContextAction(uint32_t type) {
  switch (type) {
    case kQoSActionHigh:
      return new cpCQoSHighContextAction;
    case kQoSActionOwn:
      return new cpCQoSOwnContextAction;
    case kQoSActionOwnReceiveOnly:
      return new cpCQoSOwnReceiveOnlyContextAction;
    default:
      return nullptr;
  }
}

bool IsQoSContextActionType(uint32_t type) {
  return type == kQoSActionHigh || type == kQoSActionOwn || type == kQoSActionOwnReceiveOnly;
}
