#pragma once
// A holder of one reference to a tvIUnknown; also creates objects by class id.

#include "object/class_ids.h"
#include "object/unknown.h"

class tvSmartPtr {
 public:
  tvSmartPtr() = default;
  tvSmartPtr(tvIUnknown* p) : p_(p) {  // NOLINT: implicit, as holders are built from raw pointers
    if (p_) p_->AddRef();
  }
  tvSmartPtr(const tvSmartPtr& other) : tvSmartPtr(other.p_) {}
  virtual ~tvSmartPtr() {
    if (p_) p_->Release();
  }

  tvSmartPtr& operator=(tvIUnknown* p) {
    if (p == p_) return *this;
    // Take the new reference before dropping the old: the new object may be kept alive only by
    // the old one.
    if (p) p->AddRef();
    tvIUnknown* old = p_;
    p_ = p;
    if (old) old->Release();
    return *this;
  }
  tvSmartPtr& operator=(const tvSmartPtr& other) { return *this = other.p_; }

  tvIUnknown* Get() const { return p_; }
  // The held pointer as the interface it was created as (see tvCreateObject).
  template <class T>
  T* As() const {
    return static_cast<T*>(p_);
  }
  explicit operator bool() const { return p_ != nullptr; }

  bool QueryInterface(uint32_t iid, void** out) const {
    if (!p_) return false;
    return !tvFailed(p_->QueryInterface(iid, out));
  }

  bool CreateInstance(tvClassId id) {
    *this = nullptr;
    tvIUnknown* object = tvCreateObject(id);
    if (!object) return false;
    *this = object;
    return true;
  }

 private:
  tvIUnknown* p_ = nullptr;
};
