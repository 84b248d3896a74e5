/*
 * Answers whether the machine has a usable network interface, unless a probe installed through
 * SetNetworkStateProbe overrides the answer.
 */
#include "platform/network_state.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <memory>
#include <mutex>

namespace platform {
namespace {

std::mutex g_probe_mutex;
// Held by shared_ptr so IsNetworkConnected copies it under the lock and calls it outside; a
// concurrent replace cannot destroy a probe that is running.
std::shared_ptr<NetworkStateProbe> g_probe;

}  // namespace

bool SystemHasNetworkInterface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool connected = false;
  for (ifaddrs* it = list; it != nullptr && !connected; it = it->ifa_next) {
    unsigned flags = it->ifa_flags;
    // The loop ends at the first interface that is up, running and not loopback.
    connected = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
  }
  freeifaddrs(list);
  return connected;
}

bool IsNetworkConnected() {
  std::shared_ptr<NetworkStateProbe> probe;
  {
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    probe = g_probe;
  }
  if (probe && *probe) return (*probe)();
  return SystemHasNetworkInterface();
}

void SetNetworkStateProbe(NetworkStateProbe probe) {
  std::lock_guard<std::mutex> lock(g_probe_mutex);
  g_probe = probe ? std::make_shared<NetworkStateProbe>(std::move(probe)) : nullptr;
}

}  // namespace platform
