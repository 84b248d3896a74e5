#pragma once
// What the data sessions share: the statuses they judge and the global library lock, which they
// reach through the connection manager.

#include <cstdint>

#include "connection/qos.h"
#include "object/smart_ptr.h"

namespace datasession {

inline constexpr uint32_t kStatusOk = 200;
inline constexpr uint32_t kStatusFound = 302;
inline constexpr uint32_t kStatusSeeOther = 303;

// Empty while the network core is down; locking an empty holder does nothing.
inline tvSmartPtr GlobalLock() {
  cpCQoS* qos = cpCQoS::Instance();
  return qos ? qos->GetLock() : tvSmartPtr();
}

}  // namespace datasession
