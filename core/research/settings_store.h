#pragma once
#include <optional>
#include <string>

#include "core/runtime/json.h"
#include "core/runtime/task.h"
#include "core/store/store.h"

namespace tarnel {

class OllamaService;
class StorageService;

// The Settings record's fields first, in their stored order.
struct SettingsState {
  std::string theme = "light";
  std::string ollamaHost;  // the configured server's until read
  Json ollamaPort;         // a number, or "" once the field has been emptied
  std::string selectedModel;
  std::string scoringModel;
  std::string brandVoice;
  std::string authorBio;
  // Ask the model for JSON that fits a schema; in force at once, as the model choice is.
  bool structuredAnswers = false;
  bool settingsLoading = false;
  std::optional<std::string> settingsError;
};

// The user's choices: Ollama address, models per task kind, brand voice, author biography
// and the theme. The Settings view edits the values in place; a save makes them last.
class SettingsStore final : public StoreOf<SettingsState> {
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
  // "NUKE EVERYTHING": empties the batch journal, which keeps post texts, contexts and the
  // biography of past ratings. A failure is set in settingsError and passed on.
  Task<void> clearBatchJournal();
  // The Settings record as saved, fields in their stored order.
  Json record() const;

 private:
  void finish(std::optional<std::string> error);

  StorageService& storage_;
  OllamaService& ollama_;
  // The fields as last read or written: a field that differs from it holds an unsaved edit.
  Json saved_;
};

}  // namespace tarnel
