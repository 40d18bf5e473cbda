/*
 * Keeps the page's copy of the stores in step with the core and runs what the page asks for. A
 * hello cancels the old instance's work and has the host attach new stores, which are sent whole.
 * After that a change marks fields as dirty, and a flush posted to the loop sends their
 * differences from lastSent_, the record of what the page holds. Calls run as spawned coroutines
 * that end in a result, and confirm() waits for the matching answer. Nothing is locked, so
 * everything has to run on the one loop.
 */
#include "core/app/bridge.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>

#include "core/app/json_diff.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/console.h"
#include "core/runtime/error.h"

namespace tarnel {

// Shared between asks_ and the waiting confirm(), so it outlives its removal from the map.
struct Bridge::PendingAsk {
  explicit PendingAsk(asio::any_io_executor executor) : answered(executor) {}
  Event answered;  // set with no answer when the page went away
  std::optional<Json> answer;
};

Bridge::Bridge(asio::any_io_executor executor, Send send)
    : executor_(std::move(executor)), send_(std::move(send)) {}

Bridge::~Bridge() { detach(); }

void Bridge::receive(const std::string& text) {
  // Checked before parsing, so an oversized text costs no parse. Exactly 4,194,304 bytes still
  // pass.
  if (text.size() > kMaxMessageBytes) {
    console::error("Bridge: dropped a message of " + std::to_string(text.size()) +
                   " bytes (limit " + std::to_string(kMaxMessageBytes) + ")");
    return;
  }
  // With exceptions turned off, malformed text comes back as a discarded value instead of a throw.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    console::error("Bridge: dropped a message that is not JSON");
    return;
  }
  if (!message.is_object()) {
    console::error("Bridge: dropped a message that is not a JSON object");
    return;
  }
  const auto type = message.value("type", Json()).is_string() ? message["type"].get<std::string>()
                                                              : std::string();
  if (type == "hello") {
    if (!message.contains("fingerprint") || !message["fingerprint"].is_object()) {
      console::error("Bridge: dropped a hello without a fingerprint object");
      return;
    }
    detach();
    // Cancelled work may unwind only later. It compares the number it started with to this one,
    // and so sends no result to the new page.
    ++instance_;
    if (onHello) onHello(message);
  } else if (type == "resync") {
    resync();
  } else if (type == "call") {
    handleCall(message);
  } else if (type == "answer") {
    handleAnswer(message);
  } else {
    console::error("Bridge: dropped a message of unknown type", type.empty() ? "(none)" : type);
  }
}

// The stores are kept as bare pointers, so the owner has to keep them alive until detach().
void Bridge::attach(std::vector<Store*> stores, std::shared_ptr<void> owner) {
  stores_ = std::move(stores);
  owner_ = std::move(owner);
  for (Store* store : stores_) {
    store->onChange = [this](Store& changed, const std::string* fieldName) {
      storeChanged(changed, fieldName);
    };
  }
  sendSnapshot();
}

void Bridge::sendSnapshot() {
  // The snapshot holds every pending change, so later patches start from it.
  lastSent_.clear();
  dirty_.clear();
  Json snapshot = {{"type", "snapshot"}, {"stores", Json::object()}};
  for (Store* store : stores_) {
    // A store that cannot build its state shows empty until it can.
    lastSent_[store->name()] = stateOf(*store).value_or(Json::object());
    snapshot["stores"][store->name()] = lastSent_[store->name()];
  }
  // A flush posted before this finds dirty_ empty, unless something has changed since, and sends
  // nothing twice.
  sendMessage(snapshot);
}

std::optional<Json> Bridge::stateOf(Store& store) {
  try {
    Json state = store.snapshot();
    // Clearing the mark lets a later failure be logged again.
    failing_.erase(store.name());
    return state;
  } catch (...) {
    if (failing_.insert(store.name()).second)
      console::error("Bridge: could not build the state of " + store.name() + ":",
                     messageOf(std::current_exception()));
    return std::nullopt;
  }
}

void Bridge::resyncStore(Store& store) {
  auto state = stateOf(store);
  if (!state) return;  // still failing: tried again at its next change
  // An empty path in the patch below means the whole document, so from here on the page's copy
  // equals this state and later differences can build on it.
  lastSent_[store.name()] = *state;
  sendMessage({{"type", "patch"},
               {"store", store.name()},
               {"ops", Json::array({{{"op", "replace"}, {"path", ""}, {"value", *state}}})}});
}

void Bridge::resync() {
  if (!attached()) {
    console::error("Bridge: dropped a resync that arrived before hello");
    return;
  }
  // The page's mirrors went wrong: the whole state again, with the work under way left running.
  sendSnapshot();
}

void Bridge::detach() {
  // The hooks and pointers go before the owner, since releasing the owner may destroy the stores.
  // It also keeps old work that still changes a store from reaching the bridge.
  for (Store* store : stores_) store->onChange = nullptr;
  stores_.clear();
  owner_.reset();
  lastSent_.clear();
  dirty_.clear();
  failing_.clear();
  // Moved out first, because emitting a signal may finish work whose handler erases from running_,
  // which would upset a loop over that set.
  auto running = std::move(running_);
  running_.clear();
  for (const auto& signal : running) signal->emit(asio::cancellation_type::terminal);
  auto asks = std::move(asks_);
  asks_.clear();
  // Set without an answer, which confirm() turns into a cancellation.
  for (auto& [id, ask] : asks) ask->answered.set();
}

void Bridge::spawn(std::function<Task<void>()> work) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  running_.insert(signal);
  // The handler holds the signal and the owner, so both last until the work has ended, even after
  // detach() has let go of them.
  auto finished = [this, alive = std::weak_ptr<bool>(alive_), signal, instance = instance_,
                   owner = owner_](std::exception_ptr error) {
    // The alive test comes first: once the bridge is gone, instance_ can't be read. After a reload
    // there is nothing to erase, as detach() has emptied the set.
    if (!alive.expired() && instance == instance_) running_.erase(signal);
    if (!error || isCancellation(error)) return;  // done, or cancelled by a reload
    console::error("Unhandled failure in background work:", messageOf(error));
  };
  asio::co_spawn(executor_, std::move(work),
                 asio::bind_cancellation_slot(signal->slot(), finished));
}

void Bridge::handleCall(const Json& message) {
  const Json id = message.value("id", Json());
  // Without a usable id no result could be matched to the call, so it is only logged. Once the id
  // is good and stores are attached, a bad call gets an error result.
  if (!(id.is_number() || id.is_string())) {
    console::error("Bridge: dropped a call without a number or string id");
    return;
  }
  if (!attached()) {
    console::error("Bridge: dropped a call that arrived before hello");
    return;
  }
  const Json storeName = message.value("store", Json());
  const Json actionName = message.value("action", Json());
  const Json args = message.contains("args") ? message["args"] : Json::array();
  if (!storeName.is_string() || !actionName.is_string()) {
    sendResult(id, false, "A call needs a store name and an action name");
    return;
  }
  Store* store = nullptr;
  for (Store* candidate : stores_)
    if (candidate->name() == storeName.get<std::string>()) store = candidate;
  if (!store) {
    sendResult(id, false, "Unknown store: " + storeName.get<std::string>());
    return;
  }
  const auto* entry = store->findAction(actionName.get<std::string>());
  if (!entry) {
    sendResult(id, false, "Unknown action: " + store->name() + "." + actionName.get<std::string>());
    return;
  }
  if (auto problem = checkArguments(entry->params, args); !problem.empty()) {
    sendResult(id, false,
               "Invalid arguments for " + store->name() + "." + actionName.get<std::string>() +
                   ": " + problem);
    return;
  }
  auto run = entry->run;
  spawn([this, run, args, id, instance = instance_]() -> Task<void> {
    Json value;
    std::exception_ptr failure;
    try {
      value = co_await run(args);
    } catch (...) {
      // Kept for after the catch, so that success and failure pass the same instance check.
      failure = std::current_exception();
    }
    if (instance != instance_) co_return;  // the page that asked is gone
    if (failure) {
      if (isCancellation(failure)) co_return;
      sendResult(id, false, messageOf(failure));
    } else {
      sendResult(id, true, value);
    }
  });
}

void Bridge::handleAnswer(const Json& message) {
  const Json id = message.value("id", Json());
  if (!id.is_number_unsigned() && !id.is_number_integer()) {
    console::error("Bridge: dropped an answer without a numeric id");
    return;
  }
  auto it = asks_.find(id.get<std::uint64_t>());
  if (it == asks_.end()) return;  // meant for a page that is gone, or answered already
  // An answer without a value counts as false, which confirm() returns as a no.
  it->second->answer = message.value("value", Json(false));
  it->second->answered.set();
  asks_.erase(it);
}

Task<bool> Bridge::confirm(std::string text) {
  // The count is not reset by a reload, so a late answer meant for the old page can't match a
  // question of the new one.
  const auto id = ++nextAskId_;
  auto ask = std::make_shared<PendingAsk>(executor_);
  asks_[id] = ask;
  // The page gets the state that led to the question before the question itself.
  flush();
  sendMessage({{"type", "ask"}, {"id", id}, {"kind", "confirm"}, {"text", text}});
  try {
    co_await ask->answered.wait();
  } catch (...) {
    // Reached when the waiting work is cancelled. If detach() has already emptied the map, this
    // does nothing.
    asks_.erase(id);
    throw;
  }
  if (!ask->answer) throwCancelled();  // the page that was asked is gone
  // Only a JSON true is a yes; 1 or "true" counts as a no.
  co_return ask->answer->is_boolean() && ask->answer->get<bool>();
}

void Bridge::sendResult(const Json& id, bool ok, const Json& payload) {
  flush();  // the page sees the state an action left before its result
  Json result = {{"type", "result"}, {"id", id}, {"ok", ok}};
  result[ok ? "value" : "error"] = payload;
  sendMessage(result);
}

void Bridge::storeChanged(Store& store, const std::string* fieldName) {
  auto& fields = dirty_[store.name()];
  if (!fieldName) {
    fields = {""};  // "" stands for the whole state
  } else if (!fields.count("")) {
    fields.insert(*fieldName);
  }
  // One flush covers all changes made before it runs: three changes in a row post it once.
  if (flushPosted_) return;
  flushPosted_ = true;
  asio::post(executor_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;  // the bridge went before the loop turn ended
    flushPosted_ = false;
    flush();
  });
}

Json Bridge::patchFor(Store& store, const std::set<std::string>& fields) {
  Json& sent = lastSent_[store.name()];
  if (fields.count("")) {
    Json now = store.snapshot();
    Json ops = diffJson(sent, now);
    sent = std::move(now);
    return ops;
  }
  Json ops = Json::array();
  for (const auto& name : fields) {
    Json now = store.fieldValue(name);
    const std::string path = "/" + pointerToken(name);
    // A field the page has not seen has nothing to be compared with, so it is added whole.
    if (!sent.contains(name)) {
      ops.push_back({{"op", "add"}, {"path", path}, {"value", now}});
    } else {
      for (auto& op : diffJson(sent[name], now, path)) ops.push_back(std::move(op));
    }
    // Recorded field by field. If the second of two fields throws, the first is already marked as
    // sent although its ops are lost, which is why flush() then falls back to the whole state.
    sent[name] = std::move(now);
  }
  return ops;
}

void Bridge::flush() {
  if (dirty_.empty()) return;
  // Taken first: whatever one store does, the changes are dealt with once.
  const auto dirty = std::move(dirty_);
  // A moved-from map need not be empty. Changes made while the patches are built collect here for
  // the next flush.
  dirty_.clear();
  for (Store* store : stores_) {
    const auto fields = dirty.find(store->name());
    if (fields == dirty.end()) continue;
    if (failing_.count(store->name())) {
      resyncStore(*store);
      continue;
    }
    Json ops;
    try {
      ops = patchFor(*store, fields->second);
    } catch (...) {
      // What was sent of it is no longer known: the page gets it whole once it builds.
      failing_.insert(store->name());
      console::error("Bridge: could not build the state of " + store->name() + ":",
                     messageOf(std::current_exception()));
      resyncStore(*store);
      continue;
    }
    // A value that changed and changed back leaves no difference, so no patch is sent.
    if (ops.empty()) continue;
    sendMessage({{"type", "patch"}, {"store", store->name()}, {"ops", std::move(ops)}});
  }
}

void Bridge::sendMessage(const Json& message) {
  // Text that is not valid UTF-8 would make dump() throw; here the bad bytes become replacement
  // characters.
  if (send_) send_(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace tarnel
