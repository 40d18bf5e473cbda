#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/research/export.h"
#include "core/research/list_window.h"
#include "core/research/loaded_records.h"
#include "core/runtime/json.h"
#include "core/runtime/task.h"
#include "core/store/store.h"

namespace tarnel {

class Clock;
class StorageService;

struct HistoryState {
  std::optional<std::string> historyError;
};

// The search history: one group per topic (the keywords compared without case and outer
// white space), each holding its runs newest first. Every change is written to storage as
// the whole group.
//
// A group is only ever written on top of what was loaded: until the stored history has been
// read, and for a stored group that could not be read, the store does not write it, so a new
// run never replaces stored runs it has not seen.
//
// The groups (newest first) and whether they are loading are kept by the loaded-records list;
// the page sees the part it shows, in the order it asks for, through the list window.
class HistoryStore final : public StoreOf<HistoryState> {
 public:
  HistoryStore(StorageService& storage, Clock& clock, ConfirmFunction confirm,
               std::map<std::string, std::string>& sessionStorage);

  // Reads every stored group; failures only land in historyError.
  Task<void> loadHistory();
  // Files a run first in the group of its keywords and stores the group.
  Task<void> addRunToHistory(std::string keywords, std::string contextText, Json run);
  Task<void> deleteRun(std::string groupId, std::string runId);
  Task<void> deleteGroup(std::string groupId);
  // Ask the view's question first, and act only on yes.
  Task<void> confirmDeleteRun(std::string groupId, std::string runId);
  Task<void> confirmDeleteGroup(std::string groupId);
  // Asks its own question, then erases every group.
  Task<void> clearHistory();
  void clearHistoryError();
  // The part of the groups the History view shows (`historyWindow`), each with its figures
  // (`stats`): those whose keywords hold `filter` (without regard to case), in the order of
  // `sort` ("recent", "posts", "relevance" or "updated"), from `offset`.
  void showHistory(std::string sort, std::string filter, std::size_t offset, std::size_t count);
  // The "Re-run" hand-off: leaves the group's keywords, summary and newest run's filters
  // (JSON) in the page's session store under kRerunQuery, kRerunSummary and kRerunFilters,
  // for the Search view after the page reloads. `onlyNew` asks only for posts newer than the
  // newest one the group holds.
  void rerun(std::string groupId, bool onlyNew = false);

  // Watching a group: checks at `intervalSeconds` for posts newer than the group holds (one
  // of kWatchIntervals, or kTestInterval, which the interface never offers). The watch lives
  // in the group record as `watch` {intervalSeconds, startedAt, lastCheckAt?, finds}, so it
  // persists with the group and ends with it. `finds` are the relevant posts checks found,
  // newest first, each {uri, foundAt, seen, post, rating}.
  Task<void> watchGroup(std::string groupId, std::int64_t intervalSeconds);
  Task<void> stopWatching(std::string groupId);
  // The group's finds were looked at.
  Task<void> markSeen(std::string groupId);
  // Files a check's page as a run of the group and puts its relevant posts first among the
  // finds. Only while the watch that ran it (by `startedAt`) still stands: a check never
  // brings back a group or watch deleted meanwhile. False when it was dropped.
  Task<bool> fileCheck(std::string groupId, std::string startedAt, Json run, Json finds);
  // The group's watch when it is watched.
  static const Json* watchOf(const Json& group);
  const Json* findGroup(const std::string& groupId) const;
  // Whether the watch begun at `startedAt` still stands on the group.
  bool watching(const std::string& groupId, const std::string& startedAt) const;
  // The newest run's filters, and with `onlyNew` only posts newer than the group holds.
  static Json rerunFilters(const Json& group, bool onlyNew);
  static constexpr std::int64_t kWatchIntervals[] = {900, 3600, 14400, 86400};
  static constexpr std::int64_t kTestInterval = 5;
  static constexpr std::size_t kKeptFinds = 50;

  // The latest `lastPostDate` of a group's runs; nullopt when none holds one.
  static std::optional<std::chrono::system_clock::time_point> newestPostTime(const Json& group);
  // Every group as a file: format "csv" (one row per run) or "json" (the groups whole). Gives
  // its first part; readExport gives the next ones.
  Task<ExportPart> exportHistory(std::string format);
  ExportPart readExport(const std::string& id) { return exports_.read(id); }

  // Totals and averages over a group's runs; halves round upward.
  static Json groupStats(const Json& group);

  const std::vector<Json>& historyGroups() const { return groups_.records(); }
  bool historyLoading() const { return groups_.loading(); }
  // Changes with every change of the groups.
  std::uint64_t historyVersion() const { return groups_.version(); }

  static constexpr const char* kRerunQuery = "rerun_query";
  static constexpr const char* kRerunSummary = "rerun_summary";
  static constexpr const char* kRerunFilters = "rerun_filters";

 private:
  std::vector<Json>::iterator find(const std::string& groupId) { return groups_.find(groupId); }
  std::string now() const;
  // Sets historyError from the failure being handled and passes it on (cancellations as is).
  [[noreturn]] void fail();
  // A change of the groups: written on top of what was loaded, and shown.
  void announceGroups();
  void announceList();
  // Writes a changed group, as every change is written: only on top of what was loaded.
  Task<void> saveGroup(const std::string& groupId);

  StorageService& storage_;
  Clock& clock_;
  ConfirmFunction confirm_;
  std::map<std::string, std::string>& session_;

  LoadedRecords groups_;
  ListWindow window_;
  ExportDesk exports_;
};

// The group key of keywords: lower-cased by the default Unicode rules (the same in every
// locale), then stripped of white space at both ends; inner white space stays.
std::string historyGroupId(std::string_view keywords);
// Newest `lastUpdated` first; equal times keep their order.
void sortGroupsByLastUpdated(std::vector<Json>& groups);

}  // namespace tarnel
