/*
 * Runs the registered tests in one process.
 */
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // Writing to a closed socket would otherwise end the run.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
