#pragma once
// The base interface of every network-core object, and the plain reference-counting mix-in.

#include <atomic>
#include <cstdint>

#include "object/result_codes.h"

inline constexpr uint32_t IID_nwIQoSNetStack = 0x2016;

class tvIUnknown {
 public:
  virtual tvResult AddRef() = 0;
  virtual tvResult Release() = 0;
  // Hands out a plain pointer: no reference is taken for the caller.
  virtual tvResult QueryInterface(uint32_t iid, void** out) = 0;
  virtual ~tvIUnknown() = default;
};

// Plain counting, for objects touched only under the global library lock. The count starts at 0:
// the holder that creates the object takes the first reference.
template <class Interface>
class tvTRefCounted : public Interface {
 public:
  tvResult AddRef() override {
    ++ref_count_;
    return TV_OK;
  }
  tvResult Release() override {
    if (--ref_count_ == 0) delete this;
    return TV_OK;
  }
  tvResult QueryInterface(uint32_t, void**) override { return TV_E_NOINTERFACE; }
  uint32_t ref_count() const { return ref_count_; }

 private:
  uint32_t ref_count_ = 0;
};

// Interlocked counting, for objects released from more than one thread.
template <class Interface>
class tvTAtomicRefCounted : public Interface {
 public:
  tvResult AddRef() override {
    ref_count_.fetch_add(1, std::memory_order_relaxed);
    return TV_OK;
  }
  tvResult Release() override {
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    return TV_OK;
  }
  tvResult QueryInterface(uint32_t, void**) override { return TV_E_NOINTERFACE; }
  uint32_t ref_count() const { return ref_count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> ref_count_{0};
};
