/*
 * Installs probes and clears them, checking that the installed answer wins and that clearing falls
 * back to the system's answer.
 */
#include "platform/network_state.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(NetworkStateTest, ProbeReplacesTheSystemAnswerUntilCleared) {
  SetNetworkStateProbe([] { return false; });
  EXPECT_FALSE(IsNetworkConnected());
  SetNetworkStateProbe([] { return true; });
  EXPECT_TRUE(IsNetworkConnected());
  SetNetworkStateProbe(nullptr);
  EXPECT_EQ(IsNetworkConnected(), SystemHasNetworkInterface());
}

}  // namespace
}  // namespace platform
