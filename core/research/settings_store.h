#pragma once
#include <optional>
#include <string>

#include "core/runtime/json.h"
#include "core/runtime/task.h"
#include "core/store/store.h"

namespace tarnel {

class OllamaService;
class StorageService;

// The user's choices: Ollama address, models per task kind, brand voice, author biography
// and the theme. The Settings view edits the values in place; a save makes them last.
class SettingsStore final : public Store {
 public:
  SettingsStore(StorageService& storage, OllamaService& ollama);

  // Fills the values from storage; failures only land in settingsError.
  Task<void> loadAppSettings();
  // Stores the record and reloads the Ollama address; a failure is also thrown.
  Task<void> saveAppSettings();
  // Shows and stores the theme at once ("light" or "dark").
  Task<void> applyTheme(std::string theme);
  void clearSettingsError();
  // The model for a task kind ("scoring" or "general"), or "" when none is configured.
  std::string modelForTask(const std::string& kind) const;
  // Start-up: values, theme, Ollama address and connection test.
  Task<void> initSettings();
  // The Settings record as saved, fields in their stored order.
  Json record() const;

  const std::string& theme() const { return theme_; }
  const std::string& brandVoice() const { return brandVoice_; }
  const std::string& authorBio() const { return authorBio_; }
  const std::string& selectedModel() const { return selectedModel_; }
  const std::string& scoringModel() const { return scoringModel_; }
  bool structuredAnswers() const { return structuredAnswers_; }
  bool settingsLoading() const { return loading_; }
  const std::optional<std::string>& settingsError() const { return error_; }

 private:
  void finish(std::optional<std::string> error);

  StorageService& storage_;
  OllamaService& ollama_;
  std::string theme_ = "light";
  std::string ollamaHost_ = "localhost";
  Json ollamaPort_ = 11434;  // a number, or "" once the field has been emptied
  std::string selectedModel_;
  std::string scoringModel_;
  std::string brandVoice_;
  std::string authorBio_;
  // Ask the model for JSON that fits a schema; in force at once, as the model choice is.
  bool structuredAnswers_ = false;
  bool loading_ = false;
  std::optional<std::string> error_;
  Field themeField_, loadingField_, errorField_;
};

}  // namespace tarnel
