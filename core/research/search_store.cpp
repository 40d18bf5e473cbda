/*
 * Searches Bluesky, rates the posts found with an Ollama model and files the outcome as a run in
 * the history. A search, a further page and a resumed rating pass through takeTheRoad, which runs
 * one at a time and lets the newest request displace older ones. A search then goes through
 * runSearch, registerAuthors, ratePosts and fileRun, while record keeps the score map and its
 * counters in step. The generation number changes when the results are replaced, so that late
 * answers are not mixed into new ones. A stopped rating stays unfiled, on offer in pausedBatch,
 * until it is resumed to its end or discarded.
 */
#include "core/research/search_store.h"

#include <algorithm>
#include <asio/multiple_exceptions.hpp>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/assistant/batch_service.h"
#include "core/bluesky/auth_store.h"
#include "core/bluesky/bluesky_service.h"
#include "core/research/settings_store.h"
#include "core/research/spam_signals.h"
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

using namespace asio::experimental::awaitable_operators;
using std::chrono::system_clock;

namespace {

constexpr const char* kNotAvailableToSuggest =
    "Ollama is not available. Please configure AI settings.";
constexpr const char* kNotAvailableToScore = "Ollama is not available. Cannot score posts.";
constexpr const char* kNoModel = "Please select an AI model in Settings";

// Gives a shared empty object for a post without a usable author, so callers can read keys from
// the result without a check. Otherwise the reference points into the post and must not outlive
// it.
const Json& authorOf(const Json& post) {
  static const Json none = Json::object();
  const auto it = post.find("author");
  return it != post.end() && it->is_object() ? *it : none;
}

std::string recordText(const Json& post) {
  const auto it = post.find("record");
  return it != post.end() ? textAt(*it, "text") : std::string();
}

// A post's count as a run stores it: a whole number from 0, so that the run reads back.
long long countAt(const Json& post, const char* key) {
  constexpr auto top = std::numeric_limits<long long>::max();
  const auto it = post.find(key);
  if (it == post.end() || !it->is_number()) return 0;
  // The unsigned test has to come first: an unsigned number also passes is_number_integer, and one
  // above the signed maximum would turn negative in get<long long>. Here 9223372036854775808 is
  // cut to 9223372036854775807.
  if (it->is_number_unsigned())
    return static_cast<long long>(std::min<std::uint64_t>(it->get<std::uint64_t>(), top));
  if (it->is_number_integer()) return std::max<long long>(0, it->get<long long>());
  const double value = it->get<double>();
  // Converting a double that does not fit is undefined, so the bound 9.2e18 lies just below 2^63.
  // A fraction is cut off (12.7 gives 12), while NaN, infinity, negative and larger values give 0.
  return std::isfinite(value) && value > 0 && value < 9.2e18 ? static_cast<long long>(value) : 0;
}

// Sums of counts stop at the largest one rather than wrapping.
long long addCount(long long sum, long long count) {
  constexpr auto top = std::numeric_limits<long long>::max();
  // The comparison is made before adding, because signed overflow is undefined. It relies on a
  // count of 0 or more, which countAt provides; with a negative one, top - count would itself
  // overflow.
  return sum > top - count ? top : sum + count;
}

// Runs `done` when the scope ends, however it ends.
template <class F>
struct AtExit {
  // It is called from a destructor, which is noexcept by default, so a `done` that throws would
  // end the program. A copy of the guard would run it a second time.
  F done;
  ~AtExit() { done(); }
};
// Lets the braces deduce the lambda's type, which cannot be written out.
template <class F>
AtExit(F) -> AtExit<F>;

}  // namespace

// Members are initialised in the order of their declaration, not of this list. The services have
// to be declared ahead of pages_, road_ and loop_, whose initialisers read them from the member
// because the parameter has been moved from.
SearchStore::SearchStore(Services services)
    : StoreOf("SearchStore"),
      s_(std::move(services)),
      pages_(s_.http, s_.proxyUrl),
      road_(s_.executor),
      loop_(s_.batch, s_.clock) {
  editableField("contextText", &State::contextText);
  derived("contextBlank", {"contextText"}, [this] { return isBlank(state_.contextText); });
  field("suggestedKeywords", &State::suggestedKeywords);
  editableField("query", &State::query);
  field("posts", &State::posts);
  field("scores", &State::scores);
  field("searching", &State::searching);
  field("scoring", &State::scoring);
  field("searchError", &State::searchError);
  field("relevantCount", &State::relevantCount);
  field("spamCount", &State::spamCount);
  field("totalRelevanceScore", &State::totalRelevanceScore);
  field("ratingStartedAt", &State::ratingStartedAt);
  field("ratingProgress", &State::ratingProgress);
  // Read when a search starts, which refuses what it cannot send.
  editableField("filters", &State::filters, [this](const Json& value) {
    if (!value.is_object()) throw Error("filters must be an object");
    state_.filters = value;
  });
  field("cursor", &State::cursor);
  field("pausedBatch", &State::pausedBatch);
  // There is no state member behind this field: its value is asked of the loop. That is why
  // stopRating and the end of ratePosts announce it by name.
  field("stoppingRating", [this] { return loop_.stopping(); });
  field("signals", &State::signals);
  field("blueskyAppUrl", [this] { return s_.blueskyAppUrl; });

  action("suggestKeywords", &SearchStore::suggestKeywords);
  action("suggestFromContext", &SearchStore::suggestFromContext);
  action("loadContextFromUrl", &SearchStore::loadContextFromUrl);
  action("addKeywordToQuery", &SearchStore::addKeywordToQuery);
  action("runSearch", [this](std::string query, std::optional<int> count) {
    return runSearch(std::move(query), count.value_or(25));
  });
  action("scorePost", [this](std::string uri, std::string text, std::string topic,
                             std::string model, std::optional<std::int64_t> limitMs) {
    return scorePost(std::move(uri), std::move(text), std::move(topic), std::move(model),
                     limitMs.value_or(kDefaultScoreLimitMs));
  });
  action("scoreAllPosts", &SearchStore::scoreAllPosts);
  action("draftReply", &SearchStore::draftReply);
  action("clearSearchError", &SearchStore::clearSearchError);
  action("buildSearchRun", &SearchStore::buildSearchRun);
  action("searchAndRate", &SearchStore::searchAndRate);
  action("loadMore", &SearchStore::loadMore);
  action("resumeRerun", &SearchStore::resumeRerun);
  action("stopRating", &SearchStore::stopRating);
  action("loadPausedBatch", &SearchStore::loadPausedBatch);
  action("resumeRating", &SearchStore::resumeRating);
  action("discardRating", &SearchStore::discardRating);
  action("exportResults", &SearchStore::exportResults);
  action("readExport", &SearchStore::readExport);
}

// An equal text is not announced again, and no text clears the message. Progress travels the same
// way: registerAuthors shows "Loading author profiles 2/3..." through it and clears it afterwards.
void SearchStore::setError(std::optional<std::string> text) {
  if (state_.searchError == text) return;
  state_.searchError = std::move(text);
  changed(&State::searchError);
}

void SearchStore::clearSearchError() { setError(std::nullopt); }

// Having no cursor means that there is no further page: takeTheRoad and moreRoad then refuse to
// load more.
void SearchStore::setCursor(std::optional<std::string> cursor) {
  if (state_.cursor == cursor) return;
  state_.cursor = std::move(cursor);
  changed(&State::cursor);
}

// Everything the file needs is copied before the wait, so a search that replaces the results
// meanwhile cannot mix into it. The query and filters come from the last search sent, as the input
// fields may have been edited since.
Task<ExportPart> SearchStore::exportResults(std::string format) {
  // The results of one search are a page or a few: copied at once, written off the loop. The
  // job is named, not a temporary of the co_await expression: GCC 12 destroys those twice.
  std::function<ExportFile()> make = [kind = exportFormat(format), posts = state_.posts,
                                      scores = state_.scores, signals = state_.signals,
                                      query = last_ ? last_->query : state_.query,
                                      filters = last_ ? last_->filters.toJson() : Json::object(),
                                      url = s_.blueskyAppUrl, now = s_.clock.now()] {
    return exportResultsFile(kind, posts, scores, signals, query, filters, url, now);
  };
  co_return co_await exports_.build(std::move(make));
}

void SearchStore::setSearching(bool on) {
  state_.searching = on;
  changed(&State::searching);
}

void SearchStore::setScoring(bool on) {
  state_.scoring = on;
  changed(&State::scoring);
}

// Being disconnected and a failed request both give an empty list, with the reason in searchError;
// the suggestions shown before then stay as they are.
Task<std::vector<std::string>> SearchStore::suggestKeywords(std::string text, std::string model) {
  if (!s_.ollama.state().ollamaConnected) {
    setError(kNotAvailableToSuggest);
    co_return std::vector<std::string>{};
  }
  try {
    auto keywords = co_await s_.ollama.extractKeywords(std::move(text), std::move(model));
    state_.suggestedKeywords = keywords;
    changed(&State::suggestedKeywords);
    co_return keywords;
  } catch (...) {
    // Cancellation arrives as an exception too. It has to go on to the caller, otherwise a
    // cancelled task would be shown as an ordinary error and carry on.
    rethrowIfCancelled();
    setError(messageOf(std::current_exception()));
    co_return std::vector<std::string>{};
  }
}

// True means that the suggestion was asked for, not that keywords came: a failure inside
// suggestKeywords only shows in searchError. False means that no model is set.
Task<bool> SearchStore::suggestFromContext() {
  const auto model = s_.settings.modelForTask("general");
  if (model.empty()) {
    setError(kNoModel);
    co_return false;
  }
  co_await suggestKeywords(state_.contextText, model);
  co_return true;
}

// The text is put in place before the model is looked up, so it stays even when nothing can be
// suggested. The result tells the cases apart: "failed" leaves the old text, "loadedWithoutModel"
// has the new text and an error, and "suggestionRequested" does not promise that keywords came.
Task<std::string> SearchStore::loadContextFromUrl(std::string address) {
  try {
    state_.contextText = co_await pages_.fetchText(std::move(address));
    changed(&State::contextText);
  } catch (...) {
    rethrowIfCancelled();
    setError("Failed to load from URL: " + messageOf(std::current_exception()));
    co_return "failed";
  }
  const auto model = s_.settings.modelForTask("general");
  if (model.empty()) {
    setError(kNoModel);
    co_return "loadedWithoutModel";
  }
  co_await suggestKeywords(state_.contextText, model);
  co_return "suggestionRequested";
}

void SearchStore::addKeywordToQuery(const std::string& keyword) {
  const std::string current(trimSpace(state_.query));
  // A blank query becomes the keyword alone; otherwise one space joins the two, so "cat" and "dog"
  // give "cat dog".
  state_.query = current.empty() ? keyword : current + " " + keyword;
  changed(&State::query);
}

// Posts, scores and the three counters are replaced together, because record adjusts the counters
// from the entries in the map. Clearing one without the others would leave totals that no later
// rating corrects.
void SearchStore::resetResults(Json posts) {
  state_.posts = std::move(posts);
  state_.scores = Json::object();
  state_.relevantCount = state_.spamCount = state_.totalRelevanceScore = 0;
  // An answer still under way compares the generation it started with: scorePost then does not
  // record its rating, and nextPage drops its page.
  ++generation_;
  changed(&State::posts, &State::scores, &State::relevantCount, &State::spamCount,
          &State::totalRelevanceScore);
  // The profiles belong to the authors of the old results. They go before the signals are worked
  // out, so the new posts are judged from what they carry until registerAuthors has fetched their
  // authors.
  profiles_.clear();
  refreshSignals();
}

// Works the signals out anew from the whole list, so it has to follow each change of the posts or
// of profiles_. An equal result is not announced.
void SearchStore::refreshSignals() {
  auto signals = spam::resultSignals(state_.posts, profiles_, s_.clock.now());
  if (signals == state_.signals) return;
  state_.signals = std::move(signals);
  changed(&State::signals);
}

// Gives the parsed filters, or none with the reason in searchError. A search passes here twice: in
// takeTheRoad, before it displaces the request under way, and in runSearch when its turn comes,
// since the inputs may have changed while it waited.
std::optional<SearchFilters> SearchStore::checkRequest(const std::string& query, int count) {
  if (isBlank(query)) {
    setError("Please enter a search query");
    return std::nullopt;
  }
  // The service refuses more than 100 in one page; say so before asking.
  if (count < 1 || count > kMaxResults) {
    setError("The number of results must be from 1 to 100");
    return std::nullopt;
  }
  try {
    return SearchFilters::fromJson(state_.filters);
  } catch (const Error& refused) {
    setError(refused.what());
    return std::nullopt;
  }
}

// False means only that the request was refused. A failed call to the service gives true with
// empty results and its error shown, so road goes on and files a run of 0 posts.
Task<bool> SearchStore::runSearch(std::string query, int count) {
  const auto checked = checkRequest(query, count);
  if (!checked) co_return false;
  const SearchFilters filters = *checked;
  setSearching(true);
  AtExit searchEnds{[this] { setSearching(false); }};
  setError(std::nullopt);
  state_.query = query;
  changed(&State::query);
  // Later pages, exports and filed runs use this copy of the search as it was sent, not the input
  // fields. road relies on it being set whenever this method gives true.
  last_ = LastSearch{query, state_.contextText, filters, count};
  try {
    Json result = co_await s_.bluesky.searchPosts(query, count, std::nullopt, filters);
    resetResults(result.contains("posts") ? std::move(result["posts"]) : Json::array());
    std::optional<std::string> next;
    // A cursor that comes with an empty page is dropped, as it would offer a further page after
    // the list has ended. The check reads the posts just stored, so it has to follow resetResults.
    if (result.contains("cursor") && !state_.posts.empty())
      next = result["cursor"].get<std::string>();
    setCursor(std::move(next));
  } catch (...) {
    rethrowIfCancelled();
    setError(messageOf(std::current_exception()));
    resetResults(Json::array());
    setCursor(std::nullopt);
  }
  co_return true;
}

// Stores one rating and moves the counters by the difference to the post's former one. If a post
// counted as relevant with 80 is now spam with 30, relevantCount falls by 1, spamCount rises by 1
// and the total falls by 50. Spam is left out of relevantCount, but its relevance is still part of
// the total.
void SearchStore::record(const std::string& uri, const RelevanceRating& rating) {
  const bool listed = std::any_of(state_.posts.begin(), state_.posts.end(),
                                  [&](const Json& post) { return textAt(post, "uri") == uri; });
  if (!listed) return;  // not a result of the current search
  const auto tally = [this](const Json& entry, int sign) {
    if (entry.value("isSpam", false))
      state_.spamCount += sign;
    else if (isRelevant(entry))
      state_.relevantCount += sign;
    state_.totalRelevanceScore += sign * entry.value("relevance", 0);
  };
  // Rating a post again replaces its entry, so the counters keep matching the map.
  if (const auto old = state_.scores.find(uri); old != state_.scores.end()) {
    // The old entry has to be taken off before the assignment below overwrites it. Progress
    // advances only in the other branch, for a first rating, so rating a post again cannot push it
    // past its total.
    tally(*old, -1);
  } else if (progressUris_.contains(uri)) {
    state_.ratingProgress["processed"] = state_.ratingProgress["processed"].get<std::size_t>() + 1;
    changed(&State::ratingProgress);
  }
  state_.scores[uri] = rating.toJson();
  tally(state_.scores[uri], +1);
  changed(&State::scores, &State::relevantCount, &State::spamCount, &State::totalRelevanceScore);
}

Task<std::optional<RelevanceRating>> SearchStore::scorePost(std::string uri, std::string text,
                                                            std::string topic, std::string model,
                                                            std::int64_t limitMs) {
  if (!s_.ollama.state().ollamaConnected) {
    setError(kNotAvailableToScore);
    co_return std::nullopt;
  }
  if (limitMs <= 0) {
    setError("The time limit must be a positive number of milliseconds");
    co_return std::nullopt;
  }
  // Remembered before the wait. If the results are replaced meanwhile, the rating is still
  // returned, and a batch hands it on to its loop, but it does not enter the scores of the new
  // results.
  const auto generation = generation_;
  try {
    const auto rating = co_await s_.ollama.scoreRelevance(std::move(text), std::move(topic),
                                                          std::move(model), milliseconds{limitMs},
                                                          OllamaService::kRatingContextLength);
    if (generation == generation_) record(uri, rating);
    co_return rating;
  } catch (...) {
    rethrowIfCancelled();
    setError(messageOf(std::current_exception()));
    co_return std::nullopt;
  }
}

// Keeps the order of the list shown rather than that of the set. An empty result means that each
// wanted post still in the list has a score.
std::vector<std::string> SearchStore::pendingPosts(const std::set<std::string>& uris) const {
  std::vector<std::string> pending;
  for (const auto& post : state_.posts) {
    auto uri = textAt(post, "uri");
    if (uris.contains(uri) && !state_.scores.contains(uri)) pending.push_back(std::move(uri));
  }
  return pending;
}

// Rates the whole list outside the road: it shows no progress and files no run. As takeTheRoad
// does not hold it back, the check for a running loop in ratePosts is what keeps it from
// overlapping another rating.
Task<void> SearchStore::scoreAllPosts(std::string topic, std::string model) {
  if (state_.posts.empty()) {
    setError("No posts to score");
    co_return;
  }
  std::vector<std::string> uris;
  for (const auto& post : state_.posts) uris.push_back(textAt(post, "uri"));
  s_.userWorkStarts();
  co_await ratePosts(std::move(uris), std::move(topic), std::move(model), "");
}

// The result tells the caller what to do with the page. Refused means that no loop was started.
// Stopped means that the batch waits on offer, and the page must not be filed yet. Done covers a
// completed, failed or superseded loop and the case where nothing was left to rate; the page can
// be filed with the scores it has.
Task<SearchStore::LoopEnd> SearchStore::ratePosts(std::vector<std::string> uris, std::string topic,
                                                  std::string model, std::string resumedBatchId) {
  if (!s_.ollama.state().ollamaConnected) {
    setError(kNotAvailableToScore);
    co_return LoopEnd::Refused;
  }
  // One loop at a time: two loops would rate the same posts twice.
  if (loop_.running()) {
    setError("Posts are already being scored");
    co_return LoopEnd::Refused;
  }
  // Limits the batch to the posts asked for. After loadMore the list holds earlier pages too, and
  // their unrated posts must not slip into this batch.
  const std::set<std::string> wanted(uris.begin(), uris.end());
  const bool resumed = !resumedBatchId.empty();
  BatchJob job;
  if (!resumed) {
    const auto pending = pendingPosts(wanted);
    if (pending.empty()) {
      setError("All posts already scored");
      co_return LoopEnd::Done;
    }
    // One open batch per page: a new rating ends the one on offer.
    if (!state_.pausedBatch.is_null()) co_await discardRating();
    // The batch keeps what it needs to bring its page back after a restart.
    const std::set<std::string> kept(pending.begin(), pending.end());
    // Whole posts are copied, not just their URIs, as the list shown is gone after a restart. Only
    // the pending ones go in; the full page of a stopped batch is kept in memory by stopped_.
    Json posts = Json::array();
    for (const auto& post : state_.posts)
      if (kept.contains(textAt(post, "uri"))) posts.push_back(post);
    // journaledPage reads these keys back. Renaming one on one side only would lose the page, its
    // query or its filters on resuming.
    job.restore = Json{{"posts", std::move(posts)},
                       {"query", last_ ? last_->query : state_.query},
                       {"filters", last_ ? last_->filters.toJson() : Json::object()}};
  }
  job.operationType = kOperationType;
  job.idPrefix = "posts";
  job.model = model;
  job.topic = topic;
  job.resumedBatchId = resumedBatchId;
  // A function rather than a list: each call looks at the scores as they then stand, so a post
  // that was rated in the meantime drops out.
  job.pending = [this, wanted] { return pendingPosts(wanted); };
  // The captures live in the lambda object and not in the coroutine's frame, so the job has to
  // stay alive until the attempt ends. The URI is taken by value, which puts it in the frame. If
  // the post is no longer in the list, its text stays empty.
  job.attempt = [this, topic, model](std::string uri) -> Task<std::optional<Json>> {
    std::string text;
    for (const auto& post : state_.posts)
      if (textAt(post, "uri") == uri) text = recordText(post);
    const auto rating =
        co_await scorePost(uri, std::move(text), topic, model, kRatingLimit.count());
    if (!rating) co_return std::nullopt;
    co_return rating->toJson();
  };
  // An attempt reports a failure only as an absent rating; scorePost leaves the reason in
  // searchError, where the loop can fetch it.
  job.lastError = [this] { return state_.searchError.value_or(""); };
  job.gaveUp = [](const std::string& uri) {
    console::warn("Failed to score post " + uri + " after 3 attempts");
  };

  // Set only after the refusals above. A refused call must not switch off the flag of the loop
  // that is running, which the guard below would do when it returns.
  setScoring(true);
  AtExit scoringEnds{[this] {
    setScoring(false);
    changed("stoppingRating");
  }};
  setError(std::nullopt);
  BatchOutcome outcome;
  try {
    outcome = co_await loop_.run(std::move(job));
  } catch (...) {
    rethrowIfCancelled();
    const auto text = messageOf(std::current_exception());
    console::error("Batch operation failed:", text);
    setError(text);
    co_return LoopEnd::Done;
  }
  if (outcome.end == BatchEnd::Stopped) {
    if (outcome.journaled) {
      co_await loadPausedBatch();
      if (state_.pausedBatch.value("batchId", "") == outcome.batchId) {
        Json page = Json::array();
        for (const auto& post : state_.posts)
          if (wanted.contains(textAt(post, "uri"))) page.push_back(post);
        const LastSearch search = last_.value_or(LastSearch{state_.query, topic, {}, kRunLimit});
        // The page in memory holds all the posts the batch was asked for, including those that
        // already had a score and so were not journaled. The generation lets keptPage see whether
        // the results on screen are still these.
        stopped_ = StoppedPage{outcome.batchId, generation_, std::move(page), search};
        co_return LoopEnd::Stopped;
      }
    }
    // Without its pause in the journal nothing could resume it: the page counts as done.
    co_await writeQuietly(s_.batch.cancelBatch(outcome.batchId));
  }
  // This also removes the texts that failed attempts left.
  if (outcome.end == BatchEnd::Completed) setError(std::nullopt);
  co_return LoopEnd::Done;
}

// This only asks. The loop ends on its own, and the ratePosts that awaits it then puts the batch
// on offer. A second click, or one while nothing runs, does nothing.
void SearchStore::stopRating() {
  if (!loop_.running() || loop_.stopping()) return;
  loop_.stop();
  changed("stoppingRating");
}

void SearchStore::setOffer(Json offer) {
  if (state_.pausedBatch == offer) return;
  state_.pausedBatch = std::move(offer);
  changed(&State::pausedBatch);
}

Task<void> SearchStore::loadPausedBatch() {
  std::string type = kOperationType;
  const auto open = co_await s_.batch.getOpenBatch(type, loop_.batchId());
  if (!open) {
    setOffer(nullptr);
    co_return;
  }
  Json offer = BatchService::offerOf(*open);
  const std::string batchId = offer["batchId"];
  // Tells the page whether resuming makes sense: the posts must be in the journal or come from a
  // stop in this session. Otherwise the batch can only be discarded.
  offer["resumable"] = open->contains("restore") || (stopped_ && stopped_->batchId == batchId);
  setOffer(std::move(offer));
}

// The posts have to be in place before the ratings: record ignores a URI that is not in the list,
// and counts up from the zeros that resetResults leaves. Items without a rating object are skipped
// and stay unrated.
void SearchStore::restoreResults(const KeptPage& kept) {
  resetResults(kept.page);
  for (const auto& [uri, rating] : kept.scores.items()) {
    if (!rating.is_object()) continue;
    record(uri, RelevanceRating::fromJson(rating));
  }
  state_.query = kept.search.query;
  state_.contextText = kept.search.context;
  state_.filters = kept.search.filters.toJson();
  last_ = kept.search;
  setCursor(std::nullopt);  // the pages around it were not kept
  changed(&State::query, &State::contextText, &State::filters);
}

// A page left null means that the posts were not kept, and callers test for exactly that. An
// unreadable posts value becomes an empty list instead, which counts as a kept page without posts.
SearchStore::KeptPage SearchStore::journaledPage(Json state) {
  KeptPage kept;
  kept.state = std::move(state);
  const auto restore = kept.state.find("restore");
  if (restore == kept.state.end() || !restore->is_object()) return kept;
  kept.page = restore->value("posts", Json::array());
  if (!kept.page.is_array()) kept.page = Json::array();
  kept.search.query = textAt(*restore, "query");
  kept.search.context = textAt(kept.state, "topicSummary");
  try {
    kept.search.filters = SearchFilters::fromJson(restore->value("filters", Json::object()));
  } catch (const Error&) {
    // An unreadable record goes on without its filters; they only narrowed the search.
  }
  kept.search.count = kRunLimit;
  return kept;
}

// Memory is preferred while the stopped batch's results are still on screen: it has the full page
// and also the scores given outside the batch. After a new search or a restart, the journal
// supplies the page and the scores.
Task<SearchStore::KeptPage> SearchStore::keptPage(std::string batchId) {
  const auto state = co_await s_.batch.getBatchState(batchId);
  KeptPage kept = journaledPage(state.value_or(Json::object()));
  if (stopped_ && stopped_->batchId == batchId && stopped_->generation == generation_) {
    kept.page = stopped_->page;
    kept.search = stopped_->search;
    kept.scores = state_.scores;
    kept.inMemory = true;
  } else if (!kept.page.is_null()) {
    kept.scores = co_await s_.batch.getItemData(batchId);
  }
  co_return kept;
}

Task<void> SearchStore::resumeRating() {
  // A second click would stop the first resume as a newer search does.
  if (resuming_) co_return;
  resuming_ = true;
  AtExit resumed{[this] { resuming_ = false; }};
  co_await takeTheRoad(0, Way::Resume);
}

// Goes through its refusals before it touches the results. A missing page, connection or model
// leaves the batch on offer for another try; only one that has already ended loses its offer. The
// status is read from the journal because the offer may have gone stale while this request waited
// for its turn.
Task<void> SearchStore::resumeRoad() {
  if (state_.pausedBatch.is_null()) {
    setError("There is no stopped rating to resume");
    co_return;
  }
  const std::string batchId = state_.pausedBatch.value("batchId", "");
  KeptPage kept = co_await keptPage(batchId);
  const std::string status = textAt(kept.state, "status");
  if (status != "active" && status != "paused") {
    setOffer(nullptr);
    setError("This rating has already ended");
    co_return;
  }
  if (kept.page.is_null()) {
    setError("The posts of this rating were not kept; it can only be discarded");
    co_return;
  }
  // Nothing can be rated now: the batch stays on offer, its page unfiled.
  if (!s_.ollama.state().ollamaConnected) {
    setError(kNotAvailableToScore);
    co_return;
  }
  const std::string journaled = textAt(kept.state, "model");
  const auto model =
      modelToResume(s_.ollama.state().ollamaModels, journaled, s_.settings.modelForTask("scoring"));
  if (!model) {
    setError(modelGoneText(journaled));
    co_return;
  }
  // Results that are still on screen are left alone: restoring them would also throw away their
  // cursor, and with it the way to further pages.
  if (!kept.inMemory) restoreResults(kept);
  stopped_.reset();
  setOffer(nullptr);
  std::vector<std::string> left = BatchService::itemsLeft(kept.state);
  std::string topic = textAt(kept.state, "topicSummary");
  beginProgress(kept.page);
  AtExit progressEnds{[this] { endProgress(); }};
  const LoopEnd end = co_await rateTimed(std::move(left), std::move(topic), *model, batchId);
  if (end == LoopEnd::Refused) {
    co_await loadPausedBatch();  // still open: offered again, filed when it ends
    co_return;
  }
  if (end == LoopEnd::Stopped) {
    // Stopped again: it is still the whole page that waits, not only the posts it had left.
    if (stopped_) {
      stopped_->page = std::move(kept.page);
      stopped_->search = std::move(kept.search);
    }
    co_return;
  }
  Json scores = state_.scores;
  co_await fileRun(std::move(kept.page), std::move(kept.search), std::move(scores));
}

// The offer goes first, so a second click finds nothing to discard. keptPage has to run before
// stopped_ is reset, since it may take the page from there, and before the cancel, since the
// status it reads decides whether there is anything to end and file.
Task<void> SearchStore::discardRating() {
  if (state_.pausedBatch.is_null()) co_return;
  const std::string batchId = state_.pausedBatch.value("batchId", "");
  setOffer(nullptr);
  KeptPage kept = co_await keptPage(batchId);
  stopped_.reset();
  // Already ended, and filed then.
  const std::string status = textAt(kept.state, "status");
  if (status != "active" && status != "paused") co_return;
  co_await writeQuietly(s_.batch.cancelBatch(batchId));
  // Filed with the ratings it has; a batch that kept no posts has nothing to file.
  if (!kept.page.is_null())
    co_await fileRun(std::move(kept.page), std::move(kept.search), std::move(kept.scores));
}

// Unlike the other model requests this one throws, so the caller learns of the failure directly. A
// failed request also sets searchError; a missing connection only throws.
Task<std::string> SearchStore::draftReply(std::string postText, std::string brandVoice,
                                          std::string model) {
  if (!s_.ollama.state().ollamaConnected) throw Error(OllamaService::kNotAvailable);
  try {
    co_return co_await s_.ollama.generateReply(std::move(postText), std::move(brandVoice),
                                               std::move(model));
  } catch (...) {
    rethrowIfCancelled();
    setError(messageOf(std::current_exception()));
    throw;
  }
}

// Builds a history record from posts and ready-made rating counts. The counts are passed in so
// that the same code serves the whole list (buildSearchRun) and a single page (pageRun).
Json SearchStore::searchRun(const Json& posts, int relevantCount, int spamCount,
                            int totalRelevanceScore, std::size_t rated,
                            system_clock::time_point now, const SearchFilters& filters) {
  using namespace std::chrono;
  long long likes = 0, reposts = 0, replies = 0;
  Json dids = Json::array();
  std::optional<system_clock::time_point> first, last;
  for (const auto& post : posts) {
    likes = addCount(likes, countAt(post, "likeCount"));
    reposts = addCount(reposts, countAt(post, "repostCount"));
    replies = addCount(replies, countAt(post, "replyCount"));
    const auto did = textAt(authorOf(post), "did");
    // Each author is listed once, in the order of first appearance.
    if (!did.empty() && std::find(dids.begin(), dids.end(), did) == dids.end()) dids.push_back(did);
    // An unreadable time is left out rather than spoiling the whole run.
    if (const auto time = parseIsoTime(textAt(post, "indexedAt"))) {
      // The earliest and latest times are found by comparison, so the posts need not be sorted by
      // time. If no post has a readable time, both dates are missing from the run.
      if (!first || *time < *first) first = time;
      if (!last || *time > *last) last = time;
    }
  }
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  Json run = {{"runId", "run_" + std::to_string(ms)},
              {"date", formatIsoUtc(now)},
              {"limit", kRunLimit},
              {"totalPosts", posts.size()},
              {"relevantCount", relevantCount},
              {"spamCount", spamCount},
              {"totalRelevanceScore", totalRelevanceScore},
              {"postsScoredForRelevance", rated},
              {"totalLikes", likes},
              {"totalReposts", reposts},
              {"totalReplies", replies},
              {"authorDids", dids}};
  if (first) run["firstPostDate"] = formatIsoUtc(*first);
  if (last) run["lastPostDate"] = formatIsoUtc(*last);
  if (!filters.empty()) run["filters"] = filters.toJson();
  return run;
}

// The threshold itself does not count, only values above it. Missing keys read as not spam and
// relevance 0. record and pageRun share this rule, so the live counters and the filed runs agree.
bool SearchStore::isRelevant(const Json& rating) {
  return !rating.value("isSpam", false) && rating.value("relevance", 0) > kRelevantAbove;
}

// Counts from the scores of this page's posts instead of using the counters in the state, which
// cover the whole list. If the first page had 5 relevant posts and a second one has 3, the second
// run says 3 while the state says 8. Unrated posts count in totalPosts but not in the number
// rated.
Json SearchStore::pageRun(const Json& page, const SearchFilters& filters, const Json& scores,
                          system_clock::time_point now) {
  int relevant = 0, spam = 0, total = 0;
  std::size_t rated = 0;
  for (const auto& post : page) {
    const auto entry = scores.find(textAt(post, "uri"));
    if (entry == scores.end() || !entry->is_object()) continue;
    ++rated;
    if (entry->value("isSpam", false))
      ++spam;
    else if (isRelevant(*entry))
      ++relevant;
    total += entry->value("relevance", 0);
  }
  return searchRun(page, relevant, spam, total, rated, now, filters);
}

Json SearchStore::buildSearchRun() const {
  return searchRun(state_.posts, state_.relevantCount, state_.spamCount, state_.totalRelevanceScore,
                   state_.scores.size(), s_.clock.now(), last_ ? last_->filters : SearchFilters{});
}

// Distinct handles in the order of first appearance, cut to what one request may ask for. With a
// limit of 25, 60 handles would give groups of 25, 25 and 10. Posts without a handle add nothing,
// so the result can be empty.
std::vector<std::vector<std::string>> SearchStore::authorChunks(const Json& posts) {
  std::vector<std::string> handles;
  for (const auto& post : posts) {
    const auto handle = textAt(authorOf(post), "handle");
    if (!handle.empty() && std::find(handles.begin(), handles.end(), handle) == handles.end())
      handles.push_back(handle);
  }
  std::vector<std::vector<std::string>> chunks;
  const auto size = BlueskyService::maxProfilesPerRequest;
  for (std::size_t i = 0; i < handles.size(); i += size)
    chunks.emplace_back(handles.begin() + i, handles.begin() + std::min(handles.size(), i + size));
  return chunks;
}

// All or nothing: if one request fails, the profiles already fetched are dropped and the short
// authors carried by the posts are given, marked as not full. That fallback has one entry per
// post, so an author can appear more than once. The service and the page are held by reference and
// must outlive the task.
Task<SearchStore::Authors> SearchStore::authorProfiles(
    BlueskyService& bluesky, const Json& page,
    std::function<void(std::size_t, std::size_t)> onRequest) {
  const auto chunks = authorChunks(page);
  try {
    std::vector<Json> profiles;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (onRequest) onRequest(i, chunks.size());
      const Json got = co_await bluesky.getProfiles(chunks[i]);
      for (const auto& profile : got) profiles.push_back(profile);
    }
    co_return Authors{std::move(profiles), true};
  } catch (...) {
    rethrowIfCancelled();
    console::error("Failed to fetch full profiles:", messageOf(std::current_exception()));
  }
  std::vector<Json> authors;
  for (const auto& post : page) authors.push_back(authorOf(post));
  co_return Authors{std::move(authors), false};
}

Task<void> SearchStore::registerAuthors(const Json& page) {
  // Returning here also leaves searchError alone, so the message of a failed search, whose page is
  // empty, is not cleared by the last line.
  if (authorChunks(page).empty()) co_return;
  Authors authors = co_await authorProfiles(s_.bluesky, page, [this](std::size_t i, std::size_t n) {
    if (n > 1)
      setError("Loading author profiles " + std::to_string(i + 1) + "/" + std::to_string(n) +
               "...");
  });
  // Only fetched profiles feed the signals; the short authors of the fallback do not. This has to
  // come before the people are moved into upsertPeople below.
  if (authors.full) {
    for (const auto& profile : authors.people)
      if (profile.is_object() && profile.contains("did") && profile["did"].is_string())
        profiles_[profile["did"].get<std::string>()] = profile;
    refreshSignals();
  }
  co_await s_.upsertPeople(std::move(authors.people));
  clearSearchError();
}

Task<void> SearchStore::road(int count) {
  const std::string query = state_.query;
  if (!co_await runSearch(query, count)) co_return;
  // The posts and the search are passed as copies, so changes made on screen during the rating do
  // not alter which page is filed.
  co_await finishPage(state_.posts, *last_);
}

// Checks again what takeTheRoad checked: the request that was under way may have replaced the
// results or used up the cursor during the wait. An empty page, whether from a failure or for want
// of new posts, files no run.
Task<void> SearchStore::moreRoad() {
  if (!last_ || !state_.cursor) {
    setError("There are no more results to load");
    co_return;
  }
  const LastSearch search = *last_;
  Json page = co_await nextPage(search);
  if (!page.empty()) co_await finishPage(std::move(page), search);
}

Task<Json> SearchStore::nextPage(LastSearch search) {
  setSearching(true);
  AtExit searchEnds{[this] { setSearching(false); }};
  setError(std::nullopt);
  const auto generation = generation_;
  const std::string cursor = *state_.cursor;
  Json result;
  try {
    result = co_await s_.bluesky.searchPosts(search.query, search.count, cursor, search.filters);
  } catch (...) {
    rethrowIfCancelled();
    setError(messageOf(std::current_exception()));
    co_return Json::array();  // the cursor stays for another try
  }
  // The results were replaced during the request. The cursor now belongs to the new search and
  // must not be overwritten.
  if (generation != generation_) co_return Json::array();
  Json found = Json::array();
  if (result.contains("posts")) found = std::move(result["posts"]);
  // Pages may overlap as new posts push older ones down: show each post once.
  std::set<std::string> shown;
  // Starting from the posts on screen removes repeats of earlier pages and repeats within the new
  // page alike. With A, B and C shown, an answer of C and D adds only D.
  for (const auto& post : state_.posts) shown.insert(textAt(post, "uri"));
  Json page = Json::array();
  for (const auto& post : found)
    if (shown.insert(textAt(post, "uri")).second) page.push_back(post);
  // The service may hand out a cursor with its last page; an empty page ends the list.
  std::optional<std::string> next;
  if (result.contains("cursor") && !found.empty()) next = result["cursor"].get<std::string>();
  setCursor(std::move(next));
  if (page.empty()) {
    setError(state_.cursor ? "The next page held no new posts" : "No more results");
    co_return page;
  }
  // Appends without a reset, so the scores, counters and generation of the earlier pages stay
  // valid.
  for (const auto& post : page) state_.posts.push_back(post);
  changed(&State::posts);
  refreshSignals();
  co_return page;
}

Task<SearchStore::LoopEnd> SearchStore::rateTimed(std::vector<std::string> uris, std::string topic,
                                                  std::string model, std::string resumedBatchId) {
  state_.ratingStartedAt =
      std::chrono::duration_cast<milliseconds>(s_.clock.now().time_since_epoch()).count();
  changed(&State::ratingStartedAt);
  AtExit ends{[this] {
    state_.ratingStartedAt.reset();
    changed(&State::ratingStartedAt);
  }};
  // Awaited here rather than handed back as a task, so the guard above clears the start time when
  // the rating has ended and not before it begins.
  co_return co_await ratePosts(std::move(uris), std::move(topic), std::move(model),
                               std::move(resumedBatchId));
}

// Has to run after the scores are in place, because it counts those already there. A page of 25
// with 10 rated starts at processed 10, total 25 and ratedBefore 10; record then raises processed
// with each first rating of one of these posts.
void SearchStore::beginProgress(const Json& page) {
  progressUris_.clear();
  for (const auto& post : page) progressUris_.insert(textAt(post, "uri"));
  std::size_t rated = 0;
  for (const auto& uri : progressUris_) rated += state_.scores.contains(uri) ? 1 : 0;
  state_.ratingProgress = {
      {"processed", rated}, {"total", progressUris_.size()}, {"ratedBefore", rated}};
  changed(&State::ratingProgress);
}

void SearchStore::endProgress() {
  progressUris_.clear();
  state_.ratingProgress = nullptr;
  changed(&State::ratingProgress);
}

// A failure to store the run is only logged, so a finished search or rating does not end in an
// error because of the history. Cancellation still passes through.
Task<void> SearchStore::fileRun(Json page, LastSearch search, Json scores) {
  const Json run = pageRun(page, search.filters, scores, s_.clock.now());
  try {
    co_await s_.addRunToHistory(search.query, search.context, run);
  } catch (...) {
    rethrowIfCancelled();
    console::error("Failed to auto-save history:", messageOf(std::current_exception()));
  }
}

Task<void> SearchStore::finishPage(Json page, LastSearch search) {
  co_await registerAuthors(page);

  const auto model = s_.settings.modelForTask("scoring");
  // A newer search waiting for its turn: this page is filed unrated rather than rated.
  const bool superseded = runningTicket_ != roadTickets_;
  // Without a context there is nothing to rate against, and the page is filed unrated. The tickets
  // cover a gap: a request that arrives while the authors are loading finds no rating loop to end
  // yet. If this road runs as ticket 4 and a click has raised the counter to 5, the rating is
  // skipped.
  if (!page.empty() && !isBlank(search.context) && !model.empty() && !superseded) {
    std::vector<std::string> uris;
    for (const auto& post : page) uris.push_back(textAt(post, "uri"));
    beginProgress(page);
    AtExit progressEnds{[this] { endProgress(); }};
    const LoopEnd end = co_await rateTimed(std::move(uris), search.context, model, "");
    if (end == LoopEnd::Stopped) co_return;  // a stopped page is filed when its batch ends
  }
  // Also reached when the rating was refused, for instance without a connection. The scores may
  // cover earlier pages too; pageRun looks up only the posts of this one.
  co_await fileRun(std::move(page), std::move(search), state_.scores);
}

Task<void> SearchStore::searchAndRate(int count) { co_await takeTheRoad(count, Way::Search); }

Task<void> SearchStore::loadMore() { co_await takeTheRoad(0, Way::More); }

// Gives the road to the newest request. With ticket 4 running and 5 waiting, a request 6 makes 5
// return without doing anything once the road is free. The checks come before the ticket is drawn,
// so a request that could not run does not cut off a rating. The count matters only to a search.
Task<void> SearchStore::takeTheRoad(int count, Way way) {
  // Only a request that will run replaces the one under way.
  if (way == Way::Search && !checkRequest(state_.query, count)) co_return;
  if (way == Way::More && (!last_ || !state_.cursor)) {
    setError("There are no more results to load");
    co_return;
  }
  if (way == Way::Resume && state_.pausedBatch.is_null()) {
    setError("There is no stopped rating to resume");
    co_return;
  }
  s_.userWorkStarts();
  const auto ticket = ++roadTickets_;
  // A loop, because being woken does not give the road: another request may have entered first,
  // and tryEnter has to decide again.
  while (true) {
    if (auto lease = road_.tryEnter()) {
      // finishPage compares this with the newest ticket to see whether someone is waiting. The
      // lease stays in scope until the awaited road has ended, also when it throws.
      runningTicket_ = ticket;
      if (way == Way::More)
        co_await moreRoad();
      else if (way == Way::Resume)
        co_await resumeRoad();
      else
        co_await road(count);
      co_return;
    }
    loop_.supersede();  // the rating under way ends at once; its page is filed as it stands
    co_await road_.idle();
    if (ticket != roadTickets_) co_return;  // an even newer search takes the turn
  }
}

// Carries on a re-run that was left in the session storage before a reload. Without a stored query
// it does nothing, so it can be called on an ordinary start.
Task<void> SearchStore::resumeRerun(int count) {
  auto& session = s_.sessionStorage;
  const auto query = session.find("rerun_query");
  if (query == session.end() || query->second.empty()) co_return;
  state_.query = query->second;
  const auto summary = session.find("rerun_summary");
  state_.contextText = summary != session.end() ? summary->second : std::string();
  // A re-run brings the filters of its run, none included.
  if (const auto kept = session.find("rerun_filters"); kept != session.end()) {
    // Parsing with exceptions off gives a discarded value for broken text, which is not an object
    // and so becomes empty filters.
    const auto filters = Json::parse(kept->second, nullptr, false);
    state_.filters = filters.is_object() ? filters : Json::object();
    changed(&State::filters);
  }
  // Removed before the wait for the login, so another reload in the meantime does not start the
  // same search again.
  session.erase("rerun_query");
  session.erase("rerun_summary");
  session.erase("rerun_filters");
  changed(&State::query);
  changed(&State::contextText);
  // The session is restored at start-up, which a re-run's reload goes through.
  for (int look = 0; look < kRerunLooks && !s_.auth.isLoggedIn(); ++look)
    co_await s_.clock.sleep(kRerunLookEvery);
  // The wait is bounded: after kRerunLooks looks the search starts even without a login, and a
  // refusal by the service then shows as an ordinary search error.
  try {
    co_await searchAndRate(count);
  } catch (...) {
    rethrowIfCancelled();
    setError("Failed to resume search: " + messageOf(std::current_exception()));
  }
}

}  // namespace tarnel
