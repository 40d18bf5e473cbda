#include "core/assistant/batch_loop.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <set>

#include "core/assistant/batch_service.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/console.h"
#include "core/runtime/error.h"

// GCC 12 takes some coroutine frames here, allocated and freed by asio's awaitable frame, for a
// mismatched new and delete; whether it says so depends on inlining, not on the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tarnel {

using asio::cancellation_type;

struct BatchLoop::Run {
  asio::cancellation_signal signal;
  cancellation_type asked = cancellation_type::none;
  std::string batchId;
  std::set<std::string> done;     // rated in this run
  std::set<std::string> givenUp;  // given up in this run

  void cancel(cancellation_type type) {
    asked |= type;
    signal.emit(type);
  }
};

namespace {

bool has(cancellation_type set, cancellation_type type) {
  return (set & type) != cancellation_type::none;
}

// A journal write that must not stop the work it records; false when it was refused.
Task<bool> journaled(Task<void> write) {
  try {
    co_await std::move(write);
    co_return true;
  } catch (...) {
    rethrowIfCancelled();
    console::error("Failed to write the batch journal:", messageOf(std::current_exception()));
  }
  co_return false;
}

// Ollama names a model with its tag; "llama3" is "llama3:latest".
std::string withTag(const std::string& model) {
  return model.find(':') == std::string::npos ? model + ":latest" : model;
}

bool offers(const Json& offered, const std::string& model) {
  if (model.empty() || !offered.is_array()) return false;
  for (const auto& entry : offered) {
    const Json name = entry.is_object() ? entry.value("name", Json()) : entry;
    if (name.is_string() && withTag(name.get<std::string>()) == withTag(model)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> modelToResume(const Json& offered, const std::string& journaled,
                                         const std::string& chosen) {
  if (offers(offered, journaled)) return journaled;
  if (offers(offered, chosen)) return chosen;
  return std::nullopt;
}

std::string modelGoneText(const std::string& model) {
  return "The model \"" + model + "\" is no longer available: choose one in Settings, or Discard";
}

BatchLoop::BatchLoop(BatchService& journal, Clock& clock, BatchRules rules)
    : journal_(journal), clock_(clock), rules_(rules) {}

BatchLoop::~BatchLoop() {
  if (current_) current_->cancel(cancellation_type::terminal);
}

void BatchLoop::stop() {
  if (current_) current_->cancel(cancellation_type::partial);
}

void BatchLoop::reopen() {
  if (current_) current_->done.clear();
}

void BatchLoop::supersede() {
  if (current_) current_->cancel(cancellation_type::terminal);
}

bool BatchLoop::stopping() const {
  return current_ && has(current_->asked, cancellation_type::partial);
}

std::string BatchLoop::batchId() const { return current_ ? current_->batchId : std::string(); }

Task<BatchOutcome> BatchLoop::run(BatchJob job) {
  if (current_) throw Error("A rating is already running");
  auto run = std::make_shared<Run>();
  current_ = run;
  // The caller's cancellation (a reload) reaches the run too.
  auto caller = co_await asio::this_coro::cancellation_state;
  auto callerSlot = caller.slot();
  if (callerSlot.is_connected())
    callerSlot.assign([run](cancellation_type type) { run->cancel(type); });
  const auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  BatchOutcome outcome;
  try {
    outcome =
        co_await asio::co_spawn(executor, work(run, std::move(job)),
                                asio::bind_cancellation_slot(run->signal.slot(), use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  if (callerSlot.is_connected()) callerSlot.clear();
  if (current_ == run) current_.reset();
  if (failure) {
    // Superseded: the work is cut off, its batch ends. A reload leaves the batch open.
    const bool reloaded = caller.cancelled() != cancellation_type::none;
    if (!isCancellation(failure)) {
      // A failure of the work itself ends its batch, which nothing could resume.
      if (!run->batchId.empty()) co_await journaled(journal_.cancelBatch(run->batchId));
      std::rethrow_exception(failure);
    }
    if (reloaded || !has(run->asked, cancellation_type::terminal)) std::rethrow_exception(failure);
    outcome = BatchOutcome{};
    outcome.end = BatchEnd::Superseded;
    outcome.batchId = run->batchId;
    if (!run->batchId.empty()) co_await journaled(journal_.cancelBatch(run->batchId));
  }
  co_return outcome;
}

// A stop reaches only the loop, which ends between items; a cancellation ends the item under
// way as well. The loop looks for either at its own checkpoints. (Applies to the whole
// coroutine thread of the run.)
Task<void> BatchLoop::takeStops() {
  co_await asio::this_coro::reset_cancellation_state(
      [](cancellation_type type) {
        return type & (cancellation_type::terminal | cancellation_type::partial);
      },
      [](cancellation_type type) { return type & cancellation_type::terminal; });
  co_await asio::this_coro::throw_if_cancelled(false);
}

Task<BatchOutcome> BatchLoop::work(std::shared_ptr<Run> run, BatchJob job) {
  co_await takeStops();
  auto state = co_await asio::this_coro::cancellation_state;
  const auto executor = co_await asio::this_coro::executor;
  // Checked after every wait: a cancellation that came while nothing cancellable was awaited
  // (a storage write) ends the run there.
  const auto cancelled = [&] {
    if (has(state.cancelled(), cancellation_type::terminal)) throwCancelled();
  };
  const auto stopAsked = [&] {
    cancelled();
    return has(state.cancelled(), cancellation_type::partial);
  };

  // No item is treated twice in a run, unless the caller undid its result (reopen()).
  const auto pending = [&] {
    std::vector<std::string> items;
    std::set<std::string> seen;
    for (auto& item : job.pending())
      if (!run->done.contains(item) && !run->givenUp.contains(item) && seen.insert(item).second)
        items.push_back(std::move(item));
    return items;
  };

  BatchOutcome outcome;
  std::vector<std::string> items = pending();
  if (job.resumedBatchId.empty()) {
    if (items.empty()) co_return outcome;
    outcome.batchId = journal_.newBatchId(job.idPrefix);
    outcome.journaled = co_await journaled(journal_.startBatch(
        outcome.batchId, job.operationType, items, job.model, job.topic, job.restore));
  } else {
    outcome.batchId = job.resumedBatchId;
    co_await journaled(journal_.resumeBatch(outcome.batchId));
  }
  run->batchId = outcome.batchId;

  bool stopped = stopAsked();
  while (!items.empty() && !stopped) {
    const std::vector slice(items.begin(),
                            items.begin() + std::min(items.size(), rules_.sliceSize));
    for (const auto& item : slice) {
      if ((stopped = stopAsked())) break;
      std::optional<Json> data;
      auto wait = rules_.firstBackOff;
      for (int attempt = 1; attempt <= rules_.attempts && !data; ++attempt) {
        // On a coroutine of its own, the attempt ends also with a cancellation that came while
        // it awaited nothing cancellable, instead of missing it and running to its time limit.
        data = co_await asio::co_spawn(executor, job.attempt(item), use_awaitable);
        cancelled();
        if (!data && attempt < rules_.attempts) {
          co_await clock_.sleep(wait);
          cancelled();
          wait *= 2;
        }
      }
      if (data) {
        run->done.insert(item);
        co_await journaled(journal_.recordItemProcessed(outcome.batchId, item, true, data));
      } else {
        run->givenUp.insert(item);
        outcome.givenUp.push_back(item);
        if (job.gaveUp) job.gaveUp(item);
        std::optional<std::string> error = job.lastError ? job.lastError() : std::string();
        if (error->empty())
          error = "Rating failed after " + std::to_string(rules_.attempts) + " attempts";
        co_await journaled(journal_.recordItemProcessed(outcome.batchId, item, false, std::nullopt,
                                                        std::move(error)));
      }
    }
    items = pending();
    if (!stopped) stopped = stopAsked();
    if (!items.empty() && !stopped) {
      co_await clock_.sleep(rules_.slicePause);
      stopped = stopAsked();
    }
  }
  outcome.left = items.size();
  if (stopped && !items.empty()) {
    outcome.end = BatchEnd::Stopped;
    const bool paused = co_await journaled(journal_.pauseBatch(outcome.batchId, "stopped"));
    outcome.journaled = outcome.journaled && paused;
  } else {
    co_await journaled(journal_.completeBatch(outcome.batchId));
  }
  co_return outcome;
}

}  // namespace tarnel
