/*
 * Keeps a list in memory in step with its stored form. load() reads into a local list and swaps it
 * in unless touched() was called meanwhile on a list already loaded, and mayWrite() answers from
 * what the last accepted read reported. Callers change the list through edit() and must call
 * touched() afterwards.
 */
#include "core/research/loaded_records.h"

#include <algorithm>

#include "core/runtime/console.h"

namespace tarnel {

LoadedRecords::LoadedRecords(Read read, std::string keyField,
                             std::function<void(std::vector<Json>&)> order,
                             std::function<void()> changed)
    : read_(std::move(read)),
      keyField_(std::move(keyField)),
      order_(std::move(order)),
      changed_(std::move(changed)) {}

std::string LoadedRecords::keyOf(const Json& record) const {
  const auto it = record.find(keyField_);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<Json>::iterator LoadedRecords::find(const std::string& key) {
  return std::find_if(records_.begin(), records_.end(),
                      [&](const Json& record) { return keyOf(record) == key; });
}

bool LoadedRecords::mayWrite(const std::string& key) const {
  return loaded_ && !unreadableKeys_.contains(key);
}

void LoadedRecords::touched() {
  // The generation counts only changes made in memory, while the version also rises when load()
  // replaces the list.
  ++generation_;
  ++version_;
}

void LoadedRecords::cleared() {
  unreadableKeys_.clear();
  touched();
}

Task<void> LoadedRecords::load() {
  ++loadsRunning_;
  if (loadsRunning_ == 1) changed_();
  // The destructor runs on a return and on an exception alike, so loading() also ends after a
  // failed read. With overlapping loads only the first start and the last end are announced.
  struct Ends {
    LoadedRecords& list;
    ~Ends() {
      if (--list.loadsRunning_ == 0) list.changed_();
    }
  } ends{*this};
  const auto startedAt = generation_;
  StoredList stored = co_await read_();
  // A change made meanwhile was made on top of an earlier read and is written already.
  if (generation_ != startedAt && loaded_) co_return;
  std::vector<Json> records;
  records.reserve(stored.records.size());
  std::set<std::string> seen;
  for (Json& record : stored.records) {
    const std::string key = keyOf(record);
    // Records without a usable key are not compared, so several of them can stay in the list.
    if (!key.empty() && !seen.insert(key).second) {
      console::warn("Skipped a second stored record for one key:", Json(key).dump());
      continue;
    }
    records.push_back(std::move(record));
  }
  order_(records);
  records_ = std::move(records);
  ++version_;
  unreadableKeys_ = {stored.unreadableKeys.begin(), stored.unreadableKeys.end()};
  loaded_ = !stored.failed;  // an unreadable store shows empty, but is not written over
  changed_();
}

Task<bool> LoadedRecords::ensureLoaded() {
  if (!loaded_) co_await load();
  co_return loaded_;
}

}  // namespace tarnel
