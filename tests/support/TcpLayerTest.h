// A fixture whose tests run with the shared TCP layer's thread: SetUp starts
// it (a fatal failure when it cannot), TearDown stops it. A derived fixture
// calls both before its own steps.
#pragma once

#include <gtest/gtest.h>

#include "publiclib/Singleton.h"
#include "publiclib/network/TcpLayer.h"

namespace testsupport {

class TcpLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layer = publiclib::Singleton<publiclib::TcpLayer>::GetInstance();
    ASSERT_TRUE(layer->StartThread());
  }
  void TearDown() override { layer->StopThread(); }
  publiclib::TcpLayer* layer = nullptr;
};

}  // namespace testsupport
