/*
 * Seals and opens text with libsodium's secretbox, under a device key derived by PBKDF2 on a
 * worker thread or a random key held in the keyring. initialize must finish first: it asks the
 * keyring for its key, then derives the device key, and sealing and opening throw until that one
 * is set. For sessions keyringState_ picks the key: Ready uses the keyring's, Missing makes one at
 * the next seal, Unavailable falls back to the device key. Sealed text is Base64 of nonce, tag and
 * ciphertext.
 */
#include "core/storage/crypto_service.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "core/runtime/console.h"
#include "core/runtime/error.h"
#include "core/runtime/event.h"
#include "core/storage/keyring.h"

namespace tarnel {
namespace {

// Fixed for every installation: a seal made under one salt never opens under another.
constexpr std::string_view KEY_SALT = "QuorvaneTarnelSalt";
// Stops the build when an edit changes the salt's length. An edit that keeps the length gets past
// it, yet still changes the derived keys.
static_assert(KEY_SALT.size() == 18);
// Part of the key's derivation: with another count the same fingerprint gives another key, and
// text sealed under the old one no longer opens.
constexpr int KEY_ITERATIONS = 100000;
constexpr const char* AUTH_FAILURE = "Decryption failed - invalid key or corrupted data";
constexpr const char* BASE64_FAILURE = "The string to be decoded is not correctly encoded.";
constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Bytes pbkdf2Sha256(const std::string& password) {
  Bytes key(CryptoService::KEY_SIZE);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(KEY_SALT.data()),
                        static_cast<int>(KEY_SALT.size()), KEY_ITERATIONS, EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1)
    throw Error("PBKDF2 is not available");
  return key;
}

// Decodes UTF-8 as the web platform's decoder does: each maximal invalid subpart becomes
// one U+FFFD.
std::string decodeUtf8(const Bytes& bytes) {
  static const std::string replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = bytes[i];
    std::size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      // Only the second byte has a narrowed range: E0 80..9F would be an overlong form and ED
      // A0..BF a surrogate.
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      // F0 80..8F would be overlong, and F4 90 or more lies above U+10FFFF.
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < needed; ++k, ++j) {
      if (j >= bytes.size() || bytes[j] < lower || bytes[j] > upper) break;
      lower = 0x80;
      upper = 0xBF;
    }
    // j stopped at the first byte that does not fit, and reading resumes there. For E2 82 41,
    // needed is 2 but j - i is 2 instead of 3, so one U+FFFD stands for E2 82 and "A" is read
    // next.
    if (j - i == needed + 1)
      out.append(reinterpret_cast<const char*>(&bytes[i]), needed + 1);
    else
      out += replacement;
    i = j;
  }
  return out;
}

// A missing field or one of another type counts as 0, so an incomplete fingerprint still gives a
// stable text.
Json numberOrZero(const Json& fingerprint, const char* field) {
  auto it = fingerprint.find(field);
  return it != fingerprint.end() && it->is_number() ? *it : Json(0);
}

}  // namespace

// Held by shared_ptr by the maker and by each waiting seal, so the event outlives the reset of
// making_.
struct CryptoService::KeyMaking {
  explicit KeyMaking(asio::any_io_executor executor) : finished(std::move(executor)) {}
  Event finished;
};

CryptoService::CryptoService(asio::any_io_executor executor, KeyringThread* keyring)
    : executor_(std::move(executor)), keyring_(keyring), alive_(std::make_shared<bool>(true)) {}

// Wipes the keys before their memory is released. Of the members alive_ goes first, being declared
// last, so weak pointers to it have expired by the time the pool in worker_ is stopped and joined.
CryptoService::~CryptoService() {
  if (key_) sodium_memzero(key_->data(), key_->size());
  if (keyringKey_) sodium_memzero(keyringKey_->data(), keyringKey_->size());
}

void CryptoService::setFingerprint(const Json& fingerprint) { fingerprint_ = fingerprint; }

// The result is the password of the key derivation, so a changed field name, default, order or
// spacing gives another device key.
std::string CryptoService::fingerprintText(const Json& fingerprint) {
  Json record = Json::object();
  record["ua"] = textAt(fingerprint, "ua");
  record["lang"] = textAt(fingerprint, "lang");
  record["screenW"] = numberOrZero(fingerprint, "screenW");
  record["screenH"] = numberOrZero(fingerprint, "screenH");
  record["colorDepth"] = numberOrZero(fingerprint, "colorDepth");
  record["pixelDepth"] = numberOrZero(fingerprint, "pixelDepth");
  record["timezone"] = textAt(fingerprint, "timezone");
  record["hardwareConcurrency"] = numberOrZero(fingerprint, "hardwareConcurrency");
  // With the replace handler a text that is not valid UTF-8 is written with U+FFFD instead of
  // making dump throw.
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string CryptoService::generateDeviceFingerprint() const {
  return fingerprintText(fingerprint_);
}

Task<Bytes> CryptoService::deriveKeyFromFingerprint(const std::string& fingerprint) {
  // 100000 rounds take a noticeable while: run them off the core loop. Only plain data crosses
  // between the threads, and the caller's cancellation is not wired to the worker (its slot
  // is not safe to signal from another thread, and the rounds cannot stop early anyway): a
  // cancelled caller sees its cancellation once they are done.
  if (!worker_) worker_ = std::make_unique<asio::thread_pool>(1);
  auto initiate = [pool = worker_->get_executor(), fingerprint](auto handler) {
    // Tracked work keeps the caller's loop from running out of work, and so returning, while the
    // rounds run elsewhere.
    auto caller = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
    asio::post(pool, [fingerprint, handler = std::move(handler), caller]() mutable {
      Bytes key;
      std::string failure;
      try {
        key = pbkdf2Sha256(fingerprint);
      } catch (const std::exception& e) {
        // The failure travels back as text, because an exception that left the job would end the
        // program from the pool's thread.
        failure = e.what();
      }
      // The handler resumes the coroutine, so it is posted to the caller's executor; called
      // directly it would run the rest of the coroutine on the pool's thread.
      asio::post(caller, [handler = std::move(handler), key = std::move(key),
                          failure = std::move(failure)]() mutable {
        std::move(handler)(std::move(key), std::move(failure));
      });
    });
  };
  asio::use_awaitable_t<> token;
  auto derived = co_await asio::async_initiate<asio::use_awaitable_t<>, void(Bytes, std::string)>(
      std::move(initiate), token);
  Bytes key = std::move(std::get<0>(derived));
  const std::string& failure = std::get<1>(derived);
  // A derived key has KEY_SIZE bytes, so an empty one marks the failure.
  if (key.empty()) {
    console::error("Key derivation failed:", failure);
    throw Error("Failed to derive encryption key");
  }
  co_return key;
}

Task<void> CryptoService::initialize() {
  // key_ is set only at the end of a successful run, so a repeated call does nothing after success
  // and tries again after a failure.
  if (key_) co_return;
  std::weak_ptr<bool> alive = alive_;
  try {
    // Must come before the random bytes and the sealing. It returns 1 when the library is already
    // started, so only a negative result is a failure.
    if (sodium_init() < 0) throw Error("The cryptography library failed to start");
    // Looked up before key_ is set, so that keyringState_ is settled by the time sealSession lets
    // a caller through.
    co_await lookUpKeyringKey();
    if (alive.expired()) co_return;
    Bytes key = co_await deriveKeyFromFingerprint(generateDeviceFingerprint());
    // The page may have been reloaded meanwhile; then this service is gone.
    if (alive.expired()) co_return;
    key_.emplace();
    std::copy(key.begin(), key.end(), key_->begin());
    // A vector frees its memory without clearing it, so this copy of the key is wiped by hand.
    sodium_memzero(key.data(), key.size());
  } catch (const std::exception& e) {
    if (alive.expired()) co_return;
    console::error("Failed to initialize crypto service:", e.what());
    throw Error("Crypto initialization failed");
  }
  // Comes after key_ is set, so a listener may seal or open at once.
  announceSessionKey();
}

bool CryptoService::isInitialized() const { return key_.has_value(); }

// ---- the session key ----

// The keyring's item holds the key as Base64 text; anything else in it counts as no key, and
// the next seal replaces it.
Task<void> CryptoService::lookUpKeyringKey() {
  // The state keeps its initial Unavailable, with the initial reason, and sessions use the device
  // key.
  if (!keyring_) co_return;
  const KeyringAnswer answer = co_await keyring_->lookup();
  switch (answer.kind) {
    case KeyringAnswer::Kind::Found: {
      Bytes key;
      // Text that does not decode leaves key empty, and the size test below then treats it like a
      // key of the wrong length.
      try {
        key = fromBase64(answer.secret);
      } catch (const Error&) {
      }
      if (key.size() != KEY_SIZE) {
        console::warn("The session key in the system keyring is damaged; a new one replaces it");
        keyringState_ = KeyringState::Missing;
        break;
      }
      keyringKey_.emplace();
      std::copy(key.begin(), key.end(), keyringKey_->begin());
      sodium_memzero(key.data(), key.size());
      keyringState_ = KeyringState::Ready;
      break;
    }
    case KeyringAnswer::Kind::Missing:
      keyringState_ = KeyringState::Missing;
      break;
    case KeyringAnswer::Kind::Unavailable:
      keyringState_ = KeyringState::Unavailable;
      keyringReason_ = answer.reason;
      break;
  }
}

// Missing counts as Keyring too, because the next session seal tries to make that key first.
SessionKey CryptoService::sessionKey() const {
  return keyringState_ == KeyringState::Unavailable ? SessionKey::Device : SessionKey::Keyring;
}

void CryptoService::onSessionKeyChanged(std::function<void(SessionKey)> listener) {
  sessionKeyListener_ = std::move(listener);
}

void CryptoService::announceSessionKey() {
  if (sessionKey() == SessionKey::Keyring)
    console::log("Session key:", "system keyring");
  else
    console::log("Session key:", "derived from this device (" + keyringReason_ + ")");
  if (sessionKeyListener_) sessionKeyListener_(sessionKey());
}

// Wipes the keyring's key and settles on the device key for the seals that follow. Sessions
// already sealed under the keyring's key are then refused by openSession, with this reason in the
// message.
void CryptoService::keyringUnavailable(const std::string& reason) {
  if (keyringKey_) sodium_memzero(keyringKey_->data(), keyringKey_->size());
  keyringKey_.reset();
  keyringState_ = KeyringState::Unavailable;
  keyringReason_ = reason;
  announceSessionKey();
}

// One key for every seal that overlaps its making: the first makes it, the others wait.
Task<void> CryptoService::makeKeyringKey() {
  // The local copy keeps the event alive while waiting, as the maker resets making_. No result is
  // passed on: sealSession reads keyringState_ afterwards, which the maker sets before it fires
  // the event.
  if (auto pending = making_) {
    co_await pending->finished.wait();
    co_return;
  }
  auto pending = std::make_shared<KeyMaking>(executor_);
  making_ = pending;
  std::weak_ptr<bool> alive = alive_;
  Key key;
  randombytes_buf(key.data(), key.size());
  Bytes bytes(key.begin(), key.end());
  std::string secret = toBase64(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  KeyringAnswer answer;
  try {
    answer = co_await keyring_->store(secret);
  } catch (...) {
    // A throw becomes an answer so that the steps below still run; otherwise making_ would stay
    // set and the waiting seals would never resume.
    answer = KeyringAnswer::unavailable(messageOf(std::current_exception()));
  }
  sodium_memzero(secret.data(), secret.size());
  if (alive.expired()) co_return;
  if (answer.kind == KeyringAnswer::Kind::Found) {
    // Taken into use only once the keyring has stored it, so no session is sealed under a key that
    // would vanish with this run.
    keyringKey_ = key;
    keyringState_ = KeyringState::Ready;
  } else {
    keyringUnavailable(answer.kind == KeyringAnswer::Kind::Unavailable
                           ? answer.reason
                           : "the system keyring did not keep the key");
  }
  sodium_memzero(key.data(), key.size());
  // Cleared before the waiters are woken, so a later seal that finds the key missing starts a new
  // making and does not join this ended one.
  if (making_ == pending) making_.reset();
  pending->finished.set();
}

Task<SealedSession> CryptoService::sealSession(std::string plain) {
  if (!key_) throw Error("Crypto service not initialized");
  if (keyringState_ == KeyringState::Missing) co_await makeKeyringKey();
  // Read again after the wait: the making may have failed, or dropSessionKey may have emptied the
  // key meanwhile, and then the device key seals. The returned SessionKey must be kept with the
  // text, as openSession needs it.
  if (keyringState_ == KeyringState::Ready && keyringKey_)
    co_return SealedSession{sealWith(*keyringKey_, plain), SessionKey::Keyring};
  co_return SealedSession{sealWith(*key_, plain), SessionKey::Device};
}

// Uses just the key it is told and never tries the other one, so a wrong `key` shows up as a
// decryption error.
std::string CryptoService::openSession(const std::string& sealed, SessionKey key) const {
  if (!key_) throw Error("Crypto service not initialized");
  if (key == SessionKey::Device) return openWith(*key_, sealed);
  switch (keyringState_) {
    case KeyringState::Ready:
      // Ready is set only after keyringKey_ is filled, and the key is reset together with leaving
      // Ready, so no test is needed here.
      return openWith(*keyringKey_, sealed);
    case KeyringState::Missing:
      throw SessionKeyUnavailable("its key is no longer in the system keyring");
    case KeyringState::Unavailable:
      break;
  }
  throw SessionKeyUnavailable("its key is in the system keyring, which is not available (" +
                              keyringReason_ + ")");
}

Task<void> CryptoService::dropSessionKey() {
  // In the other states no key is held, so there is nothing to forget.
  if (keyringState_ != KeyringState::Ready) co_return;
  // Forgotten before the removal is awaited: a seal meanwhile makes a new key, whose storing
  // the keyring thread takes after the removal.
  sodium_memzero(keyringKey_->data(), keyringKey_->size());
  keyringKey_.reset();
  keyringState_ = KeyringState::Missing;
  const KeyringAnswer answer = co_await keyring_->remove();
  if (answer.kind == KeyringAnswer::Kind::Unavailable)
    console::warn("Could not remove the session key from the system keyring:", answer.reason);
}

std::string CryptoService::encrypt(const std::string& plain) const {
  if (!key_) throw Error("Crypto service not initialized");
  return sealWith(*key_, plain);
}

std::string CryptoService::decrypt(const std::string& sealed) const {
  if (!key_) throw Error("Crypto service not initialized");
  return openWith(*key_, sealed);
}

// Lays out the nonce (24 bytes), the tag (16) and the ciphertext, which is as long as the text: 5
// bytes of text make 45 bytes, or 60 Base64 characters. The nonce is drawn anew for each call,
// since secretbox must not meet the same nonce twice under one key; equal texts therefore seal
// differently.
std::string CryptoService::sealWith(const Key& key, const std::string& plain) {
  Bytes sealed(NONCE_SIZE + crypto_secretbox_MACBYTES + plain.size());
  randombytes_buf(sealed.data(), NONCE_SIZE);
  if (crypto_secretbox_easy(sealed.data() + NONCE_SIZE,
                            reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                            sealed.data(), key.data()) != 0)
    throw Error("Encryption failed");
  return toBase64(sealed);
}

std::string CryptoService::openWith(const Key& key, const std::string& sealed) {
  try {
    Bytes bytes = fromBase64(sealed);
    // The sizes are tested before the subtraction below, which is unsigned and would wrap. Exactly
    // 40 bytes is valid and opens as empty text.
    if (bytes.size() < NONCE_SIZE) throw Error("The sealed data is too short to hold a nonce");
    if (bytes.size() < NONCE_SIZE + crypto_secretbox_MACBYTES) throw Error(AUTH_FAILURE);
    Bytes plain(bytes.size() - NONCE_SIZE - crypto_secretbox_MACBYTES);
    // The tag is checked before anything is decrypted. A wrong key and altered data fail alike,
    // hence the one message for both.
    if (crypto_secretbox_open_easy(plain.data(), bytes.data() + NONCE_SIZE,
                                   bytes.size() - NONCE_SIZE, bytes.data(), key.data()) != 0)
      throw Error(AUTH_FAILURE);
    return decodeUtf8(plain);
  } catch (const Error& e) {
    throw Error(std::string("Decryption error: ") + e.what());
  }
}

std::string CryptoService::toBase64(const Bytes& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes fill 24 bits, read out as four groups of 6; absent bytes count as zero and their
    // characters become "=". The bytes 4D 61 make 4D6100, written as "TWE=".
    std::uint32_t chunk = bytes[i] << 16;
    if (i + 1 < bytes.size()) chunk |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) chunk |= bytes[i + 2];
    out += BASE64_ALPHABET[(chunk >> 18) & 63];
    out += BASE64_ALPHABET[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? BASE64_ALPHABET[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? BASE64_ALPHABET[chunk & 63] : '=';
  }
  return out;
}

Bytes CryptoService::fromBase64(const std::string& text) {
  std::string data;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') data += c;
  // Padding is taken off only when it completes a group of four: "TWE=" and "TWE" both decode,
  // while "TW=" keeps its "=" and fails the alphabet search below.
  if (data.size() % 4 == 0) {
    if (data.ends_with("=="))
      data.resize(data.size() - 2);
    else if (data.ends_with("="))
      data.resize(data.size() - 1);
  }
  // One character left over carries 6 bits, too few for a byte.
  if (data.size() % 4 == 1) throw Error(BASE64_FAILURE);
  Bytes out;
  out.reserve(data.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : data) {
    auto position = BASE64_ALPHABET.find(c);
    if (position == std::string_view::npos) throw Error(BASE64_FAILURE);
    buffer = (buffer << 6) | static_cast<std::uint32_t>(position);
    bits += 6;
    // Only the low `bits` bits of buffer are still unread; older ones may shift out at the top.
    // Bits left at the end are dropped unchecked: "TWE" holds 18, giving two bytes and 2 spare
    // bits, so "TWF" decodes to the same bytes.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace tarnel
