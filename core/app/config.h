#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "core/assistant/ollama_server.h"
#include "core/storage/keyring.h"

namespace tarnel {

// What a host tells the core; tests point the services at loopback fakes.
struct CoreConfig {
  std::filesystem::path dataDir;
  std::string blueskyUrl = TARNEL_DEFAULT_BLUESKY_URL;
  std::string blueskyAppUrl = TARNEL_DEFAULT_BLUESKY_APP_URL;
  std::string proxyUrl = TARNEL_DEFAULT_PROXY_URL;
  OllamaServer ollama;
  // The system keyring that keeps the session key; none where the host has no keyring.
  std::shared_ptr<Keyring> keyring;
};

// The platform's per-user data folder of the program ($XDG_DATA_HOME/com.quorvane.tarnel).
std::filesystem::path defaultDataDir();

}  // namespace tarnel
