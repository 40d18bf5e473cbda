/*
 * Checks the sealing of text under a key derived from a device fingerprint: the fingerprint's text
 * form, the derivation, the sealed format, Base64 and the errors on bad input. Python's hashlib
 * and PyNaCl serve as the independent reference, run through a shell with keys and data passed as
 * hex, Base64 or plain arguments. A service needs its fingerprint set and initialize() run to its
 * end on the fixture's loop before it seals or opens. The last two tests drive that loop by hand
 * to look at the time while the key is being derived.
 */
#include "core/storage/crypto_service.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/runtime/error.h"
#include "tests/core/storage/storage_fixture.h"

namespace tarnel {
namespace {

using testing::errorOf;
using testing::initializedCrypto;
using testing::testFingerprint;

// High half of each byte first, in lower case, as Python's hex() writes it, so the two texts can
// be compared directly.
std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// Runs a Python snippet with the Debian interpreter (or the one on PATH); its standard output.
std::optional<std::string> python(const std::string& script) {
  for (const char* interpreter : {"/usr/bin/python3", "python3"}) {
    // The script sits between single quotes, and a caller may close them to add arguments: a
    // script ending in "' 'abc" gives the snippet abc as sys.argv[1], with the last quote added
    // here. Snippets therefore use double quotes inside.
    std::string command = std::string(interpreter) + " -c '" + script + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) continue;
    std::string out;
    std::array<char, 512> buffer{};
    while (auto n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    // A missing interpreter or a Python exception shows up only as a non-zero exit status, since
    // popen itself starts just the shell. The output is then dropped and the next interpreter
    // tried.
    if (pclose(pipe) == 0) return out;
  }
  return std::nullopt;
}

bool pythonHasNacl() { return python("import nacl.secret; print(1)").has_value(); }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class CryptoServiceTest : public ::testing::Test {
 protected:
  // A fixture member outlives the test body's locals, so services holding its executor are gone
  // before the loop is.
  asio::io_context loop;
};

TEST_F(CryptoServiceTest, FingerprintTextHasFixedFieldOrderAndDefaults) {
  // Keys out of order, one unknown and hardwareConcurrency absent: the text must still come out in
  // the fixed order, without the extra field and with 0 for the absent one. The key is derived
  // from this text, so a changed order would change the key.
  Json shuffled = {{"timezone", "Asia/Tokyo"}, {"screenH", 700}, {"ua", "UA \"quoted\""},
                   {"extra", "ignored"},       {"lang", "ja"},   {"colorDepth", 30},
                   {"pixelDepth", 30},         {"screenW", 1024}};
  EXPECT_EQ(CryptoService::fingerprintText(shuffled),
            R"({"ua":"UA \"quoted\"","lang":"ja","screenW":1024,"screenH":700,"colorDepth":30,)"
            R"("pixelDepth":30,"timezone":"Asia/Tokyo","hardwareConcurrency":0})");
}

TEST_F(CryptoServiceTest, KeyMatchesIndependentPbkdf2) {
  std::string text = CryptoService::fingerprintText(testFingerprint());
  CryptoService crypto(loop.get_executor());
  Bytes key = testing::run(loop, crypto.deriveKeyFromFingerprint(text));
  ASSERT_EQ(key.size(), 32u);
  auto expected = python(
      "import hashlib,sys; print(hashlib.pbkdf2_hmac(\"sha256\", sys.argv[1].encode(), "
      "b\"QuorvaneTarnelSalt\", 100000, 32).hex())' '" +
      text);
  ASSERT_TRUE(expected) << "python3 is required for this check";
  EXPECT_EQ(hex(key), trimmed(*expected));
}

TEST_F(CryptoServiceTest, SealsInteroperateWithPythonNacl) {
  if (!pythonHasNacl()) {
    // The install script installs it, so a CI run proves the interoperability or fails.
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true")
      FAIL() << "python3-nacl is not installed (scripts/install-deps.sh installs it)";
    GTEST_SKIP() << "python3 nacl is not installed";
  }
  auto crypto = initializedCrypto(loop);
  // Derived a second time from the same fingerprint, because Python needs the raw key; it opens
  // the seal only if both derivations agree.
  std::string keyHex = hex(
      testing::run(loop, crypto->deriveKeyFromFingerprint(crypto->generateDeviceFingerprint())));
  const std::string text = "Grüße 🌍 \"session\" 新しい";

  std::string sealed = crypto->encrypt(text);
  // SecretBox takes the nonce from the front of the message, so this also pins the layout inside
  // the Base64: nonce, then the authenticated ciphertext.
  auto opened = python(
      "import nacl.secret,base64,sys; b=nacl.secret.SecretBox(bytes.fromhex(sys.argv[1])); "
      "sys.stdout.buffer.write(b.decrypt(base64.b64decode(sys.argv[2])))' '" +
      keyHex + "' '" + sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, text);

  // Sealed in Python, opened here; invalid UTF-8 opens with replacement characters.
  for (auto [hexText, expected] : std::vector<std::pair<std::string, std::string>>{
           {hex(Bytes(text.begin(), text.end())), text},
           {"ff41c3",
            "\xEF\xBF\xBD"
            "A\xEF\xBF\xBD"},
       }) {
    // The plaintext travels as hex because ff41c3 is not valid UTF-8 and could not be passed as
    // ordinary text.
    auto sealedByPython = python(
        "import nacl.secret,base64,sys; b=nacl.secret.SecretBox(bytes.fromhex(sys.argv[1])); "
        "print(base64.b64encode(bytes(b.encrypt(bytes.fromhex(sys.argv[2])))).decode())' '" +
        keyHex + "' '" + hexText);
    ASSERT_TRUE(sealedByPython);
    EXPECT_EQ(crypto->decrypt(trimmed(*sealedByPython)), expected);
  }
}

TEST_F(CryptoServiceTest, SealingRoundTrips) {
  auto crypto = initializedCrypto(loop);
  for (std::string text :
       {std::string(), std::string("plain"), std::string("✓ ünïcödé 🎉"), std::string(5000, 'x')}) {
    std::string sealed = crypto->encrypt(text);
    // A seal adds 40 bytes, a 24-byte nonce and a 16-byte tag, and Base64 writes 4 characters for
    // every 3 bytes begun. For "plain" that is 45 bytes, 15 groups, 60 characters.
    EXPECT_EQ(sealed.size(), 4 * ((40 + text.size() + 2) / 3));
    EXPECT_EQ(crypto->decrypt(sealed), text);
  }
  EXPECT_EQ(crypto->encrypt("").size(), 56u);
  // Each seal has a nonce of its own, so equal texts must not give equal seals.
  std::string first = crypto->encrypt("same"), second = crypto->encrypt("same");
  EXPECT_NE(first, second);
  EXPECT_EQ(crypto->decrypt(second), "same");
}

TEST_F(CryptoServiceTest, OpenedBytesDecodeAsTheWebPlatformDoes) {
  auto crypto = initializedCrypto(loop);
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, text;
  };
  // encrypt takes the bytes as they are; the replacement characters appear on opening, one for
  // each malformed part.
  for (const auto& c : std::vector<Case>{
           {"\xFF", fffd},
           {"a\xC3", "a" + fffd},
           {"\xE0\x80", fffd + fffd},             // overlong lead, then a stray continuation
           {"\xF0\x9F\x98", fffd},                // truncated four-byte sequence
           {"\xED\xA0\x80", fffd + fffd + fffd},  // encoded surrogate
           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
       })
    EXPECT_EQ(crypto->decrypt(crypto->encrypt(c.bytes)), c.text) << c.text;
}

TEST_F(CryptoServiceTest, OpeningFailures) {
  auto crypto = initializedCrypto(loop);
  auto other = initializedCrypto(loop, testFingerprint(1281));
  const std::string auth = "Decryption error: Decryption failed - invalid key or corrupted data";
  std::string sealed = crypto->encrypt("secret text");
  Bytes tampered = CryptoService::fromBase64(sealed);
  // Flips one bit of the ciphertext and keeps the length, so only the authentication can notice.
  tampered.back() ^= 1;
  struct Case {
    std::string name, input, error;
  };
  // The lengths lie around the format's limits: 10 bytes cannot hold the nonce and get a message
  // of their own, while 24 (a nonce alone) and 39 (one short of nonce plus tag) fail as
  // authentication errors.
  for (const auto& c : std::vector<Case>{
           {"other key", sealed, auth},
           {"changed ciphertext byte", CryptoService::toBase64(tampered), auth},
           {"not Base64", "not*base64!",
            "Decryption error: The string to be decoded is not correctly encoded."},
           {"24 bytes", CryptoService::toBase64(Bytes(24, 7)), auth},
           {"39 bytes", CryptoService::toBase64(Bytes(39, 7)), auth},
           {"shorter than a nonce", CryptoService::toBase64(Bytes(10, 7)),
            "Decryption error: The sealed data is too short to hold a nonce"},
       }) {
    // The case's name picks the service, so renaming that case means changing this line too.
    const CryptoService& opener = c.name == "other key" ? *other : *crypto;
    EXPECT_EQ(errorOf([&] { opener.decrypt(c.input); }), c.error) << c.name;
  }

  CryptoService uninitialized(loop.get_executor());
  EXPECT_FALSE(uninitialized.isInitialized());
  EXPECT_EQ(errorOf([&] { uninitialized.encrypt("x"); }), "Crypto service not initialized");
  // The seal is a good one, so the error can come only from the missing key.
  EXPECT_EQ(errorOf([&] { uninitialized.decrypt(sealed); }), "Crypto service not initialized");
}

TEST_F(CryptoServiceTest, ForgivingBase64Decoder) {
  struct Case {
    std::string input;
    std::optional<std::string> bytes;  // none: refused
  };
  // "YQ" carries 12 bits, 8 for the letter a and 4 left over; in "YR" those 4 are not zero and are
  // still ignored. Padding may be absent but not partial, and a lone "Y" has too few bits for a
  // byte.
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"YQ==", "a"},
           {"YQ", "a"},
           {" Y Q\n=\t=\r\f", "a"},
           {"YWJj", "abc"},
           {"YR", "a"},  // leftover bits are dropped
           {"YQ=", std::nullopt},
           {"YQ===", std::nullopt},
           {"Y", std::nullopt},
           {"YW-j", std::nullopt},
           {"YW\vj", std::nullopt},  // vertical tab is not ASCII white space here
       }) {
    try {
      Bytes bytes = CryptoService::fromBase64(c.input);
      // Also catches input that should have been refused: a decoded value never equals an empty
      // optional.
      EXPECT_EQ(std::optional<std::string>(std::string(bytes.begin(), bytes.end())), c.bytes)
          << c.input;
    } catch (const Error& e) {
      EXPECT_FALSE(c.bytes) << c.input;
      EXPECT_STREQ(e.what(), "The string to be decoded is not correctly encoded.");
    }
  }
  EXPECT_EQ(CryptoService::toBase64(Bytes{'a', 'b'}), "YWI=");
}

TEST_F(CryptoServiceTest, DerivationLeavesTheLoopFree) {
  CryptoService crypto(loop.get_executor());
  crypto.setFingerprint(testFingerprint());
  auto init = testing::start(loop, crypto.initialize());
  bool ranWhileDeriving = false;
  // Queued once the derivation is under way. Were the rounds run on the loop, this handler would
  // wait for them and find the service already initialized.
  asio::post(loop, [&] { ranWhileDeriving = !crypto.isInitialized(); });
  testing::runUntil(loop, [&] { return init->done; });
  EXPECT_FALSE(init->error);
  EXPECT_TRUE(ranWhileDeriving);
  EXPECT_TRUE(crypto.isInitialized());
}

// The rounds run on another thread: cancelling the caller meanwhile ends its run without
// signalling that thread (the thread sanitizer build watches this), and the key can still
// be derived afterwards.
TEST_F(CryptoServiceTest, CancellingTheCallerWhileTheKeyIsDerived) {
  CryptoService crypto(loop.get_executor());
  crypto.setFingerprint(testFingerprint());
  asio::cancellation_signal cancel;
  bool finished = false;
  // Ending is enough here, whether or not the run carries an exception.
  auto done = [&](std::exception_ptr) { finished = true; };
  asio::co_spawn(loop, crypto.initialize(), asio::bind_cancellation_slot(cancel.slot(), done));
  // Posted, not emitted at once, so that the signal comes from inside the running loop, behind the
  // coroutine queued before it.
  asio::post(loop, [&] { cancel.emit(asio::cancellation_type::terminal); });
  testing::runUntil(loop, [&] { return finished; });
  // The same service is used again, so a cancelled run must not leave it in a state that blocks a
  // new one.
  testing::run(loop, crypto.initialize());
  EXPECT_TRUE(crypto.isInitialized());
}

}  // namespace
}  // namespace tarnel
