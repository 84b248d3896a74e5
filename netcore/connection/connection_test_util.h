/*
 * RecordingLayer objects add themselves to a shared list when built and remove themselves when
 * destroyed, counting each destruction, and every callback appends "<letter>:<event>" to one
 * shared log so a test can check call order across layers. ReactorFixture installs Create as the
 * class creator, clears the log and the counter, takes the mutex, builds the timer and QoS
 * managers on it and starts the collector. Its destructor undoes these in reverse order and
 * releases the lock last. Run then drives everything by stepping the fake clock.
 */
#pragma once
// Test scaffolding for connections: a library thread in miniature (loop on the test thread, fake
// clock, global lock, timer manager, connection manager, collector) and a recording layer that
// the class factory can create by id.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collector/garbage_collector.h"
#include "connection/qos.h"
#include "connection/qos_connection.h"
#include "layer/qos_net_stack.h"
#include "platform/message_loop.h"
#include "sync/mutex.h"
#include "timer/timer_manager.h"

namespace conntest {

// The ids are consecutive so Name can map them to letters: kLayerC gives 0x7F03 - 0x7F01 = 2,
// which is 'C'.
inline constexpr tvClassId kLayerA = 0x7F01;
inline constexpr tvClassId kLayerB = 0x7F02;
inline constexpr tvClassId kLayerC = 0x7F03;

class RecordingLayer : public tvTRefCounted<nwIQoSNetStack> {
 public:
  // When consume holds this value, OnReceive takes the whole length it is handed.
  static constexpr int32_t kConsumeAll = -1000;

  explicit RecordingLayer(tvClassId id) : id_(id) { All().push_back(this); }
  ~RecordingLayer() override {
    ++Destroyed();
    // Dropping the pointer here keeps Find from ever returning a destroyed layer.
    std::erase(All(), this);
  }
  // These are function-local statics shared by every test: the fixture resets Log and Destroyed,
  // but All empties only through destructors.
  static std::vector<RecordingLayer*>& All() {
    static std::vector<RecordingLayer*> all;
    return all;
  }
  static int& Destroyed() {
    static int n = 0;
    return n;
  }
  static std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
  }
  static tvIUnknown* Create(tvClassId id) {
    // Any id besides the three gives null, so the creator makes nothing else.
    if (id != kLayerA && id != kLayerB && id != kLayerC) return nullptr;
    return new RecordingLayer(id);
  }
  static RecordingLayer* Find(tvClassId id) {
    for (RecordingLayer* l : All()) {
      if (l->id_ == id) return l;
    }
    return nullptr;
  }
  char Name() const { return static_cast<char>('A' + (id_ - kLayerA)); }

  tvResult QueryInterface(uint32_t iid, void** out) override {
    // Only the stack interface is answered, and out is left untouched on failure.
    if (iid != IID_nwIQoSNetStack) return NW_FAIL;
    *out = static_cast<nwIQoSNetStack*>(this);
    return NW_OK;
  }
  void Send(const nwDataRef* data) override {
    Log().push_back(std::string(1, Name()) + ":send");
    PassDown(data);  // a pass-through middle layer
  }
  bool OnConnected() override {
    Log().push_back(std::string(1, Name()) + ":connected");
    return connected_result;
  }
  bool OnHostUnreachable() override {
    Log().push_back(std::string(1, Name()) + ":unreachable");
    return true;
  }
  bool OnNotify(uint32_t code, uint32_t) override {
    Log().push_back(std::string(1, Name()) + ":notify" + std::to_string(code));
    notifies.push_back(code);
    if (on_notify) on_notify(code);
    return true;
  }
  int32_t OnReceive(const uint8_t* data, uint32_t length) override {
    Log().push_back(std::string(1, Name()) + ":receive" + std::to_string(length));
    receive_calls.push_back(length);
    // Any other consume value is returned as it is, even if negative or larger than length. Bytes
    // are kept only when 0 < take <= length: with consume 3 and length 10, three bytes are
    // appended and 3 is returned.
    int32_t take = consume == kConsumeAll ? static_cast<int32_t>(length) : consume;
    if (take > 0 && static_cast<uint32_t>(take) <= length) received.append(reinterpret_cast<const char*>(data), take);
    if (on_receive) on_receive();
    return take;
  }
  void OnClose() override {
    Log().push_back(std::string(1, Name()) + ":close");
    ++closes;
  }

  tvClassId id_;
  bool connected_result = true;
  int32_t consume = kConsumeAll;
  std::string received;
  std::vector<uint32_t> receive_calls;
  std::vector<uint32_t> notifies;
  int closes = 0;
  std::function<void(uint32_t)> on_notify;
  std::function<void()> on_receive;
};

// The library thread's reactor in miniature.
class ReactorFixture : public ::testing::Test {
 protected:
  ReactorFixture() {
    tvSetTestClassCreator(&RecordingLayer::Create);
    RecordingLayer::Log().clear();
    RecordingLayer::Destroyed() = 0;
    lock_.CreateInstance(CLSID_cpCMutex);
    // The lock stays held for the whole test and is released only in the destructor.
    lock_.As<cpCMutex>()->Lock();  // as a library entry point holds it
    timers_ = std::make_unique<cpCTimerManager>(lock_);
    qos_ = std::make_unique<cpCQoS>(lock_);
    tvCGarbageCollector::CreateInstance();
  }
  ~ReactorFixture() override {
    tvCGarbageCollector::DestroyInstance();
    qos_.reset();
    timers_.reset();
    lock_.As<cpCMutex>()->Unlock();
    tvSetTestClassCreator(nullptr);
  }

  // Steps the fake clock 100 ms at a time, pumping after each step.
  void Run(uint32_t ms) {
    // This rounds up to whole steps: Run(250) advances 300 ms, pumping the loop three times.
    for (uint32_t t = 0; t < ms; t += 100) {
      clock_.Advance(100);
      loop_.RunUntilIdle();
    }
  }
  // To the next period end of the manager (its timer started with the fixture).
  void RunPeriods(uint32_t n) { Run(n * cpCQoS::kPeriodMs); }

  tvSmartPtr NewConnection() {
    tvSmartPtr c;
    c.CreateInstance(CLSID_cpCQoSContext);
    return c;
  }
  static cpCQoSContext* Ctx(const tvSmartPtr& c) { return static_cast<cpCQoSContext*>(c.As<tvIQoSContext>()); }
  static uint32_t State(const tvSmartPtr& c) {
    uint32_t s = 0;
    c.As<tvIQoSContext>()->GetState(&s);
    return s;
  }

  platform::FakeClock clock_{1'700'000'000'050};
  platform::ScopedClock scoped_clock_{clock_};
  platform::MessageLoop loop_{&clock_};
  tvSmartPtr lock_;
  std::unique_ptr<cpCTimerManager> timers_;
  std::unique_ptr<cpCQoS> qos_;
};

}  // namespace conntest
