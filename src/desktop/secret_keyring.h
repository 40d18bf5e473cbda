#pragma once
#include <gio/gio.h>

#include <mutex>
#include <string>

#include "core/storage/keyring.h"

namespace tarnel::desktop {

// The session key's item in the user's Secret Service (GNOME Keyring, KWallet, KeePassXC)
// through libsecret, under the program's own schema. The calls block, as the core expects; a
// locked keyring asks the user to unlock it first.
class SecretKeyring final : public Keyring {
 public:
  SecretKeyring() = default;
  ~SecretKeyring() override;
  SecretKeyring(const SecretKeyring&) = delete;
  SecretKeyring& operator=(const SecretKeyring&) = delete;

  KeyringAnswer lookup() override;
  KeyringAnswer store(const std::string& secret) override;
  KeyringAnswer remove() override;
  void close() override;

 private:
  // The cancellable of the call about to run (a new reference), or null once closed.
  GCancellable* begin();
  void end(GCancellable* cancellable);

  std::mutex mutex_;
  GCancellable* current_ = nullptr;  // of the call under way
  bool closed_ = false;
};

}  // namespace tarnel::desktop
