#include "network/http/socket_layer.h"

#include <gtest/gtest.h>

#include <atomic>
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

// A socket created while the layer stops is either freed by the stop or
// stays queued for the next start: the stop takes the new sockets out of
// their table under its lock, so a creation racing with it is never half
// seen (the thread sanitizer tree reports the race otherwise). The creator
// never touches a socket again: the stop frees them all.
TEST(SocketLayer, CreationRacingTheStopIsNeverLost) {
  for (int round = 0; round < 60; ++round) {
    ASSERT_EQ(init_network_layer(), 0);
    std::atomic<bool> go{false};
    std::atomic<bool> stopped{false};
    std::thread creator([&go, &stopped] {
      while (!go.load()) std::this_thread::yield();
      // Paced, and fewer than the table holds, so creations are still
      // under way when the stop comes.
      for (int made = 0; made < 24 && !stopped.load();) {
        if (tcp_create(nullptr, 0, nullptr, nullptr, nullptr, nullptr) != nullptr) ++made;
        std::this_thread::sleep_for(std::chrono::microseconds(10));
      }
    });
    go.store(true);
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 10)));
    EXPECT_EQ(uninit_network_layer(), 0);
    stopped.store(true);
    creator.join();
    // A socket left queued by the race is freed by the next start and stop.
    ASSERT_EQ(init_network_layer(), 0);
    EXPECT_EQ(uninit_network_layer(), 0);
    EXPECT_EQ(tcp_sockets_in_use(), 0);
  }
}
