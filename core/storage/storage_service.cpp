#include "core/storage/storage_service.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <ctime>
#include <system_error>

#include "core/runtime/cancellation.h"
#include "core/runtime/console.h"
#include "core/runtime/error.h"
#include "core/storage/crypto_service.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

// Preferences live behind one group prefix, so other keys in the file never collide.
constexpr const char* PREF_PREFIX = "quorvane-tarnel.";
constexpr const char* SESSION_KEY = "bluesky_session";
constexpr const char* SETTINGS_KEY = "user_settings";
constexpr const char* THEME_KEY = "theme";
constexpr int BUSY_TIMEOUT_MS = 2000;

class SqlError : public std::runtime_error {
 public:
  explicit SqlError(sqlite3* db)
      : std::runtime_error(sqlite3_errmsg(db)), code(sqlite3_extended_errcode(db)) {}
  int code;
};

// The file is not a database, is damaged, or holds tables of another shape.
class BrokenFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool isBroken(int code) {
  return (code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB;
}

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
  double real(int column) const { return sqlite3_column_double(stmt_, column); }
  bool isNumber(int column) const {
    const int type = sqlite3_column_type(stmt_, column);
    return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
  }
  bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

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

// BEGIN IMMEDIATE takes the write lock up front, so a write never fails half-way on a lock.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { exec(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    exec(db_, "COMMIT");
    db_ = nullptr;
  }

 private:
  sqlite3* db_;
};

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

// The stored form of a sealed session: a seal under the keyring's key carries a prefix, which
// Base64 text never starts with; a bare SealedString is sealed under the device key.
constexpr std::string_view KEYRING_SEAL = "keyring:";

std::string storedSession(const SealedSession& sealed) {
  return sealed.key == SessionKey::Keyring ? std::string(KEYRING_SEAL) + sealed.text : sealed.text;
}

SealedSession sealedSession(const std::string& stored) {
  if (stored.starts_with(KEYRING_SEAL))
    return {stored.substr(KEYRING_SEAL.size()), SessionKey::Keyring};
  return {stored, SessionKey::Device};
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

// Store and key for a console line; the key quoted, so no stored text can forge a line.
std::string rowName(const char* store, const std::string& key) {
  return std::string(store) + " " + Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The record a row holds, or none when it is unreadable or does not fit its kind's shape; then
// one console line names the row and what is wrong. Parsed once, as reads of whole stores spend
// nearly all their time here.
std::optional<Json> readRecord(const char* store, const std::string& key, const std::string& text,
                               const RecordShape& shape, bool keyed = true) {
  Json record = Json::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) {
    console::warn("Skipped an unreadable record:", rowName(store, key));
    return std::nullopt;
  }
  if (const auto problem = shape.misfit(record, keyed ? &key : nullptr); !problem.empty()) {
    console::warn("Skipped a record that does not fit its kind:",
                  rowName(store, key) + " (" + problem + ")");
    return std::nullopt;
  }
  return record;
}

// Whether a stored row may simply be replaced: it holds a record of its kind.
bool usableRecord(const std::string& key, const std::string& text, const RecordShape& shape) {
  const Json record = Json::parse(text, nullptr, false);
  return record.is_object() && shape.misfit(record, &key).empty();
}

// A preference's record of `shape`, or an Error saying what is wrong with it.
Json fitting(Json record, const RecordShape& shape, const char* key) {
  if (const auto problem = shape.misfit(record); !problem.empty())
    throw Error(std::string("the stored ") + key + " does not fit its kind: " + problem);
  return record;
}

// What a list read gives when the store itself could not be read.
StoredList unreadStore() {
  StoredList list;
  list.failed = true;
  return list;
}

// Logs a failed operation's cause and gives the caller's text; a cancelled caller stays
// cancelled.
[[noreturn]] void fail(const char* console, const char* text) {
  auto error = std::current_exception();
  if (isCancellation(error)) std::rethrow_exception(error);
  console::error(console, messageOf(error));
  throw Error(text);
}

void report(const char* console) {
  auto error = std::current_exception();
  if (isCancellation(error)) std::rethrow_exception(error);
  console::error(console, messageOf(error));
}

// Only the owner may read what the data folder holds: the session's seal is no stronger than
// the device values its key comes from.
constexpr auto OWNER_FOLDER = fs::perms::owner_all;
constexpr auto OWNER_FILE = fs::perms::owner_read | fs::perms::owner_write;

// Creates the file owner-only before SQLite would create it with the usual mode, and takes
// other users' access from an existing one.
void restrictFile(const fs::path& file, bool create) {
  if (create) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  std::error_code error;
  auto status = fs::status(file, error);
  if (error || !fs::is_regular_file(status)) return;
  if ((status.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
    fs::permissions(file, OWNER_FILE, error);
}

void restrictDatabaseFiles(const fs::path& file) {
  restrictFile(file, true);
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    restrictFile(fs::path(file.string() + suffix), false);
}

sqlite3* openFile(const fs::path& file) {
  restrictDatabaseFiles(file);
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
  Transaction transaction(db);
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
  transaction.commit();
}

// The status an event sets in the journal's index (a start counts as "active"); none for events
// that leave it alone.
const char* indexedStatus(const std::string& type) {
  if (type == "BATCH_STARTED" || type == "BATCH_RESUMED") return "active";
  if (type == "BATCH_PAUSED") return "paused";
  if (type == "BATCH_COMPLETED") return "completed";
  if (type == "BATCH_CANCELLED") return "cancelled";
  return nullptr;
}

// Brings one appended event into the journal's index, inside the caller's transaction.
void indexBatchEvent(sqlite3* db, std::int64_t eventId, const std::string& batchId,
                     const std::string& type, const std::optional<std::string>& operationType,
                     std::optional<double> timestamp) {
  Statement upsert(
      db,
      "INSERT INTO batchIndex (batchId, operationType, status, firstEventId, "
      "firstStatusEventId, lastEventId, lastTimestamp) VALUES (?1, ?2, ?3, ?4, "
      "CASE WHEN ?3 IS NULL THEN NULL ELSE ?4 END, ?4, ?5) "
      "ON CONFLICT (batchId) DO UPDATE SET "
      "operationType = COALESCE(operationType, excluded.operationType), "
      "status = COALESCE(excluded.status, status), "
      "firstStatusEventId = COALESCE(firstStatusEventId, excluded.firstStatusEventId), "
      "lastTimestamp = excluded.lastTimestamp, lastEventId = excluded.lastEventId");
  upsert.bind(1, batchId);
  if (operationType)
    upsert.bind(2, *operationType);
  else
    upsert.bindNull(2);
  if (const char* status = indexedStatus(type))
    upsert.bind(3, std::string(status));
  else
    upsert.bindNull(3);
  upsert.bind(4, eventId);
  if (timestamp)
    upsert.bind(5, *timestamp);
  else
    upsert.bindNull(5);
  upsert.run();
}

// The index of the journal's batches. A journal written before the index existed is indexed
// once, in one pass that lets SQLite read each event's few fields.
void ensureBatchIndex(sqlite3* db) {
  if (tableExists(db, "batchIndex")) return;
  Transaction transaction(db);
  exec(db,
       "CREATE TABLE batchIndex (batchId TEXT PRIMARY KEY NOT NULL, operationType TEXT, status "
       "TEXT, firstEventId INTEGER NOT NULL, firstStatusEventId INTEGER, lastEventId INTEGER NOT "
       "NULL, lastTimestamp REAL)");
  exec(db, "CREATE INDEX \"by-status\" ON batchIndex (status, firstEventId)");
  Statement events(db,
                   "SELECT eventId, COALESCE(batchId, ''), json_extract(record, '$.type'), "
                   "json_extract(record, '$.payload.operationType'), "
                   "json_extract(record, '$.timestamp') FROM batchEvents "
                   "WHERE json_valid(record) ORDER BY eventId");
  while (events.step()) {
    const std::string type = events.text(2);
    std::optional<std::string> operationType;
    if (type == "BATCH_STARTED") operationType = events.text(3);
    std::optional<double> timestamp;
    if (events.isNumber(4)) timestamp = events.real(4);
    indexBatchEvent(db, events.integer(0), events.text(1), type, operationType, timestamp);
  }
  transaction.commit();
}

// Opens the preferences file and proves it usable: a readable database whose `preferences`
// table has the shape the service writes. Anything else throws BrokenFile.
sqlite3* openPreferences(const fs::path& file) {
  sqlite3* db = openFile(file);
  try {
    try {
      Statement check(db, "PRAGMA quick_check");
      if (!check.step() || check.text(0) != "ok") throw BrokenFile("damaged: " + check.text(0));
      exec(db, "PRAGMA synchronous = FULL");
      exec(db,
           "CREATE TABLE IF NOT EXISTS preferences (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT "
           "NULL)");
    } catch (const SqlError& e) {
      if (isBroken(e.code)) throw BrokenFile(e.what());
      throw;
    }
    try {
      Statement(db, "SELECT key, value FROM preferences WHERE key = ?");
      Statement(db,
                "INSERT INTO preferences (key, value) VALUES (?, ?) "
                "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    } catch (const SqlError& e) {
      throw BrokenFile(std::string("unexpected table shape: ") + e.what());
    }
  } catch (...) {
    closeUntouched(db);
    throw;
  }
  return db;
}

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Renames the file with its journals to a free name beside it; gives the new name.
fs::path moveAside(const fs::path& file) {
  fs::path aside;
  for (int n = 0;; ++n) {
    aside = file.string() + ".broken-" + utcStamp() + (n ? "-" + std::to_string(n) : "");
    if (!fs::exists(aside)) break;
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path journal(file.string() + suffix);
    if (fs::exists(journal)) fs::rename(journal, aside.string() + suffix);
  }
  fs::rename(file, aside);
  return aside;
}

}  // namespace

bool StoredList::mayRebuild(const std::string& key) const {
  return !failed &&
         std::find(unreadableKeys.begin(), unreadableKeys.end(), key) == unreadableKeys.end();
}

// The storage thread and everything only it touches: the two connections.
struct StorageService::Worker {
  Worker(fs::path folder, RecordShapes kinds)
      : dataDir(std::move(folder)), shapes(std::move(kinds)) {}
  ~Worker() {
    pool.join();  // runs what is queued first: a started write is never dropped
    sqlite3_close_v2(db);
    sqlite3_close_v2(prefs);
  }

  void prepareFolder();
  void openDatabase();
  sqlite3* database() {
    if (!db) openDatabase();
    return db;
  }
  sqlite3* preferences();
  // Runs a step on the preferences; a file found broken is reopened (and so moved aside)
  // by the next operation.
  template <class Step>
  auto onPreferences(Step step) {
    try {
      return step(preferences());
    } catch (const SqlError& e) {
      if (isBroken(e.code) && prefs) {
        sqlite3_close_v2(prefs);
        prefs = nullptr;
      }
      throw;
    }
  }
  std::optional<std::string> readPreference(const std::string& key);
  void writePreference(const std::string& key, const std::string& value);
  void removePreference(const std::string& key);

  void putRecord(const char* table, const std::string& key, const std::string& text);
  StoredList readRecords(const char* store, const char* sql, const RecordShape& shape);
  StoredList readEvents(const char* store, const char* sql, const std::string* batchId);

  fs::path dataDir;
  const RecordShapes shapes;
  asio::thread_pool pool{1};
  sqlite3* db = nullptr;
  sqlite3* prefs = nullptr;
  bool folderReady = false;
  std::atomic<bool> initialized{false};
  // Set from any thread when the program ends: upkeep under way (the journal's compaction)
  // gives up at its next step and rolls back; writes of the user's data are never cut short.
  std::atomic<bool> upkeepStopped{false};
};

namespace {

// While alive, the connection's statements stop (SQLITE_INTERRUPT) once `stopped` is set.
class StoppableUpkeep {
 public:
  StoppableUpkeep(sqlite3* db, const std::atomic<bool>& stopped) : db_(db) {
    sqlite3_progress_handler(db_, 100, &StoppableUpkeep::check,
                             const_cast<void*>(static_cast<const void*>(&stopped)));
  }
  ~StoppableUpkeep() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  StoppableUpkeep(const StoppableUpkeep&) = delete;
  StoppableUpkeep& operator=(const StoppableUpkeep&) = delete;

 private:
  static int check(void* stopped) {
    return static_cast<const std::atomic<bool>*>(stopped)->load() ? 1 : 0;
  }
  sqlite3* db_;
};

}  // namespace

void StorageService::Worker::prepareFolder() {
  if (folderReady) return;
  std::error_code error;
  if (fs::exists(dataDir, error)) {
    auto mode = fs::status(dataDir, error).permissions();
    if (!error && (mode & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
      fs::permissions(dataDir, OWNER_FOLDER, error);
      if (error)
        console::warn("Could not restrict the data folder to its owner:",
                      dataDir.string() + " (" + error.message() + ")");
      else
        console::warn("Restricted the data folder to its owner:", dataDir.string());
    }
  } else {
    fs::create_directories(dataDir);
    fs::permissions(dataDir, OWNER_FOLDER);
  }
  folderReady = true;
}

void StorageService::Worker::openDatabase() {
  sqlite3* opened = nullptr;
  try {
    prepareFolder();
    opened = openFile(dataDir / DB_FILE);
    // The version is read before anything may write, so a foreign or newer file is left alone.
    int version = userVersion(opened);
    if (version > DB_VERSION)
      throw Error("The stored database has version " + std::to_string(version) + ", newer than " +
                  std::to_string(DB_VERSION));
    exec(opened, "PRAGMA journal_mode = WAL");
    // Keeping the log files lets the data stay readable should the folder turn read-only.
    int persist = 1;
    sqlite3_file_control(opened, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // A kept log would otherwise stay as large as its largest write ever was.
    exec(opened, "PRAGMA journal_size_limit = 4194304");
    exec(opened, "PRAGMA synchronous = FULL");
    if (sqlite3_create_collation(opened, "UTF16ORDER", SQLITE_UTF8, nullptr, compareUtf16) !=
        SQLITE_OK)
      throw SqlError(opened);
    if (version < DB_VERSION) upgrade(opened);
    ensureBatchIndex(opened);
  } catch (const std::exception& e) {
    if (opened) closeUntouched(opened);
    console::error("Failed to initialize IndexedDB:", e.what());
    throw Error("Storage initialization failed");
  }
  db = opened;
  initialized = true;
}

sqlite3* StorageService::Worker::preferences() {
  if (prefs) return prefs;
  prepareFolder();
  const fs::path file = dataDir / PREFS_FILE;
  try {
    prefs = openPreferences(file);
  } catch (const BrokenFile& e) {
    // Signing in must not fail for ever on a damaged file: keep it for inspection, start anew.
    const fs::path aside = moveAside(file);
    console::error("Moved the unreadable preferences file aside:",
                   file.string() + " -> " + aside.string() + " (" + e.what() + ")");
    prefs = openPreferences(file);
  }
  return prefs;
}

std::optional<std::string> StorageService::Worker::readPreference(const std::string& key) {
  return onPreferences([&](sqlite3* db) -> std::optional<std::string> {
    Statement query(db, "SELECT value FROM preferences WHERE key = ?");
    if (!query.bind(1, PREF_PREFIX + key).step()) return std::nullopt;
    return query.text(0);
  });
}

void StorageService::Worker::writePreference(const std::string& key, const std::string& value) {
  onPreferences([&](sqlite3* db) {
    Statement(db,
              "INSERT INTO preferences (key, value) VALUES (?, ?) "
              "ON CONFLICT (key) DO UPDATE SET value = excluded.value")
        .bind(1, PREF_PREFIX + key)
        .bind(2, value)
        .run();
  });
}

void StorageService::Worker::removePreference(const std::string& key) {
  onPreferences([&](sqlite3* db) {
    Statement(db, "DELETE FROM preferences WHERE key = ?").bind(1, PREF_PREFIX + key).run();
  });
}

// Inserts or replaces one record inside the caller's transaction. A stored row that cannot be
// read is copied aside first: replacing it must not lose what it held.
void StorageService::Worker::putRecord(const char* table, const std::string& key,
                                       const std::string& text) {
  const bool people = std::string(table) == "people";
  Statement old(db, people ? "SELECT record FROM people WHERE did = ?"
                           : "SELECT record FROM history WHERE id = ?");
  const RecordShape& shape = people ? shapes.person : shapes.historyGroup;
  if (old.bind(1, key).step() && !usableRecord(key, old.text(0), shape)) {
    exec(db,
         "CREATE TABLE IF NOT EXISTS unreadableRecords (store TEXT NOT NULL, key TEXT NOT NULL, "
         "record, setAsideAt TEXT NOT NULL)");
    Statement(db, people ? "INSERT INTO unreadableRecords SELECT 'people', did, record, "
                           "strftime('%Y-%m-%dT%H:%M:%fZ') FROM people WHERE did = ?"
                         : "INSERT INTO unreadableRecords SELECT 'history', id, record, "
                           "strftime('%Y-%m-%dT%H:%M:%fZ') FROM history WHERE id = ?")
        .bind(1, key)
        .run();
    console::warn("Kept an unreadable record aside before replacing it:", rowName(table, key));
  }
  Statement(db, people ? "INSERT INTO people (did, record) VALUES (?, ?) "
                         "ON CONFLICT (did) DO UPDATE SET record = excluded.record"
                       : "INSERT INTO history (id, record) VALUES (?, ?) "
                         "ON CONFLICT (id) DO UPDATE SET record = excluded.record")
      .bind(1, key)
      .bind(2, text)
      .run();
}

// Rows of (key, record) in the query's order; unreadable ones and those that do not fit
// `shape` are skipped and named.
StoredList StorageService::Worker::readRecords(const char* store, const char* sql,
                                               const RecordShape& shape) {
  Statement query(database(), sql);
  StoredList list;
  while (query.step()) {
    std::string key = query.text(0);
    auto record = readRecord(store, key, query.text(1), shape);
    if (!record) {
      list.unreadableKeys.push_back(std::move(key));
      continue;
    }
    list.records.push_back(std::move(*record));
  }
  return list;
}

StoredList StorageService::Worker::readEvents(const char* store, const char* sql,
                                              const std::string* batchId) {
  Statement query(database(), sql);
  if (batchId) query.bind(1, *batchId);
  StoredList list;
  while (query.step()) {
    std::string key = query.text(0);
    auto event = readRecord(store, key, query.text(1), shapes.batchEvent, false);
    if (!event) {
      list.unreadableKeys.push_back(std::move(key));
      continue;
    }
    (*event)["eventId"] = query.integer(0);
    list.records.push_back(std::move(*event));
  }
  return list;
}

// ---- the hand-over between the caller's loop and the storage thread ----

// Runs `job(worker)` on the storage thread and resumes the caller on its own executor with
// the result or the failure. The caller's cancellation does not reach a started job; once
// the service is gone, a late result is dropped together with the frames that awaited it.
// The failure is moved into the hand-over, so the storage thread never holds the last
// reference to an error the caller reads.
template <class R, class Job>
Task<R> StorageService::onWorker(Job job) {
  auto initiate = [worker = worker_.get(), alive = alive_,
                   job = std::move(job)](auto handler) mutable {
    auto caller = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
    asio::post(worker->pool, [worker, alive, job = std::move(job), handler = std::move(handler),
                              caller]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          job(*worker);
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(caller,
                   [alive, handler = std::move(handler), error = std::move(error)]() mutable {
                     if (*alive) std::move(handler)(error);
                   });
      } else {
        R result{};
        try {
          result = job(*worker);
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(caller, [alive, handler = std::move(handler), error = std::move(error),
                            result = std::move(result)]() mutable {
          if (*alive) std::move(handler)(error, std::move(result));
        });
      }
    });
  };
  asio::use_awaitable_t<> token;
  if constexpr (std::is_void_v<R>)
    co_await asio::async_initiate<asio::use_awaitable_t<>, void(std::exception_ptr)>(
        std::move(initiate), token);
  else
    co_return co_await asio::async_initiate<asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        std::move(initiate), token);
}

StorageService::StorageService(fs::path dataDir, CryptoService& crypto, RecordShapes shapes)
    : crypto_(crypto), worker_(std::make_unique<Worker>(std::move(dataDir), std::move(shapes))) {}

void StorageService::stopUpkeep() { worker_->upkeepStopped = true; }

StorageService::~StorageService() {
  worker_.reset();
  // A caller still waiting on this service is not resumed into it: its frames are dropped.
  *alive_ = false;
}

Task<void> StorageService::initialize() {
  auto job = [](Worker& w) { w.database(); };
  co_await onWorker<void>(std::move(job));
}

bool StorageService::isInitialized() const { return worker_->initialized; }

// ---- preferences ----

Task<void> StorageService::saveSession(Json session) {
  try {
    const SealedSession sealed = co_await crypto_.sealSession(storedForm(session));
    auto job = [stored = storedSession(sealed)](Worker& w) {
      w.writePreference(SESSION_KEY, stored);
    };
    co_await onWorker<void>(std::move(job));
  } catch (...) {
    fail("Failed to save session:", "Failed to save session");
  }
}

Task<std::optional<Json>> StorageService::getSession() {
  try {
    auto job = [](Worker& w) { return w.readPreference(SESSION_KEY); };
    auto stored = co_await onWorker<std::optional<std::string>>(std::move(job));
    if (!stored || stored->empty()) co_return std::nullopt;
    const SealedSession sealed = sealedSession(*stored);
    std::string plain;
    try {
      plain = crypto_.openSession(sealed.text, sealed.key);
    } catch (const SessionKeyUnavailable& e) {
      // Kept as it is: a later start that reaches the key opens it.
      console::warn("Stored session not restored, sign in again:", e.what());
      co_return std::nullopt;
    }
    auto session = presentOrNone(parseStored(plain));
    if (session) session = fitting(std::move(*session), worker_->shapes.session, SESSION_KEY);
    if (session && sealed.key == SessionKey::Device && crypto_.sessionKey() == SessionKey::Keyring)
      co_await moveToKeyring(*session);
    co_return session;
  } catch (...) {
    report("Failed to load session:");
  }
  co_return std::nullopt;
}

// A session that still opens under the device key is sealed again under the keyring's, so that
// from now on the window's size and the other device values no longer matter. On failure it
// stays as it was.
Task<void> StorageService::moveToKeyring(const Json& session) {
  try {
    const SealedSession sealed = co_await crypto_.sealSession(storedForm(session));
    if (sealed.key != SessionKey::Keyring) co_return;  // the keyring refused; it said so
    auto job = [stored = storedSession(sealed)](Worker& w) {
      w.writePreference(SESSION_KEY, stored);
    };
    co_await onWorker<void>(std::move(job));
    console::log("Moved the stored session to the system keyring's key");
  } catch (...) {
    report("Failed to move the session to the system keyring:");
  }
}

Task<void> StorageService::clearSession() {
  try {
    auto job = [](Worker& w) { w.removePreference(SESSION_KEY); };
    co_await onWorker<void>(std::move(job));
  } catch (...) {
    report("Failed to clear session:");
  }
  // Also when the removal failed: without its key a seal left behind opens no more.
  co_await crypto_.dropSessionKey();
}

Task<void> StorageService::saveSettings(Json settings) {
  try {
    auto job = [settings = std::move(settings)](Worker& w) {
      w.writePreference(SETTINGS_KEY, storedForm(settings));
    };
    co_await onWorker<void>(std::move(job));
  } catch (...) {
    fail("Failed to save settings:", "Failed to save settings");
  }
}

Task<std::optional<Json>> StorageService::getSettings() {
  try {
    auto job = [](Worker& w) -> std::optional<Json> {
      auto text = w.readPreference(SETTINGS_KEY);
      if (!text || text->empty()) return std::nullopt;
      auto settings = presentOrNone(parseStored(*text));
      if (settings) return fitting(std::move(*settings), w.shapes.settings, SETTINGS_KEY);
      return settings;
    };
    co_return co_await onWorker<std::optional<Json>>(std::move(job));
  } catch (...) {
    report("Failed to load settings:");
  }
  co_return std::nullopt;
}

Task<void> StorageService::setTheme(std::string theme) {
  try {
    auto job = [theme = std::move(theme)](Worker& w) { w.writePreference(THEME_KEY, theme); };
    co_await onWorker<void>(std::move(job));
  } catch (...) {
    report("Failed to save theme:");
  }
}

Task<std::string> StorageService::getTheme() {
  try {
    auto job = [](Worker& w) {
      return std::string(w.readPreference(THEME_KEY) == "dark" ? "dark" : "light");
    };
    co_return co_await onWorker<std::string>(std::move(job));
  } catch (...) {
    report("Failed to load theme:");
  }
  co_return "light";
}

// ---- object database ----

Task<void> StorageService::savePerson(Json person) {
  try {
    auto job = [person = std::move(person)](Worker& w) {
      w.database();
      const std::string key = keyText(person, "did");
      Transaction transaction(w.db);
      w.putRecord("people", key, storedForm(person));
      transaction.commit();
    };
    co_await onWorker<void>(std::move(job));
  } catch (...) {
    fail("Failed to save person:", "Failed to save person");
  }
}

Task<void> StorageService::savePeople(std::vector<Json> people) {
  try {
    auto job = [people = std::move(people)](Worker& w) {
      w.database();
      std::vector<std::pair<std::string, std::string>> rows;
      rows.reserve(people.size());
      for (const auto& person : people)
        rows.emplace_back(keyText(person, "did"), storedForm(person));
      if (rows.empty()) return;
      Transaction transaction(w.db);
      for (const auto& [key, text] : rows) w.putRecord("people", key, text);
      transaction.commit();
    };
    co_await onWorker<void>(std::move(job));
  } catch (...) {
    fail("Failed to save person:", "Failed to save person");
  }
}

Task<StoredList> StorageService::getAllPeople() {
  try {
    auto job = [](Worker& w) {
      return w.readRecords("people",
                           "SELECT did, record FROM people ORDER BY did COLLATE UTF16ORDER",
                           w.shapes.person);
    };
    co_return co_await onWorker<StoredList>(std::move(job));
  } catch (...) {
    report("Failed to get all people:");
  }
  co_return unreadStore();
}

Task<void> StorageService::deletePerson(std::string did) {
  try {
    auto job = [did = std::move(did)](Worker& w) {
      Statement(w.database(), "DELETE FROM people WHERE did = ?").bind(1, did).run();
    };
    co_await onWorker<void>(std::move(job));
  } catch (...) {
    report("Failed to delete person:");
  }
}

Task<void> StorageService::clearAllPeople() {
  try {
    auto job = [](Worker& w) { exec(w.database(), "DELETE FROM people"); };
    co_await onWorker<void>(std::move(job));
  } catch (...) {
    report("Failed to clear people:");
  }
}

Task<void> StorageService::saveHistoryGroup(Json group) {
  try {
    auto job = [group = std::move(group)](Worker& w) {
      w.database();
      const std::string key = keyText(group, "id");
      Transaction transaction(w.db);
      w.putRecord("history", key, storedForm(group));
      transaction.commit();
    };
    co_await onWorker<void>(std::move(job));
  } catch (...) {
    fail("Failed to save history group:", "Failed to save history");
  }
}

Task<StoredList> StorageService::getAllHistory() {
  try {
    auto job = [](Worker& w) {
      return w.readRecords("history",
                           "SELECT id, record FROM history ORDER BY id COLLATE UTF16ORDER",
                           w.shapes.historyGroup);
    };
    co_return co_await onWorker<StoredList>(std::move(job));
  } catch (...) {
    report("Failed to get all history:");
  }
  co_return unreadStore();
}

Task<void> StorageService::deleteHistoryGroup(std::string id) {
  try {
    auto job = [id = std::move(id)](Worker& w) {
      Statement(w.database(), "DELETE FROM history WHERE id = ?").bind(1, id).run();
    };
    co_await onWorker<void>(std::move(job));
  } catch (...) {
    report("Failed to delete history group:");
  }
}

Task<void> StorageService::clearAllHistory() {
  try {
    auto job = [](Worker& w) { exec(w.database(), "DELETE FROM history"); };
    co_await onWorker<void>(std::move(job));
  } catch (...) {
    report("Failed to clear history:");
  }
}

Task<void> StorageService::addBatchEvent(Json event) {
  try {
    auto job = [event = std::move(event)](Worker& w) {
      w.database();
      if (!event.is_object()) throw Error("a batch event must be an object");
      // The key is the store's counter; it is added to the record when read back.
      std::optional<std::int64_t> givenId;
      if (auto it = event.find("eventId"); it != event.end()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < 1)
          throw Error("eventId must be a positive whole number");
        givenId = it->get<std::int64_t>();
      }
      std::string batchId;
      if (auto it = event.find("batchId"); it != event.end() && it->is_string())
        batchId = it->get<std::string>();
      Transaction transaction(w.db);
      Statement insert(w.db, "INSERT INTO batchEvents (eventId, batchId, record) VALUES (?, ?, ?)");
      if (givenId)
        insert.bind(1, *givenId);
      else
        insert.bindNull(1);
      if (event.contains("batchId") && event["batchId"].is_string())
        insert.bind(2, batchId);
      else
        insert.bindNull(2);
      insert.bind(3, storedForm(event)).run();
      const std::string type = event.value("type", Json()).is_string() ? event["type"] : "";
      std::optional<std::string> operationType;
      if (type == "BATCH_STARTED") {
        const Json payload = event.value("payload", Json::object());
        const Json kind = payload.is_object() ? payload.value("operationType", Json()) : Json();
        operationType = kind.is_string() ? kind.get<std::string>() : std::string();
      }
      std::optional<double> timestamp;
      if (auto it = event.find("timestamp"); it != event.end() && it->is_number())
        timestamp = it->get<double>();
      indexBatchEvent(w.db, sqlite3_last_insert_rowid(w.db), batchId, type, operationType,
                      timestamp);
      transaction.commit();
    };
    co_await onWorker<void>(std::move(job));
  } catch (...) {
    fail("Failed to add batch event:", "Failed to add batch event");
  }
}

Task<StoredList> StorageService::getBatchEvents(std::string batchId) {
  try {
    auto job = [batchId = std::move(batchId)](Worker& w) {
      return w.readEvents(
          "batchEvents",
          "SELECT eventId, record FROM batchEvents WHERE batchId = ? ORDER BY eventId", &batchId);
    };
    co_return co_await onWorker<StoredList>(std::move(job));
  } catch (...) {
    report("Failed to get batch events:");
  }
  co_return unreadStore();
}

Task<StoredList> StorageService::getAllBatchEvents() {
  try {
    auto job = [](Worker& w) {
      return w.readEvents("batchEvents", "SELECT eventId, record FROM batchEvents ORDER BY eventId",
                          nullptr);
    };
    co_return co_await onWorker<StoredList>(std::move(job));
  } catch (...) {
    report("Failed to get all batch events:");
  }
  co_return unreadStore();
}

Task<std::vector<BatchSummary>> StorageService::getOpenBatches() {
  try {
    auto job = [](Worker& w) {
      Statement query(w.database(),
                      "SELECT batchId, COALESCE(operationType, ''), status, firstEventId, "
                      "COALESCE(firstStatusEventId, 0), lastTimestamp FROM batchIndex "
                      "WHERE status IN ('active', 'paused') ORDER BY firstEventId");
      std::vector<BatchSummary> open;
      while (query.step()) {
        BatchSummary batch{query.text(0),    query.text(1),    query.text(2),
                           query.integer(3), query.integer(4), Json()};
        if (query.isNumber(5)) {
          const double time = query.real(5);
          batch.lastTimestamp = time == static_cast<double>(static_cast<std::int64_t>(time))
                                    ? Json(static_cast<std::int64_t>(time))
                                    : Json(time);
        }
        open.push_back(std::move(batch));
      }
      return open;
    };
    co_return co_await onWorker<std::vector<BatchSummary>>(std::move(job));
  } catch (...) {
    report("Failed to get all batch events:");
  }
  co_return std::vector<BatchSummary>{};
}

Task<std::size_t> StorageService::compactBatchEvents(std::size_t keep, std::int64_t before) {
  try {
    auto job = [keep, before](Worker& w) {
      sqlite3* db = w.database();
      const StoppableUpkeep stoppable(db, w.upkeepStopped);
      std::size_t deleted = 0;
      {
        Transaction transaction(db);
        exec(db,
             "CREATE TEMP TABLE IF NOT EXISTS endedBatches (batchId TEXT PRIMARY KEY NOT NULL)");
        exec(db, "DELETE FROM endedBatches");
        Statement(db,
                  "INSERT INTO endedBatches SELECT batchId FROM batchIndex "
                  "WHERE status IN ('completed', 'cancelled') AND (lastTimestamp < ?1 OR "
                  "batchId NOT IN (SELECT batchId FROM batchIndex WHERE status IN "
                  "('completed', 'cancelled') ORDER BY lastEventId DESC LIMIT ?2))")
            .bind(1, before)
            .bind(2, static_cast<std::int64_t>(keep))
            .run();
        exec(db, "DELETE FROM batchEvents WHERE batchId IN (SELECT batchId FROM endedBatches)");
        exec(db, "DELETE FROM batchIndex WHERE batchId IN (SELECT batchId FROM endedBatches)");
        deleted = static_cast<std::size_t>(sqlite3_changes(db));
        exec(db, "DELETE FROM endedBatches");
        transaction.commit();
      }
      if (deleted > 0) {
        // The file shrinks only when most of it was freed; a few pages are kept for reuse.
        std::int64_t pages = 0, unused = 0;
        {
          Statement count(db, "PRAGMA page_count");
          if (count.step()) pages = count.integer(0);
        }
        {
          Statement count(db, "PRAGMA freelist_count");
          if (count.step()) unused = count.integer(0);
        }
        if (unused * 2 > pages) {
          exec(db, "VACUUM");
          exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        }
      }
      return deleted;
    };
    co_return co_await onWorker<std::size_t>(std::move(job));
  } catch (...) {
    rethrowIfCancelled();
    if (worker_->upkeepStopped)
      console::info("Compaction of the batch journal stopped as the program ends;",
                    "it runs again at the next start");
    else
      report("Failed to compact the batch journal:");
  }
  co_return 0;
}

Task<void> StorageService::clearAllBatchEvents() {
  try {
    auto job = [](Worker& w) {
      sqlite3* db = w.database();
      Transaction transaction(db);
      exec(db, "DELETE FROM batchEvents");
      exec(db, "DELETE FROM batchIndex");
      transaction.commit();
    };
    co_await onWorker<void>(std::move(job));
  } catch (...) {
    fail("Failed to clear the batch journal:", "Failed to clear the batch journal");
  }
}

}  // namespace tarnel
