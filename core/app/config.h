#pragma once
#include <filesystem>
#include <string>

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
};

// The platform's per-user data folder of the program ($XDG_DATA_HOME/com.quorvane.tarnel).
std::filesystem::path defaultDataDir();

}  // namespace tarnel
