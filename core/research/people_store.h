#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/assistant/batch_loop.h"
#include "core/research/export.h"
#include "core/research/list_window.h"
#include "core/research/loaded_records.h"
#include "core/runtime/json.h"
#include "core/runtime/task.h"
#include "core/store/store.h"

namespace tarnel {

class BatchService;
class Clock;
class OllamaService;
class SettingsStore;
class StorageService;

struct PeopleState {
  bool batchScoring = false;
  int batchProcessed = 0;
  int batchTotal = 0;
  std::optional<std::string> peopleError;
  Json pausedBatch = nullptr;  // batchId, left, total; null when nothing waits
  Json retryBatch = nullptr;   // batchId and failed: the people the last batch gave up
};

// The tracked people: the authors met in searches, each stored under their DID, with the
// compatibility score that the model gives them against the user's author biography.
//
// As with the history, a person is only written on top of what was loaded: until the stored
// people have been read, and for a stored person that could not be read, nothing is written
// for them, so a refresh never drops a stored score or first sighting.
//
// A batch is journaled ("scorePeople"): stopped by the user, or cut off by a crash or a
// closed window, it is offered for resuming with exactly the people it has left. Starting a
// new batch discards the offered one. A batch that ended with people given up offers to
// rate them again ("Retry N failed").
//
// The people (in the list's order) and whether they are loading are kept by the
// loaded-records list; the page sees the part it shows through the list window; whether a
// stop is asked, by the rating loop.
class PeopleStore final : public StoreOf<PeopleState> {
 public:
  PeopleStore(StorageService& storage, OllamaService& ollama, SettingsStore& settings,
              BatchService& batch, Clock& clock, ConfirmFunction confirm,
              std::string blueskyAppUrl);

  // Reads every stored person into compatibility order; failures only land in peopleError.
  Task<void> loadPeople();
  // Adds or refreshes the person of a profile view and stores them.
  Task<void> upsertPerson(Json profile);
  // Adds or refreshes each profile in order and stores them in one write; never fails.
  Task<void> upsertPeople(std::vector<Json> profiles);
  // Rates one person against the author biography; none when no score was obtained.
  Task<std::optional<int>> scoreCompatibility(std::string did, std::string model,
                                              int64_t timeoutMs = 300000);
  // Rates everyone without a score, five at a time; a second start while one runs is
  // refused. Never fails.
  Task<void> scoreAllCompatibility(std::string model);
  // The People view's "Score All" button: the model and biography checks, then the batch.
  Task<void> startBatchScoring();
  // Stops the running batch after the person under way; the batch waits, paused.
  void stopBatchScoring();
  // Whether a rating of people runs.
  bool busy() const { return loop_.running(); }
  // Looks in the journal for an open batch that no loop runs, and offers it.
  Task<void> loadPausedBatch();
  // Rates the people the offered batch has left, with its model.
  Task<void> resumeBatchScoring();
  // Ends the offered batch; the scores it gave stay.
  Task<void> discardBatchScoring();
  // Rates again the people the last batch gave up.
  Task<void> retryFailedScoring();
  // "compatibility", "followers", "posts" or "newest"; other keys change nothing.
  void sortPeople(std::string key);
  // The part of the list the People view shows (`peopleWindow`): the people whose name or
  // handle holds `filter` (without regard to case), in the list's order, from `offset`.
  void showPeople(std::string filter, std::size_t offset, std::size_t count);
  Task<void> removePerson(std::string did);
  // Asks "Remove this person?" and removes on yes.
  Task<void> confirmRemovePerson(std::string did);
  Task<void> resetScores();
  // Asks its own question, then erases every person.
  Task<void> clearPeople();
  void clearPeopleError();
  // The tracked people, in the list's order, as a file: format "csv" or "json". Gives its
  // first part; readExport gives the next ones.
  Task<ExportPart> exportPeople(std::string format);
  ExportPart readExport(const std::string& id) { return exports_.read(id); }

  const std::vector<Json>& trackedPeople() const { return people_.records(); }

  static constexpr const char* kOperationType = "scorePeople";

  static constexpr int64_t kBatchRatingLimitMs = 60000;

 private:
  // Sets the error and says no while the model server or the author bio is missing.
  bool readyToScore();
  // The model to go on with a journaled batch; none (and the error set) when it cannot rate.
  std::optional<std::string> resumeModel(const Json& state);
  // The merged record for a profile; throws Error for a profile without a DID.
  Json merged(const Json& profile, const Json* known, const std::string& now) const;
  // Adds or refreshes the profile's person in the list; gives the DID.
  std::string mergeIntoList(const Json& profile);
  // A new batch (resumedBatchId empty), or the rest of a journaled one: `only` its people.
  Task<void> scoreBatch(std::string model, std::string resumedBatchId,
                        std::optional<std::set<std::string>> only, int alreadyDone = 0,
                        int total = 0);
  Task<void> runBatch(std::string model, std::string resumedBatchId,
                      std::optional<std::set<std::string>> only);
  void setOffer(Json offer);
  void setRetry(Json retry);
  std::vector<Json>::iterator find(const std::string& did) { return people_.find(did); }
  void setError(std::string text);
  [[noreturn]] void fail();
  // A change of the people: written on top of what was loaded, and shown.
  void announcePeople();
  void announceList();
  void announceBatch();

  StorageService& storage_;
  OllamaService& ollama_;
  SettingsStore& settings_;
  BatchService& batch_;
  Clock& clock_;
  ConfirmFunction confirm_;
  std::string blueskyAppUrl_;

  LoadedRecords people_;
  ListWindow window_;
  bool resuming_ = false;
  BatchLoop loop_;
  ExportDesk exports_;
};

// People rules, on their own so that they can be checked alone.
namespace people {
// Whether the display name or "@handle" holds a case-folded filter.
bool matchesFilter(const Json& person, const std::string& foldedFilter);
// Score order key: an absent score and 0 both count as -1.
int compatibilityKey(const Json& person);
// Stable sorts by a key of the People view; false for an unknown key (nothing changed).
bool sortBy(std::vector<Json>& people, const std::string& key);
}  // namespace people

}  // namespace tarnel
