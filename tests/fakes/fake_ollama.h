#pragma once
// A loopback stand-in for the Ollama server: GET /api/tags answers the scripted model list,
// POST /api/generate streams scripted newline-delimited JSON, as awkwardly as a test wants
// (pieces split anywhere, paused, held until released, or never ending).
//
// Unscripted prompts get a default answer by prompt kind and model, as real models give
// them: a model named "reasoner..." thinks first (a <think> block in the answer, or a
// separate `thinking` field when asked with `think: true`, none with `think: false`); a model
// named "chatty..." wraps its number in words ("Score: 85/100"). A request with a JSON
// schema as `format` gets JSON that fits it, unless the server plays one too old for schemas
// (setSchemas(false)), which refuses the field with 400 as such a server does.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class DataSink;
}  // namespace httplib

namespace tarnel::testing {

struct OllamaReply {
  std::string match;                // answers prompts that contain this text; empty: any prompt
  bool repeat = false;              // stays queued: answers every later matching prompt
  int status = 200;                 // a status outside 200-299 is sent with a small error body
  std::vector<std::string> chunks;  // the body, each piece written as one chunk
  int pauseMs = 0;                  // real time before each piece
  int holdAfter = -1;               // after this many pieces, wait for release()
  bool endless = false;  // after the pieces the stream stays open until release() or stop

  // The usual stream of an answer: one line per piece of at most `pieceBytes` bytes of the
  // text (cut between characters), then the done line. With chunkBytes > 0 the body is then
  // cut into chunks of that many bytes, across lines and characters alike.
  static OllamaReply answer(std::string_view text, std::size_t pieceBytes = 8,
                            std::size_t chunkBytes = 0);
  // A reasoning model's stream: the thought in `thinking` pieces first, then the answer.
  static OllamaReply reasoning(std::string_view thought, std::string_view text);
  // Cuts a body into chunks of the given sizes (the rest is the last chunk).
  static std::vector<std::string> cut(std::string_view body, std::vector<std::size_t> sizes);
  // Control API form: {match, repeat, status, text, thinking, pieceBytes, chunkBytes, chunks,
  // pauseMs, holdAfter, endless}; `text` builds the answer stream (after the `thinking` field
  // pieces when given), `chunks` gives the body verbatim.
  static OllamaReply fromJson(const nlohmann::json& entry);
};

class FakeOllama {
 public:
  // Listens on 127.0.0.1; port 0 picks a free one.
  explicit FakeOllama(int port = 0);
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  int port() const { return server_->port(); }
  std::string url() const { return server_->url(); }  // "http://127.0.0.1:PORT"

  // The /api/tags answer: {"models": [{"name": ...}, ...]} by default.
  void setModels(const std::vector<std::string>& names);
  void setTags(int status, std::string body);
  void holdTags(bool hold);  // the model list waits for release()
  // false: a server older than answer schemas, which refuses a `format` object with 400.
  void setSchemas(bool supported);

  // Queues a reply; unmatched prompts get a plain default answer by prompt kind.
  void script(OllamaReply reply);
  void release();
  void reset();

  // The request bodies as sent, fields in their order (a body that is not JSON as a string).
  std::vector<nlohmann::ordered_json> generateRequests() const;
  std::vector<std::string> generateContentTypes() const;
  std::size_t tagsRequests() const;
  std::size_t streamsHeld() const;  // streams now waiting for release()

  // Serves the control API as well: POST /__script (one entry or an array), POST /__models
  // (array of names), POST /__tags ({status, body}), POST /__schemas ({supported}),
  // GET /__requests, POST /__release, POST /__reset. For the runnable fake of the
  // end-to-end tests.
  void enableControlApi();

 private:
  void handleTags(httplib::Response& response);
  void handleGenerate(const httplib::Request& request, httplib::Response& response);
  void handleControl(const httplib::Request& request, httplib::Response& response);
  OllamaReply pick(const nlohmann::ordered_json& request, const std::string& prompt);
  bool stream(const OllamaReply& reply, std::uint64_t seen, httplib::DataSink& sink);
  // Waits for a release after `seen` releases; false when the server stops instead.
  bool waitRelease(std::uint64_t seen);
  bool pause(int ms);

  std::unique_ptr<LoopbackServer> server_;
  std::atomic<bool> controlApi_{false};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t releases_ = 0;
  bool stopping_ = false;
  std::size_t held_ = 0;
  int tagsStatus_ = 200;
  std::string tagsBody_;
  bool holdTags_ = false;
  bool schemas_ = true;
  std::deque<OllamaReply> replies_;
  std::vector<nlohmann::ordered_json> generateRequests_;
  std::vector<std::string> generateContentTypes_;
  std::size_t tagsRequests_ = 0;
};

}  // namespace tarnel::testing
