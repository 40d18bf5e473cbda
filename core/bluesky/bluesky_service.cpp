#include "core/bluesky/bluesky_service.h"

#include <asio/this_coro.hpp>

#include "core/runtime/console.h"
#include "core/runtime/debug_service.h"
#include "core/runtime/event.h"
#include "core/storage/storage_service.h"

namespace tarnel {

namespace {

constexpr const char* kSource = "BlueskyService";

// A session we can work with; anything less is refused before it is stored or used.
void requireSessionFields(const Json& session) {
  for (const char* field : {"accessJwt", "refreshJwt", "handle", "did"})
    if (textAt(session, field).empty())
      throw Error("The service answered without a valid session (no " + std::string(field) + ")");
}

// A server may echo what it was sent; secrets must not travel on in an error text. One pass
// over the text, so neither an inserted marker nor an overlap of secrets is searched again.
std::string withoutSecrets(const std::string& text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view marker = "[redacted]";
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t longest = 0;
    for (const auto& secret : secrets)
      if (secret.size() > longest && text.compare(at, secret.size(), secret) == 0)
        longest = secret.size();
    if (longest) {
      out += marker;
      at += longest;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// The text of a failure, fit to show: only words the service wrote are searched for secrets;
// the client's own fixed texts stay exactly as they are.
std::string causeOf(const std::exception_ptr& failure, const std::vector<std::string>& secrets) {
  try {
    std::rethrow_exception(failure);
  } catch (const XrpcError& e) {
    if (e.fromService) return withoutSecrets(e.what(), secrets);
  } catch (...) {
  }
  return messageOf(failure);
}

std::string kindOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpNetworkError&) {
    return "NetworkError";
  } catch (...) {
    return "Error";
  }
}

}  // namespace

// The refresh in flight; every caller that joins it waits for `finished`.
struct BlueskyService::PendingRefresh {
  explicit PendingRefresh(asio::any_io_executor executor) : finished(std::move(executor)) {}
  Event finished;
  Json session;
  std::exception_ptr error;
};

BlueskyService::BlueskyService(XrpcClient& client, StorageService& storage, DebugService& debug)
    : client_(client), storage_(storage), debug_(debug) {}

BlueskyService::~BlueskyService() = default;

std::string BlueskyService::formEncode(const std::string& value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : value) {
    // ASCII by value: std::isalnum follows the locale (GTK sets the user's), and in a
    // single-byte locale it would let bytes of other scripts through unencoded.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Task<Json> BlueskyService::createSession(std::string identifier, std::string password) {
  try {
    // Built apart: GCC 12 cannot keep a braced list alive across a suspension.
    Json credentials = {{"identifier", identifier}, {"password", password}};
    Json session = co_await client_.post("com.atproto.server.createSession", std::move(credentials),
                                         {.timeout = callTimeout});
    requireSessionFields(session);
    co_await storage_.saveSession(session);
    client_.setAuthToken(textAt(session, "accessJwt"));
    session_ = session;
    co_return session;
  } catch (...) {
    rethrowIfCancelled();
    const auto cause = causeOf(std::current_exception(), {password});
    console::error("Failed to create session:", cause);
    throw Error("Login failed: " + cause);
  }
}

Task<Json> BlueskyService::refreshSession(Json session) {
  if (const auto pending = refreshPromise_) {
    co_await pending->finished.wait();  // a cancelled caller stops waiting, the refresh goes on
    if (pending->error) std::rethrow_exception(pending->error);
    co_return pending->session;
  }
  const auto pending = std::make_shared<PendingRefresh>(co_await asio::this_coro::executor);
  refreshPromise_ = pending;
  try {
    pending->session = co_await refreshOnce(std::move(session));
  } catch (...) {
    pending->error = std::current_exception();
  }
  if (refreshPromise_ == pending) refreshPromise_.reset();
  pending->finished.set();
  if (pending->error) std::rethrow_exception(pending->error);
  co_return pending->session;
}

Task<Json> BlueskyService::refreshOnce(Json session) {
  const auto refreshJwt = textAt(session, "refreshJwt");
  try {
    client_.setAuthToken(refreshJwt);
    Json fresh = co_await client_.post("com.atproto.server.refreshSession", nullptr,
                                       {.timeout = callTimeout});
    requireSessionFields(fresh);
    client_.setAuthToken(textAt(fresh, "accessJwt"));
    co_await storage_.saveSession(fresh);
    session_ = fresh;
    co_return fresh;
  } catch (...) {
    rethrowIfCancelled();
    console::error("Failed to refresh session:",
                   causeOf(std::current_exception(), {refreshJwt, textAt(session, "accessJwt")}));
    throw Error("Session refresh failed. Please login again.");
  }
}

void BlueskyService::onSessionRenewed(std::function<void(const Json&)> listener) {
  sessionListener_ = std::move(listener);
}

// Every token the service may have been sent on this session's behalf.
std::vector<std::string> BlueskyService::knownTokens() const {
  return {client_.authToken().value_or(""), textAt(session_, "accessJwt"),
          textAt(session_, "refreshJwt")};
}

// Access tokens expire after about two hours; the service then answers "ExpiredToken". The
// session is renewed once through the shared refresh and the call repeated once.
Task<Json> BlueskyService::getWithSession(std::string path) {
  const auto sentWith = client_.authToken();
  try {
    co_return co_await client_.get(path, {.timeout = callTimeout});
  } catch (const XrpcError& e) {
    if (e.status != 400 || e.name != "ExpiredToken" || session_.is_null()) throw;
  }
  co_await renewExpired(sentWith);
  co_return co_await client_.get(path, {.timeout = callTimeout});
}

Task<void> BlueskyService::renewExpired(std::optional<std::string> sentWith) {
  // Renewed already by another call since this one went out: its token is fresh.
  if (sentWith != textAt(session_, "accessJwt") && sentWith != textAt(session_, "refreshJwt"))
    co_return;
  std::exception_ptr failure;
  try {
    const Json fresh = co_await refreshSession(session_);
    if (sessionListener_) sessionListener_(fresh);
  } catch (...) {
    rethrowIfCancelled();
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The session cannot be renewed: sign out, as the refresh failure asks the user to.
  co_await logout();
  if (sessionListener_) sessionListener_(nullptr);
  std::rethrow_exception(failure);
}

Task<Json> BlueskyService::restoreSession() {
  try {
    const auto stored = co_await storage_.getSession();
    if (!stored || stored->is_null()) co_return nullptr;
    // A stored record without its tokens is as unreadable as a damaged one.
    requireSessionFields(*stored);
    client_.setAuthToken(textAt(*stored, "accessJwt"));
    session_ = *stored;
    try {
      co_return co_await refreshSession(*stored);
    } catch (...) {
      rethrowIfCancelled();
      co_return *stored;
    }
  } catch (...) {
    rethrowIfCancelled();
    console::error("Failed to restore session:", messageOf(std::current_exception()));
    co_return nullptr;
  }
}

Task<void> BlueskyService::logout() {
  session_ = nullptr;
  try {
    co_await storage_.clearSession();
    client_.setAuthToken(std::nullopt);
  } catch (const std::exception& e) {
    rethrowIfCancelled();
    console::error("Error during logout:", e.what());
  }
}

Task<Json> BlueskyService::getProfiles(std::vector<std::string> actors) {
  if (actors.empty()) co_return Json::array();
  if (actors.size() > maxProfilesPerRequest)
    throw Error("Cannot fetch more than 25 profiles at once");
  std::string path = "app.bsky.actor.getProfiles?";
  for (std::size_t i = 0; i < actors.size(); ++i)
    path += (i ? "&actors=" : "actors=") + formEncode(actors[i]);
  const auto secrets = knownTokens();
  try {
    const Json response = co_await getWithSession(path);
    if (response.is_object() && response.contains("profiles") && response["profiles"].is_array())
      co_return response["profiles"];
    co_return Json::array();
  } catch (...) {
    rethrowIfCancelled();
    console::error("Failed to fetch profiles:", causeOf(std::current_exception(), secrets));
    co_return Json::array();
  }
}

Task<Json> BlueskyService::searchPosts(std::string query, int limit,
                                       std::optional<std::string> cursor, SearchFilters filters) {
  Json request = {{"query", query}, {"limit", limit}};
  if (cursor) request["cursor"] = *cursor;
  if (!filters.empty()) request["filters"] = filters.toJson();
  debug_.apiLog(kSource, "searchPosts", request);
  const auto secrets = knownTokens();
  try {
    std::string path = "app.bsky.feed.searchPosts?q=" + formEncode(query) +
                       "&limit=" + std::to_string(limit) + filters.queryParameters();
    if (cursor) path += "&cursor=" + formEncode(*cursor);
    const Json response = co_await getWithSession(path);

    Json result = {{"posts", Json::array()}};
    if (response.is_object() && response.contains("posts") && response["posts"].is_array())
      for (const auto& post : response["posts"])
        if (post.is_object()) result["posts"].push_back(post);
    if (const auto next = textAt(response, "cursor"); !next.empty()) result["cursor"] = next;
    if (response.is_object() && response.contains("hitsTotal") && response["hitsTotal"].is_number())
      result["hitsTotal"] = response["hitsTotal"];
    debug_.apiLog(
        kSource, "searchPosts success",
        Json{{"posts", result["posts"].size()}, {"hasCursor", result.contains("cursor")}});
    co_return result;
  } catch (...) {
    rethrowIfCancelled();
    const auto failure = std::current_exception();
    const auto text = causeOf(failure, secrets);
    const auto kind = kindOf(failure);
    debug_.error(kSource, "searchPosts failed: " + kind + ": " + text,
                 Json{{"error", {{"name", kind}, {"message", text}}}, {"query", query}});
    throw Error("Search failed: " + text);
  }
}

}  // namespace tarnel
