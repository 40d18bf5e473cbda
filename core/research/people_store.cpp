/*
 * Keeps the tracked people in memory and in storage, and has a language model rate them against
 * the author's bio. Profiles are merged into the list, announced to the page and then saved if
 * people_.mayWrite() allows it; a score takes the same path. Starting, resuming and retrying a
 * batch all meet in scoreBatch(), which holds the running flag and counters around runBatch(),
 * where the loop calls back for the pending people and each attempt. Other actions can run during
 * a co_await, so people are looked up again by DID after one.
 */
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
#include "core/runtime/text.h"
#include "core/runtime/time_format.h"
#include "core/storage/storage_service.h"

namespace tarnel {
namespace {

constexpr const char* kNotConnected = "Ollama is not available. Cannot score compatibility.";
constexpr const char* kNoBio = "Please set your Author Bio in Settings to score compatibility.";
constexpr const char* kNotFound = "Person not found";
constexpr const char* kNoPeople = "No people to score";
constexpr const char* kSaveFailed = "Failed to save person";

// A missing field and a value that is not a string both give an empty string, which merged() takes
// as "nothing new".
std::string text(const Json& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A count from a profile: a whole number of at least 0, else 0.
int64_t count(const Json& profile, const char* name) {
  auto it = profile.find(name);
  if (it == profile.end() || !it->is_number()) return 0;
  // Values above the int64_t maximum are capped to it, as the plain cast would turn them negative.
  if (it->is_number_unsigned())
    return static_cast<int64_t>(
        std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  if (it->is_number_integer()) return std::max<int64_t>(0, it->get<int64_t>());
  const double value = it->get<double>();
  // 12.0 passes as 12, while 12.5, -1 and NaN give 0. The upper bound lies just below the int64_t
  // maximum of about 9.22e18, so the cast that follows cannot overflow.
  if (!std::isfinite(value) || value < 0 || value != std::floor(value) || value >= 9.2e18) return 0;
  return static_cast<int64_t>(value);
}

int64_t timeKey(const Json& person, const char* name) {
  auto time = parseIsoUtc(text(person, name));
  // A missing or unreadable time gets the smallest key, which puts the person last in the
  // descending order.
  if (!time) return std::numeric_limits<int64_t>::min();
  return std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
}

// Only the presence of the field counts, so a person rated 0 is scored and not pending, although
// compatibilityKey() sorts them with the unscored.
bool hasScore(const Json& person) { return person.contains("compatibilityScore"); }

}  // namespace

namespace people {

// The score rounded to a whole number, with -1 for none: 7.5 gives 8, while 0.4 rounds to 0 and so
// shares -1 with people who have no score.
int compatibilityKey(const Json& person) {
  auto it = person.find("compatibilityScore");
  if (it == person.end() || !it->is_number()) return -1;
  const int score = static_cast<int>(std::lround(it->get<double>()));
  return score == 0 ? -1 : score;
}

bool matchesFilter(const Json& person, const std::string& foldedFilter) {
  // The line break keeps a one-line filter from matching across the end of the name and the start
  // of the handle; the "@" lets "@ann" find handles that begin with "ann".
  const std::string names = text(person, "displayName") + "\n@" + text(person, "handle");
  return foldCase(names).find(foldedFilter) != std::string::npos;
}

// Reorders the list in place, so an iterator taken before may point at another person afterwards.
// An unknown key gives false and leaves the order alone.
bool sortBy(std::vector<Json>& people, const std::string& key) {
  auto descending = [&](auto keyOf) {
    // Stable, so equal keys keep their present order: sorting by followers and then by posts
    // leaves people with equal post counts in follower order.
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
    : StoreOf("PeopleStore"),
      storage_(storage),
      ollama_(ollama),
      settings_(settings),
      batch_(batch),
      clock_(clock),
      confirm_(std::move(confirm)),
      blueskyAppUrl_(std::move(blueskyAppUrl)),
      people_([this] { return storage_.getAllPeople(); }, "did",
              [](std::vector<Json>& people) { people::sortBy(people, "compatibility"); },
              [this] {
                // Not announcePeople(): load() has already raised the version, and a call of
                // touched() from here would make another read under way count as stale.
                announceList();
                changed("peopleLoading");
              }),
      window_({}, people::matchesFilter, nullptr, [](const Json& person) { return person; }),
      loop_(batch, clock) {
  field("peopleWindow", [this] { return window_.view(people_.records(), people_.version()); });
  field("peopleLoading", [this] { return people_.loading(); });
  field("batchScoring", &State::batchScoring);
  field("batchProcessed", &State::batchProcessed);
  field("batchTotal", &State::batchTotal);
  field("peopleError", &State::peopleError);
  field("pausedBatch", &State::pausedBatch);
  field("stoppingBatch", [this] { return loop_.stopping(); });
  field("retryBatch", &State::retryBatch);
  // Both counts cover the whole list, whatever filter or range the window shows.
  field("peopleCount", [this] { return people_.records().size(); });
  field("scoredCount", [this] {
    return std::count_if(people_.records().begin(), people_.records().end(), hasScore);
  });
  field("blueskyAppUrl", [this] { return blueskyAppUrl_; });

  action("loadPeople", &PeopleStore::loadPeople);
  action("upsertPerson", [this](JsonObject profile) { return upsertPerson(profile.value); });
  action("upsertPeople", [this](JsonArray profiles) {
    return upsertPeople(std::vector<Json>(profiles.value.begin(), profiles.value.end()));
  });
  action("scoreCompatibility",
         [this](std::string did, std::string model, std::optional<int64_t> timeoutMs) {
           // Without a limit from the page one rating may take 300000 ms, five minutes; the batch
           // passes its own limit instead.
           return scoreCompatibility(std::move(did), std::move(model), timeoutMs.value_or(300000));
         });
  action("scoreAllCompatibility", &PeopleStore::scoreAllCompatibility);
  action("startBatchScoring", &PeopleStore::startBatchScoring);
  action("stopBatchScoring", &PeopleStore::stopBatchScoring);
  action("loadPausedBatch", &PeopleStore::loadPausedBatch);
  action("resumeBatchScoring", &PeopleStore::resumeBatchScoring);
  action("discardBatchScoring", &PeopleStore::discardBatchScoring);
  action("retryFailedScoring", &PeopleStore::retryFailedScoring);
  action("sortPeople", &PeopleStore::sortPeople);
  action("showPeople", &PeopleStore::showPeople);
  action("removePerson", &PeopleStore::removePerson);
  action("confirmRemovePerson", &PeopleStore::confirmRemovePerson);
  action("resetScores", &PeopleStore::resetScores);
  action("clearPeople", &PeopleStore::clearPeople);
  action("clearPeopleError", &PeopleStore::clearPeopleError);
  action("exportPeople", &PeopleStore::exportPeople);
  action("readExport", &PeopleStore::readExport);
}

Task<ExportPart> PeopleStore::exportPeople(std::string format) {
  // Named, not temporaries of the co_await expressions: GCC 12 destroys those twice.
  const ExportFormat kind = exportFormat(format);
  std::function<std::uint64_t()> version = [this] { return people_.version(); };
  auto people = co_await copyInSlices(people_.records(), std::move(version));
  // The function owns its copies of the people, the address and the time and does not capture the
  // store, so changes made while the file is built do not reach it.
  std::function<ExportFile()> make = [kind, people = std::move(people), url = blueskyAppUrl_,
                                      now = clock_.now()] {
    return exportPeopleFile(kind, people, url, now);
  };
  co_return co_await exports_.build(std::move(make));
}

// To be called after each change of the records in memory. Without touched() the window would go
// on using its old matches, and a read begun earlier could take the change back.
void PeopleStore::announcePeople() {
  people_.touched();
  announceList();
}

void PeopleStore::announceList() {
  changed("peopleWindow");
  changed("peopleCount");
  changed("scoredCount");
}

void PeopleStore::showPeople(std::string filter, std::size_t offset, std::size_t count) {
  // The window was built without sorts, so the empty sort is the only one it accepts; the page
  // sees the order the list itself is in.
  window_.request("", std::move(filter), offset, count);
  changed("peopleWindow");
}

void PeopleStore::announceBatch() {
  changed(&State::batchScoring);
  changed(&State::batchProcessed);
  changed(&State::batchTotal);
}

void PeopleStore::setError(std::string text) {
  state_.peopleError = std::move(text);
  changed(&State::peopleError);
}

// Only for use inside a catch block, since the bare throw needs an exception being handled. A
// cancellation passes on before any error text is set.
void PeopleStore::fail() {
  rethrowIfCancelled();
  setError(messageOf(std::current_exception()));
  throw;
}

Task<void> PeopleStore::loadPeople() {
  state_.peopleError.reset();
  changed(&State::peopleError);
  try {
    co_await people_.load();
  } catch (...) {
    // Other failures end here and reach the page through peopleError alone, so a caller that
    // awaits this gets no exception for them.
    rethrowIfCancelled();
    setError(messageOf(std::current_exception()));
  }
}

// Builds a new record from the named fields, so any other field of the profile or of the known
// record is left out. Texts read through newer() keep the old value when the profile brings none,
// whereas the three counts come from the profile alone and become 0 when it has none.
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
  // The first sighting survives later merges; a known record without one gets the present time.
  person["firstSeenAt"] = known ? old.value("firstSeenAt", Json(now)) : Json(now);
  person["lastUpdatedAt"] = now;
  // Score and reason are carried over, so refreshing a profile does not make the person pending
  // again for a batch.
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
  // In both branches merged() finishes its result before the list is changed, so a profile without
  // a DID throws and leaves the list as it was.
  auto known = find(did);
  if (known != people_.edit().end())
    *known = merged(profile, &*known, now);
  else
    people_.edit().push_back(merged(profile, nullptr, now));  // appended, not sorted in
  return did;
}

Task<void> PeopleStore::upsertPerson(Json profile) {
  try {
    co_await people_.ensureLoaded();
    const std::string did = mergeIntoList(profile);
    // The person is shown before being stored: when the write is refused or fails, they stay in
    // the list and peopleError tells why.
    announcePeople();
    // Without the stored record in hand, writing would drop its score and first sighting.
    if (!people_.mayWrite(did)) throw Error(kSaveFailed);
    co_await storage_.savePerson(*find(did));
  } catch (...) {
    fail();
  }
}

// Unlike upsertPerson(), this reports failures only through peopleError, apart from cancellations,
// and one bad profile does not keep the others from being merged and saved.
Task<void> PeopleStore::upsertPeople(std::vector<Json> profiles) {
  try {
    co_await people_.ensureLoaded();
  } catch (...) {
    rethrowIfCancelled();  // nothing is written below then
    setError(messageOf(std::current_exception()));
  }
  std::vector<std::string> dids;
  bool refused = false;
  for (const Json& profile : profiles) {
    try {
      const std::string did = mergeIntoList(profile);
      if (!people_.mayWrite(did))
        refused = true;
      else if (std::find(dids.begin(), dids.end(), did) == dids.end())
        dids.push_back(did);
    } catch (const std::exception& e) {
      setError(e.what());
    }
  }
  if (!profiles.empty()) announcePeople();
  // Set after the loop, so it replaces the message of a bad profile or of a failed load.
  if (refused) setError(kSaveFailed);
  if (dids.empty()) co_return;
  std::vector<Json> records;
  records.reserve(dids.size());
  // Copied once all profiles are merged, so a DID given twice is saved once with the result of
  // both merges. Nothing is awaited between the merge and this lookup, so the person is still in
  // the list.
  for (const auto& did : dids) records.push_back(*find(did));
  try {
    co_await storage_.savePeople(std::move(records));
  } catch (...) {
    rethrowIfCancelled();
    setError(messageOf(std::current_exception()));
  }
}

// When this is false, peopleError already holds the reason and the caller only has to stop.
bool PeopleStore::readyToScore() {
  if (!ollama_.state().ollamaConnected) {
    setError(kNotConnected);
    return false;
  }
  if (settings_.state().authorBio.empty()) {  // the live value, saved or not
    setError(kNoBio);
    return false;
  }
  return true;
}

Task<std::optional<int>> PeopleStore::scoreCompatibility(std::string did, std::string model,
                                                         int64_t timeoutMs) {
  auto person = find(did);
  if (person == people_.edit().end()) {
    setError(kNotFound);
    co_return std::nullopt;
  }
  if (!readyToScore()) co_return std::nullopt;
  const std::string bio = settings_.state().authorBio;  // the live value, saved or not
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
    // The person may have been removed meanwhile; the catch below turns this into peopleError and
    // an empty result.
    if (person == people_.edit().end()) throw Error(kNotFound);
    (*person)["compatibilityScore"] = rating.relevance;
    if (rating.reason)
      (*person)["compatibilityReason"] = *rating.reason;
    else
      person->erase("compatibilityReason");  // a reason of an earlier score no longer holds
    // Copied before the sort, after which the iterator may stand on another person. The sort also
    // puts the list back into compatibility order, whatever order sortPeople() had given it.
    Json record = *person;
    people::sortBy(people_.edit(), "compatibility");
    announcePeople();
    if (!people_.mayWrite(did)) throw Error(kSaveFailed);
    co_await storage_.savePerson(std::move(record));
    co_return rating.relevance;
  } catch (...) {
    rethrowIfCancelled();
    setError(messageOf(std::current_exception()));
  }
  co_return std::nullopt;
}

Task<void> PeopleStore::scoreAllCompatibility(std::string model) {
  co_await scoreBatch(std::move(model), "", std::nullopt);
}

// A fresh batch comes with an empty id and no `only`; a resumed or retried one brings its old id,
// the DIDs still to do and its starting counters.
Task<void> PeopleStore::scoreBatch(std::string model, std::string resumedBatchId,
                                   std::optional<std::set<std::string>> only, int alreadyDone,
                                   int total) {
  if (state_.batchScoring || loop_.running()) {
    setError("Compatibility scoring is already running");
    co_return;
  }
  // People opened while start-up still reads them: rate the stored people, not an empty list.
  bool loaded = false;
  try {
    loaded = co_await people_.ensureLoaded();
  } catch (...) {
    // Other failures are dropped here because `loaded` stays false and the message below covers
    // them.
    rethrowIfCancelled();
  }
  if (!loaded) {
    setError("The stored people could not be read; try again");
    co_return;
  }
  if (people_.records().empty() && resumedBatchId.empty()) {
    setError(kNoPeople);
    co_return;
  }
  if (!readyToScore()) co_return;
  // One open batch at a time: a new one ends the one on offer, and forgets the given-up.
  if (resumedBatchId.empty()) {
    if (!state_.pausedBatch.is_null()) co_await discardBatchScoring();
    setRetry(nullptr);
  }
  state_.batchScoring = true;
  state_.batchProcessed = alreadyDone;
  state_.batchTotal = total;
  announceBatch();
  state_.peopleError.reset();
  changed(&State::peopleError);
  try {
    co_await runBatch(std::move(model), std::move(resumedBatchId), std::move(only));
  } catch (...) {
    // A page that is gone gets no warning and no counters.
    rethrowIfCancelled();
    const std::string message = messageOf(std::current_exception());
    console::error("Batch operation failed:", message);
    setError(message);
  }
  // Reached after a finished and a failed batch alike; with the flag left on, the check at the top
  // would refuse the next batch.
  state_.batchScoring = false;
  state_.batchProcessed = 0;
  state_.batchTotal = 0;
  announceBatch();
  changed("stoppingBatch");
}

Task<void> PeopleStore::runBatch(std::string model, std::string resumedBatchId,
                                 std::optional<std::set<std::string>> only) {
  // Worked out before the id is moved into the job.
  const bool resumed = !resumedBatchId.empty();
  BatchJob job;
  job.operationType = kOperationType;
  job.idPrefix = "people";
  job.model = model;
  // The job holds the bio as it is at the start, while each attempt reads the live one in
  // scoreCompatibility().
  job.topic = settings_.state().authorBio;
  job.resumedBatchId = std::move(resumedBatchId);
  // Re-read each slice: people added, removed or reset meanwhile count from there on.
  job.pending = [this, only] {
    std::vector<std::string> dids;
    for (const Json& person : people_.records()) {
      const std::string did = text(person, "did");
      // People drop out of this list as they get a score, and `only` keeps a resumed or retried
      // batch to its own people.
      if (!hasScore(person) && (!only || only->count(did))) dids.push_back(did);
    }
    return dids;
  };
  // The coroutine goes on using the lambda's captured `this` after its wait, so the function
  // object must outlive each task it returns.
  job.attempt = [this, model](std::string did) -> Task<std::optional<Json>> {
    const auto score = co_await scoreCompatibility(did, model, kBatchRatingLimitMs);
    // The reason is in peopleError by now, where lastError picks it up. Only successful ratings
    // raise the counter, so people given up are not part of it.
    if (!score) co_return std::nullopt;
    ++state_.batchProcessed;
    changed(&State::batchProcessed);
    co_return Json{{"compatibilityScore", *score}};
  };
  job.lastError = [this] { return state_.peopleError.value_or(""); };
  job.gaveUp = [](const std::string& did) {
    console::warn("Failed to score person " + did + " after 3 attempts");
  };
  if (!resumed) {
    // A fresh batch counts its own work, while the others got their total from the caller. The
    // list is also empty here when everyone already has a score.
    if (job.pending().empty()) {
      setError(kNoPeople);
      co_return;
    }
    state_.batchTotal = static_cast<int>(job.pending().size());
    changed(&State::batchTotal);
  }
  const BatchOutcome outcome = co_await loop_.run(std::move(job));
  // People added during the batch were appended at the end, so the order is restored once more.
  if (people::sortBy(people_.edit(), "compatibility")) announcePeople();
  // Errors of single attempts end with the batch; a failure of the loop itself skips this and is
  // shown by scoreBatch().
  state_.peopleError.reset();
  changed(&State::peopleError);
  // A stopped batch that was journaled becomes the offer to resume, and a completed one with
  // people given up becomes the offer to retry.
  if (outcome.end == BatchEnd::Stopped && outcome.journaled) co_await loadPausedBatch();
  if (outcome.end == BatchEnd::Completed && !outcome.givenUp.empty())
    setRetry(Json{{"batchId", outcome.batchId}, {"failed", outcome.givenUp.size()}});
}

// Only asks the loop to stop: batchScoring stays on until the loop has returned. Further calls
// while it is stopping do nothing.
void PeopleStore::stopBatchScoring() {
  if (!loop_.running() || loop_.stopping()) return;
  loop_.stop();
  changed("stoppingBatch");
}

void PeopleStore::setOffer(Json offer) {
  // An equal offer is not announced again, for instance when one already withdrawn is set to null
  // once more.
  if (state_.pausedBatch == offer) return;
  state_.pausedBatch = std::move(offer);
  changed(&State::pausedBatch);
}

void PeopleStore::setRetry(Json retry) {
  if (state_.retryBatch == retry) return;
  state_.retryBatch = std::move(retry);
  changed(&State::retryBatch);
}

Task<void> PeopleStore::loadPausedBatch() {
  std::string type = kOperationType;
  const auto open = co_await batch_.getOpenBatch(type, loop_.batchId());
  // Stays null when no batch is open, which withdraws an offer shown earlier.
  Json offer = nullptr;
  if (open) offer = BatchService::offerOf(*open);
  setOffer(std::move(offer));
}

Task<void> PeopleStore::resumeBatchScoring() {
  if (state_.pausedBatch.is_null()) {
    setError("There is no stopped scoring to resume");
    co_return;
  }
  if (state_.batchScoring) {
    setError("Compatibility scoring is already running");
    co_return;
  }
  if (resuming_) co_return;  // a second click while the first looks the batch up
  resuming_ = true;
  const std::string batchId = state_.pausedBatch.value("batchId", "");
  auto state = co_await batch_.getBatchState(batchId);
  resuming_ = false;
  // A batch that is no longer found gets an empty status and is treated like one that has ended.
  const std::string status = state ? state->value("status", "") : "";
  if (status != "active" && status != "paused") {
    setOffer(nullptr);
    setError("This scoring has already ended");
    co_return;
  }
  const auto model = resumeModel(*state);
  // The offer is still up at this point, so the user can resume later once the model or the bio is
  // in order.
  if (!model) co_return;
  // Worked out from the state just read, as the offer on the page may be older.
  const Json offer = BatchService::offerOf(*state);
  const auto left = BatchService::itemsLeft(*state);
  setOffer(nullptr);
  const int total = offer["total"].get<int>();
  // The counter goes on from what was done before: with a total of 40 and 15 left it starts at 25
  // of 40.
  co_await scoreBatch(*model, batchId, std::set<std::string>(left.begin(), left.end()),
                      total - offer["left"].get<int>(), total);
}

// Weighs the model the batch was journaled with against the known models and the present choice
// for scoring. An empty result has already set peopleError, so callers just return.
std::optional<std::string> PeopleStore::resumeModel(const Json& state) {
  if (!readyToScore()) return std::nullopt;
  const std::string journaled = state.value("model", "");
  auto model =
      modelToResume(ollama_.state().ollamaModels, journaled, settings_.modelForTask("scoring"));
  if (!model) setError(modelGoneText(journaled));
  return model;
}

Task<void> PeopleStore::retryFailedScoring() {
  if (state_.retryBatch.is_null() || state_.batchScoring) co_return;
  const std::string batchId = state_.retryBatch.value("batchId", "");
  const auto state = co_await batch_.getBatchState(batchId);
  const auto failed = co_await batch_.getItemsToRetry(batchId);
  // With the batch gone or nobody left to retry, the offer is withdrawn without an error.
  if (!state || failed.empty()) {
    setRetry(nullptr);
    co_return;
  }
  const auto model = resumeModel(*state);
  if (!model) co_return;
  setRetry(nullptr);
  // Runs under the old batch id, so scoreBatch() treats it as resumed and leaves a paused batch on
  // offer alone. The counter starts at 0 and the total is the number of failed people, not the
  // size of the first run.
  co_await scoreBatch(*model, batchId, std::set<std::string>(failed.begin(), failed.end()), 0,
                      static_cast<int>(failed.size()));
}

Task<void> PeopleStore::discardBatchScoring() {
  if (state_.pausedBatch.is_null()) co_return;
  // Read before setOffer() clears the state that holds it.
  const std::string batchId = state_.pausedBatch.value("batchId", "");
  setOffer(nullptr);
  co_await writeQuietly(batch_.cancelBatch(batchId));
}

Task<void> PeopleStore::startBatchScoring() {
  const std::string model = settings_.modelForTask("scoring");
  if (model.empty()) {
    setError("Please select an AI model in Settings");
    co_return;
  }
  // readyToScore() checks the bio again, but only after the people are loaded; here the user hears
  // of it at once.
  if (settings_.state().authorBio.empty()) {
    setError("Please set your Author Bio in Settings first");
    co_return;
  }
  co_await scoreAllCompatibility(model);
}

void PeopleStore::sortPeople(std::string key) {
  // The order is kept in memory only, and the next load puts the list back by compatibility. An
  // unknown key is ignored without an announcement.
  if (people::sortBy(people_.edit(), key)) announcePeople();
}

Task<void> PeopleStore::removePerson(std::string did) {
  try {
    // Without this a removal during start-up would search a list that is still empty.
    co_await people_.ensureLoaded();
    auto person = find(did);
    if (person == people_.edit().end()) throw Error(kNotFound);
    people_.edit().erase(person);
    // Announced before the stored record is deleted, so a read already under way counts as stale
    // and cannot bring the person back.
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
    const bool loaded = co_await people_.ensureLoaded();
    if (!loaded) throw Error("Failed to reset scores: the stored people could not be read");
    loop_.reopen();  // everyone not given up is pending again for a running batch
    std::vector<Json> records;
    for (Json& person : people_.edit()) {
      person.erase("compatibilityScore");
      person.erase("compatibilityReason");
      // A person whose stored record could not be read loses the score in memory only and is left
      // out of the write.
      if (people_.mayWrite(text(person, "did"))) records.push_back(person);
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
    co_await people_.ensureLoaded();  // a load under way would bring the people back
    people_.edit().clear();
    // Forgets which stored records could not be read, so people with those DIDs can be saved again
    // when they are next added.
    people_.cleared();
    announcePeople();
    co_await storage_.clearAllPeople();
  } catch (...) {
    fail();
  }
}

void PeopleStore::clearPeopleError() {
  state_.peopleError.reset();
  changed(&State::peopleError);
}

}  // namespace tarnel
