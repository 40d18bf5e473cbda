#pragma once
#include <array>
#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/json.h"
#include "core/runtime/task.h"

namespace asio {
class thread_pool;
}

namespace tarnel {

using Bytes = std::vector<unsigned char>;

// Seals text with a key derived from the device fingerprint; the key lives in memory only.
class CryptoService {
 public:
  static constexpr std::size_t NONCE_SIZE = 24;
  static constexpr std::size_t KEY_SIZE = 32;

  explicit CryptoService(asio::any_io_executor executor);
  ~CryptoService();
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  // Page values from hello: ua, lang, screenW, screenH, colorDepth, pixelDepth, timezone,
  // hardwareConcurrency.
  void setFingerprint(const Json& fingerprint);
  // Derives the key once; throws Error("Crypto initialization failed").
  Task<void> initialize();
  bool isInitialized() const;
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
  asio::any_io_executor executor_;
  Json fingerprint_ = Json::object();
  std::optional<std::array<unsigned char, KEY_SIZE>> key_;
  std::unique_ptr<asio::thread_pool> worker_;
  // Lets a derivation that outlives its service finish without touching it.
  std::shared_ptr<bool> alive_;
};

}  // namespace tarnel
