#pragma once
// Scaffolding shared by the plain downloader's tests: the library thread in miniature with a
// driver that steps the fake clock only when the loop has nothing left to do, random file bodies,
// and entry lists.

#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "connection/connection_test_util.h"
#include "core/service_log.h"
#include "plain/file_entry_source.h"
#include "resolve/host_resolve_cache.h"
#include "testing/archives/temp_dir.h"

namespace plaintest {

inline std::string RandomBody(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

class PlainFixture : public conntest::ReactorFixture {
 protected:
  // The service log goes to a scratch data folder of the test's own.
  PlainFixture() {
    nwCHostResolveCache::ClearForTesting();
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_data_home_ = old;
    setenv("XDG_DATA_HOME", data_home_.path().c_str(), 1);
    ForgetServiceLogPathForTesting();
    ResetServiceLog();
  }
  ~PlainFixture() override {
    nwCHostResolveCache::ClearForTesting();
    if (saved_data_home_.empty()) {
      unsetenv("XDG_DATA_HOME");
    } else {
      setenv("XDG_DATA_HOME", saved_data_home_.c_str(), 1);
    }
    ForgetServiceLogPathForTesting();
  }

  static std::string ServiceLog() {
    char path[1024];
    GetServiceLogPath(path, sizeof(path));
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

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

  trxtest::TempDir data_home_;
  std::string saved_data_home_;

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
