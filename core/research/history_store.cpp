/*
 * Keeps the user's past searches as groups of runs, one group per normalized keyword text, and
 * lets them be listed, deleted, watched, exported and run again. The changing methods first wait
 * until the stored groups are loaded, then edit the records in memory, announce the changed
 * fields, and last write or delete the one group concerned in storage. Sorting, inserting and
 * awaiting can all leave an iterator stale, so a group is copied or looked up again by id around
 * those steps. Failures inside the changes pass through fail(), which publishes historyError and
 * rethrows.
 */
#include "core/research/history_store.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <unordered_set>

#include "core/runtime/cancellation.h"
#include "core/runtime/clock.h"
#include "core/runtime/error.h"
#include "core/runtime/text.h"
#include "core/runtime/time_format.h"
#include "core/storage/storage_service.h"

namespace tarnel {
namespace {

// The white space that a script's trim() removes: the Zs category and the line breaks, tab,
// vertical tab, form feed and byte order mark.
bool isTrimmedSpace(UChar32 c) {
  // The code points listed here are controls, a format character and the line and paragraph
  // separators. None of them is in the Zs category, so the u_charType test alone would miss them.
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0xFEFF:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return u_charType(c) == U_SPACE_SEPARATOR;
  }
}

// Root-locale full case mapping: the same in every locale (no Turkish dotless i), and with
// the final-sigma rule.
std::u16string lowerCase(const std::u16string& text) {
  // Lower-casing can lengthen text (U+0130 becomes two code units), hence the headroom. The extra
  // unit keeps the buffer non-empty for empty text.
  std::u16string out(text.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(
      reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
      reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), "", &status);
  // Also covers a result that did not fit the buffer, so the resize below never goes past what was
  // allocated.
  if (U_FAILURE(status)) throw std::runtime_error("Unreadable keywords");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Milliseconds since 1970 of a stored time; unreadable ones sort last.
int64_t timeKey(const Json& text) {
  // The lowest possible value stands for a missing, non-text or unparsable time. Since the sorts
  // put larger keys first, such a group ends up behind every dated one.
  if (!text.is_string()) return std::numeric_limits<int64_t>::min();
  auto time = parseIsoUtc(text.get<std::string>());
  if (!time) return std::numeric_limits<int64_t>::min();
  return std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
}

// Sums of stored counts may pass every 64-bit integer: they are added in 128 bits.
__extension__ typedef __int128 Wide;

// Reads one count of a run. A missing field, a non-number or a non-finite value counts as 0, so
// one odd record does not spoil the group's sums. Fractions are rounded to the nearest integer,
// halves away from zero: 2.5 is added as 3.
Wide number(const Json& run, const char* name) {
  auto it = run.find(name);
  if (it == run.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) return static_cast<Wide>(it->get<std::uint64_t>());
  if (it->is_number_integer()) return it->get<std::int64_t>();
  const double d = it->get<double>();
  if (!std::isfinite(d)) return 0;
  // Bounded as an integer count is, which keeps the conversion defined.
  return static_cast<Wide>(std::round(std::clamp(d, -0x1p63, 0x1p63)));
}

// Brings a 128-bit sum back into the signed 64-bit range. Two runs that each hold the largest
// int64 give that largest value, not a wrapped negative one.
Json clamped(Wide value) {
  constexpr Wide top = std::numeric_limits<std::int64_t>::max();
  constexpr Wide bottom = std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::clamp(value, bottom, top));
}

// Halves round upward, as the figures promise (82.5 gives 83).
Wide roundHalfUp(Wide numerator, Wide denominator) {
  // Computes floor(n/d + 1/2) as floor((2n + d) / 2d), with no floating point. For 165/2 that is
  // 332/4 = 83. The denominator must not be zero; groupStats checks for posts above 0 before it
  // divides.
  const Wide twice = 2 * numerator + denominator;
  const Wide scaled = 2 * denominator;
  Wide quotient = twice / scaled;
  // Integer division cuts toward zero, so an inexact negative result needs one less. For -7/4,
  // twice is -10 and scaled is 8: the quotient -1 becomes -2, the nearest integer to -1.75.
  if (twice % scaled != 0 && (twice < 0) != (scaled < 0)) --quotient;  // floor
  return quotient;
}

// Rounds in tenths as an integer and only then divides by ten. With 7 likes over 3 posts, 70/3
// rounds to 23 and the result is 2.3.
Json oneDecimalAverage(Wide sum, Wide posts) {
  return static_cast<double>(roundHalfUp(sum * 10, posts)) / 10.0;
}

// FNV-1a: a short, stable digest of a run's text.
std::string digest(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills the digits from the right, lowest four bits first, so the text is always 16 characters
  // with leading zeros kept.
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = hex[hash & 0xF];
  return out;
}

// A run filed without a runId (an older record), or with the runId of a run before it in its
// group, gets one of its own when read, so that it can be deleted and the list's keys stay
// unique: derived from what the run holds, so the same at every read. The read writes nothing;
// a later change of the group stores the run with it.
void giveRunsIds(Json& group) {
  Json& runs = group["runs"];
  std::set<std::string> taken;
  std::vector<Json*> unnamed;
  // The first pass lets every existing id be claimed by the first run holding it before any new id
  // is made. Otherwise a generated id could take one that a later run already carries. The
  // pointers stay valid because the array is not resized here.
  for (Json& run : runs) {
    const auto id = run.find("runId");
    if (id != run.end() && taken.insert(id->get<std::string>()).second) continue;
    unnamed.push_back(&run);
  }
  for (Json* run : unnamed) {
    // The old id is removed first, so the digest covers only the run's other fields.
    run->erase("runId");
    const std::string base = "run_unnamed_" + digest(run->dump());
    std::string id = base;
    // Runs with identical content have the same digest. The first gets the plain base, the next
    // one base_2, then base_3, in list order, which keeps the ids the same on each read of the
    // same data.
    for (int n = 2; !taken.insert(id).second; ++n) id = base + "_" + std::to_string(n);
    Json named = {{"runId", id}};  // first, as runs store it
    for (auto& [field, value] : run->items()) named[field] = std::move(value);
    *run = std::move(named);
  }
}

// Files a run first among a group's runs. A runId the group already holds (two runs filed in
// one millisecond) gets a suffix, so that every run keeps a key of its own.
void fileFirst(Json& runs, Json run) {
  // A missing or malformed list is replaced by an empty one, so the insert below has an array to
  // work on.
  if (!runs.is_array()) runs = Json::array();
  if (const auto id = run.find("runId"); id != run.end() && id->is_string()) {
    std::set<std::string> taken;
    for (const Json& filed : runs)
      if (filed.is_object()) taken.insert(filed.value("runId", ""));
    const std::string base = id->get<std::string>();
    // Tries suffixes until one is free: with "a" and "a_2" already filed, a new "a" becomes "a_3".
    // The suffix is put on the base each time, so it never piles up as "a_2_3".
    for (int n = 2; taken.contains(id->get<std::string>()); ++n)
      *id = base + "_" + std::to_string(n);
  }
  // The front is the newest place, and rerunFilters relies on it when it takes the filters of the
  // first run.
  runs.insert(runs.begin(), std::move(run));
}

// The filter must already be case-folded by the caller; only the keywords are folded here. It
// matches anywhere in the text, and an empty filter matches any group whose keywords are a string.
bool matchesFilter(const Json& group, const std::string& foldedFilter) {
  const auto keywords = group.find("keywords");
  return keywords != group.end() && keywords->is_string() &&
         foldCase(keywords->get<std::string>()).find(foldedFilter) != std::string::npos;
}

// The History view's orders: by a figure of the group, ties (and "recent", "updated") by the
// last update, newest first; equal keys keep the list's order.
void orderGroups(std::vector<std::size_t>& indices, const std::vector<Json>& groups,
                 const std::string& sort) {
  struct Key {
    std::int64_t figure = 0;
    std::int64_t time = 0;
  };
  // Indexed by a group's position in `groups`, not by its place in `indices`, so the comparator
  // can look keys up directly. Entries for positions outside `indices` stay zero and are not read.
  std::vector<Key> keys(groups.size());
  for (const std::size_t i : indices) {
    const Json& group = groups[i];
    Key& key = keys[i];
    key.time = timeKey(group.value("lastUpdated", Json()));
    // Stats walk all of a group's runs, so they are computed once per group here and not inside
    // the comparator. For other orders the figure stays 0 everywhere, which makes every pair a tie
    // decided by time.
    if (sort == "posts" || sort == "relevance") {
      const Json stats = HistoryStore::groupStats(group);
      key.figure = stats[sort == "posts" ? "totalPosts" : "avgRelevance"].get<std::int64_t>();
    }
  }
  std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a].figure != keys[b].figure) return keys[a].figure > keys[b].figure;
    return keys[a].time > keys[b].time;
  });
}

}  // namespace

// Two searches share a group when their keywords differ only in case or in outer white space: "
// Solar Power " and "solar power" both give "solar power". Inner spacing is kept, so a double
// space between words makes another group. Blank keywords give an empty id.
std::string historyGroupId(std::string_view keywords) {
  const std::u16string lowered = lowerCase(toUtf16(keywords));
  std::size_t begin = 0, end = lowered.size();
  // Surrogate pairs are never space, so code units suffice here.
  while (begin < end && isTrimmedSpace(lowered[begin])) ++begin;
  while (end > begin && isTrimmedSpace(lowered[end - 1])) --end;
  return toUtf8(std::u16string_view(lowered).substr(begin, end - begin));
}

// Newest first. The sort is stable, so groups with equal or unreadable times keep their relative
// order. It moves records, so iterators held from before no longer point at the same group.
void sortGroupsByLastUpdated(std::vector<Json>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const Json& a, const Json& b) {
    return timeKey(a.value("lastUpdated", Json())) > timeKey(b.value("lastUpdated", Json()));
  });
}

// Adds up the runs and divides by the total number of posts, so large runs weigh more. Runs of 10
// posts with relevance 900 and 30 posts with relevance 600 give 1500/40 = 37.5, shown as 38, not
// the 55 that averaging the two run averages would give. Entries that are not objects are skipped.
Json HistoryStore::groupStats(const Json& group) {
  Wide posts = 0, spam = 0, relevance = 0, likes = 0, reposts = 0, replies = 0;
  std::unordered_set<std::string> authors;
  const Json runs = group.value("runs", Json::array());
  for (const Json& run : runs.is_array() ? runs : Json::array()) {
    if (!run.is_object()) continue;
    posts += number(run, "totalPosts");
    spam += number(run, "spamCount");
    relevance += number(run, "totalRelevanceScore");
    likes += number(run, "totalLikes");
    reposts += number(run, "totalReposts");
    replies += number(run, "totalReplies");
    // Authors are gathered in a set across all runs, so someone found by several runs counts once.
    // That is why the count cannot be summed from per-run figures.
    if (auto dids = run.find("authorDids"); dids != run.end() && dids->is_array())
      for (const Json& did : *dids)
        if (did.is_string()) authors.insert(did.get<std::string>());
  }
  Json stats;
  stats["totalPosts"] = clamped(posts);
  stats["spamCount"] = clamped(spam);
  stats["uniqueAuthors"] = authors.size();
  // With no posts the averages are 0, which also keeps the division away from a zero denominator.
  stats["avgRelevance"] = posts > 0 ? clamped(roundHalfUp(relevance, posts)) : Json(0);
  stats["avgLikes"] = posts > 0 ? oneDecimalAverage(likes, posts) : Json(0);
  stats["avgReposts"] = posts > 0 ? oneDecimalAverage(reposts, posts) : Json(0);
  stats["avgReplies"] = posts > 0 ? oneDecimalAverage(replies, posts) : Json(0);
  return stats;
}

HistoryStore::HistoryStore(StorageService& storage, Clock& clock, ConfirmFunction confirm,
                           std::map<std::string, std::string>& sessionStorage)
    : StoreOf("HistoryStore"),
      storage_(storage),
      clock_(clock),
      confirm_(std::move(confirm)),
      session_(sessionStorage),
      groups_([this] { return storage_.getAllHistory(); }, "id",
              [](std::vector<Json>& groups) {
                // Ids are given at load, so that the methods that look up a run by its runId can
                // reach old records too.
                for (Json& group : groups) giveRunsIds(group);
                sortGroupsByLastUpdated(groups);
              },
              [this] {
                announceList();
                changed("historyLoading");
              }),
      window_({"recent", "posts", "relevance", "updated"}, matchesFilter, orderGroups,
              [](const Json& group) {
                // The stats go into a copy made for the view, so they are not written into the
                // record that is later saved.
                Json item = group;
                item["stats"] = groupStats(group);
                return item;
              }) {
  field("historyWindow", [this] { return window_.view(groups_.records(), groups_.version()); });
  field("historyLoading", [this] { return groups_.loading(); });
  field("historyError", &State::historyError);
  field("groupCount", [this] { return groups_.records().size(); });
  field("runCount", [this] {
    std::size_t runs = 0;
    for (const Json& group : groups_.records()) {
      const auto list = group.find("runs");
      if (list != group.end() && list->is_array()) runs += list->size();
    }
    return runs;
  });

  action("loadHistory", &HistoryStore::loadHistory);
  action("addRunToHistory", [this](std::string keywords, std::string contextText, JsonObject run) {
    return addRunToHistory(std::move(keywords), std::move(contextText), std::move(run.value));
  });
  action("deleteRun", &HistoryStore::deleteRun);
  action("deleteGroup", &HistoryStore::deleteGroup);
  action("confirmDeleteRun", &HistoryStore::confirmDeleteRun);
  action("confirmDeleteGroup", &HistoryStore::confirmDeleteGroup);
  action("groupStats", [](JsonObject group) { return groupStats(group.value); });
  action("clearHistory", &HistoryStore::clearHistory);
  action("clearHistoryError", &HistoryStore::clearHistoryError);
  action("showHistory", &HistoryStore::showHistory);
  action("rerun", [this](std::string groupId, std::optional<bool> onlyNew) {
    rerun(std::move(groupId), onlyNew.value_or(false));
  });
  action("exportHistory", &HistoryStore::exportHistory);
  action("readExport", &HistoryStore::readExport);
  // Counts finds over all watched groups. A find without a "seen" flag counts as unseen, and a
  // group without a watch adds nothing.
  field("unseenCount", [this] {
    std::size_t unseen = 0;
    for (const Json& group : groups_.records())
      if (const Json* watch = watchOf(group))
        for (const Json& find : watch->value("finds", Json::array()))
          unseen += find.value("seen", false) ? 0 : 1;
    return unseen;
  });
  action("watchGroup", &HistoryStore::watchGroup);
  action("stopWatching", &HistoryStore::stopWatching);
  action("markSeen", &HistoryStore::markSeen);
}

std::string HistoryStore::now() const { return formatIsoUtc(clock_.now()); }

Task<ExportPart> HistoryStore::exportHistory(std::string format) {
  // Named, not temporaries of the co_await expressions: GCC 12 destroys those twice.
  const ExportFormat kind = exportFormat(format);
  // Lets the sliced copy notice that the list changed between two slices and start over, so the
  // export does not mix two states of the history.
  std::function<std::uint64_t()> version = [this] { return groups_.version(); };
  auto groups = co_await copyInSlices(groups_.records(), std::move(version));
  // The closure owns its copy of the groups and does not capture `this`, because it runs on
  // another thread while the store keeps changing on the loop.
  std::function<ExportFile()> make = [kind, groups = std::move(groups), now = clock_.now()] {
    return exportHistoryFile(kind, groups, now);
  };
  co_return co_await exports_.build(std::move(make));
}

// For use after records were edited in place: it tells groups_ about the change as well as the
// page. The load callback calls announceList() directly instead.
void HistoryStore::announceGroups() {
  groups_.touched();
  announceList();
}

void HistoryStore::announceList() {
  changed("historyWindow");
  changed("unseenCount");
  changed("groupCount");
  changed("runCount");
}

void HistoryStore::showHistory(std::string sort, std::string filter, std::size_t offset,
                               std::size_t count) {
  window_.request(std::move(sort), std::move(filter), offset, count);
  changed("historyWindow");
}

// Call this only from inside a catch block: it reads the current exception and ends with a bare
// rethrow. A cancellation leaves at the first line, so it is not shown to the user as an error.
void HistoryStore::fail() {
  rethrowIfCancelled();
  state_.historyError = messageOf(std::current_exception());
  changed(&State::historyError);
  throw;
}

// Unlike the changing actions, a failed load ends normally: the message in historyError is its
// only trace, and the caller sees no exception. An earlier error is cleared before the attempt.
Task<void> HistoryStore::loadHistory() {
  state_.historyError.reset();
  changed(&State::historyError);
  try {
    co_await groups_.load();
  } catch (...) {
    rethrowIfCancelled();
    state_.historyError = messageOf(std::current_exception());
    changed(&State::historyError);
  }
}

Task<void> HistoryStore::addRunToHistory(std::string keywords, std::string contextText, Json run) {
  try {
    if (!run.is_object()) throw Error("A search run must be an object");
    const std::string id = historyGroupId(keywords);
    // Writing without having read the stored history could replace runs it holds.
    const bool loaded = co_await groups_.ensureLoaded();
    // Taken once, so a new group's firstRan and lastUpdated are exactly equal.
    const std::string time = now();
    auto& groups = groups_.edit();
    // Looked up only after the wait above, since loading can replace the records. An existing
    // group keeps its original keywords and firstRan; only the summary, the time and the runs
    // change.
    auto group = find(id);
    if (group != groups.end()) {
      (*group)["postSummary"] = contextText;
      (*group)["lastUpdated"] = time;
    } else {
      groups.push_back(Json{{"id", id},
                            {"keywords", keywords},
                            {"postSummary", contextText},
                            {"runs", Json::array()},
                            {"firstRan", time},
                            {"lastUpdated", time}});
      // push_back may have moved the vector's storage, so the iterator is taken afresh.
      group = std::prev(groups.end());
    }
    fileFirst((*group)["runs"], std::move(run));
    // Copied before the sort, after which `group` may point at a different record.
    Json copy = *group;
    sortGroupsByLastUpdated(groups);
    announceGroups();
    if (!loaded || !groups_.mayWrite(id))
      throw Error("Failed to save history");  // kept in memory, as for a refused write
    co_await storage_.saveHistoryGroup(std::move(copy));
  } catch (...) {
    fail();
  }
}

Task<void> HistoryStore::deleteRun(std::string groupId, std::string runId) {
  try {
    co_await groups_.ensureLoaded();
    auto group = find(groupId);
    if (group == groups_.edit().end()) throw Error("Group not found");
    Json& runs = (*group)["runs"];
    auto run = std::find_if(runs.begin(), runs.end(),
                            [&](const Json& r) { return r.value("runId", "") == runId; });
    if (run == runs.end()) throw Error("Run not found");
    runs.erase(run);
    // A group does not outlive its last run: it is removed whole, in memory and in storage,
    // instead of being saved with an empty list.
    if (runs.empty()) {
      groups_.edit().erase(group);
      announceGroups();
      co_await storage_.deleteHistoryGroup(groupId);
    } else {
      (*group)["lastUpdated"] = now();
      // storage_ gets its own copy, made before the coroutine can suspend, so a later edit of the
      // list cannot alter what is being saved.
      Json copy = *group;
      announceGroups();
      co_await storage_.saveHistoryGroup(std::move(copy));
    }
  } catch (...) {
    fail();
  }
}

Task<void> HistoryStore::deleteGroup(std::string groupId) {
  try {
    co_await groups_.ensureLoaded();
    auto group = find(groupId);
    if (group == groups_.edit().end()) throw Error("Group not found");
    // The iterator is invalid from here on; the storage call uses the id, which the coroutine
    // holds as its own parameter.
    groups_.edit().erase(group);
    announceGroups();
    co_await storage_.deleteHistoryGroup(groupId);
  } catch (...) {
    fail();
  }
}

// Only asks and passes on. Deletion errors are reported by deleteRun itself, while one thrown by
// the question goes to the caller without touching historyError.
Task<void> HistoryStore::confirmDeleteRun(std::string groupId, std::string runId) {
  // Named first: GCC 12 mishandles a temporary inside a co_await in a condition.
  std::string question = "Delete this run?";
  const bool yes = co_await confirm_(std::move(question));
  if (yes) co_await deleteRun(groupId, runId);
}

Task<void> HistoryStore::confirmDeleteGroup(std::string groupId) {
  std::string question = "Delete this search group and all its runs?";
  const bool yes = co_await confirm_(std::move(question));
  if (yes) co_await deleteGroup(groupId);
}

Task<void> HistoryStore::clearHistory() {
  std::string question =
      "Are you sure you want to permanently delete all search history? This cannot be undone.";
  const bool yes = co_await confirm_(std::move(question));
  // The question stands outside the try block, and declining changes nothing, not even an earlier
  // error message.
  if (!yes) co_return;
  try {
    co_await groups_.ensureLoaded();  // a load under way would bring the groups back
    groups_.edit().clear();
    groups_.cleared();
    announceGroups();
    co_await storage_.clearAllHistory();
  } catch (...) {
    fail();
  }
}

void HistoryStore::clearHistoryError() {
  state_.historyError.reset();
  changed(&State::historyError);
}

// Leaves the keywords, summary and filters in session storage under three keys, for the search to
// pick up. It does not wait for a load, so a group not yet in memory is reported as not found. The
// error is set by hand because fail() needs an exception already being handled.
void HistoryStore::rerun(std::string groupId, bool onlyNew) {
  auto group = find(groupId);
  if (group == groups_.edit().end()) {
    state_.historyError = "Group not found";
    changed(&State::historyError);
    throw Error(*state_.historyError);
  }
  session_[kRerunQuery] = group->value("keywords", "");
  session_[kRerunSummary] = group->value("postSummary", "");
  session_[kRerunFilters] = rerunFilters(*group, onlyNew).dump();
}

// Without usable filters on the newest run the result is an empty object. With onlyNew, the lower
// bound moves just past the newest known post: if that is at 12:00:00.000, "since" becomes
// 12:00:00.001. When no run has a readable post time, the filters stay as they were.
Json HistoryStore::rerunFilters(const Json& group, bool onlyNew) {
  // The newest run's filters come back with its keywords.
  Json filters = Json::object();
  const auto runs = group.find("runs");
  if (runs != group.end() && runs->is_array() && !runs->empty() && runs->front().is_object()) {
    const auto kept = runs->front().find("filters");
    if (kept != runs->front().end() && kept->is_object()) filters = *kept;
  }
  if (onlyNew) {
    if (const auto newest = newestPostTime(group)) {
      // "since" includes its instant, and the newest post was seen already.
      filters["since"] = formatIsoUtc(*newest + std::chrono::milliseconds{1});
      // An old upper bound could lie before the new "since" and leave nothing to find.
      filters.erase("until");
    }
  }
  return filters;
}

// Gives a pointer into the group, or null when it has no watch object. The pointer is good only
// until the group or the list is changed.
const Json* HistoryStore::watchOf(const Json& group) {
  const auto watch = group.find("watch");
  return watch != group.end() && watch->is_object() ? &*watch : nullptr;
}

const Json* HistoryStore::findGroup(const std::string& groupId) const {
  for (const Json& group : groups_.records())
    if (group.value("id", "") == groupId) return &group;
  return nullptr;
}

// The start time tells one watch from the next. If the user stops a watch and starts another while
// a check is running, the old check's startedAt no longer matches.
bool HistoryStore::watching(const std::string& groupId, const std::string& startedAt) const {
  const Json* group = findGroup(groupId);
  const Json* watch = group ? watchOf(*group) : nullptr;
  return watch && watch->value("startedAt", "") == startedAt;
}

// The group must exist: the lookup is not checked, so callers verify it first, with no wait in
// between. The id is taken by reference and must outlive the task, as it does for callers that
// await it at once. When writing is refused, the edit is already announced and stays in memory.
Task<void> HistoryStore::saveGroup(const std::string& groupId) {
  auto group = find(groupId);
  Json copy = *group;
  announceGroups();
  if (!groups_.mayWrite(groupId)) throw Error("Failed to save history");
  co_await storage_.saveHistoryGroup(std::move(copy));
}

Task<void> HistoryStore::watchGroup(std::string groupId, std::int64_t intervalSeconds) {
  try {
    const auto& offered = kWatchIntervals;
    if (intervalSeconds != kTestInterval &&
        std::find(std::begin(offered), std::end(offered), intervalSeconds) == std::end(offered))
      throw Error("A watch checks every 15 minutes, 1 hour, 4 hours or 24 hours");
    co_await groups_.ensureLoaded();
    auto group = find(groupId);
    if (group == groups_.edit().end()) throw Error("Group not found");
    // Indexing creates a null entry when there is no watch, so the object test below covers both
    // an absent and a malformed one. For an existing watch only the interval changes; its start
    // time and finds stay, so a check under way still counts.
    Json& watch = (*group)["watch"];
    if (!watch.is_object())
      watch = Json{
          {"intervalSeconds", intervalSeconds}, {"startedAt", now()}, {"finds", Json::array()}};
    else
      watch["intervalSeconds"] = intervalSeconds;
    co_await saveGroup(groupId);
  } catch (...) {
    fail();
  }
}

Task<void> HistoryStore::stopWatching(std::string groupId) {
  try {
    co_await groups_.ensureLoaded();
    auto group = find(groupId);
    if (group == groups_.edit().end()) throw Error("Group not found");
    // Nothing to stop is not an error, and it saves a needless write. Removing the watch also
    // drops its finds.
    if (!group->contains("watch")) co_return;
    group->erase("watch");
    co_await saveGroup(groupId);
  } catch (...) {
    fail();
  }
}

Task<void> HistoryStore::markSeen(std::string groupId) {
  try {
    co_await groups_.ensureLoaded();
    auto group = find(groupId);
    if (group == groups_.edit().end()) throw Error("Group not found");
    // Checked before indexing below, which would otherwise add a "watch" entry to a group that has
    // none.
    if (!watchOf(*group)) co_return;
    bool marked = false;
    for (Json& found : (*group)["watch"]["finds"])
      if (!found.value("seen", false)) found["seen"] = marked = true;
    // The group is written only if at least one find changed, so opening an already seen group
    // costs no storage write.
    if (marked) co_await saveGroup(groupId);
  } catch (...) {
    fail();
  }
}

// Files the outcome of one check of a watch. Gives false, with nothing changed, when the watch it
// began under has ended or been replaced; gives true once the group is saved.
Task<bool> HistoryStore::fileCheck(std::string groupId, std::string startedAt, Json run,
                                   Json finds) {
  try {
    co_await groups_.ensureLoaded();
    if (!watching(groupId, startedAt)) co_return false;
    auto group = find(groupId);
    const std::string time = now();
    Json& watched = (*group)["watch"];
    watched["lastCheckAt"] = time;
    // A null run means there is nothing to file. The check time is still recorded, but lastUpdated
    // is left alone, so the group does not move up the list.
    if (!run.is_null()) {
      fileFirst((*group)["runs"], std::move(run));
      (*group)["lastUpdated"] = time;
    }
    Json kept = Json::array();
    std::set<std::string> uris;
    // New finds go in before the old ones, so at the kKeptFinds limit it is the tail of the old
    // list that falls off. For a URI in both lists the new entry wins. Finds without a URI share
    // the empty key, so only the first of them is kept.
    for (Json* list : {&finds, &watched["finds"]})
      for (Json& found : *list)
        if (kept.size() < kKeptFinds && uris.insert(found.value("uri", "")).second)
          kept.push_back(std::move(found));
    watched["finds"] = std::move(kept);
    // After this sort `group` and `watched` may refer to another record; saveGroup finds the group
    // again by its id.
    sortGroupsByLastUpdated(groups_.edit());
    co_await saveGroup(groupId);
    co_return true;
  } catch (...) {
    fail();
  }
}

// Looks at all runs and not just the first, because a later search with other filters may have
// found only older posts. Runs without a readable lastPostDate are passed over, and the result is
// empty if none has one.
std::optional<std::chrono::system_clock::time_point> HistoryStore::newestPostTime(
    const Json& group) {
  std::optional<std::chrono::system_clock::time_point> newest;
  const auto runs = group.find("runs");
  if (runs == group.end() || !runs->is_array()) return newest;
  for (const auto& run : *runs) {
    if (!run.is_object()) continue;
    const auto last = run.find("lastPostDate");
    if (last == run.end() || !last->is_string()) continue;
    const auto time = parseIsoUtc(last->get<std::string>());
    if (time && (!newest || *time > *newest)) newest = time;
  }
  return newest;
}

}  // namespace tarnel
