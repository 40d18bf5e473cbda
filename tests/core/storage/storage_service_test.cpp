/*
 * Checks the storage service against real SQLite files in a throw-away folder, comparing what its
 * calls return with what a separate connection finds on disk. Service calls are coroutines driven
 * to their end on one event loop, so the steps of a test run strictly in order. Records live in a
 * database file that the first record call opens when initialize was not called; theme, settings
 * and the sealed session live in a separate preferences file that works without it. Many tests
 * damage or prepare a file with raw SQL, then check three things together: the value or short
 * error the caller gets, the line logged, and what remained stored.
 */
#include "core/storage/storage_service.h"

#include <gtest/gtest.h>

#include "tests/core/storage/storage_fixture.h"

namespace tarnel {
namespace {

using testing::ConsoleCapture;
using testing::errorOf;
using testing::fileBytes;
using testing::rawQuery;
using testing::rawSql;

class StorageServiceTest : public ::testing::Test {
 protected:
  // Only constructs the service and leaves initialize to the test, so a test can first lay down an
  // older database, or check that the database was not opened at all.
  void SetUp() override {
    crypto = testing::initializedCrypto(loop);
    storage = std::make_unique<StorageService>(dataDir(), *crypto);
  }
  // A subfolder that does not exist yet, so the service has to create it itself. A test that
  // writes a file here before the service does must create the folder first.
  std::filesystem::path dataDir() const { return temp.path() / "data"; }
  std::filesystem::path dbFile() const { return dataDir() / StorageService::DB_FILE; }
  std::filesystem::path prefsFile() const { return dataDir() / StorageService::PREFS_FILE; }
  // A second service over the same folder, as after a restart.
  std::unique_ptr<StorageService> reopened() {
    // Shares the fixture's crypto service and therefore its key, so a session sealed by the first
    // service opens in the second. In `storage = reopened()` the new service is constructed before
    // the old one is destroyed; reset `storage` first where the files must be closed in between.
    return std::make_unique<StorageService>(dataDir(), *crypto);
  }

  // Declaration order matters because members are destroyed in reverse: the service goes first,
  // then the crypto service it was given by reference, then the loop, and last the folder holding
  // the open files.
  testing::TempDir temp;
  asio::io_context loop;
  std::unique_ptr<CryptoService> crypto;
  std::unique_ptr<StorageService> storage;
};

// A first start must look like empty data, not like a failure: lists are empty arrays, settings
// and session are absent, the theme falls back to light, and nothing is logged.
TEST_F(StorageServiceTest, FreshInstallation) {
  ConsoleCapture console;
  testing::run(loop, storage->initialize());
  EXPECT_EQ(testing::run(loop, storage->getAllPeople()).records, Json::array());
  EXPECT_EQ(testing::run(loop, storage->getAllHistory()).records, Json::array());
  EXPECT_EQ(testing::run(loop, storage->getAllBatchEvents()).records, Json::array());
  EXPECT_EQ(testing::run(loop, storage->getSettings()), std::nullopt);
  EXPECT_EQ(testing::run(loop, storage->getSession()), std::nullopt);
  EXPECT_EQ(testing::run(loop, storage->getTheme()), "light");
  EXPECT_EQ(console.all(), "");

  EXPECT_EQ(rawQuery(dbFile(), "PRAGMA user_version"), std::vector<std::string>{"3"});
  // WAL mode is recorded in the database file itself, so this separate read-only connection sees
  // it too. The same holds for user_version.
  EXPECT_EQ(rawQuery(dbFile(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The filter drops SQLite's own objects, such as the sequence table behind AUTOINCREMENT and
  // automatic key indexes. The unreadableRecords table is not in the list, so a new database
  // starts without it.
  EXPECT_EQ(rawQuery(dbFile(),
                     "SELECT name FROM sqlite_master WHERE type IN ('table','index') "
                     "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"batchEvents", "batchIndex", "batchOperations", "by-batchId",
                                      "by-status", "history", "people"}));
}

// Starts from a version 2 file holding two of the tables and one row. The upgrade has to add the
// missing tables, raise the version to 3 and keep the row.
TEST_F(StorageServiceTest, UpgradeCreatesOnlyWhatIsMissing) {
  // SQLite creates a missing file but not a missing folder, and no service has run here yet.
  std::filesystem::create_directories(dataDir());
  rawSql(dbFile(),
         "CREATE TABLE people (did TEXT PRIMARY KEY NOT NULL, record TEXT NOT NULL);"
         "INSERT INTO people VALUES ('did:plc:a', '{\"did\":\"did:plc:a\"}');"
         "CREATE TABLE batchEvents (eventId INTEGER PRIMARY KEY AUTOINCREMENT, batchId TEXT, "
         "record TEXT NOT NULL);"
         "PRAGMA user_version = 2;");
  testing::run(loop, storage->initialize());
  EXPECT_EQ(testing::run(loop, storage->getAllPeople()).records,
            Json::parse(R"([{"did":"did:plc:a"}])"));
  // The by-batchId index is absent from this list although a fresh database has it: batchEvents
  // already existed, so the upgrade left that table as it was and added no index to it.
  EXPECT_EQ(rawQuery(dbFile(),
                     "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                     "ORDER BY name"),
            (std::vector<std::string>{"batchEvents", "batchIndex", "batchOperations", "by-status",
                                      "history", "people"}));
  EXPECT_EQ(rawQuery(dbFile(), "PRAGMA user_version"), std::vector<std::string>{"3"});
}

TEST_F(StorageServiceTest, OpeningVersionThreeChangesNothing) {
  testing::run(loop, storage->initialize());
  testing::run(loop, storage->savePerson({{"did", "did:plc:a"}}));
  // Closes the database before its bytes are read. SQLite normally folds the write-ahead log into
  // the main file when the last connection closes, so a snapshot taken with the service still open
  // could lack the saved person. The second snapshot follows a reset for the same reason.
  storage.reset();
  std::string before = fileBytes(dbFile());
  auto again = reopened();
  testing::run(loop, again->initialize());
  EXPECT_EQ(testing::run(loop, again->getAllPeople()).records.size(), 1u);
  again.reset();
  EXPECT_EQ(fileBytes(dbFile()), before);
}

// A file that is foreign or newer is refused and left as it is on disk.
TEST_F(StorageServiceTest, RefusedDatabaseStaysUntouched) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  };
  for (const auto& c : std::vector<Case>{
           {"not SQLite",
            [](const auto& file) {
              std::ofstream(file, std::ios::binary) << std::string(8192, 'Q') << "not a database";
            }},
           {"newer version",
            [](const auto& file) {
              // Version 4 is just one above the version 3 that the service writes, the closest
              // case that must be refused. The table and row look familiar, so only the version
              // number tells the file apart.
              rawSql(file,
                     "CREATE TABLE people (did TEXT PRIMARY KEY, record TEXT);"
                     "INSERT INTO people VALUES ('did:plc:x', '{}'); PRAGMA user_version = 4;");
            }},
           {"newer version with a pending log",
            [](const auto& file) {
              // Once the file is in WAL mode, the table, the version 9 and the row are committed
              // to the log beside it, not to the main file. The service therefore has to take the
              // log into account to notice the newer version.
              sqlite3* db = nullptr;
              sqlite3_open(file.c_str(), &db);
              sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; CREATE TABLE t (x); PRAGMA user_version = 9; "
                           "INSERT INTO t VALUES (randomblob(5000));",
                           nullptr, nullptr, nullptr);
              // Without this switch, closing the last connection would copy the log into the main
              // file and delete it, and the case would be the same as the one before.
              sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
              sqlite3_close(db);
            }},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    auto file = folder.path() / StorageService::DB_FILE;
    c.make(file);
    std::string before = fileBytes(file);
    StorageService refused(folder.path(), *crypto);
    ConsoleCapture console;
    // The caller gets a short fixed text, while the cause goes to the console.
    EXPECT_EQ(errorOf([&] { testing::run(loop, refused.initialize()); }),
              "Storage initialization failed");
    EXPECT_TRUE(console.contains("Failed to initialize IndexedDB:"));
    EXPECT_EQ(errorOf([&] {
                testing::run(loop, refused.savePerson({{"did", "did:plc:new"}}));
              }),
              "Failed to save person");
    // Reads do not throw on a refused database: the list comes back empty and the reason is
    // logged. Writes do throw, so a caller cannot take lost data for saved data.
    EXPECT_EQ(testing::run(loop, refused.getAllPeople()).records, Json::array());
    EXPECT_TRUE(console.contains("Failed to get all people:"));
    // The preferences do not depend on the database.
    testing::run(loop, refused.setTheme("dark"));
    EXPECT_EQ(testing::run(loop, refused.getTheme()), "dark");
    EXPECT_FALSE(refused.isInitialized());
    // Compares the main file only. Copying a pending log into it while refusing the database would
    // change these bytes.
    EXPECT_EQ(fileBytes(file), before);
  }
}

TEST_F(StorageServiceTest, RecordsAreStoredAsPlainJsonInKeyOrder) {
  Json person = Json::parse(
      R"({"did":"did:plc:b","handle":"b.test","displayName":null,"nested":{"z":1,"a":[1,"x"]}})");
  testing::run(loop, storage->savePerson(person));
  // The two non-ASCII keys sort differently by encoding. In UTF-8 the bytes EE 80 80 come before
  // F0 9F 98 80, but in UTF-16 the emoji starts with the unit D83D, which is below E000. Plain
  // byte order would thus swap the last two records.
  for (std::string did : {"\xEE\x80\x80" /* U+E000 */, "did:plc:a", "\xF0\x9F\x98\x80" /* 😀 */})
    testing::run(loop, storage->savePerson({{"did", did}}));
  Json people = testing::run(loop, storage->getAllPeople()).records;
  ASSERT_EQ(people.size(), 4u);
  // Ascending as the object database orders texts (UTF-16 units): 😀 before U+E000.
  EXPECT_EQ(people[0]["did"], "did:plc:a");
  EXPECT_EQ(people[1], person);
  EXPECT_EQ(people[1].dump(), person.dump());  // field order and null kept
  EXPECT_EQ(people[2]["did"], "\xF0\x9F\x98\x80");
  EXPECT_EQ(people[3]["did"], "\xEE\x80\x80");

  Json replaced = {{"did", "did:plc:b"}, {"handle", "renamed.test"}};
  testing::run(loop, storage->savePerson(replaced));
  EXPECT_EQ(testing::run(loop, storage->getAllPeople()).records[1],
            replaced);  // an absent field is gone after a put

  Json group = Json::parse(R"({"id":"cats","runs":[{"query":"cats"}],"stats":{}})");
  testing::run(loop, storage->saveHistoryGroup(group));
  testing::run(loop, storage->saveHistoryGroup({{"id", "birds"}}));
  // Birds was saved after cats but is listed first, so history is ordered by id and not by time of
  // saving.
  EXPECT_EQ(testing::run(loop, storage->getAllHistory()).records,
            Json::array({{{"id", "birds"}}, group}));
}

TEST_F(StorageServiceTest, DeletingAndClearing) {
  ConsoleCapture console;
  testing::run(loop, storage->savePerson({{"did", "a"}}));
  testing::run(loop, storage->savePerson({{"did", "b"}}));
  testing::run(loop, storage->saveHistoryGroup({{"id", "x"}}));
  testing::run(loop, storage->saveHistoryGroup({{"id", "y"}}));

  // Deleting a key that is not there is neither an error nor a logged event; the empty console at
  // the end confirms it.
  testing::run(loop, storage->deletePerson("missing"));
  testing::run(loop, storage->deleteHistoryGroup("missing"));
  testing::run(loop, storage->deletePerson("a"));
  testing::run(loop, storage->deleteHistoryGroup("y"));
  EXPECT_EQ(testing::run(loop, storage->getAllPeople()).records, Json::parse(R"([{"did":"b"}])"));
  EXPECT_EQ(testing::run(loop, storage->getAllHistory()).records, Json::parse(R"([{"id":"x"}])"));

  testing::run(loop, storage->clearAllPeople());
  EXPECT_EQ(testing::run(loop, storage->getAllPeople()).records, Json::array());
  // Clearing one store must leave the other alone: group x is still there after the people are
  // gone.
  EXPECT_EQ(testing::run(loop, storage->getAllHistory()).records.size(), 1u);
  testing::run(loop, storage->clearAllHistory());
  EXPECT_EQ(testing::run(loop, storage->getAllHistory()).records, Json::array());
  EXPECT_EQ(console.all(), "");
}

TEST_F(StorageServiceTest, WriteFailuresKeepWhatWasStored) {
  testing::run(loop, storage->savePerson({{"did", "a"}, {"v", 1}}));
  testing::run(loop, storage->saveHistoryGroup({{"id", "g"}}));
  // `error` is the whole text thrown to the caller and `console` the start of the logged line.
  // They are kept apart because they can differ: a group fails with "Failed to save history" but
  // logs "Failed to save history group:".
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string error, console;
  };
  for (const auto& c : std::vector<Case>{
           {"person without did",
            [&] {
              testing::run(loop, storage->savePerson({{"handle", "x"}}));
            },
            "Failed to save person", "Failed to save person:"},
           {"person with numeric did",
            [&] {
              // A key must be a string: the number 5 is refused, not stored as the text "5".
              testing::run(loop, storage->savePerson({{"did", 5}}));
            },
            "Failed to save person", "Failed to save person:"},
           {"group without id",
            [&] {
              testing::run(loop, storage->saveHistoryGroup({{"runs", Json::array()}}));
            },
            "Failed to save history", "Failed to save history group:"},
           {"event that is no record",
            [&] { testing::run(loop, storage->addBatchEvent(Json::array())); },
            "Failed to add batch event", "Failed to add batch event:"},
       }) {
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    ConsoleCapture console;
    EXPECT_EQ(errorOf(c.write), c.error) << c.name;
    EXPECT_TRUE(console.contains(c.console)) << c.name;
  }
  EXPECT_EQ(testing::run(loop, storage->getAllPeople()).records,
            Json::parse(R"([{"did":"a","v":1}])"));
  EXPECT_EQ(testing::run(loop, storage->getAllHistory()).records, Json::parse(R"([{"id":"g"}])"));
}

TEST_F(StorageServiceTest, BatchEventsGetGeneratedKeysInAddingOrder) {
  testing::run(loop, storage->addBatchEvent({{"batchId", "one"}, {"type", "BATCH_STARTED"}}));
  testing::run(loop, storage->addBatchEvent({{"batchId", "two"}, {"type", "BATCH_STARTED"}}));
  testing::run(loop, storage->addBatchEvent({{"batchId", "one"}, {"type", "BATCH_PAUSED"}}));
  // One counter serves all batches: batch one gets keys 1 and 3 because batch two took 2 in
  // between. The key comes back as an eventId field that the caller did not supply.
  EXPECT_EQ(testing::run(loop, storage->getBatchEvents("one")).records,
            Json::parse(R"([{"batchId":"one","type":"BATCH_STARTED","eventId":1},
                            {"batchId":"one","type":"BATCH_PAUSED","eventId":3}])"));
  EXPECT_EQ(testing::run(loop, storage->getBatchEvents("none")).records, Json::array());
  Json all = testing::run(loop, storage->getAllBatchEvents()).records;
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["eventId"], 2);
  EXPECT_EQ(all[1]["batchId"], "two");
  // Keys keep rising after a restart.
  storage = reopened();
  testing::run(loop, storage->addBatchEvent({{"batchId", "two"}}));
  // The count goes on from the stored rows: after keys 1 to 3 the reopened service hands out 4, so
  // a new event cannot take the key of an old one.
  EXPECT_EQ(testing::run(loop, storage->getAllBatchEvents()).records.back()["eventId"], 4);
  // Adding events fills only the journal; the batchOperations table stays empty.
  EXPECT_EQ(rawQuery(dbFile(), "SELECT count(*) FROM batchOperations"),
            std::vector<std::string>{"0"});
}

// The match is exact, with no trimming or case folding: " dark" and "DARK" both read as light.
// setTheme accepts such values without an error.
TEST_F(StorageServiceTest, ThemeReadsDarkOnlyForExactlyDark) {
  EXPECT_EQ(testing::run(loop, storage->getTheme()), "light");
  for (auto [stored, read] : std::vector<std::pair<std::string, std::string>>{{"dark", "dark"},
                                                                              {"light", "light"},
                                                                              {"Dark", "light"},
                                                                              {"DARK", "light"},
                                                                              {" dark", "light"},
                                                                              {"", "light"},
                                                                              {"blue", "light"}}) {
    testing::run(loop, storage->setTheme(stored));
    EXPECT_EQ(testing::run(loop, storage->getTheme()), read) << stored;
  }
  // One row remains after all these writes, so each setTheme replaces the value under the same
  // key.
  EXPECT_EQ(rawQuery(prefsFile(), "SELECT key FROM preferences"),
            std::vector<std::string>{"quorvane-tarnel.theme"});
}

TEST_F(StorageServiceTest, SettingsRoundTripAndUnreadableText) {
  EXPECT_EQ(testing::run(loop, storage->getSettings()), std::nullopt);
  Json settings = Json::parse(R"({"ollamaUrl":"http://127.0.0.1:11434","models":{"scoring":""}})");
  testing::run(loop, storage->saveSettings(settings));
  // Comparing the dumped texts also checks that the order of the fields survives, as a settings
  // round trip should not rearrange them.
  EXPECT_EQ(testing::run(loop, storage->getSettings())->dump(), settings.dump());

  ConsoleCapture console;
  rawSql(prefsFile(),
         "UPDATE preferences SET value = '' WHERE key = 'quorvane-tarnel.user_settings'");
  EXPECT_EQ(testing::run(loop, storage->getSettings()), std::nullopt);
  // Saving a null value is allowed and makes the settings read as absent, without a logged line.
  testing::run(loop, storage->saveSettings(Json()));
  EXPECT_EQ(testing::run(loop, storage->getSettings()), std::nullopt);
  EXPECT_EQ(console.all(), "");
  // A second connection edits the row while the service is open, so the next getSettings must look
  // at the file and not at a remembered value. Text that does not parse also reads as absent, but
  // this time the reason is logged.
  rawSql(prefsFile(),
         "UPDATE preferences SET value = '{broken' WHERE key = 'quorvane-tarnel.user_settings'");
  EXPECT_EQ(testing::run(loop, storage->getSettings()), std::nullopt);
  EXPECT_TRUE(console.contains("Failed to load settings:"));
}

TEST_F(StorageServiceTest, SessionIsSealedAndUnreadableSealsStay) {
  Json session = {{"accessJwt", "access-secret"},
                  {"refreshJwt", "refresh-secret"},
                  {"handle", "me.test"},
                  {"did", "did:plc:me"}};
  testing::run(loop, storage->saveSession(session));
  EXPECT_EQ(testing::run(loop, storage->getSession()), session);
  auto stored = rawQuery(prefsFile(),
                         "SELECT value FROM preferences "
                         "WHERE key = 'quorvane-tarnel.bluesky_session'");
  ASSERT_EQ(stored.size(), 1u);
  // Both tokens contain the word "secret", so a single search shows that neither is stored in the
  // clear.
  EXPECT_EQ(stored[0].find("secret"), std::string::npos);
  EXPECT_EQ(crypto->decrypt(stored[0]), session.dump());

  // Another device key: the session reads as absent and stays stored.
  auto otherCrypto = testing::initializedCrypto(loop, testing::testFingerprint(640));
  StorageService otherDevice(dataDir(), *otherCrypto);
  ConsoleCapture console;
  // The other service has a key derived from a screen width of 640 instead of 1280, so it cannot
  // open the seal. It must not delete or overwrite it either: the first service still reads the
  // session below.
  EXPECT_EQ(testing::run(loop, otherDevice.getSession()), std::nullopt);
  EXPECT_TRUE(console.contains(
      "Failed to load session: Decryption error: Decryption failed - invalid key or corrupted "
      "data"));
  EXPECT_EQ(testing::run(loop, storage->getSession()), session);

  // Without a key nothing is written and the stored seal survives.
  CryptoService noKey(loop.get_executor());
  StorageService locked(dataDir(), noKey);
  // This crypto service was never initialized, so sealing fails before anything is stored. The
  // save must not fall back to plain text or drop the old session.
  EXPECT_EQ(errorOf([&] {
              testing::run(loop, locked.saveSession({{"accessJwt", "new"}}));
            }),
            "Failed to save session");
  EXPECT_TRUE(console.contains("Failed to save session: Crypto service not initialized"));
  EXPECT_EQ(testing::run(loop, storage->getSession()), session);

  // A seal that opens to something that is not JSON is absent; its text is never logged.
  rawSql(prefsFile(), "UPDATE preferences SET value = '" + crypto->encrypt("token-xyz not json") +
                          "' WHERE key = 'quorvane-tarnel.bluesky_session'");
  // The seal opens with the right key, but the content does not parse. Parser messages may quote
  // the text they stopped at, so logging such a message as it is could reveal a token.
  EXPECT_EQ(testing::run(loop, storage->getSession()), std::nullopt);
  EXPECT_EQ(console.all().find("token-xyz"), std::string::npos);

  testing::run(loop, storage->clearSession());
  EXPECT_EQ(testing::run(loop, storage->getSession()), std::nullopt);
  // The capture has been running since the other device's failed read, so this covers the log
  // lines of all the failures above.
  EXPECT_EQ(console.all().find("secret"), std::string::npos);
}

TEST_F(StorageServiceTest, PreferencesWorkWithoutTheDatabase) {
  testing::run(loop, storage->saveSettings({{"a", 1}}));
  testing::run(loop, storage->setTheme("dark"));
  testing::run(loop, storage->saveSession({{"did", "did:plc:me"}}));
  EXPECT_FALSE(storage->isInitialized());
  // Preference calls neither open nor create the database, so theme, settings and sign-in do not
  // wait for it or fail with it.
  EXPECT_FALSE(std::filesystem::exists(dbFile()));
  auto again = reopened();
  EXPECT_EQ(testing::run(loop, again->getTheme()), "dark");
  EXPECT_EQ(testing::run(loop, again->getSettings()), Json({{"a", 1}}));
  EXPECT_EQ(testing::run(loop, again->getSession()), Json({{"did", "did:plc:me"}}));
}

// One damaged row costs that row only: the list names its key, and a later put keeps the
// damaged text aside instead of losing it.
TEST_F(StorageServiceTest, UnreadableRowIsSkippedAndNamed) {
  // `damage` is SQL that spoils the row with the given `key`, `list` reads the store back, and
  // `put` is null where the service has no call that rewrites a row.
  struct Case {
    std::string store, key, damage;
    std::function<StoredList()> list;
    std::function<void()> put;  // rewrites the damaged key, or nothing for the journal
  };
  testing::run(loop, storage->savePerson({{"did", "a"}}));
  testing::run(loop, storage->savePerson({{"did", "b"}}));
  testing::run(loop, storage->saveHistoryGroup({{"id", "x"}}));
  testing::run(loop, storage->saveHistoryGroup({{"id", "y"}}));
  testing::run(loop, storage->addBatchEvent({{"batchId", "j"}, {"type", "BATCH_STARTED"}}));
  testing::run(loop, storage->addBatchEvent({{"batchId", "j"}, {"type", "BATCH_PAUSED"}}));
  // Each case spoils a row in its own way: JSON cut off before its closing brace, valid JSON that
  // is an array and not an object, and text that is not JSON at all.
  for (const auto& c : std::vector<Case>{
           {"people", "a", "UPDATE people SET record = '{\"did\":\"a\"' WHERE did = 'a'",
            [&] { return testing::run(loop, storage->getAllPeople()); },
            [&] {
              testing::run(loop, storage->savePerson({{"did", "a"}, {"v", 2}}));
            }},
           {"history", "y", "UPDATE history SET record = '[1,2]' WHERE id = 'y'",
            [&] { return testing::run(loop, storage->getAllHistory()); },
            [&] {
              testing::run(loop, storage->saveHistoryGroup({{"id", "y"}, {"v", 2}}));
            }},
           {"batchEvents", "1", "UPDATE batchEvents SET record = 'x' WHERE eventId = 1",
            [&] { return testing::run(loop, storage->getBatchEvents("j")); }, nullptr},
       }) {
    SCOPED_TRACE(c.store);
    rawSql(dbFile(), c.damage);
    ConsoleCapture console;
    StoredList list = c.list();
    EXPECT_FALSE(list.failed);
    EXPECT_EQ(list.records.size(), 1u);
    // Keys are reported as text even where the column is an integer, so event 1 appears as "1".
    EXPECT_EQ(list.unreadableKeys, std::vector<std::string>{c.key});
    // mayRebuild tells a caller whether a key missing from the list may be created anew. The
    // damaged key says no, because its record exists but could not be read; a key that was not
    // reported says yes.
    EXPECT_FALSE(list.mayRebuild(c.key));
    EXPECT_TRUE(list.mayRebuild("other"));
    EXPECT_EQ(console.all(), "Skipped an unreadable record: " + c.store + " \"" + c.key + "\"\n");
    if (!c.put) continue;
    // The damaged text has to be read before the put replaces it. The key column is did for people
    // and id for history; the journal never gets here because it has no put.
    std::string damaged =
        rawQuery(dbFile(), "SELECT record FROM " + c.store + " WHERE " +
                               (c.store == "people" ? "did" : "id") + " = '" + c.key + "'")[0];
    c.put();
    EXPECT_TRUE(console.contains("Kept an unreadable record aside before replacing it: " + c.store +
                                 " \"" + c.key + "\""));
    EXPECT_EQ(rawQuery(dbFile(), "SELECT record FROM unreadableRecords WHERE store = '" + c.store +
                                     "' AND key = '" + c.key + "'"),
              std::vector<std::string>{damaged});
    // Once the key holds a readable record again, the list no longer names it, although the old
    // text is still kept aside.
    EXPECT_TRUE(c.list().unreadableKeys.empty());
  }
  // A store that cannot be read at all says so, rather than reading as empty.
  rawSql(dbFile(), "DROP TABLE people");
  ConsoleCapture console;
  StoredList none = testing::run(loop, storage->getAllPeople());
  EXPECT_TRUE(none.failed);
  // Person b was undamaged, yet the answer is no: when the whole store cannot be read, nobody can
  // tell which keys exist, and rebuilding one could overwrite real data.
  EXPECT_FALSE(none.mayRebuild("b"));
  EXPECT_TRUE(console.contains("Failed to get all people:"));
}

TEST_F(StorageServiceTest, DataFolderAndFilesAreTheOwnersOnly) {
  namespace fs = std::filesystem;
  // Keeps only the mode bits so that they can be compared with plain permission values.
  auto modeOf = [](const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
  };
  {
    ConsoleCapture console;
    testing::run(loop, storage->savePerson({{"did", "a"}}));
    testing::run(loop, storage->setTheme("dark"));
    EXPECT_EQ(console.all(), "");
  }
  EXPECT_EQ(modeOf(dataDir()), fs::perms::owner_all);
  for (const auto* name : {StorageService::DB_FILE, StorageService::PREFS_FILE})
    EXPECT_EQ(modeOf(dataDir() / name), fs::perms::owner_read | fs::perms::owner_write) << name;
  // These two files exist beside an open WAL database, so they are checked while the service is
  // still running. They hold record data or its index and need the same 0600 mode as the database.
  for (const char* suffix : {"-wal", "-shm"})
    EXPECT_EQ(modeOf(fs::path(dbFile().string() + suffix)),
              fs::perms::owner_read | fs::perms::owner_write)
        << suffix;

  // An existing folder and files left open to others are tightened on start, with one line.
  storage.reset();
  // Opens the folder to everyone (0777) and, next, the database to readers (0644), with the
  // service closed so that the new one meets these modes on start.
  fs::permissions(dataDir(), fs::perms::all);
  fs::permissions(dbFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  ConsoleCapture console;
  storage = reopened();
  EXPECT_EQ(testing::run(loop, storage->getAllPeople()).records.size(), 1u);
  // Folder and file were both too open, yet exactly one line is expected, naming the folder.
  EXPECT_EQ(console.all(), "Restricted the data folder to its owner: " + dataDir().string() + "\n");
  EXPECT_EQ(modeOf(dataDir()), fs::perms::owner_all);
  EXPECT_EQ(modeOf(dbFile()), fs::perms::owner_read | fs::perms::owner_write);
}

// A preferences file that cannot serve is kept under another name and a fresh one started,
// so signing in works again.
TEST_F(StorageServiceTest, BrokenPreferencesFileIsMovedAside) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  };
  for (const auto& c : std::vector<Case>{
           {"not SQLite",
            [](const auto& file) {
              std::ofstream(file, std::ios::binary) << std::string(4096, 'Q');
            }},
           {"another table shape",
            [](const auto& file) {
              // A valid SQLite file whose table has the right name but the columns name and data
              // instead of key and value. Opening it succeeds, so the service has to notice the
              // shape as well.
              rawSql(file, "CREATE TABLE preferences (name TEXT, data BLOB)");
            }},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    auto file = folder.path() / StorageService::PREFS_FILE;
    c.make(file);
    std::string before = fileBytes(file);
    StorageService service(folder.path(), *crypto);
    ConsoleCapture console;
    // The save is the first use of the broken file and must succeed, not report the damage to the
    // user. Reading the session back shows that the fresh file works.
    testing::run(loop, service.saveSession({{"did", "did:plc:me"}}));
    EXPECT_EQ(testing::run(loop, service.getSession()), Json({{"did", "did:plc:me"}}));
    // The name of the kept file ends in a part that the test does not know, so it searches by
    // prefix; rfind with position 0 matches only at the start of the name.
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
      if (entry.path().filename().string().rfind("preferences.sqlite3.broken-", 0) == 0)
        aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    // The old file is kept byte for byte, so whatever it held can still be examined or recovered.
    EXPECT_EQ(fileBytes(aside[0]), before);
    auto lines = console.lines();
    // The save and the read together log a single line, so the file is moved once and the second
    // call uses the fresh one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind("Moved the unreadable preferences file aside: " + file.string() +
                                      " -> " + aside[0].string(),
                                  0),
              0u)
        << lines[0].text;
  }
}

}  // namespace
}  // namespace tarnel
