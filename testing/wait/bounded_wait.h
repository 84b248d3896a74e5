#pragma once
// A wait on another thread's progress that cannot hang a test: it looks at `done` until it holds
// or the bound passes, and a stall fails with what was waited for.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace trxtest {

inline ::testing::AssertionResult WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound,
                                            const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "still waiting after " << bound.count() << " ms for " << what;
    }
    std::this_thread::yield();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace trxtest
