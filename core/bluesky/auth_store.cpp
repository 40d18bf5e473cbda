#include "core/bluesky/auth_store.h"

#include "core/runtime/error.h"

namespace tarnel {

AuthStore::AuthStore(BlueskyService& bluesky, XrpcClient& client)
    : Store("AuthStore"), bluesky_(bluesky), client_(client) {
  action("login", {ArgSpec{ArgKind::String}, ArgSpec{ArgKind::String}},
         [this](const Json& args) -> Task<Json> {
           co_await login(args[0].get<std::string>(), args[1].get<std::string>());
           co_return nullptr;
         });
  action("logout", {}, [this](const Json&) -> Task<Json> {
    logout();
    co_return nullptr;
  });
  action("restoreLogin", {},
         [this](const Json&) -> Task<Json> { co_return Json(co_await restoreLogin()); });
  action("clearAuthError", {}, [this](const Json&) -> Task<Json> {
    clearAuthError();
    co_return nullptr;
  });
  bluesky_.onSessionRenewed([this](const Json& session) { renewed(session); });
}

AuthStore::~AuthStore() { bluesky_.onSessionRenewed(nullptr); }

// An expired access token was renewed during a call, or could not be and the user is signed out.
void AuthStore::renewed(const Json& session) {
  session_ = session;
  if (session.is_null()) authError_ = "Session refresh failed. Please login again.";
  changed();
}

Json AuthStore::state() const {
  // The page shows who is signed in; the tokens stay in the core.
  Json visible = session_;
  if (visible.is_object()) {
    visible.erase("accessJwt");
    visible.erase("refreshJwt");
  }
  return {{"session", visible},
          {"isLoggedIn", isLoggedIn()},
          {"authLoading", authLoading_},
          {"authError", authError_ ? Json(*authError_) : Json(nullptr)}};
}

void AuthStore::begin() {
  authLoading_ = true;
  authError_.reset();
  changed();
}

// One flag for all actions: when two overlap, it turns false as soon as the first ends.
void AuthStore::end() {
  authLoading_ = false;
  changed();
}

void AuthStore::adopt(Json session) {
  session_ = std::move(session);
  client_.setAuthToken(session_.value("accessJwt", std::string()));
}

Task<void> AuthStore::login(std::string identifier, std::string password) {
  begin();
  try {
    adopt(co_await bluesky_.createSession(std::move(identifier), std::move(password)));
  } catch (...) {
    end();
    rethrowIfCancelled();
    authError_ = messageOf(std::current_exception());
    changed();
    throw;
  }
  end();
}

void AuthStore::logout() {
  begin();
  try {
    bluesky_.logout();
    session_ = nullptr;
    client_.setAuthToken(std::nullopt);
  } catch (const std::exception& e) {
    authError_ = e.what();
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
    changed();
    co_return false;
  }
  end();
  co_return restored;
}

void AuthStore::clearAuthError() {
  authError_.reset();
  changed();
}

}  // namespace tarnel
