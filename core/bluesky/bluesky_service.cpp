#include "core/bluesky/bluesky_service.h"

#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/runtime/console.h"
#include "core/storage/debug_service.h"
#include "core/storage/storage_service.h"

namespace tarnel {

namespace {

constexpr const char* kSource = "BlueskyService";

std::string textField(const Json& record, const char* name) {
  if (!record.is_object()) return {};
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A session we can work with; anything less is refused before it is stored or used.
void requireSessionFields(const Json& session) {
  for (const char* field : {"accessJwt", "refreshJwt", "handle", "did"})
    if (textField(session, field).empty())
      throw Error("The service answered without a valid session (no " + std::string(field) + ")");
}

// A server may echo what it was sent; secrets must not travel on in an error text.
std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "[redacted]");
  }
  return text;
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

namespace {

// The cancellation inside a failure; a cancelled wait on two things at once (a request and its
// time limit) reports both branches together.
std::exception_ptr cancellationIn(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return failure;
  } catch (const asio::multiple_exceptions& e) {
    return cancellationIn(e.first_exception());
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

void rethrowIfCancelled() {
  if (const auto cancellation = cancellationIn(std::current_exception()))
    std::rethrow_exception(cancellation);
}

// The refresh in flight; its timer is cancelled when the refresh ends, waking every waiter.
struct BlueskyService::PendingRefresh {
  explicit PendingRefresh(asio::any_io_executor executor)
      : finished(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer finished;
  bool done = false;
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
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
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
    client_.setAuthToken(textField(session, "accessJwt"));
    co_return session;
  } catch (...) {
    rethrowIfCancelled();
    const auto cause = withoutSecrets(messageOf(std::current_exception()), {password});
    console::error("Failed to create session:", cause);
    throw Error("Login failed: " + cause);
  }
}

Task<Json> BlueskyService::refreshSession(Json session) {
  if (const auto pending = refreshPromise_) {
    try {
      co_await pending->finished.async_wait(use_awaitable);
    } catch (const std::system_error&) {
      if (!pending->done) throw;  // this caller was cancelled
    }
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
  pending->done = true;
  if (refreshPromise_ == pending) refreshPromise_.reset();
  pending->finished.cancel();
  if (pending->error) std::rethrow_exception(pending->error);
  co_return pending->session;
}

Task<Json> BlueskyService::refreshOnce(Json session) {
  const auto refreshJwt = textField(session, "refreshJwt");
  try {
    client_.setAuthToken(refreshJwt);
    Json fresh = co_await client_.post("com.atproto.server.refreshSession", nullptr,
                                       {.timeout = callTimeout});
    requireSessionFields(fresh);
    client_.setAuthToken(textField(fresh, "accessJwt"));
    co_await storage_.saveSession(fresh);
    co_return fresh;
  } catch (...) {
    rethrowIfCancelled();
    console::error("Failed to refresh session:",
                   withoutSecrets(messageOf(std::current_exception()),
                                  {refreshJwt, textField(session, "accessJwt")}));
    throw Error("Session refresh failed. Please login again.");
  }
}

Task<Json> BlueskyService::restoreSession() {
  try {
    const auto stored = co_await storage_.getSession();
    if (!stored || stored->is_null()) co_return nullptr;
    // A stored record without its tokens is as unreadable as a damaged one.
    requireSessionFields(*stored);
    client_.setAuthToken(textField(*stored, "accessJwt"));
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
  try {
    const Json response = co_await client_.get(path, {.timeout = callTimeout});
    if (response.is_object() && response.contains("profiles") && response["profiles"].is_array())
      co_return response["profiles"];
    co_return Json::array();
  } catch (...) {
    rethrowIfCancelled();
    console::error("Failed to fetch profiles:", messageOf(std::current_exception()));
    co_return Json::array();
  }
}

Task<Json> BlueskyService::searchPosts(std::string query, int limit,
                                       std::optional<std::string> cursor) {
  Json request = {{"query", query}, {"limit", limit}};
  if (cursor) request["cursor"] = *cursor;
  debug_.apiLog(kSource, "searchPosts", request);
  try {
    std::string path = "app.bsky.feed.searchPosts?q=" + formEncode(query) +
                       "&limit=" + std::to_string(limit) + "&sort=latest";
    if (cursor) path += "&cursor=" + formEncode(*cursor);
    const Json response = co_await client_.get(path, {.timeout = callTimeout});

    Json result = {{"posts", Json::array()}};
    if (response.is_object() && response.contains("posts") && response["posts"].is_array())
      for (const auto& post : response["posts"])
        if (post.is_object()) result["posts"].push_back(post);
    if (const auto next = textField(response, "cursor"); !next.empty()) result["cursor"] = next;
    if (response.is_object() && response.contains("hitsTotal") && response["hitsTotal"].is_number())
      result["hitsTotal"] = response["hitsTotal"];
    debug_.apiLog(
        kSource, "searchPosts success",
        Json{{"posts", result["posts"].size()}, {"hasCursor", result.contains("cursor")}});
    co_return result;
  } catch (...) {
    rethrowIfCancelled();
    const auto failure = std::current_exception();
    const auto text = messageOf(failure);
    const auto kind = kindOf(failure);
    debug_.error(kSource, "searchPosts failed: " + kind + ": " + text,
                 Json{{"error", {{"name", kind}, {"message", text}}}, {"query", query}});
    throw Error("Search failed: " + text);
  }
}

}  // namespace tarnel
