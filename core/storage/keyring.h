#pragma once
#include <asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/runtime/task.h"

namespace tarnel {

// What the keyring answered to one call.
struct KeyringAnswer {
  enum class Kind { Found, Missing, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string secret;  // lookup, Found: the stored text
  std::string reason;  // Unavailable: why, for the console; never holds a secret

  static KeyringAnswer found(std::string secret = {}) {
    return {Kind::Found, std::move(secret), {}};
  }
  static KeyringAnswer missing() { return {Kind::Missing, {}, {}}; }
  static KeyringAnswer unavailable(std::string reason) {
    return {Kind::Unavailable, {}, std::move(reason)};
  }
};

// The system keyring as the core uses it: one item of the program's own that holds the session
// key. A host that has a keyring gives an implementation; the core holds no GUI dependency.
//
// Each call may block for long (a locked keyring first asks the user to unlock it), so the core
// makes them one at a time on a thread of its own (KeyringThread), never on its loop.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // Found with the stored text, Missing when there is no item, or Unavailable.
  virtual KeyringAnswer lookup() = 0;
  // Creates the item or replaces its secret: Found when stored.
  virtual KeyringAnswer store(const std::string& secret) = 0;
  // Missing once the item is gone (also when there was none).
  virtual KeyringAnswer remove() = 0;
  // From any thread: ends the call under way, which answers Unavailable, and every later one.
  virtual void close() = 0;
};

// Runs the keyring's calls on one thread of its own, in the order they were made, and resumes
// each caller on its own executor. Lives as long as the core; destroyed before its loop.
class KeyringThread {
 public:
  explicit KeyringThread(std::shared_ptr<Keyring> keyring);
  // Closes the keyring, so a call waiting on the user does not hold up the end, then joins.
  ~KeyringThread();
  KeyringThread(const KeyringThread&) = delete;
  KeyringThread& operator=(const KeyringThread&) = delete;

  Task<KeyringAnswer> lookup();
  Task<KeyringAnswer> store(std::string secret);
  Task<KeyringAnswer> remove();
  // Ends the call under way and refuses later ones (the program is closing).
  void close();

 private:
  Task<KeyringAnswer> call(std::function<KeyringAnswer(Keyring&)> job);

  std::shared_ptr<Keyring> keyring_;
  asio::thread_pool thread_{1};
};

}  // namespace tarnel
