#include "network/http/socket_layer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// The layer's thread sleeps until it is signalled; signals and the stop of
// uninit wake it at once, and a second init or uninit does nothing.
TEST(SocketLayer, SleepingThreadWakesForSignalsAndStopsAtOnce) {
  ASSERT_EQ(init_network_layer(), 0);
  EXPECT_EQ(init_network_layer(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(signal_socket_layer(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(uninit_network_layer(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(uninit_network_layer(), 0);
}
