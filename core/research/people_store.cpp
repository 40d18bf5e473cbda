#include "core/research/people_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/assistant/batch_service.h"
#include "core/assistant/ollama_service.h"
#include "core/assistant/prompts.h"
#include "core/research/settings_store.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/clock.h"
#include "core/runtime/console.h"
#include "core/runtime/error.h"
#include "core/runtime/time_format.h"
#include "core/storage/storage_service.h"

namespace tarnel {
namespace {

constexpr const char* kNotConnected = "Ollama is not available. Cannot score compatibility.";
constexpr const char* kNoBio = "Please set your Author Bio in Settings to score compatibility.";
constexpr const char* kNotFound = "Person not found";
constexpr const char* kNoPeople = "No people to score";
constexpr const char* kSaveFailed = "Failed to save person";

std::string text(const Json& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A count from a profile: a whole number of at least 0, else 0.
int64_t count(const Json& profile, const char* name) {
  auto it = profile.find(name);
  if (it == profile.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned())
    return static_cast<int64_t>(
        std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  if (it->is_number_integer()) return std::max<int64_t>(0, it->get<int64_t>());
  const double value = it->get<double>();
  if (!std::isfinite(value) || value < 0 || value != std::floor(value) || value >= 9.2e18) return 0;
  return static_cast<int64_t>(value);
}

int64_t timeKey(const Json& person, const char* name) {
  auto time = parseIsoUtc(text(person, name));
  if (!time) return std::numeric_limits<int64_t>::min();
  return std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
}

bool hasScore(const Json& person) { return person.contains("compatibilityScore"); }

}  // namespace

namespace people {

int compatibilityKey(const Json& person) {
  auto it = person.find("compatibilityScore");
  if (it == person.end() || !it->is_number()) return -1;
  const int score = static_cast<int>(std::lround(it->get<double>()));
  return score == 0 ? -1 : score;
}

bool sortBy(std::vector<Json>& people, const std::string& key) {
  auto descending = [&](auto keyOf) {
    std::stable_sort(people.begin(), people.end(),
                     [&](const Json& a, const Json& b) { return keyOf(a) > keyOf(b); });
  };
  if (key == "compatibility")
    descending([](const Json& p) { return compatibilityKey(p); });
  else if (key == "followers")
    descending([](const Json& p) { return count(p, "followersCount"); });
  else if (key == "posts")
    descending([](const Json& p) { return count(p, "postsCount"); });
  else if (key == "newest")
    descending([](const Json& p) { return timeKey(p, "firstSeenAt"); });
  else
    return false;
  return true;
}

}  // namespace people

PeopleStore::PeopleStore(StorageService& storage, OllamaService& ollama, SettingsStore& settings,
                         BatchService& batch, Clock& clock, ConfirmFunction confirm,
                         std::string blueskyAppUrl)
    : Store("PeopleStore"),
      storage_(storage),
      ollama_(ollama),
      settings_(settings),
      batch_(batch),
      clock_(clock),
      confirm_(std::move(confirm)),
      blueskyAppUrl_(std::move(blueskyAppUrl)) {
  peopleField_ = field("trackedPeople", [this] { return Json(people_); });
  loadingField_ = field("peopleLoading", &PeopleStore::loading_);
  scoringField_ = field("batchScoring", &PeopleStore::batchScoring_);
  processedField_ = field("batchProcessed", &PeopleStore::processed_);
  totalField_ = field("batchTotal", &PeopleStore::total_);
  errorField_ = field("peopleError", &PeopleStore::error_);
  pausedField_ = field("pausedBatch", &PeopleStore::pausedBatch_);
  stoppingField_ = field("stoppingBatch", &PeopleStore::stopping_);
  derived("peopleCount", {peopleField_}, [this] { return people_.size(); });
  derived("scoredCount", {peopleField_},
          [this] { return std::count_if(people_.begin(), people_.end(), hasScore); });
  field("blueskyAppUrl", &PeopleStore::blueskyAppUrl_);

  action("loadPeople", &PeopleStore::loadPeople);
  action("upsertPerson", [this](JsonObject profile) { return upsertPerson(profile.value); });
  action("upsertPeople", [this](JsonArray profiles) {
    return upsertPeople(std::vector<Json>(profiles.value.begin(), profiles.value.end()));
  });
  action("scoreCompatibility",
         [this](std::string did, std::string model, std::optional<int64_t> timeoutMs) {
           return scoreCompatibility(std::move(did), std::move(model), timeoutMs.value_or(300000));
         });
  action("scoreAllCompatibility", &PeopleStore::scoreAllCompatibility);
  action("startBatchScoring", &PeopleStore::startBatchScoring);
  action("stopBatchScoring", &PeopleStore::stopBatchScoring);
  action("loadPausedBatch", &PeopleStore::loadPausedBatch);
  action("resumeBatchScoring", &PeopleStore::resumeBatchScoring);
  action("discardBatchScoring", &PeopleStore::discardBatchScoring);
  action("sortPeople", &PeopleStore::sortPeople);
  action("removePerson", &PeopleStore::removePerson);
  action("confirmRemovePerson", &PeopleStore::confirmRemovePerson);
  action("resetScores", &PeopleStore::resetScores);
  action("clearPeople", &PeopleStore::clearPeople);
  action("clearPeopleError", &PeopleStore::clearPeopleError);
  action("exportPeople", &PeopleStore::exportPeople);
}

ExportFile PeopleStore::exportPeople(const std::string& format) const {
  return exportPeopleFile(exportFormat(format), people_, blueskyAppUrl_, clock_.now());
}

void PeopleStore::announcePeople() {
  ++generation_;
  changed(peopleField_);
}

void PeopleStore::announceBatch() {
  changed(scoringField_);
  changed(processedField_);
  changed(totalField_);
}

void PeopleStore::setError(std::string text) {
  error_ = std::move(text);
  changed(errorField_);
}

void PeopleStore::fail() {
  rethrowIfCancelled();
  setError(messageOf(std::current_exception()));
  throw;
}

std::vector<Json>::iterator PeopleStore::find(const std::string& did) {
  return std::find_if(people_.begin(), people_.end(),
                      [&](const Json& person) { return text(person, "did") == did; });
}

bool PeopleStore::mayWrite(const std::string& did) const {
  return loaded_ && !unreadableDids_.count(did);
}

Task<void> PeopleStore::loadPeople() {
  loading_ = true;
  error_.reset();
  changed(loadingField_);
  changed(errorField_);
  co_await load();
}

Task<void> PeopleStore::load() {
  ++loadsRunning_;
  const auto startedAt = generation_;
  try {
    StoredList stored = co_await storage_.getAllPeople();
    // A change made meanwhile was made on top of an earlier read and is written already:
    // this older read would only take it back.
    if (generation_ == startedAt || !loaded_) {
      std::vector<Json> people;
      people.reserve(stored.records.size());
      for (Json& person : stored.records) people.push_back(std::move(person));
      people::sortBy(people, "compatibility");
      people_ = std::move(people);
      unreadableDids_ = {stored.unreadableKeys.begin(), stored.unreadableKeys.end()};
      loaded_ = !stored.failed;  // an unreadable store shows empty, but is not written over
      changed(peopleField_);
    }
  } catch (...) {
    rethrowIfCancelled();
    setError(messageOf(std::current_exception()));
  }
  if (--loadsRunning_ == 0) {
    loading_ = false;
    changed(loadingField_);
  }
}

Task<bool> PeopleStore::ensureLoaded() {
  if (!loaded_) {
    loading_ = true;
    changed(loadingField_);
    co_await load();
  }
  co_return loaded_;
}

Json PeopleStore::merged(const Json& profile, const Json* known, const std::string& now) const {
  const std::string did = text(profile, "did");
  if (did.empty()) throw Error("A profile without a DID cannot be tracked");
  const Json none = Json::object();
  const Json& old = known ? *known : none;
  auto newer = [&](const char* name) {
    std::string value = text(profile, name);
    return value.empty() ? text(old, name) : value;
  };
  Json person;
  person["did"] = did;
  person["handle"] = known ? text(old, "handle") : text(profile, "handle");
  person["displayName"] = newer("displayName");
  if (std::string avatar = newer("avatar"); !avatar.empty()) person["avatar"] = avatar;
  person["description"] = newer("description");
  person["followersCount"] = count(profile, "followersCount");
  person["followsCount"] = count(profile, "followsCount");
  person["postsCount"] = count(profile, "postsCount");
  person["firstSeenAt"] = known ? old.value("firstSeenAt", Json(now)) : Json(now);
  person["lastUpdatedAt"] = now;
  if (known && old.contains("compatibilityScore"))
    person["compatibilityScore"] = old["compatibilityScore"];
  if (known && old.contains("compatibilityReason"))
    person["compatibilityReason"] = old["compatibilityReason"];
  return person;
}

std::string PeopleStore::mergeIntoList(const Json& profile) {
  if (!profile.is_object()) throw Error("A profile must be an object");
  const std::string now = formatIsoUtc(clock_.now());
  const std::string did = text(profile, "did");
  auto known = find(did);
  if (known != people_.end())
    *known = merged(profile, &*known, now);
  else
    people_.push_back(merged(profile, nullptr, now));  // appended, not sorted in
  return did;
}

Task<void> PeopleStore::upsertPerson(Json profile) {
  try {
    co_await ensureLoaded();
    const std::string did = mergeIntoList(profile);
    announcePeople();
    // Without the stored record in hand, writing would drop its score and first sighting.
    if (!mayWrite(did)) throw Error(kSaveFailed);
    co_await storage_.savePerson(*find(did));
  } catch (...) {
    fail();
  }
}

Task<void> PeopleStore::upsertPeople(std::vector<Json> profiles) {
  try {
    co_await ensureLoaded();
  } catch (...) {
    rethrowIfCancelled();  // the load set its own text; nothing is written below then
  }
  std::vector<std::string> dids;
  bool refused = false;
  for (const Json& profile : profiles) {
    try {
      const std::string did = mergeIntoList(profile);
      if (!mayWrite(did))
        refused = true;
      else if (std::find(dids.begin(), dids.end(), did) == dids.end())
        dids.push_back(did);
    } catch (const std::exception& e) {
      setError(e.what());
    }
  }
  if (!profiles.empty()) announcePeople();
  if (refused) setError(kSaveFailed);
  if (dids.empty()) co_return;
  std::vector<Json> records;
  records.reserve(dids.size());
  for (const auto& did : dids) records.push_back(*find(did));
  try {
    co_await storage_.savePeople(std::move(records));
  } catch (...) {
    rethrowIfCancelled();
    setError(messageOf(std::current_exception()));
  }
}

bool PeopleStore::readyToScore() {
  if (!ollama_.isConnected()) {
    setError(kNotConnected);
    return false;
  }
  if (settings_.authorBio().empty()) {  // the live value, saved or not
    setError(kNoBio);
    return false;
  }
  return true;
}

Task<std::optional<int>> PeopleStore::scoreCompatibility(std::string did, std::string model,
                                                         int64_t timeoutMs) {
  auto person = find(did);
  if (person == people_.end()) {
    setError(kNotFound);
    co_return std::nullopt;
  }
  if (!readyToScore()) co_return std::nullopt;
  const std::string bio = settings_.authorBio();  // the live value, saved or not
  if (timeoutMs <= 0) {
    setError("The time limit must be above 0 ms");
    co_return std::nullopt;
  }
  try {
    const RelevanceRating rating = co_await ollama_.scoreRelevance(
        prompts::profileBlock(*person), bio, std::move(model), milliseconds(timeoutMs),
        OllamaService::kRatingContextLength);
    // The list may have changed while the model answered.
    person = find(did);
    if (person == people_.end()) throw Error(kNotFound);
    (*person)["compatibilityScore"] = rating.relevance;
    if (rating.reason)
      (*person)["compatibilityReason"] = *rating.reason;
    else
      person->erase("compatibilityReason");  // a reason of an earlier score no longer holds
    Json record = *person;
    people::sortBy(people_, "compatibility");
    announcePeople();
    if (!mayWrite(did)) throw Error(kSaveFailed);
    co_await storage_.savePerson(std::move(record));
    co_return rating.relevance;
  } catch (...) {
    rethrowIfCancelled();
    setError(messageOf(std::current_exception()));
  }
  co_return std::nullopt;
}

Task<void> PeopleStore::scoreAllCompatibility(std::string model) {
  std::optional<Json> fresh;
  co_await scoreBatch(std::move(model), std::move(fresh));
}

Task<void> PeopleStore::scoreBatch(std::string model, std::optional<Json> resumed) {
  if (batchScoring_) {
    setError("Compatibility scoring is already running");
    co_return;
  }
  if (people_.empty() && !resumed) {
    setError(kNoPeople);
    co_return;
  }
  if (!readyToScore()) co_return;
  batchScoring_ = true;
  processed_ = 0;
  total_ = 0;
  stopping_ = false;
  announceBatch();
  error_.reset();
  changed(errorField_);
  bool failed = false;
  try {
    co_await runBatch(std::move(model), std::move(resumed));
  } catch (...) {
    // A page that is gone gets no warning and no counters.
    rethrowIfCancelled();
    const std::string message = messageOf(std::current_exception());
    console::error("Batch operation failed:", message);
    setError(message);
    failed = true;
  }
  if (failed && liveBatch_) {
    const std::string batchId = *liveBatch_;
    co_await writeQuietly(batch_.cancelBatch(batchId));
  }
  liveBatch_.reset();
  batchScoring_ = false;
  processed_ = 0;
  total_ = 0;
  stopping_ = false;
  announceBatch();
  changed(stoppingField_);
}

Task<void> PeopleStore::runBatch(std::string model, std::optional<Json> resumed) {
  std::set<std::string> givenUp;
  // A resumed batch rates only the people it has left.
  std::optional<std::set<std::string>> only;
  if (resumed) {
    const auto left = BatchService::itemsLeft(*resumed);
    only.emplace(left.begin(), left.end());
  }
  auto unscored = [&] {
    std::vector<std::string> dids;
    for (const Json& person : people_) {
      const std::string did = text(person, "did");
      if (!hasScore(person) && !givenUp.count(did) && (!only || only->count(did)))
        dids.push_back(did);
    }
    return dids;
  };
  std::vector<std::string> pending = unscored();
  if (pending.empty() && !resumed) {
    setError(kNoPeople);
    co_return;
  }
  std::string batchId;
  if (resumed) {
    batchId = resumed->value("batchId", "");
    const Json offer = BatchService::offerOf(*resumed);
    total_ = offer["total"].get<int>();
    processed_ = total_ - offer["left"].get<int>();
    changed(processedField_);
  } else {
    batchId = co_await openBatch(pending, model);
    total_ = static_cast<int>(pending.size());
  }
  liveBatch_ = batchId;
  changed(totalField_);
  while (!pending.empty()) {
    const std::size_t sliceEnd = std::min<std::size_t>(pending.size(), kSliceSize);
    for (std::size_t i = 0; i < sliceEnd && !stopping_; ++i) {
      const std::string did = pending[i];
      for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const auto score = co_await scoreCompatibility(did, model, kBatchRatingLimitMs);
        if (score) {
          ++processed_;
          changed(processedField_);
          co_await noteItem(batchId, did, score);
          break;
        }
        if (attempt < kAttempts) {
          co_await clock_.sleep(milliseconds(1000 << (attempt - 1)));
        } else {
          console::warn("Failed to score person " + did + " after 3 attempts");
          givenUp.insert(did);
          co_await noteItem(batchId, did, std::nullopt);
        }
      }
    }
    // Re-read: people added, removed or reset meanwhile count from here on.
    pending = unscored();
    if (stopping_) break;
    if (!pending.empty()) co_await clock_.sleep(milliseconds(kSlicePauseMs));
  }
  if (people::sortBy(people_, "compatibility")) announcePeople();
  error_.reset();
  changed(errorField_);
  liveBatch_.reset();
  const bool paused = stopping_ && !pending.empty();
  co_await endBatch(batchId, paused);
}

Task<std::string> PeopleStore::openBatch(std::vector<std::string> dids, std::string model) {
  // One open batch at a time: a new one ends the one on offer.
  if (!pausedBatch_.is_null()) co_await discardBatchScoring();
  std::string kind = "people";
  std::string batchId = batch_.newBatchId(kind);
  std::string type = kOperationType;
  std::string bio = settings_.authorBio();
  co_await writeQuietly(
      batch_.startBatch(batchId, type, std::move(dids), std::move(model), std::move(bio)));
  co_return batchId;
}

Task<void> PeopleStore::noteItem(std::string batchId, std::string did, std::optional<int> score) {
  std::optional<Json> data;
  std::optional<std::string> error;
  if (score)
    data = Json{{"compatibilityScore", *score}};
  else
    error = error_.value_or("Rating failed after 3 attempts");
  co_await writeQuietly(batch_.recordItemProcessed(
      std::move(batchId), std::move(did), score.has_value(), std::move(data), std::move(error)));
}

Task<void> PeopleStore::endBatch(std::string batchId, bool paused) {
  if (!paused) {
    co_await writeQuietly(batch_.completeBatch(std::move(batchId)));
    co_return;
  }
  std::string reason = "stopped";
  co_await writeQuietly(batch_.pauseBatch(std::move(batchId), std::move(reason)));
  co_await loadPausedBatch();
}

void PeopleStore::stopBatchScoring() {
  if (!liveBatch_ || stopping_) return;
  stopping_ = true;
  changed(stoppingField_);
}

void PeopleStore::setOffer(Json offer) {
  if (pausedBatch_ == offer) return;
  pausedBatch_ = std::move(offer);
  changed(pausedField_);
}

Task<void> PeopleStore::loadPausedBatch() {
  std::string type = kOperationType;
  const auto open = co_await batch_.getOpenBatch(type, liveBatch_.value_or(""));
  Json offer = nullptr;
  if (open) offer = BatchService::offerOf(*open);
  setOffer(std::move(offer));
}

Task<void> PeopleStore::resumeBatchScoring() {
  if (pausedBatch_.is_null()) {
    setError("There is no stopped scoring to resume");
    co_return;
  }
  if (batchScoring_) {
    setError("Compatibility scoring is already running");
    co_return;
  }
  if (resuming_) co_return;  // a second click while the first looks the batch up
  resuming_ = true;
  const std::string batchId = pausedBatch_.value("batchId", "");
  auto state = co_await batch_.getBatchState(batchId);
  resuming_ = false;
  const std::string status = state ? state->value("status", "") : "";
  if (status != "active" && status != "paused") {
    setOffer(nullptr);
    setError("This scoring has already ended");
    co_return;
  }
  if (!readyToScore()) co_return;
  co_await writeQuietly(batch_.resumeBatch(batchId));
  setOffer(nullptr);
  const std::string model = state->value("model", "");
  co_await scoreBatch(model, std::move(state));
}

Task<void> PeopleStore::discardBatchScoring() {
  if (pausedBatch_.is_null()) co_return;
  const std::string batchId = pausedBatch_.value("batchId", "");
  setOffer(nullptr);
  co_await writeQuietly(batch_.cancelBatch(batchId));
}

Task<void> PeopleStore::startBatchScoring() {
  const std::string model = settings_.modelForTask("scoring");
  if (model.empty()) {
    setError("Please select an AI model in Settings");
    co_return;
  }
  if (settings_.authorBio().empty()) {
    setError("Please set your Author Bio in Settings first");
    co_return;
  }
  co_await scoreAllCompatibility(model);
}

void PeopleStore::sortPeople(std::string key) {
  if (people::sortBy(people_, key)) announcePeople();
}

Task<void> PeopleStore::removePerson(std::string did) {
  try {
    co_await ensureLoaded();
    auto person = find(did);
    if (person == people_.end()) throw Error(kNotFound);
    people_.erase(person);
    announcePeople();
    co_await storage_.deletePerson(did);
  } catch (...) {
    fail();
  }
}

Task<void> PeopleStore::confirmRemovePerson(std::string did) {
  // Named first: GCC 12 mishandles a temporary inside a co_await in a condition.
  std::string question = "Remove this person?";
  const bool yes = co_await confirm_(std::move(question));
  if (yes) co_await removePerson(std::move(did));
}

Task<void> PeopleStore::resetScores() {
  try {
    // Without the stored people there is nothing to reset them on: the view stays as it is.
    const bool loaded = co_await ensureLoaded();
    if (!loaded) throw Error("Failed to reset scores: the stored people could not be read");
    std::vector<Json> records;
    for (Json& person : people_) {
      person.erase("compatibilityScore");
      person.erase("compatibilityReason");
      if (mayWrite(text(person, "did"))) records.push_back(person);
    }
    announcePeople();
    // One transaction: every score goes, or the failure is reported and none is written.
    co_await storage_.savePeople(std::move(records));
  } catch (...) {
    fail();
  }
}

Task<void> PeopleStore::clearPeople() {
  std::string question =
      "Are you sure you want to permanently delete all people? This cannot be undone.";
  const bool yes = co_await confirm_(std::move(question));
  if (!yes) co_return;
  try {
    co_await ensureLoaded();  // a load under way would bring the people back
    people_.clear();
    unreadableDids_.clear();
    announcePeople();
    co_await storage_.clearAllPeople();
  } catch (...) {
    fail();
  }
}

void PeopleStore::clearPeopleError() {
  error_.reset();
  changed(errorField_);
}

}  // namespace tarnel
