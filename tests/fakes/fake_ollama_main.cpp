// The fake Ollama server as a program, for the end-to-end tests:
//   fake_ollama [--port N]
// prints the port it listens on (127.0.0.1) as its first line, then serves until killed.
// Scripted over HTTP: POST /__script, /__models, /__tags, /__release, /__reset; GET /__requests.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/fakes/fake_ollama.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: fake_ollama [--port N]\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server threads inherit the mask

  tarnel::testing::FakeOllama fake(port);
  fake.enableControlApi();
  std::cout << fake.port() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
