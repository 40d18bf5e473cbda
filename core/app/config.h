#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "core/assistant/ollama_server.h"
#include "core/runtime/notice.h"
#include "core/storage/keyring.h"

namespace tarnel {

// The service addresses the build was configured with (the public services by default).
extern const char* const kDefaultBlueskyUrl;
extern const char* const kDefaultBlueskyAppUrl;
extern const char* const kDefaultProxyUrl;

// What a host tells the core; tests point the services at loopback fakes.
struct CoreConfig {
  std::filesystem::path dataDir;
  std::string blueskyUrl = kDefaultBlueskyUrl;
  std::string blueskyAppUrl = kDefaultBlueskyAppUrl;
  std::string proxyUrl = kDefaultProxyUrl;
  OllamaServer ollama;
  // The system keyring that keeps the session key; none where the host has no keyring.
  std::shared_ptr<Keyring> keyring;
  // Raises the system notices of watched topics; none where the page shows them itself.
  Notify notify;
};

// The platform's per-user data folder of the program ($XDG_DATA_HOME/com.quorvane.tarnel).
std::filesystem::path defaultDataDir();

}  // namespace tarnel
