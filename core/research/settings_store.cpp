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
    : Store("SettingsStore"), storage_(storage), ollama_(ollama) {
  // The Settings record's fields first, in their stored order; the view edits most in place.
  themeField_ = field("theme", &SettingsStore::theme_);
  editable(field("ollamaHost", &SettingsStore::ollamaHost_), &SettingsStore::ollamaHost_);
  editable(field("ollamaPort", &SettingsStore::ollamaPort_), [this](const Json& value) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
      ollamaPort_ = "";  // the emptied field
    else if (value.is_number())
      ollamaPort_ = value;
    else
      throw Error("ollamaPort must be a number or empty text");
  });
  editable(field("selectedModel", &SettingsStore::selectedModel_), &SettingsStore::selectedModel_);
  editable(field("scoringModel", &SettingsStore::scoringModel_), &SettingsStore::scoringModel_);
  editable(field("brandVoice", &SettingsStore::brandVoice_), &SettingsStore::brandVoice_);
  editable(field("authorBio", &SettingsStore::authorBio_), &SettingsStore::authorBio_);
  editable(field("structuredAnswers", &SettingsStore::structuredAnswers_),
           [this](const Json& value) {
             if (!value.is_boolean()) throw Error("structuredAnswers must be true or false");
             structuredAnswers_ = value.get<bool>();
             ollama_.setStructuredAnswers(structuredAnswers_);
           });
  loadingField_ = field("settingsLoading", &SettingsStore::loading_);
  errorField_ = field("settingsError", &SettingsStore::error_);

  action("loadAppSettings", &SettingsStore::loadAppSettings);
  action("saveAppSettings", &SettingsStore::saveAppSettings);
  action("applyTheme", &SettingsStore::applyTheme);
  action("clearSettingsError", &SettingsStore::clearSettingsError);
  action("initSettings", &SettingsStore::initSettings);
  action("modelForTask", &SettingsStore::modelForTask);
}

Json SettingsStore::record() const {
  Json record = state();
  record.erase("settingsLoading");
  record.erase("settingsError");
  // Off is the default: the record then stays as it was before the setting existed.
  if (!structuredAnswers_) record.erase("structuredAnswers");
  return record;
}

void SettingsStore::finish(std::optional<std::string> error) {
  if (error) error_ = std::move(error);
  loading_ = false;
  changed();  // a load replaces every value, not only the flags
}

Task<void> SettingsStore::loadAppSettings() {
  loading_ = true;
  error_.reset();
  changed();
  std::optional<std::string> failure;
  try {
    theme_ = co_await storage_.getTheme();
    if (const auto stored = co_await storage_.getSettings(); stored && stored->is_object()) {
      ollamaHost_ = textOr(*stored, "ollamaHost", "localhost");
      ollamaPort_ = portOf(*stored);
      selectedModel_ = textOr(*stored, "selectedModel", "");
      scoringModel_ = textOr(*stored, "scoringModel", "");
      brandVoice_ = textOr(*stored, "brandVoice", "");
      authorBio_ = textOr(*stored, "authorBio", "");
      const auto structured = stored->find("structuredAnswers");
      structuredAnswers_ = structured != stored->end() && *structured == true;
      ollama_.setStructuredAnswers(structuredAnswers_);
    }
  } catch (const std::exception& e) {
    if (isCancellation(std::current_exception())) throw;
    failure = e.what();
  }
  finish(std::move(failure));
}

Task<void> SettingsStore::saveAppSettings() {
  loading_ = true;
  error_.reset();
  changed(loadingField_);
  changed(errorField_);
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
  theme_ = theme;
  changed(themeField_);
  co_await storage_.setTheme(theme);
}

void SettingsStore::clearSettingsError() {
  error_.reset();
  changed(errorField_);
}

std::string SettingsStore::modelForTask(const std::string& kind) const {
  if (kind == "scoring" && !scoringModel_.empty()) return scoringModel_;
  if (selectedModel_.empty()) console::warn("No model configured for task type:", kind);
  return selectedModel_;
}

Task<void> SettingsStore::initSettings() {
  co_await loadAppSettings();  // the page follows `theme`, so the theme shows from here on
  co_await ollama_.loadSettings();
  co_await ollama_.testConnection();
}

}  // namespace tarnel
