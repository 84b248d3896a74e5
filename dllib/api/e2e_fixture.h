#pragma once
// A whole library started through its flat interface, as the launcher uses it, with every peer
// on loopback: the built-in addresses point at the test's own servers, events come to a window on
// the test thread (whose loop also serves the scripted HTTP server) and to a callback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_test_support.h"
#include "core/built_in.h"
#include "platform/clock.h"
#include "platform/network_state.h"
#include "testing/http_server/scripted_http_server.h"

#include "dllib.h"

namespace dlapitest {

class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.Listen(), 0);
    ASSERT_NE(engineServer_.Listen(), 0);
    // The engine update starts with the library; unless a test serves it, it waits for ever.
    engineServer_.SetDefault([](const trxtest::HttpRequestSeen&) { return trxtest::HttpReply::Stall(); });
    CBuiltInValues values = CBuiltInValues::FromBuild();
    values.fileListUrl = server_.Url("/list.txt");
    values.skinUrl = server_.Url("/skin.zip");
    values.engineManifestUrl = engineServer_.Url("/update/VTU_updater.xml");
    values.engineHost = "127.0.0.1";
    values.agentHost = "127.0.0.1";
    values.referrer = "http://127.0.0.1/";
    values.enginePort = 1;  // nothing listens there
    AdjustBuiltIns(values);
    builtIns_ = std::make_unique<CScopedBuiltInValues>(values);
    // Test machines often have only loopback, which the network watch counts as offline.
    platform::SetNetworkStateProbe([this] { return online_.load(); });
  }
  ~LibraryFixture() override {
    DlFinalize();
    platform::SetNetworkStateProbe(nullptr);
    builtIns_.reset();
  }
  // Fixtures change the ports of the engine and agent here before the values take effect.
  virtual void AdjustBuiltIns(CBuiltInValues&) {}

  void Start(uintptr_t user = 0) {
    ASSERT_EQ(DlInitialize(window_.id(), &CallbackRecorder::Callback, user), DL_RESULT_OK);
  }

  // The post comes first, the callback right after it on the library thread: wait for both.
  ::testing::AssertionResult WaitForEvent(uint32_t code, uint32_t bound_ms = 20000) {
    return window_.WaitForEvent(code, bound_ms, [&] {
      const std::vector<uint32_t> codes = recorder_.codes();
      return std::find(codes.begin(), codes.end(), code) != codes.end();
    });
  }

  std::atomic<bool> online_{true};
  EventWindow window_;  // first: its loop is the test thread's loop
  CallbackRecorder recorder_;
  trxtest::ScriptedHttpServer server_;        // the content network
  trxtest::ScriptedHttpServer engineServer_;  // the engine's update server
  std::unique_ptr<CScopedBuiltInValues> builtIns_;
};

// The library's clock: a fake one that also counts how often it is asked for the monotonic time,
// which only the library's loop does (the test's own loop keeps the system clock).
class SteppedClock final : public platform::Clock {
 public:
  platform::WallTime Now() const override { return fake_.Now(); }
  uint64_t MonotonicMs() const override {
    ++looks_;
    return fake_.MonotonicMs();
  }
  void Advance(uint64_t ms) { fake_.Advance(ms); }
  uint64_t looks() const { return looks_.load(); }

 private:
  platform::FakeClock fake_;
  mutable std::atomic<uint64_t> looks_{0};
};

// A library on a fake clock that the test steps a bandwidth period at a time while it pumps its
// servers, so idle time-outs pass in a few steps and a fresh connection gets its first receive
// allowance without waiting for real seconds.
class SteppedLibraryFixture : public LibraryFixture {
 protected:
  static constexpr uint32_t kStepMs = 1000;            // one bandwidth period
  static constexpr uint32_t kStepBoundMs = 5000;       // real time for the library to see a step
  static constexpr uint64_t kBoundFakeMs = 40 * 1000;  // over twice what the slowest case needs

  ~SteppedLibraryFixture() override {
    // The library's loop reads the fake clock until it ends.
    DlFinalize();
  }

  // The clock goes in before the library's loop first reads it.
  void StartStepped(uintptr_t user = 0) {
    scopedClock_.emplace(clock_);
    Start(user);
  }

  // Pumps the servers and steps the library's clock a period at a time until `done` holds. Each
  // step waits until the library's loop has served the tick it brings (three looks at the clock:
  // the one that finds the tick due, and two more once it is dispatched), so no step is skipped,
  // and no idle period passes without the servers being pumped in it.
  bool RunUntil(const std::function<bool()>& done) {
    for (uint64_t stepped = 0; stepped <= kBoundFakeMs; stepped += kStepMs) {
      if (done()) return true;
      const uint64_t looks = clock_.looks();
      clock_.Advance(kStepMs);
      steppedMs_ += kStepMs;
      window_.PumpUntil([&] { return done() || clock_.looks() >= looks + 3; }, kStepBoundMs);
    }
    return done();
  }

  SteppedClock clock_;
  std::optional<platform::ScopedClock> scopedClock_;
  uint64_t steppedMs_ = 0;  // fake time stepped since the start
};

}  // namespace dlapitest
