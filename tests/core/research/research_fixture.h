#pragma once
// Helpers of the history and people tests: both stores over a throw-away data folder, the
// fake Ollama server, and scripted answers to the stores' questions, in virtual time.
#include <gtest/gtest.h>

#include <deque>

#include "core/assistant/batch_service.h"
#include "core/research/history_store.h"
#include "core/research/people_store.h"
#include "core/research/settings_store.h"
#include "tests/core/assistant/ollama_fixture.h"

namespace tarnel::testing {

// How often a text occurs in the captured console lines.
inline std::size_t occurrences(const ConsoleCapture& console, const std::string& text) {
  const std::string all = console.all();
  std::size_t count = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

class ResearchTest : public OllamaTest {
 protected:
  void SetUp() override { run(loop, storage.initialize()); }

  // The user's next answers, in order; a question beyond them is a test failure.
  Task<bool> answer(std::string text) {
    questions.push_back(text);
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected question: " << text;
      co_return false;
    }
    const bool yes = answers.front();
    answers.pop_front();
    co_return yes;
  }
  ConfirmFunction confirmer() {
    return [this](std::string text) { return answer(std::move(text)); };
  }

  // Runs a task to its end in virtual time: whenever the loop has nothing to do for a moment,
  // time moves on by `step` (well below every time limit, so only pauses elapse).
  template <class T>
  auto finish(Task<T> task, std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    auto started = start(loop, std::move(task));
    drive([&] { return started->done; }, step);
    return started;
  }
  void drive(const std::function<bool()>& done,
             std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("drive: not done in time");
      if (loop.stopped()) loop.restart();
      if (loop.run_one_for(std::chrono::milliseconds(20)) == 0) clock.advance(step);
    }
  }

  std::deque<bool> answers;
  std::vector<std::string> questions;
  std::map<std::string, std::string> session;
  SettingsStore settings{storage, ollama};
  HistoryStore history{storage, clock, confirmer(), session};
  BatchService batch{storage, clock};
  PeopleStore people{storage, ollama, settings, batch, clock, confirmer(), "https://bsky.example"};
};

}  // namespace tarnel::testing
