#pragma once
// The global library lock, reached through the connection manager that shares it. Every part of
// the library takes it this way.

#include "connection/qos.h"
#include "object/smart_ptr.h"

// Empty while the network core is down; locking an empty holder does nothing. The lock lives as
// long as the core: code that runs inside the core (the manager's operations, socket callbacks,
// timers) may lock it for a scope straight from the returned holder, as in
// `cpCMutexLock lock(GlobalLock());`, which keeps no reference of its own. Code that may outlive
// the core keeps the holder for as long as it holds the lock.
inline tvSmartPtr GlobalLock() {
  cpCQoS* qos = cpCQoS::Instance();
  return qos != nullptr ? qos->GetLock() : tvSmartPtr();
}
