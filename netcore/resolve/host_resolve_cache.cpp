/*
 * Keeps one list of IPv4 addresses per host:port in a process-wide singleton, guarded by its own
 * mutex. Resolve creates an entry or refreshes one at least kRefreshSeconds old, then hands out
 * the front record's address. MarkAddressBad moves a known address to the back with a failure
 * stamp. Refresh keeps such records behind the fresh answer for kFailureMemorySeconds, so each
 * address appears once. The resolver can be swapped in tests.
 */
#include "resolve/host_resolve_cache.h"

#include <algorithm>
#include <cstdio>

#include "socket/socket.h"
#include "timer/clock.h"

namespace {

// Used whenever resolver_ is null, which is its state until SetResolverForTesting sets it.
nwHostResolver g_system_resolver = &cpGetHostAddresses;

// now starts at 0, so 0 is returned if the call does not write it.
uint32_t NowSeconds() {
  uint32_t now = 0;
  cpGetTimeSeconds(&now);
  return now;
}

}  // namespace

nwCHostResolveCache& nwCHostResolveCache::Instance() {
  static nwCHostResolveCache cache;
  return cache;
}

// Host text, a colon, then the decimal port: "two" and 80 give "two:80", and a null host gives
// ":80". Sixteen bytes fit the colon, a sign, ten digits and the terminator.
std::string nwCHostResolveCache::Key(const char* host, int32_t port) {
  std::string key = host ? host : "";
  char text[16];
  std::snprintf(text, sizeof(text), ":%d", port);
  return key + text;
}

// Splits the old records into recent failures and everything else, which is discarded. Example:
// the list is B, A (A failed 10 s ago) and the resolver answers A, B. A is skipped as a recent
// failure, B is kept, and A is appended, giving B, A. Recent failures are appended even when the
// resolver no longer names them.
void nwCHostResolveCache::Refresh(Entry& entry) {
  const uint32_t now = NowSeconds();
  std::vector<Record> recent_failures;
  for (const Record& r : entry.records) {
    // Unsigned: a clock set back wraps the difference and the failure counts as old.
    if (r.failed_time != 0 && now - r.failed_time <= kFailureMemorySeconds) recent_failures.push_back(r);
  }
  std::vector<uint32_t> answer;
  // Only the filled vector is used; an empty answer leaves only the recent failures, possibly
  // nothing.
  nwHostResolver resolve = resolver_ ? resolver_ : g_system_resolver;
  resolve(entry.host.c_str(), &answer);
  std::vector<Record> records;
  for (uint32_t address : answer) {
    bool failed_recently = std::any_of(recent_failures.begin(), recent_failures.end(),
                                       [&](const Record& r) { return r.address == address; });
    // Collapses an address the resolver lists twice into one record.
    bool listed = std::any_of(records.begin(), records.end(), [&](const Record& r) { return r.address == address; });
    if (!failed_recently && !listed) records.push_back({address, 0});
  }
  records.insert(records.end(), recent_failures.begin(), recent_failures.end());
  entry.records = std::move(records);
  // Stamped even for an empty answer, so an unresolvable name is asked again only after
  // kRefreshSeconds.
  entry.resolve_time = now;
}

bool nwCHostResolveCache::Resolve(const char* host, int32_t port, uint32_t* address) {
  // Zeroed first so every false return leaves 0 when address is not null.
  if (address) *address = 0;
  if (host == nullptr || address == nullptr) return false;
  nwCHostResolveCache& cache = Instance();
  std::lock_guard<std::mutex> lock(cache.mutex_);
  const std::string key = Key(host, port);
  auto it = cache.entries_.find(key);
  if (it == cache.entries_.end()) {
    it = cache.entries_.emplace(key, Entry{host, port, 0, {}}).first;
    cache.Refresh(it->second);
  } else if (NowSeconds() - it->second.resolve_time >= kRefreshSeconds) {
    cache.Refresh(it->second);
  }
  if (it->second.records.empty()) return false;
  *address = it->second.records.front().address;
  return true;
}

// Never creates an entry. For example, A, B with A marked gives B, A, where A carries the current
// time.
void nwCHostResolveCache::MarkAddressBad(const char* host, int32_t port, uint32_t address) {
  if (host == nullptr) return;
  nwCHostResolveCache& cache = Instance();
  std::lock_guard<std::mutex> lock(cache.mutex_);
  auto it = cache.entries_.find(Key(host, port));
  if (it == cache.entries_.end()) return;
  std::vector<Record>& records = it->second.records;
  auto r = std::find_if(records.begin(), records.end(), [&](const Record& x) { return x.address == address; });
  if (r == records.end()) return;
  // Built before the erase, which invalidates r.
  Record moved{address, NowSeconds()};
  records.erase(r);
  records.push_back(moved);
}

void nwCHostResolveCache::SetResolverForTesting(nwHostResolver resolver) {
  nwCHostResolveCache& cache = Instance();
  std::lock_guard<std::mutex> lock(cache.mutex_);
  cache.resolver_ = resolver;
}

void nwCHostResolveCache::ClearForTesting() {
  nwCHostResolveCache& cache = Instance();
  std::lock_guard<std::mutex> lock(cache.mutex_);
  cache.entries_.clear();
}
