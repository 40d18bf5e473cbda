#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/assistant/ollama_server.h"
#include "core/storage/keyring.h"

namespace tarnel {

// The service addresses the build was configured with (the public services by default).
extern const char* const kDefaultBlueskyUrl;
extern const char* const kDefaultBlueskyAppUrl;
extern const char* const kDefaultProxyUrl;

// A notice of relevant new posts for the system's notifications. `id` stays the same for one
// group, so that a newer notice replaces the older one.
struct Notice {
  std::string id;
  std::string title;
  std::string body;
  std::string groupId;
};

// What a host tells the core; tests point the services at loopback fakes.
struct CoreConfig {
  std::filesystem::path dataDir;
  std::string blueskyUrl = kDefaultBlueskyUrl;
  std::string blueskyAppUrl = kDefaultBlueskyAppUrl;
  std::string proxyUrl = kDefaultProxyUrl;
  OllamaServer ollama;
  // The system keyring that keeps the session key; none where the host has no keyring.
  std::shared_ptr<Keyring> keyring;
  // Raises a system notification; called on the core's thread. None where the page shows
  // notices itself.
  std::function<void(const Notice&)> notify;
};

// The platform's per-user data folder of the program ($XDG_DATA_HOME/com.quorvane.tarnel).
std::filesystem::path defaultDataDir();

}  // namespace tarnel
