#include "core/storage/storage_service.h"

#include <sqlite3.h>

#include <vector>

#include "core/runtime/console.h"
#include "core/runtime/error.h"
#include "core/storage/crypto_service.h"

namespace tarnel {
namespace {

// Preferences live behind one group prefix, so other keys in the file never collide.
constexpr const char* PREF_PREFIX = "quorvane-tarnel.";
constexpr const char* SESSION_KEY = "bluesky_session";
constexpr const char* SETTINGS_KEY = "user_settings";
constexpr const char* THEME_KEY = "theme";
constexpr int BUSY_TIMEOUT_MS = 2000;

class SqlError : public std::runtime_error {
 public:
  explicit SqlError(sqlite3* db) : std::runtime_error(sqlite3_errmsg(db)) {}
};

// One prepared statement; text values are always bound, never spliced into SQL.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw SqlError(db);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const std::string& text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& bindNull(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlError(db_);
  }
  void run() {
    while (step()) {
    }
  }
  std::string text(int column) const {
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return data ? std::string(data, sqlite3_column_bytes(stmt_, column)) : std::string();
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw SqlError(db_);
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw SqlError(db);
}

int userVersion(sqlite3* db) {
  Statement query(db, "PRAGMA user_version");
  return query.step() ? static_cast<int>(query.integer(0)) : 0;
}

bool tableExists(sqlite3* db, const char* name) {
  Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  return query.bind(1, std::string(name)).step();
}

// Keys sort as the object database orders texts: by UTF-16 code units, so characters beyond
// U+FFFF (surrogate pairs) come before U+E000..U+FFFF.
std::uint32_t utf16Weight(const unsigned char*& p, const unsigned char* end) {
  std::uint32_t cp = *p++;
  int extra = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
  if (extra) cp &= 0x3F >> extra;
  for (; extra > 0 && p < end; --extra) cp = (cp << 6) | (*p++ & 0x3F);
  if (cp >= 0x10000) return 0xD800 + (cp - 0x10000);
  if (cp >= 0xE000) return 0x200000 + cp;
  return cp;
}

int compareUtf16(void*, int lengthA, const void* a, int lengthB, const void* b) {
  auto* pa = static_cast<const unsigned char*>(a);
  auto* pb = static_cast<const unsigned char*>(b);
  const auto* endA = pa + lengthA;
  const auto* endB = pb + lengthB;
  while (pa < endA && pb < endB) {
    std::uint32_t wa = utf16Weight(pa, endA);
    std::uint32_t wb = utf16Weight(pb, endB);
    if (wa != wb) return wa < wb ? -1 : 1;
  }
  return (pa < endA) - (pb < endB);
}

// The plain JSON copy of a record: broken UTF-8 is mended rather than refused.
std::string storedForm(const Json& record) {
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reads stay silent about the text itself: a session is a secret, and parse errors quote it.
Json parseStored(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) throw Error("stored value is not valid JSON");
  return value;
}

// A stored JSON null reads as no value, as callers only test for presence.
std::optional<Json> presentOrNone(Json value) {
  if (value.is_null()) return std::nullopt;
  return value;
}

std::string keyText(const Json& record, const char* field) {
  auto it = record.find(field);
  if (it == record.end() || !it->is_string())
    throw Error(std::string("record has no text key `") + field + "`");
  return it->get<std::string>();
}

sqlite3* openFile(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string cause = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw Error(cause);
  }
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// Closes without folding the write-ahead log into the file, so a database we refused to use
// stays exactly as it was on disk.
void closeUntouched(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close(db);
}

// Creates what is missing, as the upgrade step of a version change does.
void upgrade(sqlite3* db) {
  exec(db, "BEGIN IMMEDIATE");
  try {
    exec(db,
         "CREATE TABLE IF NOT EXISTS people (did TEXT PRIMARY KEY NOT NULL, record TEXT NOT NULL)");
    exec(db,
         "CREATE TABLE IF NOT EXISTS history (id TEXT PRIMARY KEY NOT NULL, record TEXT NOT NULL)");
    exec(db,
         "CREATE TABLE IF NOT EXISTS batchOperations (id PRIMARY KEY NOT NULL, record TEXT NOT "
         "NULL)");
    if (!tableExists(db, "batchEvents")) {
      exec(db,
           "CREATE TABLE batchEvents (eventId INTEGER PRIMARY KEY AUTOINCREMENT, batchId TEXT, "
           "record TEXT NOT NULL)");
      exec(db, "CREATE INDEX \"by-batchId\" ON batchEvents (batchId)");
    }
    exec(db, "PRAGMA user_version = 3");
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The record of each row, in the query's order.
Json readRecords(Statement& query) {
  Json list = Json::array();
  while (query.step()) list.push_back(parseStored(query.text(0)));
  return list;
}

Json readEvents(Statement& query) {
  Json list = Json::array();
  while (query.step()) {
    Json event = parseStored(query.text(1));
    event["eventId"] = query.integer(0);
    list.push_back(std::move(event));
  }
  return list;
}

}  // namespace

StorageService::StorageService(std::filesystem::path dataDir, CryptoService& crypto)
    : dataDir_(std::move(dataDir)), crypto_(crypto) {}

StorageService::~StorageService() {
  sqlite3_close_v2(db_);
  sqlite3_close_v2(prefs_);
}

void StorageService::initialize() {
  if (db_) return;
  sqlite3* db = nullptr;
  try {
    std::filesystem::create_directories(dataDir_);
    db = openFile(dataDir_ / DB_FILE);
    // The version is read before anything may write, so a foreign or newer file is left alone.
    int version = userVersion(db);
    if (version > DB_VERSION)
      throw Error("The stored database has version " + std::to_string(version) + ", newer than " +
                  std::to_string(DB_VERSION));
    exec(db, "PRAGMA journal_mode = WAL");
    // Keeping the log files lets the data stay readable should the folder turn read-only.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // A kept log would otherwise stay as large as its largest write ever was.
    exec(db, "PRAGMA journal_size_limit = 4194304");
    exec(db, "PRAGMA synchronous = FULL");
    if (sqlite3_create_collation(db, "UTF16ORDER", SQLITE_UTF8, nullptr, compareUtf16) != SQLITE_OK)
      throw SqlError(db);
    if (version < DB_VERSION) upgrade(db);
  } catch (const std::exception& e) {
    if (db) closeUntouched(db);
    console::error("Failed to initialize IndexedDB:", e.what());
    throw Error("Storage initialization failed");
  }
  db_ = db;
}

void StorageService::ensureInitialized() {
  if (!db_) initialize();
}

// ---- preferences ----

sqlite3* StorageService::preferences() {
  if (prefs_) return prefs_;
  std::filesystem::create_directories(dataDir_);
  sqlite3* db = openFile(dataDir_ / PREFS_FILE);
  try {
    exec(db, "PRAGMA synchronous = FULL");
    exec(db,
         "CREATE TABLE IF NOT EXISTS preferences (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT "
         "NULL)");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  prefs_ = db;
  return prefs_;
}

std::optional<std::string> StorageService::readPreference(const std::string& key) {
  Statement query(preferences(), "SELECT value FROM preferences WHERE key = ?");
  if (!query.bind(1, PREF_PREFIX + key).step()) return std::nullopt;
  return query.text(0);
}

void StorageService::writePreference(const std::string& key, const std::string& value) {
  Statement(preferences(),
            "INSERT INTO preferences (key, value) VALUES (?, ?) "
            "ON CONFLICT (key) DO UPDATE SET value = excluded.value")
      .bind(1, PREF_PREFIX + key)
      .bind(2, value)
      .run();
}

void StorageService::removePreference(const std::string& key) {
  Statement(preferences(), "DELETE FROM preferences WHERE key = ?")
      .bind(1, PREF_PREFIX + key)
      .run();
}

void StorageService::saveSession(const Json& session) {
  try {
    writePreference(SESSION_KEY, crypto_.encrypt(storedForm(session)));
  } catch (const std::exception& e) {
    console::error("Failed to save session:", e.what());
    throw Error("Failed to save session");
  }
}

std::optional<Json> StorageService::getSession() {
  try {
    auto sealed = readPreference(SESSION_KEY);
    if (!sealed || sealed->empty()) return std::nullopt;
    return presentOrNone(parseStored(crypto_.decrypt(*sealed)));
  } catch (const std::exception& e) {
    console::error("Failed to load session:", e.what());
    return std::nullopt;
  }
}

void StorageService::clearSession() {
  try {
    removePreference(SESSION_KEY);
  } catch (const std::exception& e) {
    console::error("Failed to clear session:", e.what());
  }
}

void StorageService::saveSettings(const Json& settings) {
  try {
    writePreference(SETTINGS_KEY, storedForm(settings));
  } catch (const std::exception& e) {
    console::error("Failed to save settings:", e.what());
    throw Error("Failed to save settings");
  }
}

std::optional<Json> StorageService::getSettings() {
  try {
    auto text = readPreference(SETTINGS_KEY);
    if (!text || text->empty()) return std::nullopt;
    return presentOrNone(parseStored(*text));
  } catch (const std::exception& e) {
    console::error("Failed to load settings:", e.what());
    return std::nullopt;
  }
}

void StorageService::setTheme(const std::string& theme) {
  try {
    writePreference(THEME_KEY, theme);
  } catch (const std::exception& e) {
    console::error("Failed to save theme:", e.what());
  }
}

std::string StorageService::getTheme() {
  try {
    return readPreference(THEME_KEY) == "dark" ? "dark" : "light";
  } catch (const std::exception& e) {
    console::error("Failed to load theme:", e.what());
    return "light";
  }
}

// ---- object database ----

void StorageService::savePerson(const Json& person) {
  try {
    ensureInitialized();
    Statement(db_,
              "INSERT INTO people (did, record) VALUES (?, ?) "
              "ON CONFLICT (did) DO UPDATE SET record = excluded.record")
        .bind(1, keyText(person, "did"))
        .bind(2, storedForm(person))
        .run();
  } catch (const std::exception& e) {
    console::error("Failed to save person:", e.what());
    throw Error("Failed to save person");
  }
}

Json StorageService::getAllPeople() {
  try {
    ensureInitialized();
    Statement query(db_, "SELECT record FROM people ORDER BY did COLLATE UTF16ORDER");
    return readRecords(query);
  } catch (const std::exception& e) {
    console::error("Failed to get all people:", e.what());
    return Json::array();
  }
}

void StorageService::deletePerson(const std::string& did) {
  try {
    ensureInitialized();
    Statement(db_, "DELETE FROM people WHERE did = ?").bind(1, did).run();
  } catch (const std::exception& e) {
    console::error("Failed to delete person:", e.what());
  }
}

void StorageService::clearAllPeople() {
  try {
    ensureInitialized();
    exec(db_, "DELETE FROM people");
  } catch (const std::exception& e) {
    console::error("Failed to clear people:", e.what());
  }
}

void StorageService::saveHistoryGroup(const Json& group) {
  try {
    ensureInitialized();
    Statement(db_,
              "INSERT INTO history (id, record) VALUES (?, ?) "
              "ON CONFLICT (id) DO UPDATE SET record = excluded.record")
        .bind(1, keyText(group, "id"))
        .bind(2, storedForm(group))
        .run();
  } catch (const std::exception& e) {
    console::error("Failed to save history group:", e.what());
    throw Error("Failed to save history");
  }
}

Json StorageService::getAllHistory() {
  try {
    ensureInitialized();
    Statement query(db_, "SELECT record FROM history ORDER BY id COLLATE UTF16ORDER");
    return readRecords(query);
  } catch (const std::exception& e) {
    console::error("Failed to get all history:", e.what());
    return Json::array();
  }
}

void StorageService::deleteHistoryGroup(const std::string& id) {
  try {
    ensureInitialized();
    Statement(db_, "DELETE FROM history WHERE id = ?").bind(1, id).run();
  } catch (const std::exception& e) {
    console::error("Failed to delete history group:", e.what());
  }
}

void StorageService::clearAllHistory() {
  try {
    ensureInitialized();
    exec(db_, "DELETE FROM history");
  } catch (const std::exception& e) {
    console::error("Failed to clear history:", e.what());
  }
}

void StorageService::addBatchEvent(const Json& event) {
  try {
    ensureInitialized();
    if (!event.is_object()) throw Error("a batch event must be an object");
    // The key is the store's counter; it is added to the record when read back.
    Json record = event;
    std::optional<std::int64_t> givenId;
    if (auto it = record.find("eventId"); it != record.end()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() < 1)
        throw Error("eventId must be a positive whole number");
      givenId = it->get<std::int64_t>();
    }
    Statement insert(db_, "INSERT INTO batchEvents (eventId, batchId, record) VALUES (?, ?, ?)");
    if (givenId)
      insert.bind(1, *givenId);
    else
      insert.bindNull(1);
    if (auto it = record.find("batchId"); it != record.end() && it->is_string())
      insert.bind(2, it->get<std::string>());
    else
      insert.bindNull(2);
    insert.bind(3, storedForm(record)).run();
  } catch (const std::exception& e) {
    console::error("Failed to add batch event:", e.what());
    throw Error("Failed to add batch event");
  }
}

Json StorageService::getBatchEvents(const std::string& batchId) {
  try {
    ensureInitialized();
    Statement query(db_,
                    "SELECT eventId, record FROM batchEvents WHERE batchId = ? ORDER BY eventId");
    query.bind(1, batchId);
    return readEvents(query);
  } catch (const std::exception& e) {
    console::error("Failed to get batch events:", e.what());
    return Json::array();
  }
}

Json StorageService::getAllBatchEvents() {
  try {
    ensureInitialized();
    Statement query(db_, "SELECT eventId, record FROM batchEvents ORDER BY eventId");
    return readEvents(query);
  } catch (const std::exception& e) {
    console::error("Failed to get all batch events:", e.what());
    return Json::array();
  }
}

}  // namespace tarnel
