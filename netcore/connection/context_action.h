#pragma once
// Bandwidth actions: the part of a connection that makes the send and receive calls on its
// non-blocking socket, either without limit or within allowances per 1000 ms period that the
// connection's period step refills. The connection owns its action and binds it to its buffers.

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

// The memory of receive blocks a connection has freed, kept for its next read passes. A pass that
// doubles its buffer up to tens of MiB would otherwise take fresh pages from the system for every
// doubling and hand them all back at the delivery, pass after pass, and a reader that has fallen
// behind a link would pay the most exactly when it can least afford it. At most two blocks are
// kept (the buffer's and the one it doubles into); a block may be larger than the capacity it
// serves. A kept block that served no request of more than half its size in a whole period goes
// back, so one large pass does not hold its memory for the rest of the connection.
class cpReceiveBlocks {
 public:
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
  // Frees every kept block that holds no buffer: no later pass will ask for one.
  void ReleaseFree();

  // Tests.
  uint64_t kept_bytes() const;

 private:
  struct Kept {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    bool lent = false;
    bool needed = false;  // served a request of more than half its size this period
  };
  Kept kept_[2];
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
