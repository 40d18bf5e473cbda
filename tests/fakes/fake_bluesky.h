#pragma once
// A loopback stand-in for the Bluesky service: it records every request and answers each
// XRPC path from a queue of scripted responses (statuses, bodies, delays, stalls). Once an
// account is added, the paths no script answers behave as the real service does: sign-in,
// refresh, expiring tokens, the post search and profiles.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tarnel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // "/xrpc/com.atproto.server.createSession"
  std::string query;  // the raw query text, as sent (no "?")
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  nlohmann::ordered_json toJson() const;
};

struct ScriptedResponse {
  int status = 200;
  std::string body{};  // sent as is
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  int delayMs = 0;               // real time before the answer starts
  bool hold = false;             // no answer until release() (or the server stops)
  bool stallAfterHead = false;   // sends the head and the first byte, then waits for release()
  std::size_t repeatBodyTo = 0;  // when set, the body is repeated up to this many bytes
  bool repeat = false;           // stays queued: answers every later request of its path
  bool asService = false;        // after the delay or hold, answers as the service would

  static ScriptedResponse withJson(int status, const nlohmann::ordered_json& body);
  // Reads the control API's form: {path, status, body | text, contentType, headers, delayMs,
  // hold, stallAfterHead, repeatBodyTo, repeat}.
  static ScriptedResponse fromJson(const nlohmann::ordered_json& entry);
};

class FakeBluesky {
 public:
  // Listens on 127.0.0.1; port 0 picks a free one.
  explicit FakeBluesky(int port = 0);
  ~FakeBluesky();
  FakeBluesky(const FakeBluesky&) = delete;
  FakeBluesky& operator=(const FakeBluesky&) = delete;

  int port() const { return server_->port(); }
  std::string url() const { return server_->url(); }  // the service origin

  // Queues an answer for a path: an XRPC method id ("app.bsky.feed.searchPosts") or a path
  // beginning with "/". Unscripted requests get 501 with an XRPC error body.
  void script(const std::string& path, ScriptedResponse response);
  void scriptJson(const std::string& path, int status, const nlohmann::ordered_json& body);
  // Lets every held or stalled answer finish.
  void release();
  // Forgets scripts and recorded requests.
  void reset();

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;

  // Serves the control API as well: POST /__script (one entry or an array), GET /__requests,
  // POST /__release, POST /__reset, POST /__account {handle, did, password}, POST /__post,
  // POST /__profile, POST /__clock {advanceMs}. For the runnable fake of the end-to-end tests.
  void enableControlApi();

  // The service's own behaviour, for requests no script answers.
  // Access tokens live about two hours, refresh tokens about two months.
  static constexpr std::chrono::milliseconds accessTokenLifetime = std::chrono::hours(2);
  static constexpr std::chrono::milliseconds refreshTokenLifetime = std::chrono::hours(24 * 60);
  void addAccount(const std::string& handle, const std::string& did, const std::string& password);
  // A PostView, found by the post search when its record text holds the query (any case).
  void addPost(const nlohmann::ordered_json& post);
  // A ProfileView, found by getProfiles by its handle or DID.
  void addProfile(const nlohmann::ordered_json& profile);
  // The service's clock; the test moves it along with its own virtual time.
  void advanceClock(std::chrono::milliseconds by);

  // A Session record as createSession answers it.
  static nlohmann::ordered_json session(const std::string& handle, const std::string& did,
                                        const std::string& accessJwt,
                                        const std::string& refreshJwt);

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  void answer(const ScriptedResponse& scripted, httplib::Response& response);
  // Waits out a delay or a hold; false when the server is stopping instead.
  bool waitFor(const ScriptedResponse& scripted, std::uint64_t releasesSeen);
  static std::string normalPath(const std::string& path);
  // The behaviour of the real service; nullopt when it does not know the path.
  std::optional<ScriptedResponse> behave(const httplib::Request& request, const std::string& query);
  nlohmann::ordered_json issueSession(const std::string& did);
  // The account a bearer token stands for, or the refusal the service would give.
  std::variant<std::string, ScriptedResponse> bearer(const httplib::Request& request,
                                                     const std::string& kind);

  struct Account {
    std::string handle;
    std::string did;
    std::string password;
  };
  struct Token {
    std::string kind;  // "access" or "refresh"
    std::string did;
    std::chrono::milliseconds issuedAt;
  };

  std::atomic<bool> controlApi_{false};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t releases_ = 0;
  bool stopping_ = false;
  std::map<std::string, std::deque<ScriptedResponse>> scripts_;
  std::vector<RecordedRequest> requests_;
  std::vector<Account> accounts_;
  std::vector<nlohmann::ordered_json> posts_;
  std::vector<nlohmann::ordered_json> profiles_;
  std::map<std::string, Token> tokens_;
  std::uint64_t tokensIssued_ = 0;
  std::chrono::milliseconds now_{0};
  std::unique_ptr<LoopbackServer> server_;  // last: its handlers use everything above
};

}  // namespace tarnel::testing
