#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/json.h"
#include "core/runtime/task.h"
#include "core/storage/storage_service.h"

namespace tarnel {

// A store's list of stored records (history groups, people), read whole from storage and
// changed in memory on top of what was read. One rule set for both:
//
// - a record is only written on top of what was loaded: until a read has succeeded, and for a
//   stored record that could not be read, mayWrite() says no, so a change never replaces
//   stored data it has not seen;
// - a read that began before a change was made is stale: it would only take the change back,
//   so it is dropped (the first successful read always counts);
// - records are unique by their key once loaded: a second record with a key already seen
//   (two stored rows naming one key) is left out, so no loop meets one record twice.
class LoadedRecords {
 public:
  using Read = std::function<Task<StoredList>()>;
  // `order` puts a freshly read list into the store's order; `changed` hears of every change
  // of the records or of loading().
  LoadedRecords(Read read, std::string keyField, std::function<void(std::vector<Json>&)> order,
                std::function<void()> changed);

  // Reads every stored record. A failure of the read passes on; the list stays as it was.
  Task<void> load();
  // Loads when no read has succeeded yet; whether one has (a failed read does not count).
  Task<bool> ensureLoaded();

  const std::vector<Json>& records() const { return records_; }
  // For changes made in memory; announce each with touched().
  std::vector<Json>& edit() { return records_; }
  // A change was made on top of the list: reads begun before it are stale.
  void touched();
  // Everything was erased: no stored record is left unseen.
  void cleared();

  // Changes with every change of the records, for copies taken a slice at a time.
  std::uint64_t version() const { return version_; }
  bool loading() const { return loadsRunning_ > 0; }
  bool loaded() const { return loaded_; }
  bool mayWrite(const std::string& key) const;
  std::vector<Json>::iterator find(const std::string& key);
  std::string keyOf(const Json& record) const;

 private:
  Read read_;
  std::string keyField_;
  std::function<void(std::vector<Json>&)> order_;
  std::function<void()> changed_;
  std::vector<Json> records_;
  bool loaded_ = false;
  int loadsRunning_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t version_ = 0;
  std::set<std::string> unreadableKeys_;
};

}  // namespace tarnel
