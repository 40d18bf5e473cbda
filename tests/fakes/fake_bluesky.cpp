/*
 * Stands in for the Bluesky service on a loopback port, answering HTTP requests from scripts or
 * from a small model of accounts, posts and profiles. Each request is recorded first, then
 * answered by the next script queued for its path, else by the model, else with 501. A script can
 * also delay an answer, hold it until release() or stall it after its first byte. Server threads
 * and the test share the state under one mutex, and one condition variable wakes the waiting
 * requests. With the control API enabled, paths starting with "/__" drive the same functions over
 * HTTP.
 */
#include "tests/fakes/fake_bluesky.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace tarnel::testing {

using json = nlohmann::ordered_json;

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which the
// bytes of non-ASCII text can be where char is signed.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Cuts the last copy to fit: "abc" to 7 bytes gives "abcabca". An empty pattern becomes a space,
// since appending nothing would never end the loop.
std::string repeatTo(const std::string& pattern, std::size_t size) {
  const std::string unit = pattern.empty() ? std::string(" ") : pattern;
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += unit.substr(0, size - out.size());
  return out;
}

// application/x-www-form-urlencoded: "+" is a space, so a literal plus must come as %2B.
std::string formDecode(const std::string& text) {
  std::string out;
  // A percent sign without two hex digits after it is kept as it stands: "100%" stays "100%",
  // while "%2B" becomes "+". The 0xff masks keep the argument of isxdigit non-negative.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1] & 0xff) &&
               std::isxdigit(text[i + 2] & 0xff)) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Keeps repeated names, in order, because tag and actors may come several times. "a=1&&b" gives
// ("a", "1") and ("b", ""): empty fields are skipped, and a name without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> queryParams(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    const auto end = std::min(query.find('&', start), query.size());
    // Splits before decoding, so an encoded "%26" or "%3D" inside a value is not taken for a
    // separator.
    const auto field = query.substr(start, end - start);
    const auto equals = field.find('=');
    if (!field.empty())
      params.emplace_back(formDecode(field.substr(0, equals)),
                          equals == std::string::npos ? "" : formDecode(field.substr(equals + 1)));
    // The last field ends at query.size(), so this steps past the end and stops the loop.
    start = end + 1;
  }
  return params;
}

// Returns the first value of a repeated name; callers that need all of them walk the list
// themselves.
std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& params,
                                 const std::string& name) {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return std::nullopt;
}

// The post search's narrowing as the service reads it: times compared as ISO texts of the
// same form, handles and DIDs exactly, language, link domain and hashtags without case.
bool matchesSearch(const json& post, const std::string& query,
                   const std::vector<std::pair<std::string, std::string>>& params,
                   const std::vector<std::string>& tags) {
  const json record = post.value("record", json::object());
  // The query and the tags must arrive in lower case already, as only the post's side is lowered
  // here.
  const std::string text = lowerCase(record.value("text", ""));
  if (text.find(query) == std::string::npos) return false;
  const std::string time = post.value("indexedAt", "");
  // The range includes since and excludes until. A post without indexedAt has an empty time, which
  // sorts before any other text, so a non-empty since leaves it out.
  if (const auto since = param(params, "since"); since && time < *since) return false;
  if (const auto until = param(params, "until"); until && time >= *until) return false;
  const json author = post.value("author", json::object());
  if (const auto who = param(params, "author");
      who && *who != author.value("handle", "") && *who != author.value("did", ""))
    return false;
  if (const auto mentioned = param(params, "mentions");
      mentioned && text.find("@" + lowerCase(*mentioned)) == std::string::npos)
    return false;
  if (const auto lang = param(params, "lang")) {
    // A post that lists no languages fails any language filter, because none_of is true for an
    // empty list.
    const json langs = record.value("langs", json::array());
    if (std::none_of(langs.begin(), langs.end(), [&](const json& l) {
          return l.is_string() && lowerCase(l.get<std::string>()) == lowerCase(*lang);
        }))
      return false;
  }
  if (const auto domain = param(params, "domain");
      domain && text.find(lowerCase(*domain)) == std::string::npos)
    return false;
  for (const auto& tag : tags)
    if (text.find("#" + tag) == std::string::npos) return false;
  return true;
}

ScriptedResponse xrpcError(int status, const std::string& name, const std::string& message) {
  return ScriptedResponse::withJson(status, {{"error", name}, {"message", message}});
}

}  // namespace

// Compares names without case, as HTTP header names are, and returns the first match.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (lowerCase(key) == lowerCase(name)) return value;
  return std::nullopt;
}

json RecordedRequest::toJson() const {
  json headerObject = json::object();
  // Names are lowered so that readers can look them up in one form. Headers whose names then
  // coincide share one key, and the last value stays.
  for (const auto& [key, value] : headers) headerObject[lowerCase(key)] = value;
  return {{"method", method},
          {"path", path},
          {"query", query},
          {"headers", headerObject},
          {"body", body}};
}

ScriptedResponse ScriptedResponse::withJson(int status, const nlohmann::ordered_json& body) {
  ScriptedResponse response;
  response.status = status;
  response.body = body.dump();
  return response;
}

// Missing keys take their defaults, while a key with a value of the wrong type throws; through the
// control API that becomes a 400 answer.
ScriptedResponse ScriptedResponse::fromJson(const nlohmann::ordered_json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("a script entry must be an object");
  ScriptedResponse response;
  response.status = entry.value("status", 200);
  // "text" is sent raw and wins over "body", which is sent as JSON: {"text": "hi"} sends hi,
  // {"body": "hi"} sends "hi" with its quotes.
  if (entry.contains("text")) {
    response.body = entry["text"].get<std::string>();
    response.contentType = "text/plain";
  } else if (entry.contains("body")) {
    response.body = entry["body"].dump();
  }
  // Read after the branch above so that an explicit contentType overrides the text/plain set for
  // "text".
  response.contentType = entry.value("contentType", response.contentType);
  const json headers = entry.value("headers", json::object());
  for (const auto& [name, value] : headers.items())
    response.headers.emplace_back(name, value.get<std::string>());
  response.delayMs = entry.value("delayMs", 0);
  response.hold = entry.value("hold", false);
  response.stallAfterHead = entry.value("stallAfterHead", false);
  response.repeatBodyTo = entry.value("repeatBodyTo", std::size_t{0});
  response.repeat = entry.value("repeat", false);
  response.asService = entry.value("asService", false);
  return response;
}

json FakeBluesky::session(const std::string& handle, const std::string& did,
                          const std::string& accessJwt, const std::string& refreshJwt) {
  return {{"did", did},
          {"handle", handle},
          {"email", handle + "@example.test"},
          {"accessJwt", accessJwt},
          {"refreshJwt", refreshJwt},
          {"active", true}};
}

FakeBluesky::FakeBluesky(int port) {
  // One handler takes all paths of these methods, so routing, recording and the 501 answer all
  // happen in handle().
  server_ = std::make_unique<LoopbackServer>(port, "fake Bluesky", [this](httplib::Server& server) {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      handle(request, response);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
  });
}

FakeBluesky::~FakeBluesky() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a waiting request cannot check its condition, miss the change
    // and then sleep through the notification. The wake-up comes before stop() because a held
    // request would otherwise wait for a release that no longer comes.
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
}

// Scripts are looked up by the full request path, so a bare method name gets the prefix:
// "app.bsky.feed.searchPosts" becomes "/xrpc/app.bsky.feed.searchPosts".
std::string FakeBluesky::normalPath(const std::string& path) {
  return path.starts_with("/") ? path : "/xrpc/" + path;
}

void FakeBluesky::script(const std::string& path, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  // Answers for one path are used in the order they were scripted.
  scripts_[normalPath(path)].push_back(std::move(response));
}

void FakeBluesky::scriptJson(const std::string& path, int status, const json& body) {
  script(path, ScriptedResponse::withJson(status, body));
}

void FakeBluesky::release() {
  {
    std::lock_guard lock(mutex_);
    // A counter rather than a flag: it frees the requests that saw an older number, while one
    // arriving later waits for the next release.
    ++releases_;
  }
  wake_.notify_all();
}

// Clears only scripts and recordings. Accounts, posts, profiles, issued tokens and the clock stay,
// and held requests go on waiting.
void FakeBluesky::reset() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
  requests_.clear();
}

std::vector<RecordedRequest> FakeBluesky::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeBluesky::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeBluesky::enableControlApi() { controlApi_ = true; }

void FakeBluesky::addAccount(const std::string& handle, const std::string& did,
                             const std::string& password) {
  std::lock_guard lock(mutex_);
  // The first account switches the modelled service on; without one, behave() answers nothing.
  accounts_.push_back({handle, did, password});
}

void FakeBluesky::addPost(const json& post) {
  std::lock_guard lock(mutex_);
  posts_.push_back(post);
}

void FakeBluesky::addProfile(const json& profile) {
  std::lock_guard lock(mutex_);
  profiles_.push_back(profile);
}

void FakeBluesky::advanceClock(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  // Token age is measured on this clock, so a test can expire a token without waiting in real
  // time.
  now_ += by;
}

// The caller must hold mutex_. Earlier tokens are not withdrawn, so a refresh leaves the old pair
// usable until it expires. The result is null if no account has the DID.
json FakeBluesky::issueSession(const std::string& did) {
  const auto number = std::to_string(++tokensIssued_);
  const std::string access = "fake-access-" + number, refresh = "fake-refresh-" + number;
  tokens_[access] = {"access", did, now_};
  tokens_[refresh] = {"refresh", did, now_};
  for (const auto& account : accounts_)
    if (account.did == did) return session(account.handle, did, access, refresh);
  return nullptr;
}

// Gives the DID of the token's owner, or the error answer to send in its place. The caller must
// hold mutex_. An access token is refused where a refresh token is asked for, and the other way
// round.
std::variant<std::string, ScriptedResponse> FakeBluesky::bearer(const httplib::Request& request,
                                                                const std::string& kind) {
  const auto header = request.get_header_value("Authorization");
  if (!header.starts_with("Bearer "))
    return xrpcError(401, "AuthenticationRequired", "Authentication Required");
  const auto token = tokens_.find(header.substr(7));
  if (token == tokens_.end()) return xrpcError(400, "InvalidToken", "Token could not be verified");
  if (token->second.kind != kind) return xrpcError(400, "InvalidToken", "Bad token scope");
  const auto lifetime = kind == "access" ? accessTokenLifetime : refreshTokenLifetime;
  // A token is already expired when its age equals the lifetime.
  if (now_ - token->second.issuedAt >= lifetime)
    return xrpcError(400, "ExpiredToken", "Token has expired");
  return token->second.did;
}

std::optional<ScriptedResponse> FakeBluesky::behave(const httplib::Request& request,
                                                    const std::string& query) {
  // Held for the whole answer, as bearer() and issueSession() use the shared state without
  // locking. Nothing called from here may lock mutex_ again.
  std::lock_guard lock(mutex_);
  if (accounts_.empty()) return std::nullopt;
  const auto params = queryParams(query);
  const auto& path = request.path;

  if (path == "/xrpc/com.atproto.server.createSession") {
    // The false turns parse exceptions off: a malformed body becomes a discarded value, which is
    // no object, so the lookups below read it as empty text.
    const json body = json::parse(request.body, nullptr, false);
    const auto text = [&](const char* name) {
      return body.is_object() && body.contains(name) && body[name].is_string()
                 ? body[name].get<std::string>()
                 : std::string();
    };
    for (const auto& account : accounts_)
      if ((account.handle == text("identifier") || account.did == text("identifier")) &&
          account.password == text("password"))
        return ScriptedResponse::withJson(200, issueSession(account.did));
    return xrpcError(401, "AuthenticationRequired", "Invalid identifier or password");
  }

  if (path == "/xrpc/com.atproto.server.refreshSession") {
    const auto who = bearer(request, "refresh");
    if (const auto* refusal = std::get_if<ScriptedResponse>(&who)) return *refusal;
    return ScriptedResponse::withJson(200, issueSession(std::get<std::string>(who)));
  }

  if (path == "/xrpc/app.bsky.feed.searchPosts") {
    const auto who = bearer(request, "access");
    if (const auto* refusal = std::get_if<ScriptedResponse>(&who)) return *refusal;
    const auto q = param(params, "q");
    if (!q) return xrpcError(400, "InvalidRequest", "Params must have the property \"q\"");
    long limit = 25;
    if (const auto text = param(params, "limit")) {
      char* end = nullptr;
      limit = std::strtol(text->c_str(), &end, 10);
      // *end is non-zero if anything follows the number, so "10x" is refused instead of being read
      // as 10.
      if (text->empty() || *end)
        return xrpcError(400, "InvalidRequest", "limit must be an integer");
      if (limit > 100) return xrpcError(400, "InvalidRequest", "limit can not be greater than 100");
      if (limit < 1) return xrpcError(400, "InvalidRequest", "limit can not be less than 1");
    }
    // The cursor is the number of matches already passed, in decimal. With 30 matches and a limit
    // of 25, the first page returns "25", the second holds 5 posts and returns "30", and a third
    // is empty and has no cursor.
    std::size_t offset = 0;
    if (const auto cursor = param(params, "cursor")) {
      char* end = nullptr;
      offset = std::strtoul(cursor->c_str(), &end, 10);
      if (cursor->empty() || *end) return xrpcError(400, "InvalidRequest", "Malformed cursor");
    }
    const auto sort = param(params, "sort").value_or("latest");
    if (sort != "latest" && sort != "top")
      return xrpcError(400, "InvalidRequest", "Invalid sort: " + sort);
    std::vector<std::string> tags;
    for (const auto& [key, value] : params)
      if (key == "tag") tags.push_back(lowerCase(value));
    std::vector<json> matches;
    for (const auto& post : posts_)
      if (matchesSearch(post, lowerCase(*q), params, tags)) matches.push_back(post);
    // Posts with equal likes keep the order they were added in, which a stable sort guarantees.
    // For "latest" nothing is sorted, so the order of the addPost() calls decides.
    if (sort == "top")
      std::stable_sort(matches.begin(), matches.end(), [](const json& a, const json& b) {
        return a.value("likeCount", 0) > b.value("likeCount", 0);
      });
    json page = json::array();
    for (std::size_t i = offset; i < matches.size() && page.size() < std::size_t(limit); ++i)
      page.push_back(matches[i]);
    json body = {{"posts", page}, {"hitsTotal", matches.size()}};
    // Like the real service, a cursor comes back with every page, the last one included.
    if (!page.empty()) body["cursor"] = std::to_string(offset + page.size());
    return ScriptedResponse::withJson(200, body);
  }

  if (path == "/xrpc/app.bsky.actor.getProfiles") {
    const auto who = bearer(request, "access");
    if (const auto* refusal = std::get_if<ScriptedResponse>(&who)) return *refusal;
    std::vector<std::string> actors;
    for (const auto& [key, value] : params)
      if (key == "actors") actors.push_back(value);
    if (actors.empty())
      return xrpcError(400, "InvalidRequest", "Params must have the property \"actors\"");
    if (actors.size() > 25)
      return xrpcError(400, "InvalidRequest", "actors must not have more than 25 elements");
    // Profiles follow the order of the actors asked for, and an actor without a profile is left
    // out with no error.
    json found = json::array();
    for (const auto& actor : actors)
      for (const auto& profile : profiles_)
        if (profile.value("handle", "") == actor || profile.value("did", "") == actor)
          found.push_back(profile);
    return ScriptedResponse::withJson(200, {{"profiles", found}});
  }
  return std::nullopt;
}

// Returns false if the server is stopping, in which case no scripted answer may be sent. A delay
// runs out before a hold begins, and release() does not shorten it.
bool FakeBluesky::waitFor(const ScriptedResponse& scripted, std::uint64_t releasesSeen) {
  std::unique_lock lock(mutex_);
  if (scripted.delayMs > 0)
    wake_.wait_for(lock, std::chrono::milliseconds(scripted.delayMs), [&] { return stopping_; });
  // releasesSeen dates from when the request was recorded, so a release() that came during the
  // delay already counts.
  if (scripted.hold) wake_.wait(lock, [&] { return stopping_ || releases_ != releasesSeen; });
  return !stopping_;
}

void FakeBluesky::handle(const httplib::Request& request, httplib::Response& response) {
  // Control requests are handled before recording, so they never show up in requests() or use up a
  // script.
  if (controlApi_ && request.path.starts_with("/__")) {
    try {
      if (request.path == "/__script" && request.method == "POST") {
        const json body = json::parse(request.body);
        // Takes one entry or an array of them. If a later entry is invalid the answer is 400, but
        // the entries before it stay queued.
        for (const auto& entry : body.is_array() ? body : json::array({body}))
          script(entry.at("path").get<std::string>(), ScriptedResponse::fromJson(entry));
      } else if (request.path == "/__requests" && request.method == "GET") {
        json list = json::array();
        for (const auto& recorded : requests()) list.push_back(recorded.toJson());
        response.set_content(list.dump(), "application/json");
        return;
      } else if (request.path == "/__release" && request.method == "POST") {
        release();
      } else if (request.path == "/__reset" && request.method == "POST") {
        reset();
      } else if (request.path == "/__account" && request.method == "POST") {
        const json body = json::parse(request.body);
        addAccount(body.at("handle").get<std::string>(), body.at("did").get<std::string>(),
                   body.at("password").get<std::string>());
      } else if (request.path == "/__post" && request.method == "POST") {
        addPost(json::parse(request.body));
      } else if (request.path == "/__profile" && request.method == "POST") {
        addProfile(json::parse(request.body));
      } else if (request.path == "/__clock" && request.method == "POST") {
        advanceClock(
            std::chrono::milliseconds(json::parse(request.body).at("advanceMs").get<long>()));
      } else {
        response.status = 404;
        return;
      }
      response.set_content("{}", "application/json");
    } catch (const std::exception& e) {
      response.status = 400;
      response.set_content(json{{"error", e.what()}}.dump(), "application/json");
    }
    return;
  }

  RecordedRequest recorded{request.method, request.path, "", {}, request.body};
  // Taken from the raw target, so tests see the query exactly as sent, still percent-encoded.
  if (const auto mark = request.target.find('?'); mark != std::string::npos)
    recorded.query = request.target.substr(mark + 1);
  for (const auto& [name, value] : request.headers) {
    // httplib adds the socket's addresses as pseudo-headers; they were never sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT")
      continue;
    recorded.headers.emplace_back(name, value);
  }

  std::optional<ScriptedResponse> scripted;
  std::uint64_t releasesSeen = 0;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    // Read under the same lock as the recording: a test that sees the request in requests() and
    // then calls release() is sure to free it.
    releasesSeen = releases_;
    auto& queue = scripts_[request.path];
    if (!queue.empty()) {
      scripted = queue.front();
      // A repeating entry stays at the front and answers each later request for the path, so
      // entries queued behind it are not reached.
      if (!scripted->repeat) queue.pop_front();
    }
  }
  wake_.notify_all();
  if (!scripted) scripted = behave(request, recorded.query);
  if (!scripted) {
    scripted = ScriptedResponse::withJson(
        501, {{"error", "NotScripted"}, {"message", "No scripted answer for " + request.path}});
  }
  if (!waitFor(*scripted, releasesSeen)) {
    response.status = 503;
    return;
  }
  // With asService the script supplies the wait and the model the answer, worked out only now, so
  // clock moves or posts added during the hold count. The scripted answer is used if the model has
  // none.
  if (scripted->asService) scripted = behave(request, recorded.query).value_or(*scripted);
  answer(*scripted, response);
}

void FakeBluesky::answer(const ScriptedResponse& scripted, httplib::Response& response) {
  response.status = scripted.status;
  for (const auto& [name, value] : scripted.headers) response.set_header(name, value);
  const std::string body =
      scripted.repeatBodyTo ? repeatTo(scripted.body, scripted.repeatBodyTo) : scripted.body;
  if (!scripted.stallAfterHead) {
    response.set_content(body, scripted.contentType);
    return;
  }
  // A stalled body needs one byte to send and at least one to hold back, so a shorter one is
  // padded: "" becomes two spaces and "x" becomes "xx".
  const std::string full = body.size() < 2 ? repeatTo(body, 2) : body;
  std::uint64_t releasesSeen = 0;
  {
    std::lock_guard lock(mutex_);
    // Read anew, so the release that ended an earlier hold does not also end the stall; that takes
    // another one.
    releasesSeen = releases_;
  }
  // httplib calls the provider after answer() has returned, hence the copy of the body in the
  // capture. The call at offset 0 sends one byte; the next, at offset 1, waits for a release and
  // sends the rest. Returning false breaks the response off when the server stops.
  response.set_content_provider(
      full.size(), scripted.contentType,
      [this, full, releasesSeen](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(full.data(), 1);
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || releases_ != releasesSeen; });
        if (stopping_) return false;
        return sink.write(full.data() + offset, full.size() - offset);
      });
}

}  // namespace tarnel::testing
