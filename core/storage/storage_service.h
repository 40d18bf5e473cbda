#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/json.h"
#include "core/runtime/task.h"
#include "core/storage/record_shape.h"

namespace tarnel {

class CryptoService;

// A whole store as read. Rows whose stored text cannot be read are skipped (one console line
// each) and named here, so a caller never takes "missing" for "unreadable".
//
// A store that builds a record on its previous version (a history group gaining a run, a
// person gaining a score) must not write a key for which `mayRebuild(key)` is false: it did
// not see what is stored there. Should such a key be written anyway, the service keeps the
// unreadable text aside (table `unreadableRecords`) instead of losing it.
struct StoredList {
  Json records = Json::array();             // readable records, in key order
  std::vector<std::string> unreadableKeys;  // keys of skipped rows (batch events: the eventId)
  bool failed = false;  // the store could not be read at all; `records` is then empty

  bool mayRebuild(const std::string& key) const;
};

// One batch as the journal's index knows it: kept beside the events on every append, so the
// lookups over all batches read no event. `status` follows the lookups' rule (a start sets
// "active"); empty while no event set one.
struct BatchSummary {
  std::string batchId;
  std::string operationType;  // from its first start
  std::string status;
  std::int64_t firstEventId = 0;
  std::int64_t firstStatusEventId = 0;
  Json lastTimestamp;  // of its latest event; null when that one had none
};

// The one keeper of local data: the object database (people, history, batch journal) and the
// preferences (sealed session, settings, theme), each an SQLite file in the data folder.
//
// Every operation is awaited: it runs as one transaction on the service's own storage thread,
// with its own connections, and resumes its caller on the caller's executor. The thread takes
// operations in the order they were started, so one caller's awaited operations keep their
// order. An operation whose caller is cancelled still completes or fails whole.
class StorageService {
 public:
  static constexpr const char* DB_FILE = "quorvane-tarnel.sqlite3";
  static constexpr const char* PREFS_FILE = "preferences.sqlite3";
  static constexpr int DB_VERSION = 3;

  // A record read that does not fit its kind's shape in `shapes` is set aside as an unreadable
  // one is; the program passes RecordShapes::declared().
  StorageService(std::filesystem::path dataDir, CryptoService& crypto,
                 RecordShapes shapes = RecordShapes());
  // Finishes what was started, then closes the files.
  ~StorageService();
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  // Throws "Storage initialization failed".
  Task<void> initialize();
  bool isInitialized() const;

  // Throws "Failed to save session"; the others of this group fall back as their comments say.
  // The session is sealed under CryptoService's session key (the keyring's where there is one).
  Task<void> saveSession(Json session);
  // None when absent, unreadable or sealed under a key this run cannot have. A session sealed
  // under the device key moves to the keyring's key here.
  Task<std::optional<Json>> getSession();
  // Also forgets the keyring's key, so that nothing sealed under it opens again.
  Task<void> clearSession();
  Task<void> saveSettings(Json settings);  // throws "Failed to save settings"
  Task<std::optional<Json>> getSettings();
  Task<void> setTheme(std::string theme);
  Task<std::string> getTheme();  // "dark" or "light"

  Task<void> savePerson(Json person);               // throws "Failed to save person"
  Task<void> savePeople(std::vector<Json> people);  // all or none; same error
  Task<StoredList> getAllPeople();                  // ascending `did`
  Task<void> deletePerson(std::string did);
  Task<void> clearAllPeople();

  Task<void> saveHistoryGroup(Json group);  // throws "Failed to save history"
  Task<StoredList> getAllHistory();         // ascending `id`
  Task<void> deleteHistoryGroup(std::string id);
  Task<void> clearAllHistory();

  Task<void> addBatchEvent(Json event);                  // throws "Failed to add batch event"
  Task<StoredList> getBatchEvents(std::string batchId);  // in adding order
  Task<StoredList> getAllBatchEvents();                  // in adding order
  // The open (active or paused) batches from the journal's index, in the order of their first
  // event, without reading any event.
  Task<std::vector<BatchSummary>> getOpenBatches();
  // Deletes, in one transaction, every event of the completed and cancelled batches beyond
  // the newest `keep` of them or last touched before `before` (milliseconds since 1970), then
  // gives the freed space back to the file system. Gives the number of batches deleted; a
  // failure is logged and gives 0.
  Task<std::size_t> compactBatchEvents(std::size_t keep, std::int64_t before);
  // The program is ending: a compaction under way stops at its next step and rolls back (it
  // runs again at the next start), so closing the window does not wait for it; later ones do
  // nothing. Writes of records are not affected. Safe from any thread.
  void stopUpkeep();
  Task<void> clearAllBatchEvents();

  struct Worker;

 private:
  template <class R, class Job>
  Task<R> onWorker(Job job);
  Task<void> moveToKeyring(const Json& session);

  CryptoService& crypto_;
  std::unique_ptr<Worker> worker_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace tarnel
