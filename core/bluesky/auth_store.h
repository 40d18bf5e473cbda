#pragma once
#include <optional>
#include <string>

#include "core/bluesky/bluesky_service.h"
#include "core/bluesky/xrpc_client.h"
#include "core/storage/crypto_service.h"
#include "core/store/store.h"

namespace tarnel {

// The observable sign-in state. Its actions wrap the session operations and keep the client's
// token equal to the current session's access token. The page sees the session without its
// tokens.
class AuthStore final : public Store {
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

  // The whole session, tokens included; for the core only.
  const Json& session() const { return session_; }
  bool isLoggedIn() const { return !session_.is_null(); }
  bool authLoading() const { return authLoading_; }
  const std::optional<std::string>& authError() const { return authError_; }

 private:
  void begin();
  void end();
  void adopt(Json session);
  Json visibleSession() const;
  void renewed(const Json& session);

  BlueskyService& bluesky_;
  XrpcClient& client_;
  Json session_;
  bool authLoading_ = false;
  std::optional<std::string> authError_;
  std::optional<std::string> sessionKey_;  // "keyring" or "device"; none until known
  Field sessionField_, authLoadingField_, authErrorField_, sessionKeyField_;
};

}  // namespace tarnel
