#pragma once
// Test scaffolding of the data sessions: the library thread in miniature (the core's reactor
// fixture), a scripted HTTP server, the service log in a scratch folder, and a socket seam that
// answers connects to one address with "host unreachable", as a routed network would.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "connection/connection_test_util.h"
#include "core/test_data_home.h"
#include "platform/message_loop.h"
#include "platform/socket.h"
#include "resolve/host_resolve_cache.h"
#include "testing/http_server/scripted_http_server.h"
#include "testing/socket/closed_port.h"
#include "testing/wire/frame_server.h"

namespace datatest {

// 127.0.0.2 as written to the wire: no real connect is ever made to it.
inline constexpr uint32_t kUnreachableIp = 0x0200007F;
inline constexpr const char* kUnreachableHost = "127.0.0.2";

class UnreachableSocketApi : public platform::SocketApi {
 public:
  platform::SocketHandle Open(int* error) override { return Real().Open(error); }
  int SetLingerReset(platform::SocketHandle s) override { return Real().SetLingerReset(s); }
  int SetBlocking(platform::SocketHandle s, bool blocking) override { return Real().SetBlocking(s, blocking); }
  int Connect(platform::SocketHandle s, uint32_t ip, uint16_t port) override {
    if (ip != kUnreachableIp) return Real().Connect(s, ip, port);
    const Selection& sel = selections_[s];
    platform::PostMessage(sel.window, sel.message, static_cast<uintptr_t>(s),
                          platform::MakeSelectLParam(platform::kFdConnect, platform::kWsaHostUnreachable));
    return platform::kWsaWouldBlock;
  }
  int64_t Send(platform::SocketHandle s, const void* data, uint32_t length, int* error) override {
    return Real().Send(s, data, length, error);
  }
  int64_t Receive(platform::SocketHandle s, void* buffer, uint32_t capacity, int* error) override {
    return Real().Receive(s, buffer, capacity, error);
  }
  int Close(platform::SocketHandle s) override {
    selections_.erase(s);
    return Real().Close(s);
  }
  int AsyncSelect(platform::SocketHandle s, platform::MessageLoop* loop, platform::WindowId window, uint32_t message,
                  uint32_t mask) override {
    if (mask != 0) selections_[s] = Selection{window, message};
    return Real().AsyncSelect(s, loop, window, message, mask);
  }

 private:
  struct Selection {
    platform::WindowId window = 0;
    uint32_t message = 0;
  };
  static platform::SocketApi& Real() { return platform::SystemSocketApi(); }
  std::map<platform::SocketHandle, Selection> selections_;
};

// The reactor, a scripted server on a free port and the service log under a scratch folder.
class DataFixture : public conntest::ReactorFixture {
 protected:
  DataFixture() {
    nwCHostResolveCache::ClearForTesting();
    EXPECT_NE(server_.Listen(), 0);
  }
  ~DataFixture() override { nwCHostResolveCache::ClearForTesting(); }

  static std::string ServiceLog() { return ScopedDataHome::ServiceLog(); }
  // Answers over loopback come without time passing; an ending by a time-out needs the fake clock,
  // stepped one period at a time once the loop has had nothing to do for a moment.
  bool PumpOrStep(const std::function<bool()>& done, uint32_t max_periods = 30) {
    for (uint32_t period = 0; period < max_periods && !trxtest::PumpUntil(done, 200); ++period) RunPeriods(1);
    return done();
  }
  // A URL on a port where nothing listens: connects are refused.
  std::string RefusedUrl(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(refused_.port()) + target;
  }

  UnreachableSocketApi unreachable_api_;
  platform::ScopedSocketApi scoped_api_{unreachable_api_};
  ScopedDataHome data_home_;
  trxtest::ScriptedHttpServer server_;
  trxtest::ClosedPort refused_;
};

}  // namespace datatest
