#pragma once
#include <map>
#include <string>

#include "core/app/bridge.h"
#include "core/app/config.h"
#include "core/runtime/clock.h"
#include "core/runtime/http_client.h"

namespace tarnel {

// What outlives a page instance and every service may use.
struct AppContext {
  asio::any_io_executor executor;
  Clock& clock;
  HttpClient& http;
  CoreConfig config;
  Bridge& bridge;
  // The page's per-session store: survives reloads, not a restart.
  std::map<std::string, std::string>& sessionStorage;
  // Calls into the system keyring; null where the host has none.
  KeyringThread* keyring = nullptr;
};

}  // namespace tarnel
