/*
 * Walks one socket object through Open, Connect and Close, for stream and datagram sockets and for
 * a refused port.
 */
#include "publiclib/network/SimpleSocket.h"

#include <gtest/gtest.h>

#include "support/LoopbackTcpPeer.h"

using publiclib::SimpleSocket;

TEST(SimpleSocketTest, ConnectOutcomes) {
  testsupport::ScriptedTcpPeer peer({});
  testsupport::ClosedTcpPort closed;
  SimpleSocket s;
  EXPECT_FALSE(s.Connect(0x7F000001u, peer.Port(), 500));  // no descriptor yet
  ASSERT_TRUE(s.Open(SimpleSocket::kStream));
  EXPECT_TRUE(s.Connect(0x7F000001u, peer.Port(), 1000));
  EXPECT_TRUE(s.IsConnected());
  // Opening again replaces the connected socket, so the refused connect below starts from a fresh
  // one.
  ASSERT_TRUE(s.Open(SimpleSocket::kStream));
  EXPECT_FALSE(s.Connect(0x7F000001u, closed.Port(), 1000));
  EXPECT_FALSE(s.IsConnected());
  ASSERT_TRUE(s.Open(SimpleSocket::kDatagram));
  EXPECT_TRUE(s.Connect(0x7F000001u, 9, 100));
  s.Close();
  EXPECT_EQ(s.GetFd(), -1);
  EXPECT_FALSE(s.Open(7));
}
