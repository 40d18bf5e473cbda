#pragma once
// Helpers of the Ollama tests: a client in virtual time over a throw-away data folder,
// talking to the loopback fake server.
#include <gtest/gtest.h>

#include "core/assistant/ollama_service.h"
#include "tests/core/storage/storage_fixture.h"
#include "tests/core/support.h"
#include "tests/fakes/fake_ollama.h"

namespace tarnel::testing {

class OllamaTest : public ::testing::Test {
 protected:
  // Stores the address settings as the Settings view would save them.
  void storeAddress(const Json& host, const Json& port) {
    testing::run(loop, storage.saveSettings(
                           Json{{"theme", "light"}, {"ollamaHost", host}, {"ollamaPort", port}}));
  }
  bool connect() {
    storeAddress("127.0.0.1", fake.port());
    return run(loop, ollama.testConnection());
  }
  // Runs a generation that the test expects to fail, and gives its text.
  template <class T>
  std::string failureOf(Task<T> task) {
    auto started = start(loop, std::move(task));
    runUntil(loop, [&] { return started->done; });
    EXPECT_TRUE(started->error) << "expected a failure";
    return started->errorText();
  }

  asio::io_context loop;
  VirtualClock clock{loop};
  HttpClient http{loop.get_executor(), clock};
  TempDir dir;
  CryptoService crypto{loop.get_executor()};
  StorageService storage{dir.path(), crypto};
  FakeOllama fake;
  // Until the settings name the fake, nothing answers (not an Ollama running on this machine).
  ClosedPort noServer;
  OllamaService ollama{http, storage, {"127.0.0.1", noServer.port()}};
};

}  // namespace tarnel::testing
