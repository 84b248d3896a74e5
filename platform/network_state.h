#pragma once
// Whether the machine has a network connection: an interface that is up, running and not
// loopback. Tests replace the answer, since test machines often have only loopback.

#include <functional>

namespace platform {

bool IsNetworkConnected();

// The system's own answer (getifaddrs), whatever probe is installed.
bool SystemHasNetworkInterface();

// Tests: replaces the answer (null restores the system's). Safe to call from any thread.
using NetworkStateProbe = std::function<bool()>;
void SetNetworkStateProbe(NetworkStateProbe probe);

}  // namespace platform
