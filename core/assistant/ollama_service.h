#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant/ollama_server.h"
#include "core/runtime/http_client.h"
#include "core/runtime/json.h"
#include "core/runtime/task.h"
#include "core/runtime/utf8_stream.h"
#include "core/store/store.h"

namespace tarnel {

class StorageService;

struct RelevanceRating {
  bool isSpam = false;
  int relevance = 0;
  // The model's own explanation; only structured answers carry one.
  std::optional<std::string> reason;
  Json toJson() const;
  // A stored entry; a missing or damaged member reads as its default.
  static RelevanceRating fromJson(const Json& entry);
};

// Assembles the answer of a streamed generation: newline-delimited JSON objects, whose
// `response` pieces are joined in arrival order.
class GenerateStreamReader {
 public:
  static constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
  static constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

  void feed(std::string_view chunk);
  // The whole answer, once the stream has ended.
  std::string finish();

 private:
  void takeLine(std::string_view line, const char* failureText);

  Utf8StreamDecoder decoder_;
  std::string buffer_;
  std::string answer_;
};

struct OllamaState {
  bool ollamaConnected = false;
  Json ollamaModels = Json::array();
  // A note for the user about how ratings are asked: the server refused schemas, or the
  // model keeps answering with words while the setting is off.
  std::optional<std::string> ratingNotice;
};

// The client of the Ollama server, and the language-model tasks that go through it.
class OllamaService final : public StoreOf<OllamaState> {
 public:
  static constexpr const char* kNotAvailable = "Ollama is not available";
  static constexpr const char* kTimeoutText =
      "Generation timeout - Ollama is responding slowly. Check if model is loaded or try a "
      "lighter model.";
  static constexpr milliseconds kConnectionTestLimit{5000};
  static constexpr milliseconds kDefaultGenerateLimit{300000};
  static constexpr int kDefaultContextLength = 4096;
  static constexpr int kRatingContextLength = 2048;
  static constexpr std::size_t kMaxReasonChars = 200;
  static constexpr std::size_t kMaxKeywords = 10;
  // Posts in a row whose answer held no readable number before the setting is suggested.
  static constexpr std::size_t kInvalidInARow = 3;
  static constexpr const char* kInvalidScore = "Invalid score returned";
  static constexpr const char* kSchemasUnsupported =
      "This Ollama server does not accept answer schemas (Ollama 0.5 or newer does), so "
      "\"Structured answers\" is not used: answers are read as plain text.";
  static constexpr const char* kTryStructured =
      "Three posts in a row failed with \"Invalid score returned\": the model answers with "
      "more than a number. Turn on \"Structured answers\" in Settings (AI Model Setup).";

  OllamaService(HttpClient& http, StorageService& storage, OllamaServer defaults = {});

  // Recomputes the server address from the stored settings; never fails.
  Task<void> loadSettings();
  // Asks the server for its models; sets ollamaConnected and ollamaModels. Never fails.
  Task<bool> testConnection();
  const std::string& ollamaUrl() const { return url_; }
  const OllamaServer& defaultServer() const { return defaults_; }
  // "Structured answers": ask for JSON that fits a schema, with no reasoning. Set by the
  // settings, live, as the model choice is.
  void setStructuredAnswers(bool on);
  bool structuredAnswers() const { return structured_; }
  void clearRatingNotice();

  Task<std::string> generate(std::string prompt, std::string model,
                             milliseconds timeout = kDefaultGenerateLimit,
                             int contextLength = kDefaultContextLength);

  Task<std::vector<std::string>> extractKeywords(std::string text, std::string model);
  Task<RelevanceRating> scoreRelevance(std::string post, std::string topic, std::string model,
                                       milliseconds timeout = kDefaultGenerateLimit,
                                       int contextLength = kRatingContextLength);
  Task<std::string> generateReply(std::string post, std::string brandVoice, std::string model);

  // How answers are read; public so that the rules can be checked on their own.
  // The answer without the model's reasoning: a leading <think> block is left out, and one
  // that never closes leaves no answer at all.
  static std::string withoutReasoning(std::string_view answer);
  static std::vector<std::string> parseKeywords(const std::string& answer);
  static RelevanceRating parseRating(const std::string& answer);  // throws Error
  // Structured answers, after the reasoning is left out; both throw Error.
  static RelevanceRating parseStructuredRating(const std::string& answer);
  static std::vector<std::string> parseStructuredKeywords(const std::string& answer);
  // Whether an answer asked for as JSON came back as JSON at all.
  static bool looksStructured(const std::string& answer);
  static const Json& ratingSchema();
  static const Json& keywordsSchema();
  static std::string addressFromSettings(const Json& settings, const OllamaServer& defaults = {});

 private:
  // The JSON schema a request sends as `format`, with `think: false`; null for none.
  Task<std::string> generateShaped(std::string prompt, std::string model, milliseconds timeout,
                                   int contextLength, const Json* format);
  Task<std::string> generateOrThrow(std::string url, std::string prompt, std::string model,
                                    milliseconds timeout, int contextLength, const Json* format);
  Task<RelevanceRating> rate(std::string post, std::string topic, std::string model,
                             milliseconds timeout, int contextLength);
  Task<std::vector<std::string>> keywordsOf(std::string text, std::string model);
  // Whether this request may ask for a schema.
  bool schemasWanted() const { return structured_ && !schemasRefused_; }
  // The server took no schema: said once, plain answers from now on.
  void schemasRefused();
  // Counts a rating's outcome towards the suggestion of the setting.
  void noteRating(const std::string& post, bool invalid);
  void setNotice(std::optional<std::string> text);
  void setConnection(bool connected, Json models);

  HttpClient& http_;
  StorageService& storage_;
  OllamaServer defaults_;
  std::string url_;
  bool structured_ = false;
  bool schemasRefused_ = false;
  // Distinct posts rated in a row without a readable number (hashes of their texts).
  std::set<std::size_t> invalidRow_;
};

}  // namespace tarnel
