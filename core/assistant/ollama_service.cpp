/*
 * Talks to an Ollama server over HTTP and turns the model's text into keywords, relevance ratings
 * and replies. testConnection reloads the address, fetches the model list and sets
 * ollamaConnected; until that is true the model tasks throw kNotAvailable. A task runs inside
 * asTask and reaches the server through generateShaped and generateOrThrow, whose streamed lines
 * GenerateStreamReader joins into one answer. Keywords and ratings may be asked for with a JSON
 * schema and fall back to plain text when the server refuses or ignores it. That refusal is
 * remembered until the setting or the server address changes.
 */
#include "core/assistant/ollama_service.h"

#include <cmath>
#include <functional>
#include <limits>
#include <system_error>

#include "core/assistant/prompts.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/console.h"
#include "core/storage/storage_service.h"

namespace tarnel {
namespace {

// White space as a web page's String.prototype.trim sees it: ASCII and the Unicode spaces.
std::size_t spaceLengthAt(std::string_view text, std::size_t i) {
  // The result is the byte length of the space found at i, or 0 if there is none. The caller must
  // keep i below text.size(), as text[i] is read unchecked. Near the end substr just gives a
  // shorter piece, which matches nothing.
  static constexpr std::string_view kUnicodeSpaces[] = {
      "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};
  const char c = text[i];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return 1;
  for (auto space : kUnicodeSpaces)
    if (text.substr(i, space.size()) == space) return space.size();
  return 0;
}

std::string trimmed(std::string_view text) {
  // Both ends move by whole characters, since a space may take several bytes. Text made only of
  // spaces lets begin reach the end, the second loop does not run, and the result is empty.
  std::size_t begin = 0;
  while (begin < text.size())
    if (auto n = spaceLengthAt(text, begin))
      begin += n;
    else
      break;
  std::size_t end = text.size();
  while (end > begin) {
    // Find the start of the last character before `end`.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto n = spaceLengthAt(text, start);
    // The second test matters for malformed text: a blank followed by a stray continuation byte is
    // found as a space of length 1 that does not reach end, so trimming stops there.
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// A JSON number as a page script would print it into an address.
std::string numberText(const Json& number) {
  // Whole numbers stored as floating point would otherwise print with a fraction: 8080.0 becomes
  // "8080", not "8080.0". The bound of 1e15 keeps the cast within long long.
  if (!number.is_number_float()) return number.dump();
  const double value = number.get<double>();
  if (value == std::floor(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  return number.dump();
}

// True for null, false, empty text and zero; arrays and objects are not included.
// addressFromSettings uses it to decide that no port was set.
bool isFalseLike(const Json& value) {
  return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
         (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_number() && value.get<double>() == 0);
}

// Model entries the page can offer: objects with a text `name`, kept as received.
Json usableModels(const Json& list) {
  Json models = Json::array();
  if (!list.is_array()) return models;
  std::size_t dropped = 0;
  for (const auto& entry : list) {
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
      models.push_back(entry);
    else
      ++dropped;
  }
  // One warning with the count, rather than one for each entry dropped.
  if (dropped) console::warn("Ignoring model entries without a name:", std::to_string(dropped));
  return models;
}

// Runs one model task: logs its failure and passes it on behind the task's prefix. A
// cancellation passes on untouched.
template <class T>
Task<T> asTask(const char* consoleLine, const char* prefix, Task<T> work) {
  // Holds a copy of the message, since what() is valid only as long as the exception lives and the
  // new error is thrown after the handler. Prefixes add up: a failed request inside a rating reads
  // "Scoring failed: Generation failed: ..." and then the cause.
  std::string failure;
  try {
    co_return co_await std::move(work);
  } catch (const std::exception& e) {
    rethrowIfCancelled();
    failure = e.what();
  }
  console::error(consoleLine, failure);
  throw Error(prefix + failure);
}

// A server that refused the `format` field; the request may be sent again without it.
class SchemasRefused : public Error {
 public:
  using Error::Error;
};

// At most `limit` characters of UTF-8 text, cut between characters.
std::string firstCharacters(const std::string& text, std::size_t limit) {
  // Counts the bytes that begin a character and cuts where number limit + 1 would begin. With
  // limit 2, "aéb" is cut at byte 3 and gives "aé"; text of exactly limit characters comes back
  // whole.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == limit) return text.substr(0, i);
  }
  return text;
}

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

}  // namespace

// ---- ratings ----

Json RelevanceRating::toJson() const {
  // The reason key is left out when there is no reason, which fromJson reads back as none.
  Json entry{{"isSpam", isSpam}, {"relevance", relevance}};
  if (reason) entry["reason"] = *reason;
  return entry;
}

// Reads leniently: a field that is missing or of another type keeps the default of
// RelevanceRating, and something that is no object gives a rating of defaults only.
RelevanceRating RelevanceRating::fromJson(const Json& entry) {
  RelevanceRating rating;
  if (!entry.is_object()) return rating;
  if (const auto spam = entry.find("isSpam"); spam != entry.end() && spam->is_boolean())
    rating.isSpam = spam->get<bool>();
  if (const auto value = entry.find("relevance"); value != entry.end() && value->is_number())
    rating.relevance = static_cast<int>(value->get<double>());
  // A fraction in relevance has been dropped by the cast above, so 72.9 is read as 72.
  if (const auto why = entry.find("reason"); why != entry.end() && why->is_string())
    rating.reason = why->get<std::string>();
  return rating;
}

// ---- newline-delimited answer ----

void GenerateStreamReader::feed(std::string_view chunk) {
  // What is left in the buffer is known to hold no line end, so the search starts at the new text.
  // After the chunk {"response":"a"} with a line end and then {"resp, the six characters {"resp
  // remain and the next search starts at 6.
  const auto scanFrom = buffer_.size();
  buffer_ += decoder_.decode(chunk);
  std::size_t lineStart = 0;
  for (auto feedAt = buffer_.find('\n', scanFrom); feedAt != std::string::npos;
       feedAt = buffer_.find('\n', lineStart)) {
    takeLine(std::string_view(buffer_).substr(lineStart, feedAt - lineStart),
             "Failed to parse JSON line:");
    lineStart = feedAt + 1;
  }
  // Done once after the loop, because the lines passed to takeLine are views into the buffer.
  buffer_.erase(0, lineStart);
  // Only the unfinished line is measured, as complete ones are already gone. This keeps the buffer
  // bounded, since generateOrThrow lifts the limit on the body size.
  if (buffer_.size() > kMaxLineBytes) throw Error("Answer line longer than 8 MiB");
}

// Takes the last line, which may lack a line end, and hands the answer out by moving it. The
// reader is used up afterwards.
std::string GenerateStreamReader::finish() {
  buffer_ += decoder_.finish();
  takeLine(buffer_, "Failed to parse final buffer:");
  buffer_.clear();
  return std::move(answer_);
}

void GenerateStreamReader::takeLine(std::string_view raw, const char* failureText) {
  const auto line = trimmed(raw);
  if (line.empty()) return;
  Json object;
  try {
    object = Json::parse(line);
  } catch (const std::exception& e) {
    // A line that cannot be parsed is skipped, so the pieces around it still make up the answer.
    console::debug(failureText, line + " " + e.what());
    return;
  }
  if (!object.is_object()) return;
  const auto piece = object.find("response");
  // Lines without a text "response" add nothing. Two lines with the pieces "7" and "2" give the
  // answer "72".
  if (piece == object.end() || !piece->is_string()) return;
  const auto& text = piece->get_ref<const std::string&>();
  // Checked before appending, so the answer never grows past the limit; the error ends the whole
  // request.
  if (answer_.size() + text.size() > kMaxAnswerBytes)
    throw Error("Answer longer than 1 MiB of text");
  answer_ += text;
}

// ---- the client ----

OllamaService::OllamaService(HttpClient& http, StorageService& storage, OllamaServer defaults)
    : StoreOf("OllamaService"),
      http_(http),
      storage_(storage),
      defaults_(std::move(defaults)),
      url_(defaults_.url()) {
  // The state members registered here are written in setNotice and setConnection, which then call
  // changed for them.
  field("ollamaConnected", &State::ollamaConnected);
  field("ollamaModels", &State::ollamaModels);
  field("ratingNotice", &State::ratingNotice);
  action("loadSettings", &OllamaService::loadSettings);
  action("testConnection", &OllamaService::testConnection);
  action("clearRatingNotice", &OllamaService::clearRatingNotice);
}

void OllamaService::setNotice(std::optional<std::string> text) {
  // The same text again causes no change report, so callers may set a notice repeatedly.
  if (state_.ratingNotice == text) return;
  state_.ratingNotice = std::move(text);
  changed(&State::ratingNotice);
}

void OllamaService::clearRatingNotice() { setNotice(std::nullopt); }

void OllamaService::setStructuredAnswers(bool on) {
  // Setting the same value again must not go further, or it would forget a refusal and the row of
  // invalid answers.
  if (structured_ == on) return;
  structured_ = on;
  // Turned on again (perhaps after an update of the server): schemas get another chance.
  schemasRefused_ = false;
  invalidRow_.clear();
  // Each direction withdraws only the notice it settles: turning the setting on ends the advice to
  // try it, turning it off ends the message that schemas are unsupported. Other notices stay.
  if (on && state_.ratingNotice == kTryStructured) setNotice(std::nullopt);
  if (!on && state_.ratingNotice == kSchemasUnsupported) setNotice(std::nullopt);
}

void OllamaService::schemasRefused() {
  // Warns once per refusal period. loadSettings and setStructuredAnswers clear the flag, after
  // which a new refusal is reported again.
  if (schemasRefused_) return;
  schemasRefused_ = true;
  console::warn("Structured answers refused by the Ollama server:", url_);
  setNotice(kSchemasUnsupported);
}

void OllamaService::noteRating(const std::string& post, bool invalid) {
  if (!invalid) {
    // One valid rating ends the row, so only invalid answers with none valid between them add up.
    invalidRow_.clear();
    return;
  }
  if (structured_) return;  // the setting is already on
  // A post tried again counts once: the row is of posts, not of attempts.
  invalidRow_.insert(std::hash<std::string>{}(post));
  if (invalidRow_.size() >= kInvalidInARow) setNotice(kTryStructured);
}

std::string OllamaService::addressFromSettings(const Json& settings, const OllamaServer& defaults) {
  if (!settings.is_object()) return defaults.url();
  const auto host = settings.value("ollamaHost", Json());
  if (!host.is_string() || host.get_ref<const std::string&>().empty()) return defaults.url();
  const auto port = settings.value("ollamaPort", Json());
  std::string portText = std::to_string(defaults.port);
  if (!isFalseLike(port)) {
    if (port.is_string())
      portText = port.get<std::string>();
    else if (port.is_number())
      portText = numberText(port);
  }
  return "http://" + host.get<std::string>() + ":" + portText;
}

Task<void> OllamaService::loadSettings() {
  try {
    const auto settings = co_await storage_.getSettings();
    auto url = settings ? addressFromSettings(*settings, defaults_) : defaults_.url();
    // Must be compared before url_ is overwritten on the next line.
    if (url != url_) schemasRefused_ = false;  // another server may take schemas
    url_ = std::move(url);
  } catch (const std::exception& e) {
    rethrowIfCancelled();  // the page went away
    console::error("Failed to load Ollama settings:", e.what());
    // A storage failure is not passed on: the service goes on with the default address.
    url_ = defaults_.url();
  }
}

// Sets both members before the single report, so the flag and the list change together.
void OllamaService::setConnection(bool connected, Json models) {
  state_.ollamaConnected = connected;
  state_.ollamaModels = std::move(models);
  changed(&State::ollamaConnected, &State::ollamaModels);
}

Task<bool> OllamaService::testConnection() {
  // Comes first so that the test, and the requests after it, use the address now in the settings.
  co_await loadSettings();
  const auto tagsUrl = url_ + "/api/tags";
  std::string failure;
  try {
    HttpRequest request;
    request.url = tagsUrl;
    request.timeout = kConnectionTestLimit;
    auto stream = co_await http_.open(request);
    if (stream->status() < 200 || stream->status() > 299) {
      setConnection(false, Json::array());  // the body is left unread
      co_return false;
    }
    // A body that is not JSON throws here and ends as not connected. JSON that is no object still
    // counts as connected, with an empty model list.
    const auto body = Json::parse(co_await stream->readAll());
    setConnection(
        true, body.is_object() ? usableModels(body.value("models", Json::array())) : Json::array());
    co_return true;
  } catch (const std::exception& e) {
    // Placed before setConnection below, so a cancelled test leaves the previous connection state
    // as it was.
    rethrowIfCancelled();  // the page went away; nothing to report
    failure = e.what();
  }
  console::error("Fetch error connecting to Ollama at", tagsUrl + " : " + failure);
  setConnection(false, Json::array());
  co_return false;
}

Task<std::string> OllamaService::generate(std::string prompt, std::string model,
                                          milliseconds timeout, int contextLength) {
  // No schema is passed, so the body carries neither format nor think and SchemasRefused cannot
  // arise.
  co_return co_await generateShaped(std::move(prompt), std::move(model), timeout, contextLength,
                                    nullptr);
}

Task<std::string> OllamaService::generateShaped(std::string prompt, std::string model,
                                                milliseconds timeout, int contextLength,
                                                const Json* format) {
  if (!state_.ollamaConnected) throw Error(kNotAvailable);
  std::string failure;
  try {
    // The address goes in by value, so a loadSettings that runs while the answer streams does not
    // affect this request. format is only a pointer and must outlive the request; the two schemas
    // are static.
    co_return co_await generateOrThrow(url_, std::move(prompt), std::move(model), timeout,
                                       contextLength, format);
  } catch (const SchemasRefused&) {
    throw;  // the caller asks again without the schema
  } catch (const HttpTimeout&) {
    // Replaces the message and leaves out the "Generation failed: " prefix that other failures get
    // below.
    throw Error(kTimeoutText);  // the time limit, not a reload
  } catch (const std::exception& e) {
    rethrowIfCancelled();
    failure = e.what();
  }
  throw Error("Generation failed: " + failure);
}

Task<std::string> OllamaService::generateOrThrow(std::string url, std::string prompt,
                                                 std::string model, milliseconds timeout,
                                                 int contextLength, const Json* format) {
  HttpRequest request;
  request.method = "POST";
  request.url = url + "/api/generate";
  request.headers = {{"Content-Type", "application/json"}};
  Json body{{"model", model},
            {"prompt", prompt},
            {"stream", true},
            {"options", {{"num_ctx", contextLength}}}};
  if (format) {
    body["format"] = *format;
    body["think"] = false;  // the schema is the whole answer; reasoning would only slow it
  }
  // With the replace handler, bytes that are not valid UTF-8 turn into the replacement character;
  // the default handler would throw and lose the request.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.timeout = timeout;
  request.limitCoversBody = true;
  // The answer itself is bounded by the reader; the stream may run long.
  request.maxBodyBytes = std::numeric_limits<std::size_t>::max();

  auto stream = co_await http_.open(request);
  // Examined only when a schema was sent. The loop stops reading after about 64 KiB, and a 400
  // that names neither field falls through to the general status error.
  if (format && stream->status() == 400) {
    // A server too old for schemas names the field it could not take.
    std::string said;
    while (said.size() < 64 * 1024)
      if (auto piece = co_await stream->read())
        said += *piece;
      else
        break;
    if (said.find("format") != std::string::npos || said.find("think") != std::string::npos)
      throw SchemasRefused("schemas refused");
  }
  if (stream->status() < 200 || stream->status() > 299) {
    const auto& reason = stream->reason();
    // The reason phrase may be empty, in which case the number stands in: "Ollama error: 503".
    throw Error("Ollama error: " + (reason.empty() ? std::to_string(stream->status()) : reason));
  }
  // These two lie within 200 to 299 and so pass the check above, but by definition carry no
  // content.
  if (stream->status() == 204 || stream->status() == 205) throw Error("No response body");
  GenerateStreamReader reader;
  while (auto piece = co_await stream->read()) reader.feed(*piece);
  co_return reader.finish();
}

// ---- the tasks ----

std::string OllamaService::withoutReasoning(std::string_view answer) {
  // Cases in turn: "<think>a</think>72" gives "72", "<think>a" gives nothing, and "a</think>72"
  // gives "72". Anything else is returned as it came, untrimmed.
  const auto text = trimmed(answer);
  if (text.starts_with(kThinkOpen)) {
    const auto close = text.find(kThinkClose);
    if (close == std::string::npos) return {};  // still thinking when the stream ended
    return text.substr(close + kThinkClose.size());
  }
  // Some chat templates open the block in the prompt: only its end is in the answer.
  if (const auto close = text.find(kThinkClose);
      close != std::string::npos && text.find(kThinkOpen) == std::string::npos)
    return text.substr(close + kThinkClose.size());
  return std::string(answer);
}

std::vector<std::string> OllamaService::parseKeywords(const std::string& answer) {
  std::vector<std::string> keywords;
  std::size_t start = 0;
  for (;;) {
    const auto comma = answer.find(',', start);
    // At the last piece comma is npos, and substr cuts the oversized length down to the rest of
    // the text. The answer "a, ,b" gives "a" and "b", because empty pieces are dropped.
    auto keyword = trimmed(std::string_view(answer).substr(start, comma - start));
    if (!keyword.empty()) keywords.push_back(std::move(keyword));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return keywords;
}

// Reads the leading whole number and ignores what follows: "85/100" gives 85, while "Score: 85"
// has no leading digit and throws.
RelevanceRating OllamaService::parseRating(const std::string& answer) {
  const auto text = trimmed(answer);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const auto digitsStart = i;
  long long value = 0;
  // The cap also keeps a long run of digits from overflowing: once at 1000, the value stays there
  // and is rejected below.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = std::min(value * 10 + (text[i] - '0'), 1000LL);  // anything past 100 is invalid
  if (i == digitsStart) throw Error(kInvalidScore);
  if (negative) value = -value;
  if (value < 0 || value > 100) throw Error(kInvalidScore);
  // Below 30 means spam: 29 is, 30 is not. parseStructuredRating uses the same threshold, so both
  // forms of answer agree.
  return RelevanceRating{value < 30, static_cast<int>(value), std::nullopt};
}

bool OllamaService::looksStructured(const std::string& answer) {
  const auto text = trimmed(answer);
  // Looks at the first character only. Text that begins like JSON but is broken is then refused by
  // the structured parser, not read as a plain answer.
  return !text.empty() && (text.front() == '{' || text.front() == '[');
}

RelevanceRating OllamaService::parseStructuredRating(const std::string& answer) {
  // Parsing without exceptions yields a discarded value on bad input, which is no object, so
  // broken JSON also ends in kInvalidScore.
  const auto object = Json::parse(trimmed(answer), nullptr, false);
  if (!object.is_object()) throw Error(kInvalidScore);
  const auto score = object.find("score");
  if (score == object.end() || !score->is_number()) throw Error(kInvalidScore);
  const double value = score->get<double>();
  // Whole values written as 85.0 pass, 85.5 does not.
  if (!(value >= 0 && value <= 100) || value != std::floor(value)) throw Error(kInvalidScore);
  RelevanceRating rating{value < 30, static_cast<int>(value), std::nullopt};
  if (const auto why = object.find("reason"); why != object.end() && why->is_string()) {
    // Trimmed before cutting, so leading spaces do not use up the limit. An empty reason is left
    // as none.
    auto reason = firstCharacters(trimmed(why->get_ref<const std::string&>()), kMaxReasonChars);
    if (!reason.empty()) rating.reason = std::move(reason);
  }
  return rating;
}

std::vector<std::string> OllamaService::parseStructuredKeywords(const std::string& answer) {
  const auto object = Json::parse(trimmed(answer), nullptr, false);
  // Accepts both an object with "keywords" and a bare list. Broken JSON is neither and throws; an
  // empty list is a valid result without keywords.
  const Json* list = &object;
  if (object.is_object()) {
    const auto it = object.find("keywords");
    list = it != object.end() ? &*it : nullptr;
  }
  if (!list || !list->is_array()) throw Error("Invalid keywords returned");
  std::vector<std::string> keywords;
  for (const auto& entry : *list) {
    if (!entry.is_string()) continue;
    auto keyword = trimmed(entry.get_ref<const std::string&>());
    if (!keyword.empty()) keywords.push_back(std::move(keyword));
    // The limit counts keywords kept, so skipped entries do not use it up.
    if (keywords.size() == kMaxKeywords) break;
  }
  return keywords;
}

// Built once and kept for the life of the program, so its address may be handed to a suspended
// request. parseStructuredRating reads the same field names and checks the score range again,
// without relying on the server to keep to the schema.
const Json& OllamaService::ratingSchema() {
  static const Json schema = Json::parse(R"({
    "type": "object",
    "properties": {
      "score": {"type": "integer", "minimum": 0, "maximum": 100},
      "reason": {"type": "string", "maxLength": 200}
    },
    "required": ["score", "reason"]
  })");
  return schema;
}

// The field name must match the one parseStructuredKeywords looks up.
const Json& OllamaService::keywordsSchema() {
  static const Json schema = Json::parse(R"({
    "type": "object",
    "properties": {
      "keywords": {
        "type": "array",
        "items": {"type": "string", "maxLength": 60},
        "maxItems": 10
      }
    },
    "required": ["keywords"]
  })");
  return schema;
}

Task<std::vector<std::string>> OllamaService::keywordsOf(std::string text, std::string model) {
  if (schemasWanted()) {
    // Stays empty after a refusal, which leads to the plain request at the end. That request
    // cannot be sent from the handler, as co_await is not allowed there. text and model are passed
    // as copies because they may be needed a second time.
    std::optional<std::string> answer;
    try {
      answer = co_await generateShaped(prompts::keywords(text, true), model, kDefaultGenerateLimit,
                                       kDefaultContextLength, &keywordsSchema());
    } catch (const SchemasRefused&) {
      schemasRefused();
    }
    if (answer) {
      const auto said = withoutReasoning(*answer);
      // Decided after the reasoning is removed, since a leading think block would hide the brace.
      if (looksStructured(said)) co_return parseStructuredKeywords(said);
      schemasRefused();  // the schema was ignored; the text is read as a plain answer
      co_return parseKeywords(said);
    }
  }
  co_return parseKeywords(withoutReasoning(co_await generate(prompts::keywords(text), model)));
}

Task<RelevanceRating> OllamaService::rate(std::string post, std::string topic, std::string model,
                                          milliseconds timeout, int contextLength) {
  std::optional<std::string> answer;
  // Tells which parser fits the answer: true only once a request with the schema has been
  // answered, and taken back below if the server ignored it.
  bool structured = false;
  if (schemasWanted()) {
    try {
      answer = co_await generateShaped(prompts::relevance(post, topic, true), model, timeout,
                                       contextLength, &ratingSchema());
      structured = true;
    } catch (const SchemasRefused&) {
      schemasRefused();
    }
  }
  if (!answer)
    answer = co_await generate(prompts::relevance(post, topic), model, timeout, contextLength);
  const auto said = withoutReasoning(*answer);
  if (structured && !looksStructured(said)) {
    schemasRefused();  // the schema was ignored; the text is read as a plain answer
    structured = false;
  }
  // Covers the parsing alone, so a failed request is not counted as an invalid rating. The answer
  // {"score": 12, "reason": "ads"} gives spam, relevance 12 and the reason "ads".
  try {
    const auto rating = structured ? parseStructuredRating(said) : parseRating(said);
    noteRating(post, false);
    co_return rating;
  } catch (const Error&) {
    noteRating(post, true);
    throw;
  }
}

Task<std::vector<std::string>> OllamaService::extractKeywords(std::string text, std::string model) {
  // generateShaped checks this too, but its error would pass through asTask, be logged and gain a
  // prefix. Thrown here, kNotAvailable reaches the caller unchanged.
  if (!state_.ollamaConnected) throw Error(kNotAvailable);
  co_return co_await asTask("Failed to extract keywords:", "Keyword extraction failed: ",
                            keywordsOf(std::move(text), std::move(model)));
}

Task<RelevanceRating> OllamaService::scoreRelevance(std::string post, std::string topic,
                                                    std::string model, milliseconds timeout,
                                                    int contextLength) {
  if (!state_.ollamaConnected) throw Error(kNotAvailable);
  co_return co_await asTask(
      "Failed to score relevance:", "Scoring failed: ",
      rate(std::move(post), std::move(topic), std::move(model), timeout, contextLength));
}

Task<std::string> OllamaService::generateReply(std::string post, std::string brandVoice,
                                               std::string model) {
  if (!state_.ollamaConnected) throw Error(kNotAvailable);
  // The lambda is a coroutine and takes what it needs as parameters, which its frame keeps;
  // captures would live in the closure object instead. Replies use the plain request, without a
  // schema.
  co_return co_await asTask(
      "Failed to generate reply:", "Reply generation failed: ",
      [](OllamaService& self, std::string prompt, std::string model) -> Task<std::string> {
        // Trimmed last, because cutting off the reasoning can leave line ends before the reply.
        // Reasoning that never closed gives an empty reply, not an error.
        co_return trimmed(
            withoutReasoning(co_await self.generate(std::move(prompt), std::move(model))));
      }(*this, prompts::reply(post, brandVoice), std::move(model)));
}

}  // namespace tarnel
