#include "core/bluesky/auth_store.h"

#include "core/runtime/error.h"

namespace tarnel {

AuthStore::AuthStore(BlueskyService& bluesky, XrpcClient& client)
    : Store("AuthStore"), bluesky_(bluesky), client_(client) {
  sessionField_ = field("session", [this] { return visibleSession(); });
  derived("isLoggedIn", {sessionField_}, [this] { return isLoggedIn(); });
  authLoadingField_ = field("authLoading", &AuthStore::authLoading_);
  authErrorField_ = field("authError", &AuthStore::authError_);
  sessionKeyField_ = field("sessionKey", &AuthStore::sessionKey_);
  action("login", &AuthStore::login);
  action("logout", &AuthStore::logout);
  action("restoreLogin", &AuthStore::restoreLogin);
  action("clearAuthError", &AuthStore::clearAuthError);
  bluesky_.onSessionRenewed([this](const Json& session) { renewed(session); });
}

AuthStore::~AuthStore() { bluesky_.onSessionRenewed(nullptr); }

// An expired access token was renewed during a call, or could not be and the user is signed out.
void AuthStore::renewed(const Json& session) {
  session_ = session;
  changed(sessionField_);
  if (session.is_null()) {
    authError_ = "Session refresh failed. Please login again.";
    changed(authErrorField_);
  }
}

// The page shows who is signed in; the tokens stay in the core.
Json AuthStore::visibleSession() const {
  Json visible = session_;
  if (visible.is_object()) {
    visible.erase("accessJwt");
    visible.erase("refreshJwt");
  }
  return visible;
}

void AuthStore::begin() {
  authLoading_ = true;
  authError_.reset();
  changed(authLoadingField_);
  changed(authErrorField_);
}

// One flag for all actions: when two overlap, it turns false as soon as the first ends.
void AuthStore::end() {
  authLoading_ = false;
  changed(authLoadingField_);
}

void AuthStore::adopt(Json session) {
  session_ = std::move(session);
  client_.setAuthToken(session_.value("accessJwt", std::string()));
  changed(sessionField_);
}

Task<void> AuthStore::login(std::string identifier, std::string password) {
  begin();
  try {
    adopt(co_await bluesky_.createSession(std::move(identifier), std::move(password)));
  } catch (...) {
    end();
    rethrowIfCancelled();
    authError_ = messageOf(std::current_exception());
    changed(authErrorField_);
    throw;
  }
  end();
}

Task<void> AuthStore::logout() {
  begin();
  try {
    co_await bluesky_.logout();
    session_ = nullptr;
    client_.setAuthToken(std::nullopt);
    changed(sessionField_);
  } catch (const std::exception& e) {
    rethrowIfCancelled();
    authError_ = e.what();
    changed(authErrorField_);
  }
  end();
}

Task<bool> AuthStore::restoreLogin() {
  begin();
  bool restored = false;
  try {
    Json session = co_await bluesky_.restoreSession();
    if (!session.is_null()) {
      adopt(std::move(session));
      restored = true;
    }
  } catch (...) {
    end();
    rethrowIfCancelled();
    authError_ = messageOf(std::current_exception());
    changed(authErrorField_);
    co_return false;
  }
  end();
  co_return restored;
}

void AuthStore::setSessionKey(SessionKey key) {
  sessionKey_ = key == SessionKey::Keyring ? "keyring" : "device";
  changed(sessionKeyField_);
}

void AuthStore::clearAuthError() {
  authError_.reset();
  changed(authErrorField_);
}

}  // namespace tarnel
