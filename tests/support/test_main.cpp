#include <gtest/gtest.h>

#include <csignal>

#include "support/OwnProcess.h"

int main(int argc, char** argv) {
  // A peer that closes a socket must fail a send, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return testsupport::RunAllTestsWithOwnProcesses();
}
