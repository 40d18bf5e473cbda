#pragma once
#include <array>
#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/error.h"
#include "core/runtime/json.h"
#include "core/runtime/task.h"

namespace asio {
class thread_pool;
}

namespace tarnel {

class KeyringThread;
using Bytes = std::vector<unsigned char>;

// Which key seals the stored session.
enum class SessionKey { Device, Keyring };

// A session sealed for storage, and under which key.
struct SealedSession {
  std::string text;
  SessionKey key = SessionKey::Device;
};

// Thrown by openSession when the key a session was sealed under cannot be had in this run.
struct SessionKeyUnavailable : Error {
  using Error::Error;
};

// Seals text with a key derived from the device fingerprint; the key lives in memory only.
//
// The stored session is sealed instead with a random key kept in the system keyring when the
// host has one (made at the first seal that needs it); without one, with the device key. Keys
// live in memory only.
class CryptoService {
 public:
  static constexpr std::size_t NONCE_SIZE = 24;
  static constexpr std::size_t KEY_SIZE = 32;

  // `keyring` is null where the host has none (the browser host).
  explicit CryptoService(asio::any_io_executor executor, KeyringThread* keyring = nullptr);
  ~CryptoService();
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  // Page values from hello: ua, lang, screenW, screenH, colorDepth, pixelDepth, timezone,
  // hardwareConcurrency.
  void setFingerprint(const Json& fingerprint);
  // Derives the key once and looks up the keyring's; throws Error("Crypto initialization
  // failed"). Writes one console line naming the session key in use.
  Task<void> initialize();
  bool isInitialized() const;

  // The key the next session seal uses.
  SessionKey sessionKey() const;
  // Called whenever sessionKey() changes after initialize.
  void onSessionKeyChanged(std::function<void(SessionKey)> listener);
  // Seals under sessionKey(), first making the keyring's key when it has none yet; falls back
  // to the device key when the keyring refuses. Throws as encrypt.
  Task<SealedSession> sealSession(std::string plain);
  // Opens a session sealed under `key`; throws SessionKeyUnavailable when that key is not to
  // be had in this run, or as decrypt.
  std::string openSession(const std::string& sealed, SessionKey key) const;
  // Forgets the keyring's key and removes its item, so that no seal made under it opens
  // again; the next seal makes a new one. A failure to remove is written to the console.
  Task<void> dropSessionKey();
  // SealedString of the text; throws "Crypto service not initialized" or "Encryption failed".
  std::string encrypt(const std::string& plain) const;
  // Opens a SealedString; throws "Crypto service not initialized" or "Decryption error: ...".
  std::string decrypt(const std::string& sealed) const;

  // Compact JSON of the fingerprint fields in their fixed order.
  static std::string fingerprintText(const Json& fingerprint);
  std::string generateDeviceFingerprint() const;
  // PBKDF2-HMAC-SHA-256 off the core loop; throws "Failed to derive encryption key".
  Task<Bytes> deriveKeyFromFingerprint(const std::string& fingerprint);

  static std::string toBase64(const Bytes& bytes);
  // Forgiving decoder: ASCII white space ignored, padding optional.
  static Bytes fromBase64(const std::string& text);

 private:
  using Key = std::array<unsigned char, KEY_SIZE>;
  // What this run knows of the keyring: none to use, no key in it yet, or its key.
  enum class KeyringState { Unavailable, Missing, Ready };
  struct KeyMaking;

  Task<void> lookUpKeyringKey();
  Task<void> makeKeyringKey();
  void keyringUnavailable(const std::string& reason);
  void announceSessionKey();
  static std::string sealWith(const Key& key, const std::string& plain);
  static std::string openWith(const Key& key, const std::string& sealed);

  asio::any_io_executor executor_;
  KeyringThread* keyring_;
  Json fingerprint_ = Json::object();
  std::optional<Key> key_;
  KeyringState keyringState_ = KeyringState::Unavailable;
  std::optional<Key> keyringKey_;
  std::string keyringReason_ = "this host has no system keyring";
  // Set while the keyring's key is being made, so that overlapping seals share one key.
  std::shared_ptr<KeyMaking> making_;
  std::function<void(SessionKey)> sessionKeyListener_;
  std::unique_ptr<asio::thread_pool> worker_;
  // Lets a derivation that outlives its service finish without touching it.
  std::shared_ptr<bool> alive_;
};

}  // namespace tarnel
