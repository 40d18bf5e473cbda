#pragma once
#include <asio/cancellation_signal.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/event.h"
#include "core/runtime/json.h"
#include "core/runtime/task.h"
#include "core/store/store.h"

namespace tarnel {

// The core's end of the page protocol: hello/snapshot, resync/snapshot, call/result, patch,
// ask/answer.
// Everything here runs on the core loop; `send` hands one message text to the host.
class Bridge {
 public:
  using Send = std::function<void(const std::string& message)>;
  static constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

  Bridge(asio::any_io_executor executor, Send send);
  ~Bridge();

  // Runs for every valid hello, after the old instance's work was cancelled. It must build the
  // new instance and attach() its stores.
  std::function<void(const Json& hello)> onHello;

  void receive(const std::string& text);
  // Makes `stores` the page's stores and sends them whole as the snapshot. `owner` is kept
  // alive until the last work spawned for this instance has finished, cancelled or not.
  void attach(std::vector<Store*> stores, std::shared_ptr<void> owner = {});
  // Forgets the current instance: cancels its work, drops its questions and pending results.
  void detach();

  // Runs work that belongs to the current page instance; a reload cancels it.
  void spawn(std::function<Task<void>()> work);
  // Asks the page a yes/no question and waits for the user's reply.
  Task<bool> confirm(std::string text);

  bool attached() const { return !stores_.empty(); }
  // Sends the pending patches now (also done after every loop turn with changes).
  void flush();

 private:
  struct PendingAsk;
  void sendSnapshot();
  void resync();
  void handleCall(const Json& message);
  void handleAnswer(const Json& message);
  void sendResult(const Json& id, bool ok, const Json& payload);
  void storeChanged(Store& store, const std::string* fieldName);
  Json patchFor(Store& store, const std::set<std::string>& fields);
  // The store's whole state, or none when building it failed: then the failure is logged
  // (once until the store builds again) and the store waits for a resync of its own.
  std::optional<Json> stateOf(Store& store);
  // The patch that brings the page's copy of a failed store back: its whole state.
  void resyncStore(Store& store);
  void sendMessage(const Json& message);

  asio::any_io_executor executor_;
  Send send_;
  std::uint64_t instance_ = 0;
  std::vector<Store*> stores_;
  std::shared_ptr<void> owner_;
  std::map<std::string, Json> lastSent_;
  // Changed stores, each with its changed fields; an empty set means the whole state.
  std::map<std::string, std::set<std::string>> dirty_;
  // Stores whose state or patch failed to build; the page's copy of them is stale.
  std::set<std::string> failing_;
  bool flushPosted_ = false;
  std::set<std::shared_ptr<asio::cancellation_signal>> running_;
  // Work spawned here may finish after the bridge is gone (its storage jobs still answer).
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<std::uint64_t, std::shared_ptr<PendingAsk>> asks_;
  std::uint64_t nextAskId_ = 0;
};

}  // namespace tarnel
