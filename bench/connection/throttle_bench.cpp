// Bytes per second through a receive-only throttled connection (action type 6) fed as fast as a
// loopback peer can send, measured over 10 bandwidth periods and set against the allowance. The
// window opens at the first byte, which arrives right after the first period end refills the
// allowance, and closes just before the eleventh refill, so exactly 10 allowances fall inside.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "collector/garbage_collector.h"
#include "connection/qos.h"
#include "connection/qos_connection.h"
#include "layer/qos_net_stack.h"
#include "platform/message_loop.h"
#include "sync/mutex.h"
#include "testing/socket/loopback_peer.h"
#include "timer/timer_manager.h"

namespace {

constexpr tvClassId kCountingLayer = 0x7E01;
constexpr uint32_t kPeriods = 10;

class CountingLayer : public tvTRefCounted<nwIQoSNetStack> {
 public:
  static uint64_t received;
  tvResult QueryInterface(uint32_t iid, void** out) override {
    if (iid != IID_nwIQoSNetStack) return NW_FAIL;
    *out = static_cast<nwIQoSNetStack*>(this);
    return NW_OK;
  }
  void Send(const nwDataRef*) override {}
  bool OnConnected() override { return true; }
  bool OnHostUnreachable() override { return true; }
  bool OnNotify(uint32_t, uint32_t) override { return true; }
  int32_t OnReceive(const uint8_t*, uint32_t length) override {
    received += length;
    return static_cast<int32_t>(length);
  }
  void OnClose() override {}
};
uint64_t CountingLayer::received = 0;

tvIUnknown* CreateCounting(tvClassId id) { return id == kCountingLayer ? new CountingLayer : nullptr; }

void ThrottledLoopbackReceive(benchmark::State& state) {
  const auto allowance = static_cast<uint32_t>(state.range(0));
  tvSetTestClassCreator(CreateCounting);
  platform::MessageLoop loop;
  tvSmartPtr lock;
  lock.CreateInstance(CLSID_cpCMutex);
  auto timers = std::make_unique<cpCTimerManager>(lock);
  auto qos = std::make_unique<cpCQoS>(lock);
  tvCGarbageCollector::CreateInstance();
  double measured = 0;
  for (auto _ : state) {
    CountingLayer::received = 0;
    trxtest::LoopbackPeer peer;
    tvSmartPtr c;
    c.CreateInstance(CLSID_cpCQoSContext);
    auto* q = c.As<tvIQoSContext>();
    q->Open(kQoSActionOwnReceiveOnly, 5, nullptr);
    q->AddLayer(kCountingLayer, 1);
    q->SetActionParam(kQoSDirectionReceive, &allowance);
    q->Connect(cpAddress{0x0100007F, peer.port()});
    int p = peer.Accept();
    // Far more than 10 allowances, so the peer never runs dry during the window.
    std::thread sender([&] { peer.Send(p, std::string(static_cast<size_t>(allowance) * (kPeriods + 4), 'x')); });
    using Clock = std::chrono::steady_clock;
    Clock::time_point first{};
    platform::Message msg;
    for (;;) {
      if (!loop.GetMessage(&msg)) break;
      loop.DispatchMessage(msg);
      // The first period's bytes count: the window starts at its refill.
      if (first == Clock::time_point{} && CountingLayer::received > 0) first = Clock::now();
      if (first != Clock::time_point{} &&
          Clock::now() - first >= std::chrono::milliseconds(kPeriods * cpCQoS::kPeriodMs - 50)) {
        break;
      }
    }
    measured = static_cast<double>(CountingLayer::received) / kPeriods;  // bytes per 1000 ms period = bytes per second
    q->Close();  // resets the connection, which ends the peer's blocked send
    sender.join();
    peer.Close(p);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - first).count());
  }
  state.counters["allowance_Bps"] = allowance;
  state.counters["measured_Bps"] = measured;
  state.counters["ratio"] = measured / allowance;
  tvCGarbageCollector::DestroyInstance();
  qos.reset();
  timers.reset();
  tvSetTestClassCreator(nullptr);
}

// The plain downloader's normal-mode limit, and a larger one.
BENCHMARK(ThrottledLoopbackReceive)->Arg(393216)->Arg(4194304)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
