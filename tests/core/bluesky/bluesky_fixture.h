/*
 * Supplies the request names, two sessions of one account, and a client stack whose requests end
 * at FakeBluesky. The member helpers drive a task on the fixture's own loop until it ends, giving
 * back its value or its error text.
 */
#pragma once
// The Bluesky client over a loopback fake service, real local storage in a throw-away folder,
// and virtual time.
#include <gtest/gtest.h>

#include "core/bluesky/bluesky_service.h"
#include "core/bluesky/xrpc_client.h"
#include "core/runtime/debug_service.h"
#include "tests/core/storage/storage_fixture.h"
#include "tests/core/support.h"
#include "tests/fakes/fake_bluesky.h"

namespace tarnel::testing {

inline constexpr const char* kCreate = "com.atproto.server.createSession";
inline constexpr const char* kRefresh = "com.atproto.server.refreshSession";
inline constexpr const char* kSearch = "app.bsky.feed.searchPosts";
inline constexpr const char* kProfiles = "app.bsky.actor.getProfiles";

// The error text of a call that must fail.
template <class T>
std::string failureOf(asio::io_context& loop, Task<T> task) {
  try {
    run(loop, std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  // A call that succeeds is recorded as a test failure, and the empty text returned then fails the
  // caller's comparison as well.
  ADD_FAILURE() << "the call succeeded";
  return {};
}

inline const std::string kPassword = "app-pass-s3cr3t";
inline const Json kSession =
    FakeBluesky::session("alice.test", "did:plc:alice", "access-1", "refresh-1");
// Same account as kSession with both tokens changed, so a check can tell which of the two sessions
// is in use.
inline const Json kRefreshed =
    FakeBluesky::session("alice.test", "did:plc:alice", "access-2", "refresh-2");

class BlueskyFixture : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return testing::run(loop, std::move(task));
  }
  template <class T>
  std::string failureOf(Task<T> task) {
    return testing::failureOf(loop, std::move(task));
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : fake.requests()) out.push_back(request.path);
    return out;
  }

  // Members are built from top to bottom and destroyed in reverse, so each must stand below those
  // it is constructed from: clock needs loop, client needs http and fake, and bluesky needs
  // client, storage and debug.
  ConsoleCapture console;
  asio::io_context loop;
  VirtualClock clock{loop};
  HttpClient http{loop.get_executor(), clock};
  FakeBluesky fake;
  TempDir dir;
  std::unique_ptr<CryptoService> crypto = initializedCrypto(loop);
  StorageService storage{dir.path(), *crypto};
  DebugService debug{clock};
  XrpcClient client{http, fake.url()};
  BlueskyService bluesky{client, storage, debug};
};

}  // namespace tarnel::testing
