#pragma once
#include <map>
#include <memory>
#include <string>

#include "core/app/bridge.h"
#include "core/app/config.h"
#include "core/app/context.h"
#include "core/app/instance.h"

namespace tarnel {

// The core as a whole: the bridge and the current page instance. Lives on the core loop.
class App {
 public:
  App(asio::any_io_executor executor, Clock& clock, HttpClient& http, CoreConfig config,
      Bridge::Send send);
  ~App();

  // One message text from the page.
  void receive(const std::string& text);
  // A notice was clicked: the page opens History at the group.
  void showGroup(const std::string& groupId);
  // Cancels everything under way; the loop can then run dry.
  void shutdown();

  Bridge& bridge() { return bridge_; }
  Instance* instance() { return instance_.get(); }
  AppContext& context() { return context_; }

 private:
  void start(const Json& hello);

  static constexpr int kOldInstanceLooks = 300;
  static constexpr milliseconds kOldInstanceLookEvery{10};

  Bridge bridge_;
  std::map<std::string, std::string> sessionStorage_;
  // Outlives the page instances: a keyring call may still be under way after a reload.
  std::unique_ptr<KeyringThread> keyring_;
  AppContext context_;
  std::shared_ptr<Instance> instance_;
};

}  // namespace tarnel
