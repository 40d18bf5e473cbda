/*
 * Drives SettingsStore on the test's event loop against real storage calls and a fake model
 * server, and checks what reaches each of them. A typical test sets fields, runs a save or load to
 * its end on the loop, then compares the store's snapshot, the stored record and the address the
 * model service uses. A second store built on the same storage plays the next start of the
 * program. The theme takes a path of its own: it is stored apart from the record and wins over the
 * theme kept there.
 */
#include "core/research/settings_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/core/assistant/ollama_fixture.h"

namespace tarnel {
namespace {

using testing::ConsoleCapture;
using testing::run;

class SettingsStoreTest : public testing::OllamaTest {
 protected:
  // The host's default server (here a closed port) shows until the settings name another.
  std::string defaults() const {
    // Compared as dumped text, so the order of the keys counts as well as their values. The port
    // differs from run to run and has to be spliced in.
    return R"({"theme":"light","ollamaHost":"127.0.0.1","ollamaPort":)" +
           std::to_string(noServer.port()) +
           R"(,"selectedModel":"","scoringModel":"","brandVoice":"","authorBio":"",)"
           R"("structuredAnswers":false,"settingsLoading":false,"settingsError":null})";
  }

  SettingsStore settings{storage, ollama};
};

TEST_F(SettingsStoreTest, FirstStartGivesTheDefaults) {
  // The snapshot must be complete before any load, and a load from empty storage must leave it as
  // it was.
  EXPECT_EQ(settings.snapshot().dump(), defaults());
  testing::run(loop, settings.loadAppSettings());
  EXPECT_EQ(settings.snapshot().dump(), defaults());
}

TEST_F(SettingsStoreTest, FalseLikeStoredValuesReadAsTheirDefaults) {
  struct Case {
    Json record;
    std::string storedTheme;
    std::string state;
  };
  // In the first record the fields hold empty text, 0, null or false, and each falls back to its
  // default. Its theme "dark" loses to the separately stored "Dark", which matches no theme
  // exactly, so the state shows "light". The last case has the two themes the other way round:
  // "light" in the record, "dark" stored apart, and "dark" wins.
  const Case cases[] = {
      {Json{{"theme", "dark"},
            {"ollamaHost", ""},
            {"ollamaPort", 0},
            {"selectedModel", ""},
            {"scoringModel", nullptr},
            {"brandVoice", false}},
       "Dark", defaults()},
      {Json{{"ollamaPort", ""}}, "light", defaults()},
      {Json{{"theme", "light"},
            {"ollamaHost", "gpu-box"},
            {"ollamaPort", 8080},
            {"selectedModel", "llama3"},
            {"scoringModel", "phi3"},
            {"brandVoice", "dry wit"},
            {"authorBio", "C++ person"}},
       "dark",
       R"({"theme":"dark","ollamaHost":"gpu-box","ollamaPort":8080,"selectedModel":"llama3",)"
       R"("scoringModel":"phi3","brandVoice":"dry wit","authorBio":"C++ person",)"
       R"("structuredAnswers":false,"settingsLoading":false,"settingsError":null})"},
  };
  for (const auto& c : cases) {
    testing::run(loop, storage.saveSettings(c.record));
    testing::run(loop, storage.setTheme(c.storedTheme));
    // A new store for each case: one that had already loaded or been edited could carry values
    // over from the case before.
    SettingsStore fresh{storage, ollama};
    testing::run(loop, fresh.loadAppSettings());
    EXPECT_EQ(fresh.snapshot().dump(), c.state) << c.record.dump();
  }
}

TEST_F(SettingsStoreTest, SaveWritesTheRecordAndReloadsTheAddress) {
  settings.set("ollamaHost", "127.0.0.1");
  settings.set("ollamaPort", fake.port());
  settings.set("selectedModel", "llama3");
  settings.set("brandVoice", "warm \"quoted\"\nvoice");
  testing::run(loop, settings.saveAppSettings());
  // The record leaves out settingsLoading and settingsError, which are state of the running store,
  // and structuredAnswers too while it is off.
  EXPECT_EQ(
      testing::run(loop, storage.getSettings())->dump(),
      R"({"theme":"light","ollamaHost":"127.0.0.1","ollamaPort":)" + std::to_string(fake.port()) +
          R"(,"selectedModel":"llama3","scoringModel":"","brandVoice":"warm \"quoted\"\nvoice",)"
          R"("authorBio":""})");
  // The save also makes the model service read its address again, so no separate loadSettings() is
  // needed here.
  EXPECT_EQ(ollama.ollamaUrl(), fake.url());

  // An emptied port field is saved as empty text and read back as the default.
  settings.set("ollamaPort", "");
  testing::run(loop, settings.saveAppSettings());
  EXPECT_EQ((*testing::run(loop, storage.getSettings()))["ollamaPort"], "");
  EXPECT_EQ(ollama.ollamaUrl(), noServer.url());
}

// On a slow machine the start-up's load can land after the user has typed.
TEST_F(SettingsStoreTest, ALoadKeepsEditsNotSavedYet) {
  run(loop, storage.saveSettings(Json{{"ollamaHost", "gpu-box"},
                                      {"ollamaPort", 8080},
                                      {"brandVoice", "stored voice"},
                                      {"authorBio", "stored bio"}}));
  SettingsStore fresh{storage, ollama};
  // Port and bio are edited before the first load, host and brand voice are not, so one load has
  // to treat the two pairs differently.
  fresh.set("ollamaPort", 9);
  fresh.set("authorBio", "typed bio");
  run(loop, fresh.loadAppSettings());
  EXPECT_EQ(fresh.snapshot()["ollamaPort"], 9);
  EXPECT_EQ(fresh.state().authorBio, "typed bio");
  EXPECT_EQ(fresh.snapshot()["ollamaHost"], "gpu-box");  // not edited: the stored value
  EXPECT_EQ(fresh.snapshot()["brandVoice"], "stored voice");

  // Saved, the edits are the stored values; an edit after the save still outlives a load.
  run(loop, fresh.saveAppSettings());
  // Storage holds 9 from the save and the field now holds 10. The load must keep 10 in the state,
  // and must not write it to storage, where 9 stays.
  fresh.set("ollamaPort", 10);
  run(loop, fresh.loadAppSettings());
  EXPECT_EQ(fresh.snapshot()["ollamaPort"], 10);
  EXPECT_EQ(fresh.state().authorBio, "typed bio");
  EXPECT_EQ((*run(loop, storage.getSettings()))["ollamaPort"], 9);
}

TEST_F(SettingsStoreTest, StructuredAnswersAreInForceAtOnceAndLastOnlyWhenOn) {
  // Returns a copy of the record, since the result it is taken from ends with the call. Each use
  // reads storage anew.
  const auto stored = [&] { return *testing::run(loop, storage.getSettings()); };
  EXPECT_THROW(settings.set("structuredAnswers", "yes"), Error);
  settings.set("structuredAnswers", true);
  EXPECT_TRUE(ollama.structuredAnswers());  // before any save, as a model choice is
  testing::run(loop, settings.saveAppSettings());
  EXPECT_EQ(stored()["structuredAnswers"], true);

  SettingsStore nextStart{storage, ollama};
  // The service is shared by both stores and is still on from above. Switching it off by hand
  // means that the true seen after the load can only have come from the stored record.
  ollama.setStructuredAnswers(false);
  testing::run(loop, nextStart.loadAppSettings());
  EXPECT_TRUE(nextStart.state().structuredAnswers);
  EXPECT_TRUE(ollama.structuredAnswers());

  // Off removes the key instead of storing false, and a record without the key reads back as off.
  nextStart.set("structuredAnswers", false);
  EXPECT_FALSE(ollama.structuredAnswers());
  testing::run(loop, nextStart.saveAppSettings());
  EXPECT_FALSE(stored().contains("structuredAnswers")) << "off saves the record as before";
}

TEST_F(SettingsStoreTest, ThemeLastsWithoutASave) {
  // Puts a record with the theme "light" in storage first, so that the check below can show
  // applyTheme() leaving it alone.
  testing::run(loop, settings.saveAppSettings());
  testing::run(loop, settings.applyTheme("dark"));
  EXPECT_EQ(settings.state().theme, "dark");
  EXPECT_EQ(testing::run(loop, storage.getTheme()), "dark");
  EXPECT_EQ((*testing::run(loop, storage.getSettings()))["theme"],
            "light");  // the record keeps the older theme

  SettingsStore nextStart{storage, ollama};
  testing::run(loop, nextStart.loadAppSettings());
  // The record says "light" and the theme stored apart says "dark": the latter decides at the next
  // start.
  EXPECT_EQ(nextStart.state().theme, "dark");

  try {
    testing::run(loop, settings.applyTheme("blue"));
    ADD_FAILURE() << "accepted an unknown theme";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unknown theme \"blue\": use \"light\" or \"dark\"");
  }
  EXPECT_EQ(settings.state().theme, "dark");
}

TEST_F(SettingsStoreTest, RefusedSaveKeepsTheEditsAndReportsTheFailure) {
  // A plain file where the storage service expects its folder: nothing can be written beneath it,
  // so the save must fail.
  const auto notAFolder = dir.path() / "file";
  std::ofstream(notAFolder) << "x";
  StorageService broken{notAFolder, crypto};
  SettingsStore store{broken, ollama};
  // Written through the fixture's working storage and loaded, so the model service starts from an
  // address that differs from the edit "elsewhere". Had the failed save gone on to reload, the URL
  // check below would show it.
  storeAddress("127.0.0.1", fake.port());
  testing::run(loop, ollama.loadSettings());
  store.set("ollamaHost", "elsewhere");
  store.set("authorBio", "kept");

  ConsoleCapture console;
  try {
    testing::run(loop, store.saveAppSettings());
    ADD_FAILURE() << "the save did not fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Failed to save settings");
  }
  EXPECT_EQ(store.state().settingsError, "Failed to save settings");
  EXPECT_FALSE(store.state().settingsLoading);
  EXPECT_EQ(store.state().authorBio, "kept");
  EXPECT_EQ(ollama.ollamaUrl(), fake.url());  // the address was not reloaded
  store.clearSettingsError();
  EXPECT_EQ(store.snapshot()["settingsError"], nullptr);
}

TEST_F(SettingsStoreTest, ModelForTaskFallsBackToTheDefaultModel) {
  struct Case {
    std::string selected, scoring, kind, model;
    bool warning;
  };
  // The scoring model serves scoring tasks alone: with "fast" for scoring and no default, a
  // general task gets no model and a warning. The other way round, scoring falls back to the
  // default "big" without one.
  const Case cases[] = {
      {"big", "fast", "scoring", "fast", false},
      {"big", "fast", "general", "big", false},
      {"big", "", "scoring", "big", false},
      {"", "fast", "scoring", "fast", false},
      {"", "fast", "general", "", true},
      {"", "", "scoring", "", true},
      {"", "", "general", "", true},
  };
  for (const auto& c : cases) {
    settings.set("selectedModel", c.selected);
    settings.set("scoringModel", c.scoring);
    // One capture per case, so that a warning from an earlier case cannot satisfy a later one.
    ConsoleCapture console;
    EXPECT_EQ(settings.modelForTask(c.kind), c.model);
    EXPECT_EQ(console.contains("No model configured for task type: " + c.kind), c.warning)
        << c.selected << "/" << c.scoring << "/" << c.kind;
  }
}

TEST_F(SettingsStoreTest, SetChecksTheFieldAndTheKindOfValue) {
  struct Case {
    std::string field;
    Json value;
    std::string failure;  // empty: accepted
  };
  // The cases share one store and run in order. The port goes from 8080 to null, which is kept as
  // empty text, and the refused "8080" must leave it so; the checks after the loop rely on that.
  const Case cases[] = {
      {"authorBio", "bio", ""},
      {"ollamaPort", 8080, ""},
      {"ollamaPort", nullptr, ""},
      {"ollamaPort", "8080", "ollamaPort must be a number or empty text"},
      {"ollamaHost", 5, "ollamaHost must be text"},
      {"selectedModel", Json::array(), "selectedModel must be text"},
      {"theme", "dark", "Unknown setting \"theme\""},
      {"settingsError", "x", "Unknown setting \"settingsError\""},
  };
  for (const auto& c : cases) {
    const auto before = settings.snapshot();
    try {
      // Goes through the action found by name, with its arguments in a JSON array, so values
      // arrive untyped and the store has to check their kind itself.
      run(loop, settings.findAction("set")->run(Json::array({c.field, c.value})));
      EXPECT_EQ(c.failure, "") << c.field;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.failure) << c.field;
      // A refused value must leave the whole snapshot as it was, the error field included.
      EXPECT_EQ(settings.snapshot(), before) << c.field;
    }
  }
  EXPECT_EQ(settings.snapshot()["authorBio"], "bio");
  EXPECT_EQ(settings.snapshot()["ollamaPort"], "");
}

TEST_F(SettingsStoreTest, InitSettingsLoadsAndTestsTheConnection) {
  testing::run(loop, storage.saveSettings(Json{{"theme", "light"},
                                               {"ollamaHost", "127.0.0.1"},
                                               {"ollamaPort", fake.port()},
                                               {"selectedModel", "llama3.2:latest"}}));
  testing::run(loop, storage.setTheme("dark"));
  // A page mirrors what the store announces; the loaded values must reach it too.
  Json mirror = settings.snapshot();
  // A named field means that one value changed; a null field means that the whole snapshot has to
  // be taken again.
  settings.onChange = [&](Store&, const std::string* field) {
    if (field)
      mirror[*field] = settings.fieldValue(*field);
    else
      mirror = settings.snapshot();
  };
  run(loop, settings.initSettings());
  // Any value the load changed without announcing it would still be old in the mirror and fail
  // here.
  EXPECT_EQ(mirror, settings.snapshot());
  EXPECT_EQ(settings.state().theme, "dark");
  EXPECT_EQ(settings.state().selectedModel, "llama3.2:latest");
  EXPECT_TRUE(ollama.state().ollamaConnected);
  EXPECT_EQ(ollama.state().ollamaModels.size(), 2u);
  // Testing the connection and listing the models must share a single request.
  EXPECT_EQ(fake.tagsRequests(), 1u);
}

}  // namespace
}  // namespace tarnel
