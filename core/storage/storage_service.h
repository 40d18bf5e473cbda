#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/runtime/json.h"

struct sqlite3;

namespace tarnel {

class CryptoService;

// The one keeper of local data: the object database (people, history, batch journal) and the
// preferences (sealed session, settings, theme), each an SQLite file in the data folder.
// Every operation is one short transaction on the core loop.
class StorageService {
 public:
  static constexpr const char* DB_FILE = "quorvane-tarnel.sqlite3";
  static constexpr const char* PREFS_FILE = "preferences.sqlite3";
  static constexpr int DB_VERSION = 3;

  StorageService(std::filesystem::path dataDir, CryptoService& crypto);
  ~StorageService();
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  void initialize();
  void ensureInitialized();
  bool isInitialized() const { return db_ != nullptr; }

  void saveSession(const Json& session);
  std::optional<Json> getSession();
  void clearSession();
  void saveSettings(const Json& settings);
  std::optional<Json> getSettings();
  void setTheme(const std::string& theme);
  std::string getTheme();

  void savePerson(const Json& person);
  Json getAllPeople();
  void deletePerson(const std::string& did);
  void clearAllPeople();

  void saveHistoryGroup(const Json& group);
  Json getAllHistory();
  void deleteHistoryGroup(const std::string& id);
  void clearAllHistory();

  void addBatchEvent(const Json& event);
  Json getBatchEvents(const std::string& batchId);
  Json getAllBatchEvents();

 private:
  sqlite3* preferences();
  std::optional<std::string> readPreference(const std::string& key);
  void writePreference(const std::string& key, const std::string& value);
  void removePreference(const std::string& key);

  std::filesystem::path dataDir_;
  CryptoService& crypto_;
  sqlite3* db_ = nullptr;
  sqlite3* prefs_ = nullptr;
};

}  // namespace tarnel
