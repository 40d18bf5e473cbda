#include "core/runtime/event.h"

namespace tarnel {

Event::Event(asio::any_io_executor executor)
    : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

void Event::set() {
  if (set_) return;
  set_ = true;
  ++sets_;
  timer_.cancel();
}

Task<void> Event::wait() {
  // Woken once set() has run since the wait began, even if reset() followed before this
  // waiter resumed; otherwise the wake-up was this waiter's own cancellation.
  const auto seen = sets_;
  while (!set_ && sets_ == seen) {
    try {
      co_await timer_.async_wait(use_awaitable);
    } catch (const std::system_error&) {
      if (sets_ == seen) throw;
    }
  }
}

struct OneAtATime::State {
  explicit State(asio::any_io_executor executor) : idle(std::move(executor)) { idle.set(); }
  Event idle;
};

OneAtATime::OneAtATime(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

OneAtATime::Lease::~Lease() {
  if (state_) state_->idle.set();
}

std::optional<OneAtATime::Lease> OneAtATime::tryEnter() {
  if (busy()) return std::nullopt;
  state_->idle.reset();
  return Lease(state_);
}

bool OneAtATime::busy() const { return !state_->idle.isSet(); }

Task<void> OneAtATime::idle() {
  auto state = state_;  // the guard may go while this waits
  co_await state->idle.wait();
}

}  // namespace tarnel
