#pragma once
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/json.h"
#include "core/runtime/task.h"

namespace tarnel {

class StorageService;

struct BatchFilter {
  std::optional<std::string> status;
  std::optional<std::string> operationType;
};

// Append-only journal of batch operations; a batch's state (BatchOperation, as Json) is
// rebuilt from its events on every request. Appends throw the storage failure. Every operation
// is awaited; the journal itself is read and written on the storage thread.
//
// BatchOperation: batchId, status, totalItems, processedCount, successCount, failureCount,
// operationType, model, topicSummary, itemIds, processedItemIds (array, first-seen order),
// failedItemIds (object: item id -> latest error), and restore when the start carried one.
// Awaits a journal write that must not stop the work it records: a refusal is only logged.
Task<void> writeQuietly(Task<void> write);

class BatchService {
 public:
  BatchService(StorageService& storage, Clock& clock);

  Task<void> startBatch(std::string batchId, std::string operationType,
                        std::vector<std::string> itemIds, std::string model,
                        std::string topicSummary, std::optional<Json> restore = std::nullopt);
  Task<void> recordItemProcessed(std::string batchId, std::string itemId, bool success,
                                 std::optional<Json> data = std::nullopt,
                                 std::optional<std::string> error = std::nullopt);
  Task<void> pauseBatch(std::string batchId, std::string reason);
  Task<void> resumeBatch(std::string batchId);
  Task<void> completeBatch(std::string batchId);
  Task<void> cancelBatch(std::string batchId);

  Task<std::optional<Json>> getBatchState(std::string batchId);
  Task<std::optional<Json>> getActiveBatch();
  Task<std::optional<Json>> getPausedBatch();
  Task<Json> getAllBatches(BatchFilter filter = {});
  Task<Json> getProcessedItemIds(std::string batchId);  // array
  Task<Json> getFailedItems(std::string batchId);       // object
  // The data of each item's latest successful event: item id -> data.
  Task<Json> getItemData(std::string batchId);
  // The newest batch of an operation type that is still open (active or paused), leaving out
  // the one whose loop runs right now.
  Task<std::optional<Json>> getOpenBatch(std::string operationType, std::string exceptBatchId);

  // The items whose latest outcome in the batch is a failure, in the order first treated:
  // what "Retry N failed" rates again.
  Task<std::vector<std::string>> getItemsToRetry(std::string batchId);
  // Keeps the journal small: the events of ended (completed or cancelled) batches beyond the
  // newest kKeptEnded, or untouched for kKeptFor, are deleted. Gives the number deleted.
  Task<std::size_t> compact();
  static constexpr std::size_t kKeptEnded = 200;
  static constexpr std::chrono::hours kKeptFor{24 * 30};

  // A new batch identifier: the kind, the time and a random part.
  std::string newBatchId(const std::string& kind);
  // The items of a batch state without an ITEM_PROCESSED event, in start order.
  static std::vector<std::string> itemsLeft(const Json& state);
  // What a page offers to resume: batchId, left, total.
  static Json offerOf(const Json& state);

 private:
  Task<void> append(std::string batchId, std::string type, Json payload);

  StorageService& storage_;
  Clock& clock_;
  std::mt19937 random_{std::random_device{}()};
};

}  // namespace tarnel
