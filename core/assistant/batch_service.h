#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/json.h"

namespace tarnel {

class StorageService;

struct BatchFilter {
  std::optional<std::string> status;
  std::optional<std::string> operationType;
};

// Append-only journal of batch operations; a batch's state (BatchOperation, as Json) is
// rebuilt from its events on every request. Appends throw the storage failure.
//
// BatchOperation: batchId, status, totalItems, processedCount, successCount, failureCount,
// operationType, model, topicSummary, itemIds, processedItemIds (array, first-seen order),
// failedItemIds (object: item id -> latest error).
class BatchService {
 public:
  BatchService(StorageService& storage, Clock& clock);

  void startBatch(const std::string& batchId, const std::string& operationType,
                  const std::vector<std::string>& itemIds, const std::string& model,
                  const std::string& topicSummary);
  void recordItemProcessed(const std::string& batchId, const std::string& itemId, bool success,
                           std::optional<Json> data = std::nullopt,
                           std::optional<std::string> error = std::nullopt);
  void pauseBatch(const std::string& batchId, const std::string& reason);
  void resumeBatch(const std::string& batchId);
  void completeBatch(const std::string& batchId);
  void cancelBatch(const std::string& batchId);

  std::optional<Json> getBatchState(const std::string& batchId);
  std::optional<Json> getActiveBatch();
  std::optional<Json> getPausedBatch();
  Json getAllBatches(const BatchFilter& filter = {});
  Json getProcessedItemIds(const std::string& batchId);  // array
  Json getFailedItems(const std::string& batchId);       // object

 private:
  void append(const std::string& batchId, const std::string& type, Json payload);

  StorageService& storage_;
  Clock& clock_;
};

}  // namespace tarnel
