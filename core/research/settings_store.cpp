#include "core/research/settings_store.h"

#include "core/assistant/ollama_service.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/console.h"
#include "core/runtime/error.h"
#include "core/storage/storage_service.h"

namespace tarnel {
namespace {

constexpr int kDefaultPort = 11434;

// A stored text, or the fallback when it is absent, empty or not text.
std::string textOr(const Json& record, const char* field, const std::string& fallback) {
  const auto it = record.find(field);
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return fallback;
  return it->get<std::string>();
}

// The stored port, or the default when it is absent, 0, empty or of no usable kind.
Json portOf(const Json& record) {
  const auto it = record.find("ollamaPort");
  if (it == record.end()) return kDefaultPort;
  if (it->is_number() && it->get<double>() != 0) return *it;
  if (it->is_string() && !it->get_ref<const std::string&>().empty()) return *it;
  return kDefaultPort;
}

}  // namespace

SettingsStore::SettingsStore(StorageService& storage, OllamaService& ollama)
    : StoreOf("SettingsStore"), storage_(storage), ollama_(ollama) {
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
  action("modelForTask", &SettingsStore::modelForTask);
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
      state_.ollamaHost = textOr(*stored, "ollamaHost", "localhost");
      state_.ollamaPort = portOf(*stored);
      state_.selectedModel = textOr(*stored, "selectedModel", "");
      state_.scoringModel = textOr(*stored, "scoringModel", "");
      state_.brandVoice = textOr(*stored, "brandVoice", "");
      state_.authorBio = textOr(*stored, "authorBio", "");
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
    co_await storage_.saveSettings(record());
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

}  // namespace tarnel
