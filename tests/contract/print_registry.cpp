// Prints the stores a page instance registers on the bridge, for the page's contract check.
//
// Output: one line of JSON on standard output, keys sorted:
//   {"AuthStore":{"actions":{"clearAuthError":[],"login":["string","string"],...},
//                 "fields":["authError","authLoading","isLoggedIn","session"]},...}
// Each store is a key; "fields" lists its state fields alphabetically; "actions" maps each
// action to its argument kinds in order, each one of "string", "number", "integer",
// "boolean", "object", "array", "any", with the suffix "?" when it may be left out or null.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "core/app/bridge.h"
#include "core/app/context.h"
#include "core/app/instance.h"
#include "core/runtime/clock.h"
#include "core/runtime/http_client.h"

int main() {
  namespace fs = std::filesystem;
  using namespace tarnel;
  const auto dataDir =
      fs::temp_directory_path() / ("tarnel-print-registry-" + std::to_string(::getpid()));
  int status = 0;
  {
    asio::io_context loop;
    RealClock clock;
    HttpClient http(loop.get_executor(), clock);
    CoreConfig config;
    config.dataDir = dataDir;
    Bridge bridge(loop.get_executor(), nullptr);
    std::map<std::string, std::string> sessionStorage;
    AppContext context{loop.get_executor(), clock, http, config, bridge, sessionStorage};
    try {
      Instance instance(context, Json::parse(R"({"type":"hello","fingerprint":{},"online":true})"));
      nlohmann::json registry = nlohmann::json::object();  // sorted keys
      for (const Store* store : instance.stores()) {
        auto fields = store->fieldNames();
        std::sort(fields.begin(), fields.end());
        nlohmann::json actions = nlohmann::json::object();
        for (const auto& [name, entry] : store->actions()) {
          nlohmann::json kinds = nlohmann::json::array();
          for (const auto& param : entry.params) kinds.push_back(contractKind(param));
          actions[name] = kinds;
        }
        registry[store->name()] = {{"fields", fields}, {"actions", actions}};
      }
      std::cout << registry.dump() << "\n";
    } catch (const std::exception& e) {
      std::cerr << "print-registry: " << e.what() << "\n";
      status = 1;
    }
  }
  std::error_code ignored;
  fs::remove_all(dataDir, ignored);
  return status;
}
