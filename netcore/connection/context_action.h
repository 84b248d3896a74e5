#pragma once
// Bandwidth actions: the part of a connection that makes the send and receive calls on its
// non-blocking socket, either without limit or within allowances per 1000 ms period that the
// connection's period step refills. The connection owns its action and binds it to its buffers.

#include <cstddef>
#include <cstdint>

struct cpSocketRecord;

// The connection's current send buffer and its receive buffer, which the action fills.
struct cpSendBuffer {
  uint8_t* bytes = nullptr;
  uint32_t sent = 0;
  uint32_t length = 0;
};
struct cpReceiveBuffer {
  uint8_t* bytes = nullptr;
  uint32_t used = 0;
  uint32_t capacity = 0;
};

// The memory a connection's read passes grow their receive buffer in, kept for its next passes.
// A pass doubles its buffer through a ladder of blocks (1 KiB, 2 KiB, ... up to tens of MiB on a
// reader that fell behind), copying the old bytes into each new block. The whole ladder runs in
// two regions: a capacity whose binary logarithm is even in one, odd in the other, so each doubling
// copies from one region into the other and a pass like an earlier one touches no fresh page. A
// region grows in place (its pages stay) and is kept while passes keep coming; it shrinks to
// what the last kQuietPeriods periods asked of it, so it goes after that many quiet periods, and
// every free region goes when the connection closes. Large regions ask for huge pages. Kept
// memory is poisoned for AddressSanitizer, so a late touch of a freed buffer is still reported.
class cpReceiveBlocks {
 public:
  static constexpr uint32_t kQuietPeriods = 4;

  cpReceiveBlocks() = default;
  ~cpReceiveBlocks();
  cpReceiveBlocks(const cpReceiveBlocks&) = delete;
  cpReceiveBlocks& operator=(const cpReceiveBlocks&) = delete;

  // A block of at least `capacity` bytes, whose contents are undefined.
  uint8_t* Take(uint32_t capacity);
  // Frees a block that Take handed out (null: nothing).
  void Give(uint8_t* bytes);
  // At each bandwidth period's end.
  void EndPeriod();
  // Frees every kept region that holds no buffer: no later pass will ask for one.
  void ReleaseFree();

  // Tests.
  uint64_t kept_bytes() const;
  // How often memory was asked of the system for a block.
  uint64_t allocations() const { return allocations_; }

 private:
  struct Region {
    uint8_t* bytes = nullptr;
    size_t size = 0;  // mapped, whole pages
    bool lent = false;
    uint32_t lent_capacity = 0;  // what the buffer in it was taken for
    uint32_t asked[kQuietPeriods] = {};  // the largest capacity taken in each of the last periods
  };
  // Grows a free region to hold `capacity` bytes; false when the system refuses.
  bool Grow(Region* r, uint32_t capacity);
  // Gives a free region's pages beyond `size` back (0: all of it).
  void Shrink(Region* r, size_t size);

  Region regions_[2];
  uint32_t period_ = 0;  // the slot of `asked` that the current period fills
  uint64_t allocations_ = 0;
};

class cpCQoSContextAction {
 public:
  static constexpr uint32_t kReadBlock = 1024;
  static constexpr uint32_t kSendChunk = 4096;
  static constexpr uint32_t kUnlimitedReadCap = 0x100000;  // per read pass

  virtual uint32_t GetType() = 0;
  // Reads the socket into the receive buffer; returns the bytes read in this pass.
  virtual uint32_t OnReadable() = 0;
  // Sends from the current send buffer; false on a failure other than would-block.
  virtual bool OnWritable(uint32_t* sent) = 0;
  virtual bool TakeSendBlocked() = 0;
  virtual bool TakeReceiveBlocked() = 0;
  virtual void SetLimit(uint32_t direction, const uint32_t* value);
  virtual void EndPeriod();
  virtual ~cpCQoSContextAction() = default;

  // The record is read through the connection's own field, which Close empties. Receive blocks
  // come from `blocks` when given, else straight from the heap.
  void Bind(cpSendBuffer* send, cpReceiveBuffer* receive, cpSocketRecord* const* socket,
            cpReceiveBlocks* blocks = nullptr) {
    send_ = send;
    receive_ = receive;
    socket_ = socket;
    blocks_ = blocks;
  }

 protected:
  cpSocketRecord* socket() const { return socket_ ? *socket_ : nullptr; }
  uint8_t* NewBlock(uint32_t capacity);
  void FreeBlock(uint8_t* bytes);
  void EnsureReceiveBuffer();
  void AppendReceived(const uint8_t* bytes, uint32_t n);

  cpSendBuffer* send_ = nullptr;
  cpReceiveBuffer* receive_ = nullptr;
  cpSocketRecord* const* socket_ = nullptr;
  cpReceiveBlocks* blocks_ = nullptr;
};

class cpCQoSHighContextAction : public cpCQoSContextAction {
 public:
  uint32_t GetType() override;
  uint32_t OnReadable() override;
  bool OnWritable(uint32_t* sent) override;
  bool TakeSendBlocked() override { return false; }
  bool TakeReceiveBlocked() override { return false; }
};

class cpCQoSLowContextAction : public cpCQoSContextAction {
 public:
  uint32_t OnReadable() override;
  bool OnWritable(uint32_t* sent) override;
  bool TakeSendBlocked() override;
  bool TakeReceiveBlocked() override;
  virtual uint32_t AcquireReceive(uint32_t n) = 0;
  virtual uint32_t AcquireSend(uint32_t n) = 0;
  virtual void ReturnReceive(uint32_t n) = 0;
  virtual void ReturnSend(uint32_t n) = 0;

 protected:
  uint8_t send_blocked_ = 0;
  uint8_t receive_blocked_ = 0;
};

class cpCQoSOwnContextAction : public cpCQoSLowContextAction {
 public:
  uint32_t GetType() override;
  void SetLimit(uint32_t direction, const uint32_t* value) override;
  void EndPeriod() override;
  uint32_t AcquireReceive(uint32_t n) override;
  uint32_t AcquireSend(uint32_t n) override;
  void ReturnReceive(uint32_t n) override;
  void ReturnSend(uint32_t n) override;

  uint32_t receive_allowance() const { return receive_allowance_; }
  uint32_t send_allowance() const { return send_allowance_; }

 protected:
  uint32_t receive_limit_ = 0;
  uint32_t send_limit_ = 0;
  uint32_t receive_allowance_ = 0;
  uint32_t send_allowance_ = 0;
  uint32_t receive_used_ = 0;
  uint32_t send_used_ = 0;
};

class cpCQoSOwnReceiveOnlyContextAction : public cpCQoSOwnContextAction {
 public:
  uint32_t GetType() override;
  uint32_t AcquireSend(uint32_t n) override { return n; }
  void ReturnSend(uint32_t) override {}
};

// The action of a type, or null for a type no action has.
cpCQoSContextAction* CreateQoSContextAction(uint32_t type);
bool IsQoSContextActionType(uint32_t type);
