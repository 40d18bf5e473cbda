/*
 * Imitates an Ollama server on loopback, so tests can decide what a model answers and when its
 * bytes arrive. A generate request is recorded, matched against the queued replies or given a
 * built-in answer, and then streamed chunk by chunk as NDJSON. One mutex guards the queues,
 * records and settings that the test and the server's handlers share. Handlers note the release
 * counter when a request arrives and wait for it to grow, so a release that comes before the wait
 * begins still counts.
 */
#include "tests/fakes/fake_ollama.h"

#include <httplib.h>

#include <csignal>
#include <stdexcept>

namespace tarnel::testing {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kNdjson = "application/x-ndjson";

// Builds one NDJSON line of a stream. The thinking field appears only when there is a thought, and
// the closing fields only on the done line.
std::string line(const std::string& piece, bool done, const std::string& thought = {}) {
  ordered_json object{
      {"model", "fake"}, {"created_at", "2026-01-01T00:00:00.000Z"}, {"response", piece}};
  if (!thought.empty()) object["thinking"] = thought;
  object["done"] = done;
  if (done) {
    object["done_reason"] = "stop";
    object["total_duration"] = 1000;
  }
  return object.dump() + "\n";
}

// Where a cut may fall without splitting a character.
std::size_t characterBoundary(std::string_view text, std::size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// The answer a model gives when no test scripted one: by the prompt's kind, the model's
// manner and whether a schema holds it to JSON.
std::string defaultAnswer(const std::string& prompt, const std::string& model, bool schema) {
  // The kind is recognised by a fixed phrase of the prompt, so rewording a prompt in the core
  // turns its default answer into the plain reply at the end. Rating wins when both phrases occur.
  const bool rating = prompt.find("Rate this post's relevance") != std::string::npos;
  const bool keywords = prompt.find("Extract 5-10 key search terms") != std::string::npos;
  const bool chatty = model.starts_with("chatty");
  if (schema && rating)
    return ordered_json{{"score", chatty ? 85 : 75},
                        {"reason", "The post talks about the topic directly."}}
        .dump();
  if (schema && keywords)
    return ordered_json{{"keywords", {"bluesky", "research", "community"}}}.dump();
  if (rating) return chatty ? "Score: 85/100" : "75";
  if (keywords)
    return chatty ? "Sure! Here are the keywords: bluesky, research, community"
                  : "bluesky, research, community";
  return "Thanks for sharing this - great point!";
}

// Pieces of at most `pieceBytes` bytes, cut between characters.
std::vector<std::string> piecesOf(std::string_view text, std::size_t pieceBytes) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size();) {
    // At least one byte is taken per turn, or a pieceBytes of 0 would loop forever. The end then
    // moves forward past UTF-8 continuation bytes: a two-byte character at 0 with pieceBytes 1
    // gives end 1, moved to 2, so a piece can exceed the limit to keep a character whole.
    const auto end =
        characterBoundary(text, std::min(text.size(), at + std::max<std::size_t>(pieceBytes, 1)));
    pieces.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

}  // namespace

// Every thought line comes before the first answer line, and the whole stream is one chunk.
OllamaReply OllamaReply::reasoning(std::string_view thought, std::string_view text) {
  std::string body;
  for (const auto& piece : piecesOf(thought, 8)) body += line("", false, piece);
  for (const auto& piece : piecesOf(text, 8)) body += line(piece, false);
  body += line("", true);
  OllamaReply reply;
  reply.chunks = {body};
  return reply;
}

// pieceBytes sets how much text each JSON line carries; chunkBytes slices the finished body
// without regard to lines or characters, so a client has to reassemble them. A 250-byte body with
// chunkBytes 100 goes out as 100, 100 and 50 bytes.
OllamaReply OllamaReply::answer(std::string_view text, std::size_t pieceBytes,
                                std::size_t chunkBytes) {
  std::string body;
  for (const auto& piece : piecesOf(text, pieceBytes)) body += line(piece, false);
  body += line("", true);
  OllamaReply reply;
  if (chunkBytes == 0) {
    reply.chunks = {body};
  } else {
    for (std::size_t at = 0; at < body.size(); at += chunkBytes)
      reply.chunks.push_back(body.substr(at, chunkBytes));
  }
  return reply;
}

// Cuts a body at chosen sizes and keeps the remainder as a last chunk: 10 bytes with sizes 3 and 4
// give 3, 4 and 3.
std::vector<std::string> OllamaReply::cut(std::string_view body, std::vector<std::size_t> sizes) {
  std::vector<std::string> chunks;
  std::size_t at = 0;
  for (auto size : sizes) {
    chunks.emplace_back(body.substr(at, size));
    // Clamped because substr throws for a start beyond the end; sizes left over after the body
    // runs out yield empty chunks.
    at = std::min(body.size(), at + size);
  }
  if (at < body.size()) chunks.emplace_back(body.substr(at));
  return chunks;
}

// Throws on a non-object or a field of the wrong type, which handleControl turns into a 400.
// Thinking takes precedence over a plain text reply and ignores pieceBytes and chunkBytes.
OllamaReply OllamaReply::fromJson(const json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("a reply must be an object");
  OllamaReply reply;
  if (entry.contains("thinking"))
    reply = reasoning(entry["thinking"].get<std::string>(), entry.value("text", ""));
  else if (entry.contains("text"))
    reply = answer(entry["text"].get<std::string>(), entry.value("pieceBytes", std::size_t{8}),
                   entry.value("chunkBytes", std::size_t{0}));
  // Explicit chunks replace whatever the text produced, so a test can send malformed or oddly
  // split streams.
  if (entry.contains("chunks")) reply.chunks = entry["chunks"].get<std::vector<std::string>>();
  reply.match = entry.value("match", "");
  reply.repeat = entry.value("repeat", false);
  reply.status = entry.value("status", 200);
  reply.pauseMs = entry.value("pauseMs", 0);
  // -1 equals no chunk index, so by default nothing is held; 0 holds before the first chunk.
  reply.holdAfter = entry.value("holdAfter", -1);
  reply.endless = entry.value("endless", false);
  return reply;
}

FakeOllama::FakeOllama(int port) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-stream must not end the process
  setModels({"llama3.2:latest", "mistral:latest"});
  server_ = std::make_unique<LoopbackServer>(port, "fake Ollama", [this](httplib::Server& server) {
    // Also as an HTTP proxy is asked ("GET http://host:port/api/tags"): the fuzz targets
    // send every request of the core here, whatever server address stored records name.
    server.Get(
        R"((?:http://[^/]+)?/api/tags)",
        [this](const httplib::Request&, httplib::Response& response) { handleTags(response); });
    server.Post(R"((?:http://[^/]+)?/api/generate)",
                [this](const httplib::Request& request, httplib::Response& response) {
                  handleGenerate(request, response);
                });
    auto control = [this](const httplib::Request& request, httplib::Response& response) {
      handleControl(request, response);
    };
    server.Get(R"(/__\w+)", control);
    server.Post(R"(/__\w+)", control);
  });
}

FakeOllama::~FakeOllama() {
  {
    // Set under the mutex so that a handler between testing its condition and going to sleep
    // cannot miss the wake-up. This comes before stop() because held handlers wait without a
    // timeout.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
}

// Also puts the status back to 200, undoing a failure set through setTags.
void FakeOllama::setModels(const std::vector<std::string>& names) {
  json models = json::array();
  for (const auto& name : names)
    models.push_back({{"name", name}, {"model", name}, {"size", 2019393189}});
  setTags(200, json{{"models", models}}.dump());
}

void FakeOllama::setTags(int status, std::string body) {
  std::lock_guard lock(mutex_);
  tagsStatus_ = status;
  tagsBody_ = std::move(body);
}

// The flag is read when a request arrives, so clearing it does not free requests already waiting;
// release() does.
void FakeOllama::holdTags(bool hold) {
  std::lock_guard lock(mutex_);
  holdTags_ = hold;
}

void FakeOllama::setSchemas(bool supported) {
  std::lock_guard lock(mutex_);
  schemas_ = supported;
}

// Replies are tried in queue order, but one whose match is absent from the prompt is passed over
// and stays queued.
void FakeOllama::script(OllamaReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

// A counter rather than a flag: a handler that saw 2 goes on at 3, while a request arriving
// afterwards notes 3 and can be held again.
void FakeOllama::release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  wake_.notify_all();
}

void FakeOllama::reset() {
  {
    std::lock_guard lock(mutex_);
    replies_.clear();
    generateRequests_.clear();
    generateContentTypes_.clear();
    tagsRequests_ = 0;
    holdTags_ = false;
    schemas_ = true;
    // Lets held requests from before the reset finish.
    ++releases_;
  }
  wake_.notify_all();
  // setModels locks the mutex itself, so it must stay outside the locked block.
  setModels({"llama3.2:latest", "mistral:latest"});
}

std::vector<ordered_json> FakeOllama::generateRequests() const {
  std::lock_guard lock(mutex_);
  return generateRequests_;
}

std::vector<std::string> FakeOllama::generateContentTypes() const {
  std::lock_guard lock(mutex_);
  return generateContentTypes_;
}

std::size_t FakeOllama::tagsRequests() const {
  std::lock_guard lock(mutex_);
  return tagsRequests_;
}

// Counts held tags requests and endless streams too, so a test can wait for a handler to be held
// before it calls release().
std::size_t FakeOllama::streamsHeld() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void FakeOllama::enableControlApi() { controlApi_ = true; }

// Returns false when the server is stopping, even if a release came as well; callers then give up
// on the response.
bool FakeOllama::waitRelease(std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  ++held_;
  wake_.wait(lock, [&] { return stopping_ || releases_ > seen; });
  --held_;
  return !stopping_;
}

bool FakeOllama::pause(int ms) {
  std::unique_lock lock(mutex_);
  // The wait yields true only on stopping, hence the negation. A release wakes it but does not
  // shorten the pause.
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

void FakeOllama::handleTags(httplib::Response& response) {
  std::uint64_t seen;
  bool hold;
  {
    std::lock_guard lock(mutex_);
    ++tagsRequests_;
    seen = releases_;
    hold = holdTags_;
  }
  if (hold && !waitRelease(seen)) return;
  // Status and body are read after the hold, so a setTags made meanwhile decides what the held
  // request receives.
  std::lock_guard lock(mutex_);
  response.status = tagsStatus_;
  response.set_content(tagsBody_, "application/json; charset=utf-8");
}

OllamaReply FakeOllama::pick(const ordered_json& request, const std::string& prompt) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      // A plain substring test; an empty match is found in every prompt.
      if (prompt.find(it->match) == std::string::npos) continue;
      // Copied first, since erasing destroys the queued element. A repeating reply stays and keeps
      // shadowing later ones that match the same prompts.
      OllamaReply reply = *it;
      if (!reply.repeat) replies_.erase(it);
      return reply;
    }
  }
  const auto field = [&](const char* name) {
    return request.is_object() && request.contains(name) ? request[name] : ordered_json();
  };
  const std::string model = field("model").is_string() ? field("model").get<std::string>() : "";
  const auto answer = defaultAnswer(prompt, model, field("format").is_object());
  // A missing field reads as null, which equals neither true nor false. So a reasoner model
  // answers plainly on an explicit false, sends separate thinking lines on true, and otherwise
  // puts the thought inline between think tags.
  if (!model.starts_with("reasoner") || field("think") == false) return OllamaReply::answer(answer);
  const std::string thought = "The topic and the post share their subject, so the rating is high.";
  if (field("think") == true) return OllamaReply::reasoning(thought, answer);
  return OllamaReply::answer("<think>\n" + thought + "\n</think>\n\n" + answer);
}

void FakeOllama::handleGenerate(const httplib::Request& request, httplib::Response& response) {
  // Parsing without exceptions gives a discarded value for bad JSON, which still gets recorded and
  // answered.
  auto body = ordered_json::parse(request.body, nullptr, false);
  const std::string prompt =
      body.is_object() && body.contains("prompt") && body["prompt"].is_string()
          ? body["prompt"].get<std::string>()
          : std::string();
  std::uint64_t seen;
  {
    std::lock_guard lock(mutex_);
    // A body that is not JSON is kept as a string of its raw text.
    generateRequests_.push_back(body.is_discarded() ? ordered_json(request.body) : body);
    generateContentTypes_.push_back(request.get_header_value("Content-Type"));
    seen = releases_;
    // Refused before pick(), so the request is recorded but uses up no scripted reply.
    if (!schemas_ && body.is_object() && body.contains("format") && body["format"].is_object()) {
      // As a server from before schemas: the object does not fit its text field.
      response.status = 400;
      response.set_content(
          R"({"error":"json: cannot unmarshal object into Go struct field GenerateRequest.format of type string"})",
          "application/json; charset=utf-8");
      return;
    }
  }
  auto reply = pick(body, prompt);
  response.status = reply.status;
  // A failure status sends this fixed body at once; the reply's chunks, pauses and holds are not
  // used.
  if (reply.status < 200 || reply.status > 299) {
    response.set_content(R"({"error":"scripted failure"})", "application/json");
    return;
  }
  if (reply.status == 204) return;
  // The provider runs after this handler has returned, so it owns the reply and the counter value.
  // Returning false breaks off the connection without the closing chunk, which the client sees as
  // a cut stream.
  response.set_chunked_content_provider(
      kNdjson, [this, reply = std::move(reply), seen](std::size_t, httplib::DataSink& sink) {
        if (!stream(reply, seen, sink)) return false;
        sink.done();
        return true;
      });
}

bool FakeOllama::stream(const OllamaReply& reply, std::uint64_t seen, httplib::DataSink& sink) {
  // Runs one step past the last chunk so that a hold can fall after it: with 3 chunks, holdAfter 3
  // sends all of them and then waits before the stream ends.
  for (std::size_t i = 0; i <= reply.chunks.size(); ++i) {
    if (reply.holdAfter == static_cast<int>(i) && !waitRelease(seen)) return false;
    if (i == reply.chunks.size()) break;
    if (reply.pauseMs > 0 && !pause(reply.pauseMs)) return false;
    const auto& chunk = reply.chunks[i];
    // Empty chunks are skipped because a zero-length chunk marks the end of a chunked body.
    if (!chunk.empty() && !sink.write(chunk.data(), chunk.size())) return false;
  }
  if (!reply.endless) return true;
  // Never ends: a blank line now and then notices a client that went away.
  std::unique_lock lock(mutex_);
  // The same counter value serves here as for holdAfter, so the release that ended that hold also
  // ends the endless part.
  ++held_;
  while (!stopping_ && releases_ <= seen) {
    wake_.wait_for(lock, std::chrono::milliseconds(200));
    // Unlocked while writing, so a slow client does not block the other handlers or the test.
    lock.unlock();
    const bool alive = sink.write("\n", 1);
    lock.lock();
    if (!alive) break;
  }
  --held_;
  return !stopping_ && releases_ > seen;
}

void FakeOllama::handleControl(const httplib::Request& request, httplib::Response& response) {
  if (!controlApi_) {
    response.status = 404;
    return;
  }
  try {
    const auto& path = request.path;
    if (path == "/__requests") {
      response.set_content(
          ordered_json{{"generate", generateRequests()}, {"tags", tagsRequests()}}.dump(),
          "application/json");
      return;
    }
    if (request.method != "POST") throw std::invalid_argument("use POST for " + path);
    // An empty body becomes null, which is enough for /__release and /__reset; commands that read
    // fields from it throw and answer 400.
    const auto body = request.body.empty() ? json() : json::parse(request.body);
    if (path == "/__script") {
      // Entries are queued one at a time, so those ahead of a bad one stay queued although the
      // answer is 400.
      for (const auto& entry : body.is_array() ? body : json::array({body}))
        script(OllamaReply::fromJson(entry));
    } else if (path == "/__models") {
      setModels(body.get<std::vector<std::string>>());
    } else if (path == "/__tags") {
      // A string body is sent verbatim, which allows invalid JSON; any other value is serialized,
      // and a missing one becomes null.
      setTags(body.value("status", 200), body.contains("body") && body["body"].is_string()
                                             ? body["body"].get<std::string>()
                                             : body.value("body", json()).dump());
    } else if (path == "/__schemas") {
      setSchemas(body.value("supported", true));
    } else if (path == "/__release") {
      release();
    } else if (path == "/__reset") {
      reset();
    } else {
      response.status = 404;
      return;
    }
    response.set_content("{}", "application/json");
  } catch (const std::exception& e) {
    response.status = 400;
    response.set_content(json{{"error", e.what()}}.dump(), "application/json");
  }
}

}  // namespace tarnel::testing
