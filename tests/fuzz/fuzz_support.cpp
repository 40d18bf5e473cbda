/*
 * Drives a real App on one event loop, mixing real time for work done on other threads with
 * virtual time for the core's own waits. setUpProcess() comes first: it sets the proxy variables
 * and installs the console sink whose counter start() watches. Messages go in through receive() or
 * call(), and the App's callback checks each one that comes out, ticks off answered calls and
 * collects questions. The waiting loops stop the process through fail() when their real-time
 * deadline passes.
 */
#include "tests/fuzz/fuzz_support.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/app/instance.h"
#include "core/runtime/console.h"
#include "core/storage/storage_service.h"

namespace tarnel::fuzz {
namespace {

// Counts start-ups that ended either way, success or failure, so start() returns after a failed
// one too.
std::atomic<int> startUpsFinished{0};
std::vector<std::filesystem::path> scratchDirs;

void removeScratchDirs() {
  std::error_code ignored;
  for (const auto& dir : scratchDirs) std::filesystem::remove_all(dir, ignored);
}

}  // namespace

const char* const kHello = R"({"type":"hello","online":true,"fingerprint":{"ua":"fuzz",
  "lang":"en","screenW":1400,"screenH":900,"colorDepth":24,"pixelDepth":24,"timezone":"UTC",
  "hardwareConcurrency":2}})";

const Json& helloFingerprint() {
  static const Json fingerprint = Json::parse(kHello)["fingerprint"];
  return fingerprint;
}

void setUpProcess(const std::string& modelServer) {
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::setenv(name, kClosedPort, 1);
  // Replaces the closed port set just above for plain HTTP only; the other proxy variables keep
  // it.
  if (!modelServer.empty()) ::setenv("http_proxy", modelServer.c_str(), 1);
  // An inherited exception list could let some hosts bypass the proxy.
  for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
  console::setSink([](console::Level, const std::string& line) {
    // rfind() with position 0 matches only at the start of the line.
    for (const char* last : {"App initialized successfully", "Failed to initialize app:"})
      if (line.rfind(last, 0) == 0) ++startUpsFinished;
  });
  std::atexit(removeScratchDirs);
}

std::filesystem::path scratchDir(const std::string& name) {
  // The process id keeps fuzzers running side by side apart. A leftover folder under the same name
  // is emptied, so a second call with one name in a process wipes the first folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarnel-fuzz-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  scratchDirs.push_back(dir);
  return dir;
}

void fail(std::string_view what, std::string_view detail) {
  // The views need not end in a null byte, so their lengths are passed along. abort() skips the
  // exit handlers, which leaves the scratch folders on disk.
  std::fprintf(stderr, "FUZZ FAILURE: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

FuzzedApp::FuzzedApp(std::filesystem::path dataDir) {
  CoreConfig config;
  config.dataDir = std::move(dataDir);
  config.blueskyUrl = kClosedPort;
  config.blueskyAppUrl = kClosedPort;
  config.proxyUrl = kClosedPort;
  app_ = std::make_unique<App>(
      loop_.get_executor(), clock_, http_, config, [this](const std::string& message) {
        // Whatever came in, what goes out is a typed JSON object.
        const Json parsed = Json::parse(message, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("type") || !parsed["type"].is_string())
          fail("the core sent a malformed message:", message);
        ++sent_;
        if (parsed["type"] == "result" && parsed.contains("id") && parsed["id"].is_string())
          unanswered_.erase(parsed["id"].get<std::string>());
        if (parsed["type"] == "ask") asks_.push_back(parsed);
      });
}

FuzzedApp::~FuzzedApp() {
  // The first pump lets handlers woken by the shutdown run while the App still exists; the second
  // runs what its destruction queued, before the members they may use go away.
  app_->shutdown();
  pump(5);
  app_.reset();
  pump(5);
}

void FuzzedApp::start() {
  // Taken before the hello goes out, so a start-up that finishes inside receive() still counts.
  const int before = startUpsFinished;
  receive(kHello);
  // Key derivation and HTTP finish on threads of their own, so this waits in real time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (startUpsFinished == before) {
    if (std::chrono::steady_clock::now() > deadline) fail("the start-up did not finish");
    // An io_context that ran out of work stays stopped and would run nothing more until restarted.
    if (loop_.stopped()) loop_.restart();
    loop_.run_one_for(std::chrono::milliseconds(2));
    // Each turn waits at most about 2 ms of real time but moves the virtual clock by 100 ms, so
    // virtual delays pass quickly while other threads get time to finish.
    clock_.advance(milliseconds(100));
  }
  // Start-up goes on to compact the journal on the storage thread. A read queued behind it
  // returns once that is done, so no storage job is still running when the target moves on
  // (or the app goes).
  Instance* instance = app_->instance();
  if (!instance || !instance->storage) return;
  bool read = false;
  // The handler writes to a local by reference, which holds because the loop below leaves only
  // once it has run; on a timeout the process aborts.
  asio::co_spawn(loop_, instance->storage->getAllHistory(),
                 [&read](std::exception_ptr, StoredList) { read = true; });
  while (!read) {
    if (std::chrono::steady_clock::now() > deadline) fail("the journal compaction did not end");
    if (loop_.stopped()) loop_.restart();
    loop_.run_one_for(std::chrono::milliseconds(2));
  }
}

void FuzzedApp::receive(const std::string& message) { app_->receive(message); }

void FuzzedApp::call(const std::string& store, const std::string& action, Json args) {
  const std::string id = "fuzz-" + std::to_string(++calls_);
  // Noted before sending, since the result may arrive during receive() and must find its entry to
  // erase.
  unanswered_[id] = store + "." + action;
  receive(Json{{"type", "call"}, {"id", id}, {"store", store}, {"action", action}, {"args", args}}
              .dump());
}

// The limit counts real time, while the virtual clock runs well ahead of it.
void FuzzedApp::awaitResults(std::chrono::seconds limit) {
  // Model requests finish on the HTTP thread, so this waits in real time too.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!unanswered_.empty()) {
    if (std::chrono::steady_clock::now() > deadline)
      fail("a call got no result:", unanswered_.begin()->second);
    for (auto asks = std::move(asks_); const auto& ask : asks)
      receive(Json{{"type", "answer"}, {"id", ask["id"]}, {"value", false}}.dump());
    asks_.clear();
    if (loop_.stopped()) loop_.restart();
    loop_.run_one_for(std::chrono::milliseconds(2));
    clock_.advance(milliseconds(100));
  }
}

void FuzzedApp::pump(int steps) {
  for (int i = 0; i < steps; ++i) {
    if (loop_.stopped()) loop_.restart();
    // poll() runs ready handlers without blocking, so the default 20 steps cover 5 seconds of
    // virtual time in hardly any real time.
    loop_.poll();
    clock_.advance(milliseconds(250));
  }
}

}  // namespace tarnel::fuzz
