#pragma once
// A whole library started through its flat interface, as the launcher uses it, with every peer
// on loopback: the built-in addresses point at the test's own servers, events come to a window on
// the test thread (whose loop also serves the scripted HTTP server) and to a callback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/api_test_support.h"
#include "core/built_in.h"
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

}  // namespace dlapitest
