/*
 * Checks watched search groups for new posts in the background, one group at a time. An endless
 * loop sleeps, brings its schedules in line with the history, then checks the group longest
 * overdue: it searches, drops posts already known, rates the rest when the group has a topic,
 * files the run with its finds and announces them. The user's own work goes first: a check can be
 * stopped midway and is then tried again with its due time unchanged. The schedules, the name of
 * the group being checked and the give-way flag are shared between these steps.
 */
#include "core/research/watch_store.h"

#include <algorithm>
#include <set>

#include "core/assistant/batch_service.h"
#include "core/assistant/ollama_service.h"
#include "core/bluesky/auth_store.h"
#include "core/bluesky/bluesky_service.h"
#include "core/bluesky/search_filters.h"
#include "core/research/history_store.h"
#include "core/research/search_store.h"
#include "core/research/settings_store.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/console.h"
#include "core/runtime/error.h"
#include "core/runtime/text.h"
#include "core/runtime/time_format.h"

// GCC 12 takes some coroutine frames here, allocated and freed by asio's awaitable frame, for a
// mismatched new and delete; whether it says so depends on inlining, not on the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tarnel {

using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

constexpr const char* kSignedOut = "Paused while you are signed out";
constexpr const char* kModelAway = "Paused: the model server is not available";
constexpr const char* kNoModel = "Paused: choose a rating model in Settings";
constexpr const char* kUserWork = "Waiting for your search or rating to finish";
constexpr const char* kChecking = "Checking for new posts…";
constexpr std::size_t kNoticeBodyChars = 140;

// What a find keeps of a post: enough to show and open it, not its embeds.
Json keptPost(const Json& post) {
  // The author and record objects come into being only when one of their keys is copied, so a find
  // may lack either.
  Json kept = Json::object();
  for (const char* key : {"uri", "cid", "indexedAt", "likeCount", "repostCount", "replyCount"})
    if (const auto it = post.find(key); it != post.end()) kept[key] = *it;
  if (const auto author = post.find("author"); author != post.end() && author->is_object())
    for (const char* key : {"did", "handle", "displayName", "avatar"})
      if (const auto it = author->find(key); it != author->end()) kept["author"][key] = *it;
  if (const auto record = post.find("record"); record != post.end() && record->is_object())
    for (const char* key : {"text", "createdAt"})
      if (const auto it = record->find(key); it != record->end()) kept["record"][key] = *it;
  return kept;
}

std::string postText(const Json& post) {
  const auto record = post.find("record");
  return record != post.end() ? textAt(*record, "text") : std::string();
}

// At most `limit` characters, cut between characters, with an ellipsis when cut.
std::string clipped(const std::string& text, std::size_t limit) {
  const std::u16string wide = toUtf16(text);
  if (wide.size() <= limit) return text;
  // Length is counted in UTF-16 units, so an emoji may take two. If unit 140 is the first half of
  // a pair, the cut moves back to 139.
  std::size_t end = limit;
  if (end > 0 && wide[end - 1] >= 0xD800 && wide[end - 1] <= 0xDBFF) --end;  // whole pairs
  return toUtf8(std::u16string_view(wide).substr(0, end)) + "…";
}

// The count a check asks for: the newest run's, as the service takes it.
int resultCount(const Json& group) {
  const auto runs = group.find("runs");
  if (runs == group.end() || !runs->is_array() || runs->empty() || !runs->front().is_object())
    return SearchStore::kRunLimit;
  const auto limit = runs->front().find("limit");
  if (limit == runs->front().end() || !limit->is_number_integer()) return SearchStore::kRunLimit;
  // Clamped while still 64 bits wide, so a huge stored limit cannot overflow the int.
  return static_cast<int>(
      std::clamp<std::int64_t>(limit->get<std::int64_t>(), 1, SearchStore::kMaxResults));
}

}  // namespace

// The loop is built from s_ because the parameter has been moved from by then. Members are
// initialised in declaration order, so s_ must be declared before loop_.
WatchStore::WatchStore(Services services)
    : StoreOf("WatchStore"), s_(std::move(services)), loop_(s_.batch, s_.clock) {
  field("watchStatus", &State::watchStatus);
  field("notice", &State::notice);
  field("systemNotices", [this] { return static_cast<bool>(s_.notify); });
  field("shownGroup", &State::shownGroup);
  action("showGroup", &WatchStore::showGroup);
}

std::string WatchStore::noticeTitle(std::size_t count, const std::string& keywords) {
  return std::to_string(count) + (count == 1 ? " new relevant post" : " new relevant posts") +
         " for '" + keywords + "'";
}

void WatchStore::showGroup(std::string groupId) {
  // The rising id makes each request a new value, even when the same group is asked for twice.
  state_.shownGroup = {{"groupId", std::move(groupId)}, {"id", ++shown_}};
  changed(&State::shownGroup);
}

// Does nothing unless a check is under way. The flag tells check() why it was stopped; superseding
// the loop also ends a rating run in progress, which ratePage reports as no result.
void WatchStore::yieldToUser() {
  if (checking_.empty()) return;
  gaveWay_ = true;
  if (loop_.running()) loop_.supersede();
}

// Has no normal end: it runs until an exception, such as a cancellation, leaves it. Each check is
// awaited before the next sleep, so two never overlap here.
Task<void> WatchStore::watch() {
  co_await endLeftBatches();
  while (true) {
    co_await s_.clock.sleep(kLookEvery);
    followWatches();
    co_await checkDueGroup();
  }
}

Task<void> WatchStore::endLeftBatches() {
  // Remembers the ids already handled. Without it, a batch that stays open would be returned again
  // and again and the loop would not end.
  std::set<std::string> ended;
  try {
    while (const auto open = co_await s_.batch.getOpenBatch(kOperationType, "")) {
      const std::string batchId = textAt(*open, "batchId");
      if (!ended.insert(batchId).second) break;  // the journal refused to end it
      co_await writeQuietly(s_.batch.cancelBatch(batchId));
    }
  } catch (...) {
    // Other errors are only logged, so watching still starts.
    rethrowIfCancelled();
    console::error("Could not end the checks cut off last time:",
                   messageOf(std::current_exception()));
  }
}

void WatchStore::followWatches() {
  // The history is walked only when its version has moved, which keeps the frequent looks cheap.
  if (followed_ == s_.history.historyVersion()) return;
  followed_ = s_.history.historyVersion();
  const auto now = s_.clock.steadyNow();
  std::set<std::string> watched;
  for (const Json& group : s_.history.historyGroups()) {
    const Json* watch = HistoryStore::watchOf(group);
    if (!watch) continue;
    const std::string id = group.value("id", "");
    const auto interval = watch->value("intervalSeconds", std::int64_t{0});
    // A watch without a positive interval is not added to the watched set, so its schedule and
    // status are removed below.
    if (interval <= 0) continue;
    watched.insert(id);
    const std::string startedAt = watch->value("startedAt", "");
    auto [it, added] = schedules_.try_emplace(id);
    Schedule& schedule = it->second;
    // A different start time means the watch was stopped and started again. It gets a fresh
    // schedule, without the old failure, and its first check comes one full interval from now.
    if (added || schedule.startedAt != startedAt) {
      schedule = Schedule{now + std::chrono::seconds{interval}, interval, startedAt, {}};
    } else if (schedule.intervalSeconds != interval) {
      schedule.intervalSeconds = interval;
      // A shorter interval takes effect at once: with 50 minutes left and a new interval of 10,
      // the check is due in 10. A longer one keeps the nearer due time and applies from the check
      // after that.
      schedule.due = std::min(schedule.due, now + std::chrono::seconds{interval});
    }
  }
  std::erase_if(schedules_, [&](const auto& entry) { return !watched.contains(entry.first); });
  bool dropped = false;
  for (auto it = state_.watchStatus.begin(); it != state_.watchStatus.end();) {
    if (watched.contains(it.key())) {
      ++it;
    } else {
      it = state_.watchStatus.erase(it);
      dropped = true;
    }
  }
  if (dropped) changed(&State::watchStatus);
}

Task<void> WatchStore::checkDueGroup() {
  if (schedules_.empty()) co_return;
  if (!s_.auth.isLoggedIn()) {
    // Due times are left alone, so groups that fell due meanwhile are checked after signing in.
    statusAll("paused", kSignedOut);
    co_return;
  }
  const auto now = s_.clock.steadyNow();
  std::string due;
  // Picks the earliest due time among those reached, so the group that has waited longest goes
  // first. One look starts at most one check.
  for (const auto& [id, schedule] : schedules_)
    if (schedule.due <= now && (due.empty() || schedule.due < schedules_.at(due).due)) due = id;
  // The group due says below what becomes of its check.
  for (const auto& [id, schedule] : schedules_)
    if (id != due) waitingStatus(id, schedule);
  if (due.empty()) co_return;
  // The due time stays in the past, so the next look tries again.
  if (s_.userBusy()) {
    setStatus(due, "paused", kUserWork, std::nullopt);
    co_return;
  }
  Schedule& schedule = schedules_.at(due);
  checking_ = due;
  // Cleared before each check, or an interruption of the previous one would stop this one too.
  gaveWay_ = false;
  Outcome outcome;
  try {
    outcome = co_await check(due, schedule);
  } catch (...) {
    // Cleared before a cancellation is passed on, so that yieldToUser() no longer sees a check
    // under way.
    checking_.clear();
    rethrowIfCancelled();
    schedule.failure = messageOf(std::current_exception());
    outcome = Outcome::Failed;
  }
  checking_.clear();
  // The schedule may have gone with its watch meanwhile.
  const auto left = schedules_.find(due);
  if (left == schedules_.end() || outcome == Outcome::Dropped) co_return;
  switch (outcome) {
    case Outcome::Done:
      left->second.failure.reset();
      [[fallthrough]];
    case Outcome::Failed:
      // Counted from the end of the check, not from the old due time, so a slow check or a long
      // pause does not cause a burst of catch-up checks. A failed check waits a full interval too.
      left->second.due = s_.clock.steadyNow() + std::chrono::seconds{left->second.intervalSeconds};
      waitingStatus(due, left->second);
      break;
    // The due time is kept, so the group is tried again once the user's work is done.
    case Outcome::GaveWay:
      setStatus(due, "paused", kUserWork, std::nullopt);
      break;
    // check() has already set the status that says why. The group stays due and is looked at again
    // next time.
    case Outcome::ModelAway:
    case Outcome::Dropped:
      break;
  }
}

// A live connection is trusted without asking. Otherwise the server is tested at most once per
// kModelRetryEvery, whichever group asks, and the answer in between is no.
Task<bool> WatchStore::modelAvailable(const std::string& groupId) {
  if (s_.ollama.state().ollamaConnected) co_return true;
  const auto now = s_.clock.steadyNow();
  if (modelAskedAt_ && now - *modelAskedAt_ < kModelRetryEvery) co_return false;
  // Noted before the await, so a test that throws also counts against the retry interval.
  modelAskedAt_ = now;
  setStatus(groupId, "checking", kChecking, std::nullopt);
  co_return co_await s_.ollama.testConnection();
}

// Carries out one check and tells the caller how it ended. Dropped means the group or its watch is
// gone; an exception becomes a failed check in checkDueGroup().
Task<WatchStore::Outcome> WatchStore::check(const std::string& groupId, Schedule& schedule) {
  const Json* stored = s_.history.findGroup(groupId);
  if (!stored) co_return Outcome::Dropped;
  const Json group = *stored;  // the store may change while the check awaits
  const std::string keywords = group.value("keywords", "");
  const std::string context = group.value("postSummary", "");
  const std::string startedAt = schedule.startedAt;

  // Without a topic there is nothing to rate against, so the model is neither needed nor tested.
  const bool rated = !isBlank(context);
  const std::string model = s_.settings.modelForTask("scoring");
  if (rated && model.empty()) {
    setStatus(groupId, "paused", kNoModel, std::nullopt);
    co_return Outcome::ModelAway;
  }
  if (rated && !co_await modelAvailable(groupId)) {
    setStatus(groupId, "paused", kModelAway, std::nullopt);
    co_return Outcome::ModelAway;
  }
  setStatus(groupId, "checking", kChecking, std::nullopt);

  // Only what is newer than the group holds: from its newest post, or from the watch's start
  // when it holds none.
  const Json filed = HistoryStore::rerunFilters(group, false);
  // Two sets of filters are kept apart: `asked` goes to the search, while `filed` is what the run
  // records.
  const auto newest = HistoryStore::newestPostTime(group);
  Json asked = HistoryStore::rerunFilters(group, true);
  if (!newest) asked["since"] = startedAt;
  // An end date left over from the original search could shut out the very posts a check looks
  // for.
  asked.erase("until");
  const SearchFilters filters = SearchFilters::fromJson(asked);
  Json result =
      co_await s_.bluesky.searchPosts(keywords, resultCount(group), std::nullopt, filters);
  // Nothing has been filed yet, so the retry can fetch the same posts again.
  if (gaveWay_) co_return Outcome::GaveWay;

  std::set<std::string> known;
  if (const Json* watch = HistoryStore::watchOf(group))
    for (const Json& found : watch->value("finds", Json::array()))
      known.insert(textAt(found, "uri"));
  Json page = Json::array();
  for (const Json& post : result.value("posts", Json::array())) {
    if (!post.is_object()) continue;
    const std::string uri = textAt(post, "uri");
    const auto time = parseIsoTime(textAt(post, "indexedAt"));
    // The insert drops both earlier finds and repeats within this result. A post indexed at
    // exactly the newest known time is skipped, while one with an unreadable time is kept.
    if (uri.empty() || !known.insert(uri).second || (newest && time && *time <= *newest)) continue;
    page.push_back(post);
  }
  if (page.empty()) {
    // An empty check is filed as well, with a null run and no finds. A false answer means the
    // watch no longer takes it.
    const bool kept = co_await s_.history.fileCheck(groupId, startedAt, nullptr, Json::array());
    co_return kept ? Outcome::Done : Outcome::Dropped;
  }

  auto authors = co_await SearchStore::authorProfiles(s_.bluesky, page);
  co_await s_.upsertPeople(std::move(authors.people));

  Json scores = Json::object();
  if (rated) {
    auto ratings = co_await ratePage(groupId, page, context, model);
    // No result means the loop was superseded: by the user when the flag is set, otherwise because
    // the watch ended.
    if (!ratings) co_return gaveWay_ ? Outcome::GaveWay : Outcome::Dropped;
    // Not one rating: the model is away or refuses; the posts are fetched again next time.
    if (ratings->empty()) throw Error("The model rated none of the new posts");
    scores = std::move(*ratings);
  }

  Json finds = Json::array();
  const std::string foundAt = formatIsoUtc(s_.clock.now());
  for (const Json& post : page) {
    const std::string uri = textAt(post, "uri");
    const auto rating = scores.find(uri);
    // When the group has no topic, scores is empty, so no post becomes a find and nothing is
    // announced; the run is still filed.
    if (rating == scores.end() || !SearchStore::isRelevant(*rating)) continue;
    finds.push_back(Json{{"uri", uri},
                         {"foundAt", foundAt},
                         {"seen", false},
                         {"post", keptPost(post)},
                         {"rating", *rating}});
  }
  Json run = SearchStore::pageRun(page, SearchFilters::fromJson(filed), scores, s_.clock.now());
  // Filing comes before the announcement, so a notice never points to finds the history did not
  // take.
  if (!co_await s_.history.fileCheck(groupId, startedAt, std::move(run), finds))
    co_return Outcome::Dropped;
  if (!finds.empty()) announce(groupId, keywords, finds);
  co_return Outcome::Done;
}

// Rates the page through the batch loop. Gives the ratings by URI, possibly fewer than there are
// posts, or nothing when the run was superseded. The job's callbacks refer to locals of this
// coroutine, so the run must be awaited before it returns.
Task<std::optional<Json>> WatchStore::ratePage(const std::string& groupId, const Json& page,
                                               const std::string& topic, const std::string& model) {
  Json scores = Json::object();
  std::string lastError;
  // Identifies this very watch: one stopped and started again has another start time and does not
  // count as the same.
  const std::string startedAt = schedules_.at(groupId).startedAt;
  BatchJob job;
  job.operationType = kOperationType;
  job.idPrefix = "watch";
  job.model = model;
  job.topic = topic;
  // Worked out from the scores each time, so a post whose attempt failed is still listed as
  // pending.
  job.pending = [&] {
    std::vector<std::string> left;
    for (const Json& post : page)
      if (!scores.contains(textAt(post, "uri"))) left.push_back(textAt(post, "uri"));
    return left;
  };
  job.attempt = [&](std::string uri) -> Task<std::optional<Json>> {
    // Stopped watching, or the group deleted: the check ends here.
    if (!s_.history.watching(groupId, startedAt)) {
      loop_.supersede();
      co_return std::nullopt;
    }
    std::string text;
    for (const Json& post : page)
      if (textAt(post, "uri") == uri) text = postText(post);
    try {
      const auto rating = co_await s_.ollama.scoreRelevance(std::move(text), topic, model,
                                                            SearchStore::kRatingLimit,
                                                            OllamaService::kRatingContextLength);
      scores[uri] = rating.toJson();
      co_return scores[uri];
    } catch (...) {
      rethrowIfCancelled();
      // A failed rating does not end the run; its message is kept in case no post gets a rating.
      lastError = messageOf(std::current_exception());
      co_return std::nullopt;
    }
  };
  job.lastError = [&] { return lastError; };
  job.gaveUp = [](const std::string& uri) {
    console::warn("Failed to score post " + uri + " after 3 attempts");
  };
  const BatchOutcome outcome = co_await loop_.run(std::move(job));
  if (outcome.end == BatchEnd::Superseded) co_return std::nullopt;
  // With some ratings present, the errors are passed over. With none, the last message ends up in
  // the group's failed status.
  if (scores.empty() && !lastError.empty()) throw Error(lastError);
  co_return scores;
}

void WatchStore::setStatus(const std::string& groupId, const std::string& state,
                           const std::string& text, std::optional<steady_clock::time_point> next) {
  Json nextCheckAt = nullptr;
  if (next) {
    // Due times use the steady clock, which clock changes do not move. The remaining time is added
    // to the wall clock for display: 90 seconds left at second 1000 gives 1090000 milliseconds.
    const auto at = s_.clock.now() + std::chrono::duration_cast<system_clock::duration>(
                                         *next - s_.clock.steadyNow());
    // Whole seconds, so that looking again does not change the figure.
    nextCheckAt =
        std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count() * 1000;
  }
  Json status = {{"state", state}, {"text", text}, {"nextCheckAt", nextCheckAt}};
  // An unchanged status is not reported, so the repeated looks do not keep notifying the view.
  if (state_.watchStatus.contains(groupId) && state_.watchStatus[groupId] == status) return;
  state_.watchStatus[groupId] = std::move(status);
  changed(&State::watchStatus);
}

void WatchStore::statusAll(const std::string& state, const std::string& text) {
  for (const auto& [id, schedule] : schedules_) setStatus(id, state, text, std::nullopt);
}

// A failure keeps showing until a check succeeds, since only that clears it.
void WatchStore::waitingStatus(const std::string& groupId, const Schedule& schedule) {
  if (schedule.failure)
    setStatus(groupId, "failed", "The last check failed: " + *schedule.failure, schedule.due);
  else
    setStatus(groupId, "waiting", "", schedule.due);
}

// Needs at least one find, as the body is taken from the first; check() sees to that.
void WatchStore::announce(const std::string& groupId, const std::string& keywords,
                          const Json& finds) {
  Notice notice{"watch:" + groupId, noticeTitle(finds.size(), keywords),
                clipped(postText(finds.front()["post"]), kNoticeBodyChars), groupId};
  // The counter sets two notices apart even when title and body are equal. This state is set
  // whether or not a system notifier exists.
  state_.notice = {{"id", ++notices_},
                   {"title", notice.title},
                   {"body", notice.body},
                   {"groupId", notice.groupId}};
  changed(&State::notice);
  if (s_.notify) s_.notify(notice);
}

}  // namespace tarnel
