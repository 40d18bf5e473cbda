#pragma once
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/runtime/task.h"

namespace tarnel {

// A thread of its own for work too long for the core loop, such as parsing a large page, so
// that patches, timers and HTTP completions go on meanwhile. Jobs run one at a time in the
// order given; only plain data crosses: the job owns what it reads and gives a value back, and
// the caller resumes on its own executor with that value or the job's failure. A started job
// is not interrupted: a cancelled caller sees its cancellation once the job is done.
//
// The thread starts with the first job. Destroying the object waits for the job under way and
// drops the queued ones; a caller still waiting is not resumed.
class BackgroundThread {
 public:
  BackgroundThread() = default;
  ~BackgroundThread();
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  template <class Job, class R = std::invoke_result_t<Job&>>
  requires(!std::is_void_v<R> && std::is_default_constructible_v<R>) Task<R> run(Job job) {
    auto initiate = [pool = pool().get_executor(), alive = alive_,
                     job = std::move(job)](auto handler) mutable {
      auto caller = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
      asio::post(
          pool, [alive, job = std::move(job), handler = std::move(handler), caller]() mutable {
            std::exception_ptr error;
            R result{};
            try {
              result = job();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(caller, [alive, handler = std::move(handler), error = std::move(error),
                                result = std::move(result)]() mutable {
              if (*alive) std::move(handler)(error, std::move(result));
            });
          });
    };
    // A failure arrives as the exception_ptr, which the awaitable rethrows.
    asio::use_awaitable_t<> token;
    co_return co_await asio::async_initiate<asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        std::move(initiate), token);
  }

 private:
  asio::thread_pool& pool();

  std::unique_ptr<asio::thread_pool> pool_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace tarnel
