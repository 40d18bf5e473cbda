#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/assistant/batch_loop.h"
#include "core/runtime/clock.h"
#include "core/runtime/json.h"
#include "core/runtime/notice.h"
#include "core/runtime/task.h"
#include "core/store/store.h"

namespace tarnel {

class AuthStore;
class BatchService;
class BlueskyService;
class HistoryStore;
class OllamaService;
class SettingsStore;

struct WatchState {
  // By group id, for each watched group: {state, text, nextCheckAt}.
  Json watchStatus = Json::object();
  Json notice = nullptr;      // the latest notice: {id, title, body, groupId}
  Json shownGroup = nullptr;  // the group a notice's click asked for: {groupId, id}
};

// Checks the watched history groups for new posts while the program runs.
//
// Each watched group is searched again at its interval for posts newer than it holds, with
// its newest run's keywords, filters and result count; the page's authors go to the people
// store, its posts are rated against the group's stored context (when it has one) in a
// journaled loop as a search's are, and the page is filed as a run of the group with its
// relevant posts kept as the watch's finds. Relevant finds raise a notice.
//
// A good citizen of the service and of the user's work: one check at a time; none while the
// user is signed out, the model server is away, or a search or rating the user started runs
// (a check under way gives way to a search at once and runs again after it); the first check after
// a start waits one interval; a failed check runs again at the next interval and says why on
// its group, not in a banner.
class WatchStore final : public StoreOf<WatchState> {
 public:
  // How often the schedule is looked at: the resolution of intervals and pauses.
  static constexpr milliseconds kLookEvery{1000};
  // While the model server is away, it is asked again this often.
  static constexpr milliseconds kModelRetryEvery{60000};
  static constexpr const char* kOperationType = "watchPosts";

  struct Services {
    Clock& clock;
    AuthStore& auth;
    OllamaService& ollama;
    SettingsStore& settings;
    BlueskyService& bluesky;
    BatchService& batch;
    HistoryStore& history;
    // Whether a search or a rating the user started runs.
    std::function<bool()> userBusy;
    std::function<Task<void>(std::vector<Json> profiles)> upsertPeople;
    // The host's system notices; empty where the page shows them.
    Notify notify;
  };

  explicit WatchStore(Services services);

  // The schedule: runs until cancelled with the instance.
  Task<void> watch();
  // A search or rating the user started: a check under way ends at once and runs again after.
  void yieldToUser();
  // A notice was clicked: the page opens History at the group.
  void showGroup(std::string groupId);

  // The notice's title for `count` relevant new posts of `keywords`.
  static std::string noticeTitle(std::size_t count, const std::string& keywords);

 private:
  struct Schedule {
    std::chrono::steady_clock::time_point due;
    std::int64_t intervalSeconds = 0;
    std::string startedAt;
    std::optional<std::string> failure;  // why the last check failed
  };
  enum class Outcome { Done, Failed, GaveWay, ModelAway, Dropped };

  // Follows the watched groups: a new watch (or one read at start-up) is due one interval on.
  void followWatches();
  // Checks the group that is due first, when nothing holds checks back; else says what does.
  Task<void> checkDueGroup();
  Task<Outcome> check(const std::string& groupId, Schedule& schedule);
  // Rates the page's posts; their ratings by URI. None when the check gave way or was dropped.
  Task<std::optional<Json>> ratePage(const std::string& groupId, const Json& page,
                                     const std::string& topic, const std::string& model);
  // Whether the model server answers, asked at most every kModelRetryEvery.
  Task<bool> modelAvailable(const std::string& groupId);
  void setStatus(const std::string& groupId, const std::string& state, const std::string& text,
                 std::optional<std::chrono::steady_clock::time_point> next);
  void statusAll(const std::string& state, const std::string& text);
  void waitingStatus(const std::string& groupId, const Schedule& schedule);
  void announce(const std::string& groupId, const std::string& keywords, const Json& finds);
  // Batches of checks cut off by a crash or a closed window: nothing resumes them, the next
  // check fetches their posts again.
  Task<void> endLeftBatches();

  Services s_;
  BatchLoop loop_;
  std::map<std::string, Schedule> schedules_;
  std::optional<std::uint64_t> followed_;  // the version of the history last followed
  std::string checking_;                   // the group under check
  bool gaveWay_ = false;
  std::optional<std::chrono::steady_clock::time_point> modelAskedAt_;
  bool modelUp_ = false;
  std::int64_t notices_ = 0;
  std::int64_t shown_ = 0;
};

}  // namespace tarnel
