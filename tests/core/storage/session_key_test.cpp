// The key that seals the stored session: the keyring's where one is reachable, the device's
// otherwise, and the move from one to the other.
#include <gtest/gtest.h>

#include "core/storage/keyring.h"
#include "tests/core/storage/fake_keyring.h"
#include "tests/core/storage/storage_fixture.h"

namespace tarnel {
namespace {

using testing::ConsoleCapture;
using testing::FakeKeyring;
using testing::rawQuery;
using testing::rawSql;
using testing::testFingerprint;

const Json kSession = {{"accessJwt", "access-secret"},
                       {"refreshJwt", "refresh-secret"},
                       {"handle", "me.test"},
                       {"did", "did:plc:me"}};

std::string freshKeyText() { return CryptoService::toBase64(Bytes(CryptoService::KEY_SIZE, 0x5a)); }

// One start of the program over the data folder, with the keyring as it stands.
struct Start {
  Start(const std::filesystem::path& dataDir, std::shared_ptr<FakeKeyring> keyring,
        const Json& fingerprint = testFingerprint())
      : ring(keyring), thread(std::move(keyring)), storage(dataDir, crypto) {
    crypto.setFingerprint(fingerprint);
    crypto.onSessionKeyChanged([this](SessionKey key) { announced.push_back(key); });
    testing::run(loop, crypto.initialize());
  }
  std::optional<Json> getSession() { return testing::run(loop, storage.getSession()); }
  void saveSession(const Json& session) { testing::run(loop, storage.saveSession(session)); }

  asio::io_context loop;
  std::shared_ptr<FakeKeyring> ring;
  KeyringThread thread;
  CryptoService crypto{loop.get_executor(), &thread};
  StorageService storage;
  std::vector<SessionKey> announced;
};

class SessionKeyTest : public ::testing::Test {
 protected:
  std::filesystem::path dataDir() const { return temp.path() / "data"; }
  std::filesystem::path prefsFile() const { return dataDir() / StorageService::PREFS_FILE; }
  // The stored session as it lies in the preferences, or "" when there is none.
  std::string stored() const {
    auto rows = rawQuery(
        prefsFile(), "SELECT value FROM preferences WHERE key = 'quorvane-tarnel.bluesky_session'");
    return rows.empty() ? "" : rows[0];
  }
  // "keyring", "device" or "none": under which key the stored session lies.
  std::string storedUnder() const {
    const std::string text = stored();
    return text.empty() ? "none" : text.starts_with("keyring:") ? "keyring" : "device";
  }
  std::shared_ptr<FakeKeyring> keyring(std::optional<std::string> item) {
    auto ring = std::make_shared<FakeKeyring>();
    ring->reachable(std::move(item));
    return ring;
  }
  std::shared_ptr<FakeKeyring> noKeyring(std::string reason) {
    auto ring = std::make_shared<FakeKeyring>();
    ring->unavailable(std::move(reason));
    return ring;
  }

  testing::TempDir temp;
};

enum class Ring { Present, Absent, Locked, ItemMissing };
enum class Sealed { Device, Keyring, None };

struct Case {
  const char* name;
  Ring ring;
  Sealed sealed;
  bool restored;
  const char* storedAfter;   // under which key the session lies after the start
  const char* keyLine;       // the console line naming the key in use
  const char* note;          // a further console line, or ""
  bool restoredAtOtherSize;  // at a later start with another window size
};

TEST_F(SessionKeyTest, ChoiceOfKeyAndMoveOverAtStart) {
  const std::string inKeyring = "Session key: system keyring";
  const std::string noBus = "Session key: derived from this device (no session bus)";
  const std::string locked =
      "Session key: derived from this device (the system keyring stayed locked)";
  const std::string moved = "Moved the stored session to the system keyring's key";
  const std::string notRestored = "Stored session not restored, sign in again: ";
  const std::string unreachable =
      notRestored + "its key is in the system keyring, which is not available";
  const std::string gone = notRestored + "its key is no longer in the system keyring";
  const std::vector<Case> cases = {
      {"present, device seal", Ring::Present, Sealed::Device, true, "keyring", inKeyring.c_str(),
       moved.c_str(), true},
      {"present, keyring seal", Ring::Present, Sealed::Keyring, true, "keyring", inKeyring.c_str(),
       "", true},
      {"present, no session", Ring::Present, Sealed::None, false, "none", inKeyring.c_str(), "",
       false},
      {"absent, device seal", Ring::Absent, Sealed::Device, true, "device", noBus.c_str(), "",
       false},
      {"absent, keyring seal", Ring::Absent, Sealed::Keyring, false, "keyring", noBus.c_str(),
       unreachable.c_str(), false},
      {"absent, no session", Ring::Absent, Sealed::None, false, "none", noBus.c_str(), "", false},
      {"locked, device seal", Ring::Locked, Sealed::Device, true, "device", locked.c_str(), "",
       false},
      {"locked, keyring seal", Ring::Locked, Sealed::Keyring, false, "keyring", locked.c_str(),
       unreachable.c_str(), false},
      {"locked, no session", Ring::Locked, Sealed::None, false, "none", locked.c_str(), "", false},
      {"item missing, device seal", Ring::ItemMissing, Sealed::Device, true, "keyring",
       inKeyring.c_str(), moved.c_str(), true},
      {"item missing, keyring seal", Ring::ItemMissing, Sealed::Keyring, false, "keyring",
       inKeyring.c_str(), gone.c_str(), false},
      {"item missing, no session", Ring::ItemMissing, Sealed::None, false, "none",
       inKeyring.c_str(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dataDir());
    // The session as an earlier start left it, and the keyring's item.
    std::optional<std::string> item;
    if (c.sealed == Sealed::Device)
      Start(dataDir(), noKeyring("no session bus")).saveSession(kSession);
    if (c.sealed == Sealed::Keyring) {
      Start earlier(dataDir(), keyring(std::nullopt));
      earlier.saveSession(kSession);
      item = earlier.ring->item();
    }
    const std::string before = stored();

    std::shared_ptr<FakeKeyring> ring;
    switch (c.ring) {
      case Ring::Present:
        ring = keyring(item ? item : freshKeyText());
        break;
      case Ring::Absent:
        ring = noKeyring("no session bus");
        break;
      case Ring::Locked:
        ring = noKeyring("the system keyring stayed locked");
        break;
      case Ring::ItemMissing:
        ring = keyring(std::nullopt);
        break;
    }
    ConsoleCapture console;
    {
      Start start(dataDir(), ring);
      EXPECT_EQ(start.getSession(), c.restored ? std::optional<Json>(kSession) : std::nullopt);
      EXPECT_EQ(storedUnder(), c.storedAfter);
      EXPECT_TRUE(console.contains(c.keyLine)) << console.all();
      if (*c.note) {
        EXPECT_TRUE(console.contains(c.note)) << console.all();
      }
      for (const auto* other : {moved.c_str(), notRestored.c_str()}) {
        if (std::string(other) != c.note && !std::string(c.note).starts_with(other)) {
          EXPECT_FALSE(console.contains(other)) << console.all();
        }
      }
      // A session that did not open stays as it was; nothing is made for no session.
      if (!c.restored) {
        EXPECT_EQ(stored(), before);
      }
      if (c.sealed == Sealed::None) {
        EXPECT_EQ(ring->stores(), 0);
      }
      ASSERT_EQ(start.announced.size(), 1u);
      EXPECT_EQ(start.announced[0],
                std::string(c.keyLine) == inKeyring ? SessionKey::Keyring : SessionKey::Device);
    }
    // The window opens at another size: only a keyring seal still opens.
    Start later(dataDir(), keyring(ring->item()), testFingerprint(640));
    EXPECT_EQ(later.getSession(),
              c.restoredAtOtherSize ? std::optional<Json>(kSession) : std::nullopt);
    EXPECT_EQ(console.all().find("secret"), std::string::npos);
  }
}

// Signing in seals under the key in use; the keyring's key is made once, at the first seal.
TEST_F(SessionKeyTest, SigningInMakesTheKeyringKeyOnceAndFallsBackWhenRefused) {
  {
    Start start(dataDir(), keyring(std::nullopt));
    // Two seals at once (sign-in and a refresh) share one key.
    auto first = testing::start(start.loop, start.storage.saveSession(kSession));
    auto second = testing::start(start.loop, start.storage.saveSession(kSession));
    testing::runUntil(start.loop, [&] { return first->done && second->done; });
    EXPECT_EQ(start.ring->stores(), 1);
    EXPECT_EQ(storedUnder(), "keyring");
    EXPECT_EQ(start.getSession(), kSession);
    // The keyring seal does not open under the device key alone.
    EXPECT_THROW(start.crypto.decrypt(stored().substr(std::string("keyring:").size())), Error);
  }
  {
    // The keyring answered at start but refuses to keep a key (the user declined the unlock):
    // the device key seals, and the console and the listener say so.
    std::filesystem::remove_all(dataDir());
    Start start(dataDir(), keyring(std::nullopt));
    start.ring->unavailable("the user declined");
    ConsoleCapture console;
    start.saveSession(kSession);
    EXPECT_EQ(storedUnder(), "device");
    EXPECT_TRUE(console.contains("Session key: derived from this device (the user declined)"));
    EXPECT_EQ(start.announced, (std::vector{SessionKey::Keyring, SessionKey::Device}));
    EXPECT_EQ(start.getSession(), kSession);
  }
}

// Signing out leaves nothing that opens: the session goes, and so does the keyring's key, so a
// copy of the old seal (a backup, a file's free pages) stays shut; the next sign-in makes a new
// key.
TEST_F(SessionKeyTest, SigningOutRemovesTheSessionAndTheKeyringKey) {
  Start start(dataDir(), keyring(std::nullopt));
  start.saveSession(kSession);
  const std::string oldSeal = stored();
  const auto oldKey = start.ring->item();
  ASSERT_TRUE(oldKey);
  testing::run(start.loop, start.storage.clearSession());
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(start.ring->item(), std::nullopt);

  rawSql(prefsFile(),
         "INSERT INTO preferences (key, value) VALUES ('quorvane-tarnel.bluesky_session', '" +
             oldSeal + "')");
  {
    ConsoleCapture console;
    Start later(dataDir(), keyring(start.ring->item()));
    EXPECT_EQ(later.getSession(), std::nullopt);
    EXPECT_TRUE(console.contains("its key is no longer in the system keyring"));
  }
  start.saveSession(kSession);
  EXPECT_EQ(start.ring->stores(), 2);
  EXPECT_NE(start.ring->item(), oldKey);
  EXPECT_EQ(Start(dataDir(), keyring(start.ring->item())).getSession(), kSession);

  // Signed out while the keyring cannot be reached: the session still goes, with a console line.
  start.ring->unavailable("no session bus");
  ConsoleCapture console;
  testing::run(start.loop, start.storage.clearSession());
  EXPECT_EQ(stored(), "");
  EXPECT_TRUE(
      console.contains("Could not remove the session key from the system keyring: no session bus"));
}

// A keyring item that holds something other than a key counts as none: the next seal replaces it.
TEST_F(SessionKeyTest, DamagedKeyringItemIsReplaced) {
  ConsoleCapture console;
  Start start(dataDir(), keyring("not a key"));
  EXPECT_TRUE(console.contains("The session key in the system keyring is damaged"));
  start.saveSession(kSession);
  EXPECT_EQ(storedUnder(), "keyring");
  EXPECT_EQ(CryptoService::fromBase64(*start.ring->item()).size(), CryptoService::KEY_SIZE);
  EXPECT_EQ(console.all().find(*start.ring->item()), std::string::npos);
}

}  // namespace
}  // namespace tarnel
