#pragma once
// A keyring for the tests: one item or none, reachable or not, as the test sets it.
#include <mutex>
#include <optional>
#include <string>

#include "core/storage/keyring.h"

namespace tarnel::testing {

class FakeKeyring final : public Keyring {
 public:
  // Reachable with its item (or none), or unavailable for `reason` (no bus, stayed locked).
  void reachable(std::optional<std::string> item) {
    std::lock_guard lock(mutex_);
    reason_.reset();
    item_ = std::move(item);
  }
  void unavailable(std::string reason) {
    std::lock_guard lock(mutex_);
    reason_ = std::move(reason);
  }
  std::optional<std::string> item() const {
    std::lock_guard lock(mutex_);
    return item_;
  }
  int stores() const {
    std::lock_guard lock(mutex_);
    return stores_;
  }

  KeyringAnswer lookup() override {
    std::lock_guard lock(mutex_);
    if (reason_) return KeyringAnswer::unavailable(*reason_);
    return item_ ? KeyringAnswer::found(*item_) : KeyringAnswer::missing();
  }
  KeyringAnswer store(const std::string& secret) override {
    std::lock_guard lock(mutex_);
    if (reason_) return KeyringAnswer::unavailable(*reason_);
    ++stores_;
    item_ = secret;
    return KeyringAnswer::found();
  }
  KeyringAnswer remove() override {
    std::lock_guard lock(mutex_);
    if (reason_) return KeyringAnswer::unavailable(*reason_);
    item_.reset();
    return KeyringAnswer::missing();
  }
  // Nothing blocks here, so there is nothing to end.
  void close() override {}

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> item_;
  std::optional<std::string> reason_;
  int stores_ = 0;
};

}  // namespace tarnel::testing
