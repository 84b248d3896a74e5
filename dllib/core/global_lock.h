#pragma once
// The global library lock, reached through the connection manager that shares it. Every part of
// the library takes it this way.

#include "connection/qos.h"
#include "object/smart_ptr.h"

// Empty while the network core is down; locking an empty holder does nothing. The holder keeps the
// lock alive for as long as the caller holds it.
inline tvSmartPtr GlobalLock() {
  cpCQoS* qos = cpCQoS::Instance();
  return qos != nullptr ? qos->GetLock() : tvSmartPtr();
}
