#pragma once
// The one process-wide host:port resolution cache. Each pair is resolved at most every 5
// seconds; an address that just failed goes to the back of its list and stays there for 30
// seconds, so the next attempt tries another address of the host first.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "object/result_codes.h"

// The system resolver as the cache calls it: every IPv4 address of the name, in the answer's
// order (network byte order); no addresses when the name does not resolve.
using nwHostResolver = tvResult (*)(const char* name, std::vector<uint32_t>* addresses);

class nwCHostResolveCache {
 public:
  static constexpr uint32_t kRefreshSeconds = 5;
  static constexpr uint32_t kFailureMemorySeconds = 30;

  // address gets 0, then the first address of host:port's list; false when the list is empty.
  // Blocks the calling thread while the system resolver answers.
  static bool Resolve(const char* host, int32_t port, uint32_t* address);
  // Moves the address to the back of host:port's list and stamps its failure; nothing when
  // host:port was never resolved or its list lacks the address.
  static void MarkAddressBad(const char* host, int32_t port, uint32_t address);

  // Tests: the resolver to call (null restores cpGetHostAddresses), and forgetting every entry.
  static void SetResolverForTesting(nwHostResolver resolver);
  static void ClearForTesting();

 private:
  struct Record {
    uint32_t address;
    uint32_t failed_time;  // seconds since 1970 of the last failure, 0 when none
  };
  struct Entry {
    std::string host;
    int32_t port = 0;
    uint32_t resolve_time = 0;
    std::vector<Record> records;  // the front is the address to use next
  };

  static nwCHostResolveCache& Instance();
  static std::string Key(const char* host, int32_t port);
  void Refresh(Entry& entry);

  // Callers hold the global library lock; this lock only keeps a stray caller from racing.
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  nwHostResolver resolver_ = nullptr;
};
