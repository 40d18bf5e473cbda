// The fake Bluesky service as a program, for the end-to-end tests:
//   fake_bluesky [--port N]
// prints the port it listens on (127.0.0.1) as its first line, then serves until killed.
// Scripted over HTTP: POST /__script, GET /__requests, POST /__release, POST /__reset.
#include "tests/fakes/fake_bluesky.h"
#include "tests/fakes/fake_server.h"

int main(int argc, char** argv) {
  return tarnel::testing::runFakeServer<tarnel::testing::FakeBluesky>(argc, argv, "fake_bluesky");
}
