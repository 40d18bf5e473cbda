#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/assistant/batch_loop.h"
#include "core/assistant/ollama_service.h"
#include "core/bluesky/search_filters.h"
#include "core/research/export.h"
#include "core/research/page_fetcher.h"
#include "core/runtime/clock.h"
#include "core/runtime/event.h"
#include "core/runtime/json.h"
#include "core/runtime/task.h"
#include "core/store/store.h"

namespace tarnel {

class AuthStore;
class BatchService;
class BlueskyService;
class SettingsStore;

struct SearchState {
  std::string contextText;
  std::vector<std::string> suggestedKeywords;
  std::string query;
  Json posts = Json::array();
  Json scores = Json::object();  // rating by post URI
  bool searching = false;
  bool scoring = false;
  std::optional<std::string> searchError;
  int relevantCount = 0;
  int spamCount = 0;
  int totalRelevanceScore = 0;
  std::optional<std::int64_t> ratingStartedAt;
  // The page being rated: its posts (total), those rated (processed) and those rated before
  // this loop began (ratedBefore); null while no loop runs.
  Json ratingProgress = nullptr;
  // The page's filter form: since, until, author, mentions, lang, domain, tags, sort.
  Json filters = Json::object();
  std::optional<std::string> cursor;
  Json pausedBatch = nullptr;     // batchId, left, total and resumable; null when nothing waits
  Json signals = Json::object();  // the spam signals that fired, lists of short texts by post URI
};

// The one search workflow of the interface: context and keyword suggestions, the post search,
// the authors handed to the people store, every result rated by the model, the run filed in
// the history, and reply drafts. Lives as long as the interface, not as long as the page.
//
// A new search while one is under way supersedes the running rating at once (an interrupted
// rating is dropped, not counted), lets it file its run with the ratings it made, then starts.
// Each run thus describes exactly the ratings of its own search. A search that is refused
// (blank, bad filters) leaves the running one alone.
//
// "Load more" fetches the next page of the last search (same keywords, size and filters),
// appends the posts not shown yet, and handles them as a search of their own: authors
// registered, posts rated, and the page filed as a run of its own.
//
// Each page's rating loop is journaled as a batch ("scorePosts") carrying the page's posts,
// query and filters, so that a loop stopped by the user, or cut off by a crash or a closed
// window, can be resumed later, after a restart too, with exactly the posts left. A stopped
// page is filed in the history once, when its batch ends: completed after a resume, or
// discarded (then with the ratings it has). Starting a new rating discards the offered one.
// A resume that cannot rate (server away, model gone) rates and files nothing: the batch
// stays offered.
class SearchStore final : public StoreOf<SearchState> {
 public:
  static constexpr milliseconds kRatingLimit{60000};
  static constexpr std::int64_t kDefaultScoreLimitMs = 300000;
  static constexpr int kRelevantAbove = 60;
  static constexpr int kRunLimit = 25;
  static constexpr int kMaxResults = 100;
  static constexpr int kRerunLooks = 20;
  static constexpr milliseconds kRerunLookEvery{50};

  struct Services {
    asio::any_io_executor executor;
    Clock& clock;
    HttpClient& http;
    BlueskyService& bluesky;
    AuthStore& auth;
    OllamaService& ollama;
    SettingsStore& settings;
    BatchService& batch;
    // The page's per-session store, for the re-run hand-off.
    std::map<std::string, std::string>& sessionStorage;
    // HistoryStore::addRunToHistory and PeopleStore::upsertPeople.
    std::function<Task<void>(std::string keywords, std::string contextText, Json run)>
        addRunToHistory;
    std::function<Task<void>(std::vector<Json> profiles)> upsertPeople;
    std::string proxyUrl;
    std::string blueskyAppUrl;
    // Heard when the user starts a search or a rating, which background checks give way to.
    std::function<void()> userWorkStarts = [] {};
  };

  explicit SearchStore(Services services);

  Task<std::vector<std::string>> suggestKeywords(std::string text, std::string model);
  Task<bool> suggestFromContext();
  // "failed", "loadedWithoutModel" or "suggestionRequested".
  Task<std::string> loadContextFromUrl(std::string address);
  void addKeywordToQuery(const std::string& keyword);
  // False when the query was refused (blank, or a count outside 1 to 100).
  Task<bool> runSearch(std::string query, int count = 25);
  Task<std::optional<RelevanceRating>> scorePost(std::string uri, std::string text,
                                                 std::string topic, std::string model,
                                                 std::int64_t limitMs = kDefaultScoreLimitMs);
  Task<void> scoreAllPosts(std::string topic, std::string model);
  Task<std::string> draftReply(std::string postText, std::string brandVoice, std::string model);
  void clearSearchError();
  Json buildSearchRun() const;
  Task<void> searchAndRate(int count);
  // The next page of the last search; refused when the service gave no cursor.
  Task<void> loadMore();
  Task<void> resumeRerun(int count);
  // Stops the running rating loop after the post under way; its batch waits, paused.
  void stopRating();
  // Looks in the journal for an open batch of this page that no loop runs, and offers it.
  Task<void> loadPausedBatch();
  // Rates the posts the offered batch has left, its results brought back first when needed.
  Task<void> resumeRating();
  // Ends the offered batch and files its page with the ratings it has.
  Task<void> discardRating();

  static constexpr const char* kOperationType = "scorePosts";
  // The results with their ratings, and the query and filters they came from, as a file:
  // format "csv" or "json". Gives its first part; readExport gives the next ones.
  Task<ExportPart> exportResults(std::string format);
  ExportPart readExport(const std::string& id) { return exports_.read(id); }

  bool stoppingRating() const { return loop_.stopping(); }
  // Whether a search, a page or a rating the user started is under way.
  bool busy() const { return road_.busy() || state_.searching || loop_.running(); }

  // Whether a rating counts its post as relevant: above kRelevantAbove and not spam.
  static bool isRelevant(const Json& rating);
  // The run of a page of posts with their ratings (by URI; posts without one count unrated).
  static Json pageRun(const Json& page, const SearchFilters& filters, const Json& scores,
                      std::chrono::system_clock::time_point now);
  // The page's authors for the people store: their full profiles, fetched 25 at a time, or
  // when the service cannot give them, the authors as the posts carry them (full false).
  struct Authors {
    std::vector<Json> people;
    bool full = true;
  };
  // `onRequest(i, n)` hears of each request.
  static Task<Authors> authorProfiles(BlueskyService& bluesky, const Json& page,
                                      std::function<void(std::size_t, std::size_t)> onRequest = {});

  // The run's record from a set of posts and rating figures, fields in their stored order.
  static Json searchRun(const Json& posts, int relevantCount, int spamCount,
                        int totalRelevanceScore, std::size_t rated,
                        std::chrono::system_clock::time_point now,
                        const SearchFilters& filters = {});
  // Distinct author handles in order of first appearance, cut into requests of 25.
  static std::vector<std::vector<std::string>> authorChunks(const Json& posts);

 private:
  // What a page beyond the first is asked with and filed under.
  struct LastSearch {
    std::string query;
    std::string context;
    SearchFilters filters;
    int count = 25;
  };

  enum class Way { Search, More, Resume };
  // How a rating loop ended: to its end (or cut off, its batch ended), stopped by the user, or
  // refused before it began (nothing rated, nothing journaled).
  enum class LoopEnd { Done, Stopped, Refused };
  // A stopped page, kept so that it resumes and files from memory while its results stand.
  struct StoppedPage {
    std::string batchId;
    std::uint64_t generation = 0;
    Json page;
    LastSearch search;
  };

  Task<void> takeTheRoad(int count, Way way);
  Task<void> road(int count);
  Task<void> moreRoad();
  Task<void> resumeRoad();
  // Appends the unseen posts of the next page and returns them.
  Task<Json> nextPage(LastSearch search);
  // Registers the page's authors, rates its posts and files it as a run.
  Task<void> finishPage(Json page, LastSearch search);
  Task<void> registerAuthors(const Json& page);
  // The rating loop over these posts, noting when it began for the page's time estimate.
  Task<LoopEnd> rateTimed(std::vector<std::string> uris, std::string topic, std::string model,
                          std::string resumedBatchId);
  // A new batch (resumedBatchId empty) or the rest of a journaled one.
  Task<LoopEnd> ratePosts(std::vector<std::string> uris, std::string topic, std::string model,
                          std::string resumedBatchId);
  // The filters of a search that may run; none (and the error set) when it is refused.
  std::optional<SearchFilters> checkRequest(const std::string& query, int count);
  Task<void> fileRun(Json page, LastSearch search, Json scores);
  // What a stopped page needs to resume or be filed: from memory while its results stand,
  // else from what its batch carried in the journal (page null when it carried nothing).
  struct KeptPage {
    Json page;
    LastSearch search;
    Json scores = Json::object();
    bool inMemory = false;
    Json state = Json::object();  // the batch's state, empty when the journal has none
  };
  Task<KeptPage> keptPage(std::string batchId);
  static KeptPage journaledPage(Json state);
  // Puts back the posts, ratings, query and filters of a kept page.
  void restoreResults(const KeptPage& kept);
  void setOffer(Json offer);
  // The progress figures follow the posts of `page` until endProgress().
  void beginProgress(const Json& page);
  void endProgress();
  void setCursor(std::optional<std::string> cursor);
  void record(const std::string& uri, const RelevanceRating& rating);
  void resetResults(Json posts);
  // Works the spam signals out again over the whole result set.
  void refreshSignals();
  void setError(std::optional<std::string> text);
  void setSearching(bool on);
  void setScoring(bool on);
  // The listed posts among `uris` not rated yet, in result order.
  std::vector<std::string> pendingPosts(const std::set<std::string>& uris) const;

  Services s_;
  PageFetcher pages_;

  // The full profiles of the results' authors, by DID, as fetched for the people store.
  std::map<std::string, Json> profiles_;
  std::set<std::string> progressUris_;
  std::optional<LastSearch> last_;
  ExportDesk exports_;
  bool resuming_ = false;
  std::optional<StoppedPage> stopped_;

  // Each search replaces the results; a rating of an earlier set is never recorded.
  std::uint64_t generation_ = 0;
  // One road at a time; a newer one takes the next turn, and the one waiting longest gives
  // its turn up to it.
  OneAtATime road_;
  std::uint64_t roadTickets_ = 0;
  std::uint64_t runningTicket_ = 0;
  BatchLoop loop_;
};

}  // namespace tarnel
