#pragma once
#include <asio/cancellation_signal.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/json.h"
#include "core/runtime/task.h"

namespace tarnel {

class BatchService;

// The rating rules every journaled loop follows.
struct BatchRules {
  std::size_t sliceSize = 5;
  int attempts = 3;
  milliseconds firstBackOff{1000};  // doubled after each further failed attempt
  milliseconds slicePause{500};
};

// What one run of the loop treats, and how.
struct BatchJob {
  std::string operationType;  // the journal's kind of job ("scorePosts", "scorePeople")
  std::string idPrefix;       // the start of a new batch's identifier
  std::string model;
  std::string topic;
  std::optional<Json> restore;  // what a new batch's start carries to rebuild its page
  // The batch this run resumes; empty for a new batch.
  std::string resumedBatchId;
  // The items still to treat, in order: read at the start and again after each slice, so
  // that items added or removed meanwhile count. The loop itself leaves out every item it
  // treated in this run, so none is treated twice.
  std::function<std::vector<std::string>()> pending;
  // One attempt at an item: the data kept with it in the journal, or none when it failed.
  std::function<Task<std::optional<Json>>(std::string itemId)> attempt;
  // The failure text journaled with an item given up.
  std::function<std::string()> lastError;
  // An item was given up after its last attempt (the caller writes its warning).
  std::function<void(const std::string& itemId)> gaveUp;
};

enum class BatchEnd {
  Completed,   // nothing left to treat (items given up aside): the batch completed
  Stopped,     // stopped with items left: the batch paused, to be resumed
  Superseded,  // newer work took its place: the batch cancelled
};

struct BatchOutcome {
  BatchEnd end = BatchEnd::Completed;
  std::string batchId;  // empty when a new batch had nothing to treat
  std::size_t left = 0;
  std::vector<std::string> givenUp;
  // Whether the journal holds what resuming needs (start and pause); a stopped batch that it
  // does not hold can never be resumed.
  bool journaled = true;
};

// The one rating loop: slices of items, each item tried up to the rules' attempts with
// back-off, a pause between slices, every outcome journaled as it lands. One run at a time.
//
// Stop and supersession are cancellations of the run: stop() lets the item under way finish
// (a partial cancellation: the batch ends in a state that resumes), supersede() ends every
// awaited operation of the run at once (terminal). A cancellation of the caller (a reload)
// reaches the run as well; then nothing more is journaled and the batch stays open, to be
// offered after a restart, and the caller sees the cancellation.
class BatchLoop {
 public:
  BatchLoop(BatchService& journal, Clock& clock, BatchRules rules = {});
  ~BatchLoop();
  BatchLoop(const BatchLoop&) = delete;
  BatchLoop& operator=(const BatchLoop&) = delete;

  // Throws Error while another run goes on.
  Task<BatchOutcome> run(BatchJob job);
  bool running() const { return current_ != nullptr; }
  // Ends the run after the item under way; the batch waits, paused. Honoured from the
  // moment run() is called, also before the batch's start is written.
  void stop();
  // Ends the run at once; the batch is cancelled.
  void supersede();
  // The results of the items done so far were undone (scores reset): they may be treated
  // again in this run.
  void reopen();
  // Whether stop() was asked of the run under way.
  bool stopping() const;
  // The batch of the run under way, once known.
  std::string batchId() const;

  const BatchRules& rules() const { return rules_; }

 private:
  struct Run;
  Task<BatchOutcome> work(std::shared_ptr<Run> run, BatchJob job);
  static Task<void> takeStops();

  BatchService& journal_;
  Clock& clock_;
  BatchRules rules_;
  std::shared_ptr<Run> current_;
};

// The model a resumed batch rates with: its own while the server offers it, else the one now
// chosen in Settings if the server offers that; none when neither is offered. `offered` is
// the server's model list as the connection test gave it (objects with a `name`).
std::optional<std::string> modelToResume(const Json& offered, const std::string& journaled,
                                         const std::string& chosen);
// What a resume says when the batch's model is gone.
std::string modelGoneText(const std::string& model);

}  // namespace tarnel
