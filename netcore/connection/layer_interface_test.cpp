/*
 * Checks that a layer never placed in a connection's stack gets failures, zeros or no-ops from its
 * forwarding calls. BareLayer implements only the handlers with empty bodies and never receives a
 * context, so each call in the test reaches the base class's handling of a missing connection. The
 * test also checks that a failed rate query leaves its output untouched.
 */
#include <gtest/gtest.h>

#include "connection/qos_context.h"
#include "layer/qos_net_stack.h"

namespace {

// Its handlers do nothing; SetContext is never called on it, so GetContext must still return null
// at the end.
class BareLayer : public tvTRefCounted<nwIQoSNetStack> {
 public:
  void Send(const nwDataRef*) override {}
  bool OnConnected() override { return true; }
  bool OnHostUnreachable() override { return true; }
  bool OnNotify(uint32_t, uint32_t) override { return true; }
  int32_t OnReceive(const uint8_t*, uint32_t) override { return 0; }
  void OnClose() override {}
};

// A layer that was never stacked must answer its forwards safely rather than dereference a
// connection it does not have.
TEST(LayerInterfaceTest, ForwardsWithoutConnectionFailOrDoNothing) {
  BareLayer layer;
  uint32_t rate = 7;
  EXPECT_EQ(layer.GetReceiveRate(&rate), CP_FAIL);
  EXPECT_EQ(layer.GetSendRate(&rate), CP_FAIL);
  // Both rate calls failed, so the value set beforehand must still be there.
  EXPECT_EQ(rate, 7u);
  tvIUnknown* found = nullptr;
  EXPECT_EQ(layer.GetLayer(CLSID_nwCHttpClientExLayer, &found), CP_FAIL);
  EXPECT_EQ(layer.AddLayer(CLSID_nwCHttpClientExLayer, 0), CP_FAIL);
  const cpAddress* address = nullptr;
  EXPECT_EQ(layer.GetRemoteAddress(&address), CP_FAIL);
  EXPECT_EQ(layer.SetRemoteAddress(cpAddress{0x0100007F, 80}), CP_FAIL);
  const char* name = nullptr;
  EXPECT_EQ(layer.GetHostName(&name), CP_FAIL);
  EXPECT_EQ(layer.SetHostName("example.test"), CP_FAIL);
  const uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(layer.PassUp(bytes, 3), 0);
  nwDataRef ref{bytes, 3};
  layer.PassDown(&ref);
  layer.Close();
  layer.Connect(nullptr);
  layer.NotifyConnectedAbove();
  EXPECT_EQ(layer.GetContext(), nullptr);
}

}  // namespace
