/*
 * Runs an App on an asio loop with a thread of its own. The constructor builds the App first and
 * then starts the thread; showGroup() and post() queue closures on the loop, so their calls into
 * the App happen on that thread. The destructor queues a shutdown, lets the loop run dry and drops
 * the App only after the thread has ended.
 */
#include "core/app/core.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <future>
#include <thread>

#include "core/app/app.h"
#include "core/runtime/clock.h"
#include "core/runtime/console.h"
#include "core/runtime/http_client.h"

namespace tarnel {

struct Core::Impl {
  asio::io_context loop;
  // Keeps run() from returning while the queue is empty; the destructor resets it so that the loop
  // can end.
  asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
  RealClock clock;
  HttpClient http{loop.get_executor(), clock};
  std::unique_ptr<App> app;
  std::thread thread;
};

Core::Core(CoreConfig config, Send send) : impl_(std::make_unique<Impl>()) {
  impl_->app = std::make_unique<App>(impl_->loop.get_executor(), impl_->clock, impl_->http,
                                     std::move(config),
                                     [send = std::move(send)](const std::string& m) { send(m); });
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      try {
        // Returns once no work is left or stop() was called. An exception leaves the loop
        // unstopped, so run() can be entered again without restart().
        impl->loop.run();
        return;
      } catch (const std::exception& e) {
        // A failure escaped a handler; the loop must keep serving the page.
        console::error("Core loop caught:", e.what());
      }
    }
  });
}

Core::~Core() {
  // Cancel everything under way and let it unwind; stop whatever is left after a moment.
  asio::post(impl_->loop, [impl = impl_.get()] { impl->app->shutdown(); });
  impl_->work.reset();
  // join() has no time limit, so a helper thread does it and the wait on its future can be
  // bounded.
  auto finished = std::async(std::launch::async, [impl = impl_.get()] { impl->thread.join(); });
  if (finished.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    impl_->loop.stop();
    finished.wait();
  }
  impl_->app.reset();
}

void Core::showGroup(std::string groupId) {
  asio::post(impl_->loop,
             [impl = impl_.get(), groupId = std::move(groupId)] { impl->app->showGroup(groupId); });
}

void Core::post(std::string message) {
  asio::post(impl_->loop,
             [impl = impl_.get(), message = std::move(message)] { impl->app->receive(message); });
}

}  // namespace tarnel
