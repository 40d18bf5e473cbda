// Stored records as the next start reads them back: each input line "<where> <text>" puts one
// text into the data files (people, history, batchOperations, batchEvents; settings, theme;
// session, sealed first so that its JSON is what gets read), then a real App starts on them,
// each page is opened (the calls each page makes when it opens), and one rating batch runs
// over the people read, against a fake model server. A damaged or strange record may be
// skipped or reported; it may never crash the core, nor leave a call without its result.
#include <sqlite3.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/runtime/json.h"
#include "core/storage/crypto_service.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnel;

// The files of a started and closed App: the tables as the program makes them.
struct Template {
  fs::path root = fuzz::scratchDir("stored");
  fs::path pristine = root / "pristine";
  fs::path work = root / "work";
  asio::io_context loop;
  CryptoService crypto{loop.get_executor()};

  Template() {
    {
      fuzz::FuzzedApp app(pristine);
      app.start();
    }
    crypto.setFingerprint(fuzz::helloFingerprint());
    auto ready = asio::co_spawn(loop, crypto.initialize(), asio::use_future);
    loop.run();
    ready.get();
  }
};

Template& files() {
  static auto* created = new Template;
  return *created;
}

class Database {
 public:
  explicit Database(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) fuzz::fail("cannot open", file.c_str());
  }
  ~Database() { sqlite3_close(db_); }
  // Binds the texts in order; a statement the files no longer fit stops the run, so that a
  // change of the stored layout is noticed here rather than fuzzing nothing.
  void run(const char* sql, std::initializer_list<std::string_view> texts) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
      fuzz::fail("the stored layout changed:", sqlite3_errmsg(db_));
    int index = 0;
    for (const auto text : texts)
      sqlite3_bind_text(statement, ++index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE && rc != SQLITE_CONSTRAINT)
      fuzz::fail("insert failed:", sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
};

void store(const std::string& where, const std::string& text, int line) {
  const auto& dir = files().work;
  const std::string key = "key" + std::to_string(line);
  const std::map<std::string, std::string> preferenceKeys = {
      {"settings", "user_settings"}, {"theme", "theme"}, {"session", "bluesky_session"}};
  if (const auto preference = preferenceKeys.find(where); preference != preferenceKeys.end()) {
    const auto value = where == "session" ? files().crypto.encrypt(text) : text;
    Database(dir / "preferences.sqlite3")
        .run("INSERT OR REPLACE INTO preferences (key, value) VALUES (?, ?)",
             {"quorvane-tarnel." + preference->second, value});
  } else if (where == "people") {
    Database(dir / "quorvane-tarnel.sqlite3")
        .run("INSERT INTO people (did, record) VALUES (?, ?)", {key, text});
  } else if (where == "history") {
    Database(dir / "quorvane-tarnel.sqlite3")
        .run("INSERT INTO history (id, record) VALUES (?, ?)", {key, text});
  } else if (where == "batchOperations") {
    Database(dir / "quorvane-tarnel.sqlite3")
        .run("INSERT INTO batchOperations (id, record) VALUES (?, ?)", {key, text});
  } else if (where == "batchEvents") {
    const Json event = Json::parse(text, nullptr, false);
    const auto batchId = event.is_object() && event.value("batchId", Json()).is_string()
                             ? event["batchId"].get<std::string>()
                             : key;
    Database(dir / "quorvane-tarnel.sqlite3")
        .run("INSERT INTO batchEvents (batchId, record) VALUES (?, ?)", {batchId, text});
  }
}

// The model server every plain HTTP request reaches, whatever address the settings name.
testing::FakeOllama& modelServer() {
  static auto* server = [] {
    auto* made = new testing::FakeOllama;
    made->setModels({"fuzz-model"});
    return made;
  }();
  return *server;
}

// What the page asks when each view opens, in the order the views run it.
void openEveryPage(fuzz::FuzzedApp& app) {
  app.call("SearchStore", "clearSearchError");
  app.call("SearchStore", "resumeRerun", Json::array({25}));
  app.call("SearchStore", "loadPausedBatch");
  app.call("HistoryStore", "clearHistoryError");
  app.call("HistoryStore", "loadHistory");
  app.call("HistoryStore", "showHistory", Json::array({"posts", "a", 0, 60}));
  app.call("HistoryStore", "showHistory", Json::array({"recent", "", 0, 60}));
  app.call("PeopleStore", "clearPeopleError");
  app.call("PeopleStore", "loadPausedBatch");
  app.call("PeopleStore", "showPeople", Json::array({"a", 0, 60}));
  app.call("PeopleStore", "showPeople", Json::array({"", 0, 60}));
  app.call("SettingsStore", "modelForTask", Json::array({"scoring"}));
  app.call("AuthStore", "clearAuthError");
  app.call("SettingsStore", "clearSettingsError");
  app.call("OllamaService", "testConnection");
}

// Rates the people read, as "Score All" does, with the model server's one model.
void rateOnce(fuzz::FuzzedApp& app) {
  app.call("SettingsStore", "set", Json::array({"ollamaHost", "127.0.0.1"}));
  app.call("SettingsStore", "set", Json::array({"ollamaPort", 11434}));
  app.call("SettingsStore", "set", Json::array({"selectedModel", "fuzz-model"}));
  app.call("SettingsStore", "set", Json::array({"scoringModel", ""}));
  app.call("SettingsStore", "set", Json::array({"authorBio", "A fuzzing author"}));
  app.call("SettingsStore", "saveAppSettings");
  app.call("OllamaService", "testConnection");
  app.awaitResults();
  app.call("PeopleStore", "loadPeople");
  app.call("PeopleStore", "startBatchScoring");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Before any HTTP thread exists: they read the proxy settings from the environment.
  fuzz::setUpProcess(modelServer().url());
  files();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& t = files();
  fs::remove_all(t.work);
  fs::copy(t.pristine, t.work, fs::copy_options::recursive);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int line = 0; !input.empty(); ++line) {
    const auto end = input.find('\n');
    const auto entry = input.substr(0, end);
    const auto space = entry.find(' ');
    if (space != std::string_view::npos)
      store(std::string(entry.substr(0, space)), std::string(entry.substr(space + 1)), line);
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  fuzz::FuzzedApp app(t.work);
  app.start();
  app.pump();
  openEveryPage(app);
  app.awaitResults();
  rateOnce(app);
  app.awaitResults();
  return 0;
}
