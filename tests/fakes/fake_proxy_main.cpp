// The fake page proxy as a program, for the end-to-end tests:
//   fake_proxy [--port N]
// prints the port it listens on (127.0.0.1) as its first line, then serves until killed.
// Scripted over HTTP: POST /__page, /__release, /__reset; GET /__requests.
#include "tests/fakes/fake_proxy.h"
#include "tests/fakes/fake_server.h"

int main(int argc, char** argv) {
  return tarnel::testing::runFakeServer<tarnel::testing::FakeProxy>(argc, argv, "fake_proxy");
}
