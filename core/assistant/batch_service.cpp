/*
 * Records each step of a batch as one event and answers questions by reading the events back. The
 * writing methods build a payload and go through append, which stamps the time. Most readers share
 * rebuild, which folds a batch's events into one Json state; getItemData and getItemsToRetry walk
 * the events themselves, since that state holds neither item data nor the latest outcome of an
 * item. Nothing is cached between calls, so a reader sees what storage returns at that moment. A
 * batch without a BATCH_STARTED event has no state, so startBatch has to come first.
 */
#include "core/assistant/batch_service.h"

#include <cstdio>
#include <map>
#include <unordered_set>

#include "core/runtime/cancellation.h"
#include "core/runtime/console.h"
#include "core/runtime/error.h"
#include "core/storage/storage_service.h"

namespace tarnel {
namespace {

// The status an event sets in a rebuilt batch, or none for events that leave it alone. (The
// journal's index, for the lookups over all batches, counts a start as setting "active".)
std::optional<std::string> statusSetBy(const std::string& type) {
  if (type == "BATCH_RESUMED") return "active";
  if (type == "BATCH_PAUSED") return "paused";
  if (type == "BATCH_COMPLETED") return "completed";
  if (type == "BATCH_CANCELLED") return "cancelled";
  // ITEM_PROCESSED and BATCH_STARTED end up here, so neither changes a status that an earlier
  // event has set.
  return std::nullopt;
}

// The result refers into the event itself, or to one shared empty object when the payload is
// missing or no object. The event must therefore outlive the reference. Callers may use value() on
// it unchecked, which would throw on anything but an object.
const Json& payloadOf(const Json& event) {
  static const Json empty = Json::object();
  auto it = event.find("payload");
  return it != event.end() && it->is_object() ? *it : empty;
}

// Rebuilds a batch from its events in appending order; none without a start.
std::optional<Json> rebuild(const std::string& batchId, const Json& events) {
  const Json* start = nullptr;
  for (const auto& event : events)
    if (textAt(event, "type") == "BATCH_STARTED") {
      // The first start wins; the fields of a later one are ignored. The pointer stays valid
      // because events is not modified here.
      start = &payloadOf(event);
      break;
    }
  if (!start) return std::nullopt;

  std::string status = "active";
  int successCount = 0, failureCount = 0;
  Json processed = Json::array();
  std::unordered_set<std::string> seen;
  Json failed = Json::object();
  // Status events overwrite each other in order: paused, resumed, completed ends as "completed".
  for (const auto& event : events) {
    std::string type = textAt(event, "type");
    if (type == "ITEM_PROCESSED") {
      const Json& payload = payloadOf(event);
      std::string itemId = textAt(payload, "itemId");
      // An item tried again keeps its first position and is listed once, while the two counters
      // below count events. If "a" fails and then succeeds, processedCount is 1, successCount 1
      // and failureCount 1.
      if (seen.insert(itemId).second) processed.push_back(itemId);
      // Compared as Json, so a missing flag or a non-boolean such as the text "true" counts as a
      // failure.
      if (payload.value("success", Json(false)) == Json(true)) {
        ++successCount;
      } else {
        ++failureCount;
        std::string error = textAt(payload, "error");
        // A failure without error text is counted but gets no entry. A later success leaves the
        // entry in place; getItemsToRetry is the method that goes by the latest outcome.
        if (!error.empty()) failed[itemId] = error;
      }
    } else if (auto set = statusSetBy(type)) {
      status = *set;
    }
  }

  Json state = {{"batchId", batchId}, {"status", status}};
  // Copies a field of the start payload only if it is there, so an absent one such as restore
  // stays absent instead of becoming null.
  auto copy = [&](const char* field) {
    if (auto it = start->find(field); it != start->end()) state[field] = *it;
  };
  copy("totalItems");
  state["processedCount"] = processed.size();
  state["successCount"] = successCount;
  state["failureCount"] = failureCount;
  copy("operationType");
  copy("model");
  copy("topicSummary");
  copy("itemIds");
  copy("restore");
  // Moved only now, after processedCount has taken its size.
  state["processedItemIds"] = std::move(processed);
  state["failedItemIds"] = std::move(failed);
  return state;
}

// False unless both values are numbers, so a batch without a numeric timestamp cannot displace the
// current choice in getPausedBatch.
bool newer(const Json& a, const Json& b) {
  return a.is_number() && b.is_number() && a.get<double>() > b.get<double>();
}

}  // namespace

Task<void> writeQuietly(Task<void> write) {
  try {
    co_await std::move(write);
  } catch (...) {
    // Comes before the logging so that a cancellation still stops the caller and is not swallowed
    // as a failed write.
    rethrowIfCancelled();
    console::error("Failed to write the batch journal:", messageOf(std::current_exception()));
  }
}

BatchService::BatchService(StorageService& storage, Clock& clock)
    : storage_(storage), clock_(clock) {}

Task<void> BatchService::append(std::string batchId, std::string type, Json payload) {
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch());
  Json event = {{"batchId", batchId},
                {"type", type},
                {"payload", std::move(payload)},
                {"timestamp", millis.count()}};
  // The start event also carries its operation type at the top level, beside batchId. It is read
  // back from the event because payload has been moved from by now.
  if (type == "BATCH_STARTED") event["operationType"] = event["payload"]["operationType"];
  co_await storage_.addBatchEvent(std::move(event));
}

Task<void> BatchService::startBatch(std::string batchId, std::string operationType,
                                    std::vector<std::string> itemIds, std::string model,
                                    std::string topicSummary, std::optional<Json> restore) {
  Json payload = {{"operationType", operationType},
                  {"totalItems", itemIds.size()},
                  {"itemIds", itemIds},
                  {"model", model},
                  {"topicSummary", topicSummary}};
  // The key is written only when a value was given; rebuild then copies it or leaves it out in the
  // same way.
  if (restore) payload["restore"] = std::move(*restore);
  co_await append(std::move(batchId), "BATCH_STARTED", std::move(payload));
}

Task<void> BatchService::recordItemProcessed(std::string batchId, std::string itemId, bool success,
                                             std::optional<Json> data,
                                             std::optional<std::string> error) {
  // Data and error become keys only when given: getItemData skips events without the data key, and
  // rebuild records an error only if there is text.
  Json payload = {{"itemId", itemId}, {"success", success}};
  if (data) payload["data"] = std::move(*data);
  if (error) payload["error"] = std::move(*error);
  co_await append(std::move(batchId), "ITEM_PROCESSED", std::move(payload));
}

Task<void> BatchService::pauseBatch(std::string batchId, std::string reason) {
  Json payload = {{"reason", reason}};
  co_await append(std::move(batchId), "BATCH_PAUSED", std::move(payload));
}

Task<void> BatchService::resumeBatch(std::string batchId) {
  co_await append(std::move(batchId), "BATCH_RESUMED", Json::object());
}

Task<void> BatchService::completeBatch(std::string batchId) {
  co_await append(std::move(batchId), "BATCH_COMPLETED", Json::object());
}

Task<void> BatchService::cancelBatch(std::string batchId) {
  co_await append(std::move(batchId), "BATCH_CANCELLED", Json::object());
}

Task<std::optional<Json>> BatchService::getBatchState(std::string batchId) {
  const StoredList events = co_await storage_.getBatchEvents(batchId);
  co_return rebuild(batchId, events.records);
}

// Takes the first open batch, in the order storage lists them, that can be rebuilt; one without a
// start event is passed over.
Task<std::optional<Json>> BatchService::getActiveBatch() {
  for (const auto& batch : co_await storage_.getOpenBatches())
    if (auto state = co_await getBatchState(batch.batchId)) co_return state;
  co_return std::nullopt;
}

Task<std::optional<Json>> BatchService::getPausedBatch() {
  std::vector<BatchSummary> paused;
  for (auto& batch : co_await storage_.getOpenBatches())
    if (batch.status == "paused") paused.push_back(std::move(batch));
  if (paused.empty()) co_return std::nullopt;
  // Together with the strict comparison below this settles ties: among batches with equal last
  // timestamps, the one with the lowest firstStatusEventId wins.
  std::stable_sort(paused.begin(), paused.end(), [](const auto& a, const auto& b) {
    return a.firstStatusEventId < b.firstStatusEventId;
  });
  const BatchSummary* winner = &paused.front();
  for (const auto& batch : paused)
    if (newer(batch.lastTimestamp, winner->lastTimestamp)) winner = &batch;
  co_return co_await getBatchState(winner->batchId);
}

Task<Json> BatchService::getAllBatches(BatchFilter filter) {
  StoredList events = co_await storage_.getAllBatchEvents();
  // The map sorts by identifier, so this list keeps the order in which batches first appear in the
  // journal.
  std::vector<std::string> order;
  std::map<std::string, Json> eventsOf;
  for (auto& event : events.records) {
    std::string batchId = textAt(event, "batchId");
    auto [it, added] = eventsOf.try_emplace(batchId, Json::array());
    if (added) order.push_back(batchId);
    it->second.push_back(std::move(event));
  }
  Json batches = Json::array();
  for (const auto& batchId : order) {
    auto state = rebuild(batchId, eventsOf[batchId]);
    if (!state) continue;
    if (filter.status && (*state)["status"] != *filter.status) continue;
    // A state without an operation type yields null here, which equals no text, so a filter leaves
    // it out.
    if (filter.operationType && state->value("operationType", Json()) != *filter.operationType)
      continue;
    batches.push_back(std::move(*state));
  }
  co_return batches;
}

Task<Json> BatchService::getProcessedItemIds(std::string batchId) {
  auto state = co_await getBatchState(std::move(batchId));
  co_return state ? (*state)["processedItemIds"] : Json::array();
}

Task<Json> BatchService::getFailedItems(std::string batchId) {
  auto state = co_await getBatchState(std::move(batchId));
  co_return state ? (*state)["failedItemIds"] : Json::object();
}

Task<Json> BatchService::getItemData(std::string batchId) {
  const StoredList events = co_await storage_.getBatchEvents(batchId);
  Json data = Json::object();
  for (const auto& event : events.records) {
    if (textAt(event, "type") != "ITEM_PROCESSED") continue;
    const Json& payload = payloadOf(event);
    // The test for the key must precede the read below: operator[] on a const Json does not create
    // a missing key, and reading one is undefined.
    if (payload.value("success", Json(false)) != Json(true) || !payload.contains("data")) continue;
    // Later events overwrite earlier ones, which leaves the latest successful data. A failure in
    // between does not remove it.
    data[textAt(payload, "itemId")] = payload["data"];
  }
  co_return data;
}

Task<std::optional<Json>> BatchService::getOpenBatch(std::string operationType,
                                                     std::string exceptBatchId) {
  // The index names the open batches; only the newest of the kind is rebuilt.
  const auto open = co_await storage_.getOpenBatches();
  // Walks the list from its end, where the newest batches are expected, and stops at the first
  // match, so older ones are not rebuilt.
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    if (it->operationType != operationType || it->batchId == exceptBatchId) continue;
    auto state = co_await getBatchState(it->batchId);
    if (!state) continue;
    // The rebuilt state has the last word: a start after an end does not reopen a batch.
    const std::string status = textAt(*state, "status");
    if (status == "active" || status == "paused") co_return state;
  }
  co_return std::nullopt;
}

Task<std::vector<std::string>> BatchService::getItemsToRetry(std::string batchId) {
  const StoredList events = co_await storage_.getBatchEvents(batchId);
  std::vector<std::string> order;
  std::map<std::string, bool> succeeded;
  for (const auto& event : events.records) {
    if (textAt(event, "type") != "ITEM_PROCESSED") continue;
    const Json& payload = payloadOf(event);
    const std::string itemId = textAt(payload, "itemId");
    auto [it, added] = succeeded.try_emplace(itemId, false);
    if (added) order.push_back(itemId);
    // Overwritten at each attempt, while order keeps the first position. If "a" fails, "b" fails
    // and "a" then succeeds, the result is just "b".
    it->second = payload.value("success", Json(false)) == Json(true);
  }
  std::vector<std::string> failed;
  for (const auto& itemId : order)
    if (!succeeded[itemId]) failed.push_back(itemId);
  co_return failed;
}

Task<std::size_t> BatchService::compact() {
  const auto before = clock_.now() - kKeptFor;
  // Milliseconds since the clock's epoch, the same unit append writes into timestamp; the two have
  // to stay alike for the cutoff to mean anything.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  co_return co_await storage_.compactBatchEvents(kKeptEnded, millis);
}

std::string BatchService::newBatchId(const std::string& kind) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch());
  // Two batches may start in one millisecond, and virtual clocks repeat across restarts.
  std::uniform_int_distribution<std::uint32_t> any;
  // Eight hexadecimal digits and the closing zero byte. Kind "k" at 5000 ms with the random value
  // 0x1a2b gives "k_5000_00001a2b".
  char suffix[9];
  std::snprintf(suffix, sizeof suffix, "%08x", any(random_));
  return kind + "_" + std::to_string(millis.count()) + "_" + suffix;
}

// A failed item counts as done here, because rebuild lists every processed item whatever its
// outcome. Missing or mistyped fields are read as empty lists.
std::vector<std::string> BatchService::itemsLeft(const Json& state) {
  std::unordered_set<std::string> done;
  if (auto it = state.find("processedItemIds"); it != state.end() && it->is_array())
    for (const auto& id : *it)
      if (id.is_string()) done.insert(id.get<std::string>());
  std::vector<std::string> left;
  if (auto it = state.find("itemIds"); it != state.end() && it->is_array())
    for (const auto& id : *it)
      if (id.is_string() && !done.contains(id.get<std::string>())) left.push_back(id);
  return left;
}

Json BatchService::offerOf(const Json& state) {
  const auto items = state.find("itemIds");
  // With itemIds a, b, c and only b processed, the offer says left 2 and total 3.
  const std::size_t total = items != state.end() && items->is_array() ? items->size() : 0;
  return Json{
      {"batchId", textAt(state, "batchId")}, {"left", itemsLeft(state).size()}, {"total", total}};
}

}  // namespace tarnel
