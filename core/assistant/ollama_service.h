#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant/ollama_server.h"
#include "core/runtime/http_client.h"
#include "core/runtime/json.h"
#include "core/runtime/task.h"
#include "core/store/store.h"

namespace tarnel {

class StorageService;

struct RelevanceRating {
  bool isSpam = false;
  int relevance = 0;
  Json toJson() const { return Json{{"isSpam", isSpam}, {"relevance", relevance}}; }
};

// Decodes UTF-8 that arrives in pieces: a character split between pieces comes out whole,
// and malformed bytes become U+FFFD, as a web TextDecoder in streaming mode does.
class Utf8StreamDecoder {
 public:
  std::string decode(std::string_view bytes);
  // The end of the input: an unfinished character becomes U+FFFD.
  std::string finish();

 private:
  std::string pending_;  // bytes of the character being read
  int needed_ = 0;
  unsigned char lower_ = 0x80;
  unsigned char upper_ = 0xBF;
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

// The client of the Ollama server, and the language-model tasks that go through it.
class OllamaService final : public Store {
 public:
  static constexpr const char* kNotAvailable = "Ollama is not available";
  static constexpr const char* kTimeoutText =
      "Generation timeout - Ollama is responding slowly. Check if model is loaded or try a "
      "lighter model.";
  static constexpr milliseconds kConnectionTestLimit{5000};
  static constexpr milliseconds kDefaultGenerateLimit{300000};
  static constexpr int kDefaultContextLength = 4096;
  static constexpr int kRatingContextLength = 2048;

  OllamaService(HttpClient& http, StorageService& storage, OllamaServer defaults = {});

  // Recomputes the server address from the stored settings; never fails.
  Task<void> loadSettings();
  // Asks the server for its models; sets ollamaConnected and ollamaModels. Never fails.
  Task<bool> testConnection();
  bool isConnected() const { return connected_; }
  const std::string& ollamaUrl() const { return url_; }
  const OllamaServer& defaultServer() const { return defaults_; }
  const Json& ollamaModels() const { return models_; }

  Task<std::string> generate(std::string prompt, std::string model,
                             milliseconds timeout = kDefaultGenerateLimit,
                             int contextLength = kDefaultContextLength);

  Task<std::vector<std::string>> extractKeywords(std::string text, std::string model);
  Task<RelevanceRating> scoreRelevance(std::string post, std::string topic, std::string model,
                                       milliseconds timeout = kDefaultGenerateLimit,
                                       int contextLength = kRatingContextLength);
  Task<std::string> generateReply(std::string post, std::string brandVoice, std::string model);

  // How answers are read; public so that the rules can be checked on their own.
  static std::vector<std::string> parseKeywords(const std::string& answer);
  static RelevanceRating parseRating(const std::string& answer);  // throws Error
  static std::string addressFromSettings(const Json& settings, const OllamaServer& defaults = {});

 private:
  Task<std::string> generateOrThrow(std::string url, std::string prompt, std::string model,
                                    milliseconds timeout, int contextLength);
  void setConnection(bool connected, Json models);

  HttpClient& http_;
  StorageService& storage_;
  OllamaServer defaults_;
  std::string url_;
  bool connected_ = false;
  Json models_ = Json::array();
  Field connectedField_, modelsField_;
};

}  // namespace tarnel
