#pragma once
// What the fuzz targets share: a quiet console, no traffic beyond loopback, scratch folders,
// and a real App on a loop of its own in virtual time.
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app.h"
#include "core/runtime/clock.h"
#include "core/runtime/http_client.h"

namespace tarnel::fuzz {

// Nothing listens here: every outside service of a fuzzed core points at it.
inline constexpr const char* kClosedPort = "http://127.0.0.1:9";

// The page's hello with a fixed device fingerprint, so sealed values can be made ahead.
extern const char* const kHello;
const Json& helloFingerprint();

// Routes every HTTP request through a proxy on the closed port: addresses that fuzzed input
// puts into settings must never reach the network. With `modelServer` (a loopback fake that
// also answers as a proxy is asked), plain HTTP requests go there instead, so that whatever
// server address the input names, it reaches that fake and nothing else. Also silences the
// console, except for the start-up's closing lines, which FuzzedApp waits for.
void setUpProcess(const std::string& modelServer = {});

// A fresh, empty folder under the temporary directory, removed when the process exits.
std::filesystem::path scratchDir(const std::string& name);

// Stops the run loudly: libFuzzer reports it as a crash with the input that caused it.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

// A real App, as a host holds it, on a loop the target drives.
class FuzzedApp {
 public:
  explicit FuzzedApp(std::filesystem::path dataDir);
  ~FuzzedApp();

  // Sends hello and runs the loop until the start-up sequence has finished.
  void start();
  void receive(const std::string& message);
  // Runs what is ready and moves virtual time on in steps, so waits and time limits come due.
  void pump(int steps = 20);
  std::size_t sent() const { return sent_; }

  // Calls an action as the page does; its result is awaited by awaitResults().
  void call(const std::string& store, const std::string& action, Json args = Json::array());
  // Runs the loop in real and virtual time until every call has its result, answering "no" to
  // questions; a call still unanswered after `limit` stops the run loudly.
  void awaitResults(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  asio::io_context loop_;
  VirtualClock clock_{loop_};
  HttpClient http_{loop_.get_executor(), clock_};
  std::unique_ptr<App> app_;
  std::size_t sent_ = 0;
  std::map<std::string, std::string> unanswered_;  // call id: "Store.action"
  std::vector<Json> asks_;
  std::uint64_t calls_ = 0;
};

}  // namespace tarnel::fuzz
