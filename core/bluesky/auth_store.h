#pragma once
#include <optional>
#include <string>

#include "core/bluesky/bluesky_service.h"
#include "core/bluesky/xrpc_client.h"
#include "core/storage/crypto_service.h"
#include "core/store/store.h"

namespace tarnel {

struct AuthState {
  Json session;  // whole, tokens included; the page sees it without them
  bool authLoading = false;
  std::optional<std::string> authError;
  std::optional<std::string> sessionKey;  // "keyring" or "device"; none until known
};

// The observable sign-in state. Its actions wrap the session operations and keep the client's
// token equal to the current session's access token. The page sees the session without its
// tokens.
class AuthStore final : public StoreOf<AuthState> {
 public:
  AuthStore(BlueskyService& bluesky, XrpcClient& client);
  ~AuthStore() override;

  // Raises the failure again after recording it in authError.
  Task<void> login(std::string identifier, std::string password);
  Task<void> logout();
  // True when a stored session was restored.
  Task<bool> restoreLogin();
  void clearAuthError();
  // Where the key that seals the stored session lives, for the account section.
  void setSessionKey(SessionKey key);

  bool isLoggedIn() const { return !state_.session.is_null(); }

 private:
  void begin();
  void end();
  void adopt(Json session);
  Json visibleSession() const;
  void renewed(const Json& session);

  BlueskyService& bluesky_;
  XrpcClient& client_;
};

}  // namespace tarnel
