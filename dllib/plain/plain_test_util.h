#pragma once
// Scaffolding shared by the plain downloader's tests: the library thread in miniature with a
// driver that steps the fake clock only when the loop has nothing left to do, random file bodies,
// and entry lists.

#include <sched.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "connection/connection_test_util.h"
#include "core/test_data_home.h"
#include "plain/file_entry_source.h"
#include "resolve/host_resolve_cache.h"

namespace plaintest {

inline std::string RandomBody(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

class PlainFixture : public conntest::ReactorFixture {
 protected:
  PlainFixture() { nwCHostResolveCache::ClearForTesting(); }
  ~PlainFixture() override { nwCHostResolveCache::ClearForTesting(); }

  static std::string ServiceLog() { return ScopedDataHome::ServiceLog(); }

  // Loopback traffic of one thread lands as soon as the loop runs, so time moves on only when
  // nothing is left to dispatch: a receive budget refills, a time-out comes due. Bounded in fake
  // time, never in wall time.
  bool RunUntil(const std::function<bool()>& done, uint32_t max_seconds = 60) {
    for (uint32_t step = 0; step <= max_seconds * 10; ++step) {
      Settle();
      if (done()) return true;
      clock_.Advance(100);
    }
    return done();
  }
  // Lets everything that needs no time happen (an fd callback may make work without a message).
  // Loopback bytes normally land inside the sender's call; the yields give the kernel a chance to
  // deliver them on a loaded machine before the loop counts as idle.
  void Settle() {
    for (int quiet = 0; quiet < 4;) {
      if (loop_.RunUntilIdle() > 0) {
        quiet = 0;
      } else {
        ++quiet;
        sched_yield();
      }
    }
  }

  // The service log goes to a scratch data folder of the test's own.
  ScopedDataHome data_home_;

  static PlatformEntrySource Entry(uint32_t index, std::string urls, std::string folder, std::string name,
                                   int64_t size = -1, std::string job_name = "job") {
    PlatformEntrySource e;
    e.index = index;
    e.url_list = std::move(urls);
    e.folder = std::move(folder);
    e.name = std::move(name);
    e.job_name = std::move(job_name);
    e.size = size;
    return e;
  }
};

}  // namespace plaintest
