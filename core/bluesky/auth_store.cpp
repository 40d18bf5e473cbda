/*
 * Publishes the sign-in state and runs the session operations of the service behind it. An action
 * starts with begin(), which raises the loading flag and drops the old error, then awaits the
 * service and records the outcome. The service can also renew or end the session during some other
 * call, and reports that through a listener.
 */
#include "core/bluesky/auth_store.h"

#include "core/runtime/error.h"

namespace tarnel {

AuthStore::AuthStore(BlueskyService& bluesky, XrpcClient& client)
    : StoreOf("AuthStore"), bluesky_(bluesky), client_(client) {
  field("session", &State::session, [this] { return visibleSession(); });
  derived("isLoggedIn", {"session"}, [this] { return isLoggedIn(); });
  field("authLoading", &State::authLoading);
  field("authError", &State::authError);
  field("sessionKey", &State::sessionKey);
  action("login", &AuthStore::login);
  action("logout", &AuthStore::logout);
  action("restoreLogin", &AuthStore::restoreLogin);
  action("clearAuthError", &AuthStore::clearAuthError);
  bluesky_.onSessionRenewed([this](const Json& session) { renewed(session); });
}

// The listener captures this, so it is removed here; the service must outlive the store.
AuthStore::~AuthStore() { bluesky_.onSessionRenewed(nullptr); }

// An expired access token was renewed during a call, or could not be and the user is signed out.
void AuthStore::renewed(const Json& session) {
  // After a renewal the client needs no token from here: refreshOnce() set the new one before the
  // listener runs.
  state_.session = session;
  changed(&State::session);
  if (session.is_null()) {
    state_.authError = "Session refresh failed. Please login again.";
    changed(&State::authError);
  }
}

// The page shows who is signed in; the tokens stay in the core.
Json AuthStore::visibleSession() const {
  Json visible = state_.session;
  // A null session stays null, which tells the page that nobody is signed in.
  if (visible.is_object()) {
    visible.erase("accessJwt");
    visible.erase("refreshJwt");
  }
  return visible;
}

void AuthStore::begin() {
  state_.authLoading = true;
  state_.authError.reset();
  changed(&State::authLoading);
  changed(&State::authError);
}

// One flag for all actions: when two overlap, it turns false as soon as the first ends.
void AuthStore::end() {
  state_.authLoading = false;
  changed(&State::authLoading);
}

void AuthStore::adopt(Json session) {
  state_.session = std::move(session);
  // Read from state_, since session was moved from. The session must be an object, as value()
  // throws on null. After a restore whose refresh failed, the client may still hold the refresh
  // token, and this puts the access token back.
  client_.setAuthToken(state_.session.value("accessJwt", std::string()));
  changed(&State::session);
}

Task<void> AuthStore::login(std::string identifier, std::string password) {
  begin();
  try {
    adopt(co_await bluesky_.createSession(std::move(identifier), std::move(password)));
  } catch (...) {
    // Comes before the cancellation check, so a cancelled login lowers the flag too, but records
    // no authError.
    end();
    rethrowIfCancelled();
    state_.authError = messageOf(std::current_exception());
    changed(&State::authError);
    throw;
  }
  end();
}

Task<void> AuthStore::logout() {
  begin();
  try {
    co_await bluesky_.logout();
    state_.session = nullptr;
    // Needed although the service clears the token as well: it skips that step when clearing the
    // stored session throws, and only logs the failure.
    client_.setAuthToken(std::nullopt);
    changed(&State::session);
  } catch (const std::exception& e) {
    rethrowIfCancelled();
    state_.authError = e.what();
    changed(&State::authError);
  }
  end();
}

Task<bool> AuthStore::restoreLogin() {
  begin();
  bool restored = false;
  try {
    Json session = co_await bluesky_.restoreSession();
    // Null also stands for a stored session that could not be read, so that case returns false
    // without an authError.
    if (!session.is_null()) {
      adopt(std::move(session));
      restored = true;
    }
  } catch (...) {
    end();
    rethrowIfCancelled();
    state_.authError = messageOf(std::current_exception());
    changed(&State::authError);
    co_return false;
  }
  end();
  co_return restored;
}

void AuthStore::setSessionKey(SessionKey key) {
  state_.sessionKey = key == SessionKey::Keyring ? "keyring" : "device";
  changed(&State::sessionKey);
}

void AuthStore::clearAuthError() {
  state_.authError.reset();
  changed(&State::authError);
}

}  // namespace tarnel
