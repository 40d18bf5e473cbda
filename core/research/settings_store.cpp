#include "core/research/settings_store.h"

#include "core/assistant/ollama_service.h"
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

// A reload cancelled the storage call: that is no settings failure.
bool isCancellation(const std::exception& e) {
  const auto* error = dynamic_cast<const std::system_error*>(&e);
  return error && error->code() == asio::error::operation_aborted;
}

}  // namespace

SettingsStore::SettingsStore(StorageService& storage, OllamaService& ollama)
    : Store("SettingsStore"), storage_(storage), ollama_(ollama) {
  action("loadAppSettings", {}, [this](const Json&) -> Task<Json> {
    co_await loadAppSettings();
    co_return nullptr;
  });
  action("saveAppSettings", {}, [this](const Json&) -> Task<Json> {
    co_await saveAppSettings();
    co_return nullptr;
  });
  action("applyTheme", {{ArgKind::String}}, [this](const Json& args) -> Task<Json> {
    co_await applyTheme(args[0].get<std::string>());
    co_return nullptr;
  });
  action("clearSettingsError", {}, [this](const Json&) -> Task<Json> {
    clearSettingsError();
    co_return nullptr;
  });
  action("initSettings", {}, [this](const Json&) -> Task<Json> {
    co_await initSettings();
    co_return nullptr;
  });
  action("modelForTask", {{ArgKind::String}}, [this](const Json& args) -> Task<Json> {
    co_return modelForTask(args[0].get<std::string>());
  });
  action("set", {{ArgKind::String}, {ArgKind::Any}}, [this](const Json& args) -> Task<Json> {
    set(args[0].get<std::string>(), args[1]);
    co_return nullptr;
  });
}

Json SettingsStore::state() const {
  Json state = record();
  state["settingsLoading"] = loading_;
  state["settingsError"] = error_ ? Json(*error_) : Json(nullptr);
  return state;
}

Json SettingsStore::record() const {
  return Json{{"theme", theme_},
              {"ollamaHost", ollamaHost_},
              {"ollamaPort", ollamaPort_},
              {"selectedModel", selectedModel_},
              {"scoringModel", scoringModel_},
              {"brandVoice", brandVoice_},
              {"authorBio", authorBio_}};
}

void SettingsStore::finish(std::optional<std::string> error) {
  if (error) error_ = std::move(error);
  loading_ = false;
  changed();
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
    }
  } catch (const std::exception& e) {
    if (isCancellation(e)) throw;
    failure = e.what();
  }
  finish(std::move(failure));
}

Task<void> SettingsStore::saveAppSettings() {
  loading_ = true;
  error_.reset();
  changed();
  try {
    co_await storage_.saveSettings(record());
    co_await ollama_.loadSettings();
  } catch (const std::exception& e) {
    if (!isCancellation(e)) finish(e.what());
    throw;
  }
  finish(std::nullopt);
}

Task<void> SettingsStore::applyTheme(std::string theme) {
  if (theme != "light" && theme != "dark")
    throw Error("Unknown theme \"" + theme + "\": use \"light\" or \"dark\"");
  theme_ = theme;
  changed();
  co_await storage_.setTheme(theme);
}

void SettingsStore::clearSettingsError() {
  error_.reset();
  changed();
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

void SettingsStore::set(const std::string& field, const Json& value) {
  if (field == "ollamaPort") {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
      ollamaPort_ = "";  // the emptied field
    else if (value.is_number())
      ollamaPort_ = value;
    else
      throw Error("ollamaPort must be a number or empty text");
    changed();
    return;
  }
  std::string* text = field == "ollamaHost"      ? &ollamaHost_
                      : field == "selectedModel" ? &selectedModel_
                      : field == "scoringModel"  ? &scoringModel_
                      : field == "brandVoice"    ? &brandVoice_
                      : field == "authorBio"     ? &authorBio_
                                                 : nullptr;
  if (!text) throw Error("Unknown setting \"" + field + "\"");
  if (!value.is_string()) throw Error(field + " must be text");
  *text = value.get<std::string>();
  changed();
}

}  // namespace tarnel
