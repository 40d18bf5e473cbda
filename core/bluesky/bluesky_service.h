#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bluesky/search_filters.h"
#include "core/bluesky/xrpc_client.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/json.h"
#include "core/runtime/task.h"

namespace tarnel {

class StorageService;
class DebugService;

// Every operation on the Bluesky service: sign-in, refresh, restore, sign-out, profiles and
// the post search. Keeps the client's token in step with the stored session.
class BlueskyService {
 public:
  static constexpr milliseconds callTimeout{30000};
  static constexpr std::size_t maxProfilesPerRequest = 25;

  BlueskyService(XrpcClient& client, StorageService& storage, DebugService& debug);
  ~BlueskyService();

  // The Session record; raises "Login failed: <cause>".
  Task<Json> createSession(std::string identifier, std::string password);
  // Single-flight: overlapping calls share one request and its result.
  Task<Json> refreshSession(Json session);
  // The stored session, refreshed when possible; null when none is stored. Never raises.
  Task<Json> restoreSession();
  // Forgets the stored session and the token; sends nothing. Never raises.
  Task<void> logout();
  // Profile views of at most 25 actors; an empty list on failure.
  Task<Json> getProfiles(std::vector<std::string> actors);
  // {posts, cursor?, hitsTotal?}, newest first unless the filters ask for the top posts;
  // raises "Search failed: <cause>".
  Task<Json> searchPosts(std::string query, int limit = 25,
                         std::optional<std::string> cursor = std::nullopt,
                         SearchFilters filters = {});

  // Told when an expired access token made the service renew the session (the new Session),
  // or sign the user out because that renewal failed (null).
  void onSessionRenewed(std::function<void(const Json&)> listener);

  // application/x-www-form-urlencoded form of a query value, the same in every locale.
  static std::string formEncode(const std::string& value);

 private:
  struct PendingRefresh;
  Task<Json> refreshOnce(Json session);
  // A GET with the session's token; see the .cpp for the expired-token renewal.
  Task<Json> getWithSession(std::string path);
  Task<void> renewExpired(std::optional<std::string> sentWith);
  std::vector<std::string> knownTokens() const;

  XrpcClient& client_;
  StorageService& storage_;
  DebugService& debug_;
  std::shared_ptr<PendingRefresh> refreshPromise_;
  Json session_;  // the session of the calls: signed in, restored or renewed; null when none
  std::function<void(const Json&)> sessionListener_;
};

}  // namespace tarnel
