/*
 * Carries blocking keyring calls to a pool of one thread and brings the answers back to the
 * callers' executors. lookup, store and remove each wrap one Keyring method as a job for call,
 * which posts it; the single thread keeps the jobs in order and apart. The destructor must close
 * the keyring before it joins, because the join waits for the running job and the queued ones.
 */
#include "core/storage/keyring.h"

#include <asio/post.hpp>

namespace tarnel {

KeyringThread::KeyringThread(std::shared_ptr<Keyring> keyring) : keyring_(std::move(keyring)) {}

KeyringThread::~KeyringThread() {
  close();
  thread_.join();
}

void KeyringThread::close() { keyring_->close(); }

Task<KeyringAnswer> KeyringThread::lookup() {
  return call([](Keyring& keyring) { return keyring.lookup(); });
}

Task<KeyringAnswer> KeyringThread::store(std::string secret) {
  return call([secret = std::move(secret)](Keyring& keyring) { return keyring.store(secret); });
}

Task<KeyringAnswer> KeyringThread::remove() {
  return call([](Keyring& keyring) { return keyring.remove(); });
}

// The caller's cancellation does not reach a call under way: the keyring cannot be interrupted
// half-way except by close(). Only the answer crosses back to the caller's thread.
Task<KeyringAnswer> KeyringThread::call(std::function<KeyringAnswer(Keyring&)> job) {
  auto initiate = [this, job = std::move(job)](auto handler) mutable {
    auto caller = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
    asio::post(thread_, [keyring = keyring_, job = std::move(job), handler = std::move(handler),
                         caller]() mutable {
      KeyringAnswer answer;
      try {
        answer = job(*keyring);
      } catch (const std::exception& e) {
        // An exception must not leave the job, as it would end the program; the caller gets its
        // text as the reason.
        answer = KeyringAnswer::unavailable(e.what());
      }
      asio::post(caller, [handler = std::move(handler), answer = std::move(answer)]() mutable {
        std::move(handler)(std::move(answer));
      });
    });
  };
  asio::use_awaitable_t<> token;
  co_return co_await asio::async_initiate<asio::use_awaitable_t<>, void(KeyringAnswer)>(
      std::move(initiate), token);
}

}  // namespace tarnel
