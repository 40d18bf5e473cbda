// The fake Bluesky service as a program, for the end-to-end tests:
//   fake_bluesky [--port N]
// prints the port it listens on (127.0.0.1) as its first line, then serves until killed.
// Scripted over HTTP: POST /__script, GET /__requests, POST /__release, POST /__reset.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/fakes/fake_bluesky.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: fake_bluesky [--port N]\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server threads inherit the mask

  tarnel::testing::FakeBluesky fake(port);
  fake.enableControlApi();
  std::cout << fake.port() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
