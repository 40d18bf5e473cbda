#include "core/research/settings_store.h"

#include "core/assistant/ollama_service.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/console.h"
#include "core/runtime/error.h"
#include "core/storage/storage_service.h"

namespace tarnel {
namespace {

// A stored text, or the fallback when it is absent, empty or not text.
std::string textOr(const Json& record, const char* field, const std::string& fallback) {
  const auto it = record.find(field);
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return fallback;
  return it->get<std::string>();
}

// The stored port, or the default when it is absent, 0, empty or of no usable kind.
Json portOf(const Json& record, int defaultPort) {
  const auto it = record.find("ollamaPort");
  if (it == record.end()) return defaultPort;
  if (it->is_number() && it->get<double>() != 0) return *it;
  if (it->is_string() && !it->get_ref<const std::string&>().empty()) return *it;
  return defaultPort;
}

}  // namespace

SettingsStore::SettingsStore(StorageService& storage, OllamaService& ollama)
    : StoreOf("SettingsStore"), storage_(storage), ollama_(ollama) {
  state_.ollamaHost = ollama.defaultServer().host;
  state_.ollamaPort = ollama.defaultServer().port;
  // The Settings record's fields first, in their stored order; the view edits most in place.
  field("theme", &State::theme);
  editableField("ollamaHost", &State::ollamaHost);
  editableField("ollamaPort", &State::ollamaPort, [this](const Json& value) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
      state_.ollamaPort = "";  // the emptied field
    else if (value.is_number())
      state_.ollamaPort = value;
    else
      throw Error("ollamaPort must be a number or empty text");
  });
  editableField("selectedModel", &State::selectedModel);
  editableField("scoringModel", &State::scoringModel);
  editableField("brandVoice", &State::brandVoice);
  editableField("authorBio", &State::authorBio);
  editableField("structuredAnswers", &State::structuredAnswers, [this](const Json& value) {
    if (!value.is_boolean()) throw Error("structuredAnswers must be true or false");
    state_.structuredAnswers = value.get<bool>();
    ollama_.setStructuredAnswers(state_.structuredAnswers);
  });
  field("settingsLoading", &State::settingsLoading);
  field("settingsError", &State::settingsError);

  action("loadAppSettings", &SettingsStore::loadAppSettings);
  action("saveAppSettings", &SettingsStore::saveAppSettings);
  action("applyTheme", &SettingsStore::applyTheme);
  action("clearSettingsError", &SettingsStore::clearSettingsError);
  action("initSettings", &SettingsStore::initSettings);
  action("clearBatchJournal", &SettingsStore::clearBatchJournal);
  action("modelForTask", &SettingsStore::modelForTask);
  saved_ = record();
}

Json SettingsStore::record() const {
  Json record = snapshot();
  record.erase("settingsLoading");
  record.erase("settingsError");
  // Off is the default: the record then stays as it was before the setting existed.
  if (!state_.structuredAnswers) record.erase("structuredAnswers");
  return record;
}

void SettingsStore::finish(std::optional<std::string> error) {
  if (error) state_.settingsError = std::move(error);
  state_.settingsLoading = false;
  changed();  // a load replaces every value, not only the flags
}

Task<void> SettingsStore::loadAppSettings() {
  state_.settingsLoading = true;
  state_.settingsError.reset();
  changed();
  std::optional<std::string> failure;
  try {
    state_.theme = co_await storage_.getTheme();
    if (const auto stored = co_await storage_.getSettings(); stored && stored->is_object()) {
      // A field the user has edited and not saved yet keeps the edit: the start-up's load can
      // land after the first keystrokes on a slow machine, and must not take them back.
      const Json current = record();
      const auto take = [&](const char* name, auto& member, auto value) {
        if (current[name] == saved_[name]) member = value;
        saved_[name] = value;
      };
      const OllamaServer& defaults = ollama_.defaultServer();
      take("ollamaHost", state_.ollamaHost, textOr(*stored, "ollamaHost", defaults.host));
      take("ollamaPort", state_.ollamaPort, portOf(*stored, defaults.port));
      take("selectedModel", state_.selectedModel, textOr(*stored, "selectedModel", ""));
      take("scoringModel", state_.scoringModel, textOr(*stored, "scoringModel", ""));
      take("brandVoice", state_.brandVoice, textOr(*stored, "brandVoice", ""));
      take("authorBio", state_.authorBio, textOr(*stored, "authorBio", ""));
      const auto structured = stored->find("structuredAnswers");
      state_.structuredAnswers = structured != stored->end() && *structured == true;
      ollama_.setStructuredAnswers(state_.structuredAnswers);
    }
  } catch (const std::exception& e) {
    if (isCancellation(std::current_exception())) throw;
    failure = e.what();
  }
  finish(std::move(failure));
}

Task<void> SettingsStore::saveAppSettings() {
  state_.settingsLoading = true;
  state_.settingsError.reset();
  changed(&State::settingsLoading, &State::settingsError);
  try {
    Json saving = record();
    co_await storage_.saveSettings(saving);
    saved_ = std::move(saving);
    co_await ollama_.loadSettings();
  } catch (const std::exception& e) {
    if (!isCancellation(std::current_exception())) finish(e.what());
    throw;
  }
  finish(std::nullopt);
}

Task<void> SettingsStore::applyTheme(std::string theme) {
  if (theme != "light" && theme != "dark")
    throw Error("Unknown theme \"" + theme + "\": use \"light\" or \"dark\"");
  state_.theme = theme;
  changed(&State::theme);
  co_await storage_.setTheme(theme);
}

void SettingsStore::clearSettingsError() {
  state_.settingsError.reset();
  changed(&State::settingsError);
}

std::string SettingsStore::modelForTask(const std::string& kind) const {
  if (kind == "scoring" && !state_.scoringModel.empty()) return state_.scoringModel;
  if (state_.selectedModel.empty()) console::warn("No model configured for task type:", kind);
  return state_.selectedModel;
}

Task<void> SettingsStore::initSettings() {
  co_await loadAppSettings();  // the page follows `theme`, so the theme shows from here on
  co_await ollama_.loadSettings();
  co_await ollama_.testConnection();
}

Task<void> SettingsStore::clearBatchJournal() {
  try {
    co_await storage_.clearAllBatchEvents();
  } catch (...) {
    rethrowIfCancelled();
    state_.settingsError = messageOf(std::current_exception());
    changed(&State::settingsError);
    throw;
  }
}

}  // namespace tarnel
