#pragma once
#include <charconv>
#include <optional>
#include <string>

namespace tarnel {

// Where the Ollama server is looked for while the settings name none; hosts under test point
// it at a port where nothing answers.
struct OllamaServer {
  std::string host = "localhost";
  int port = 11434;
  std::string url() const { return "http://" + host + ":" + std::to_string(port); }

  // Reads "http://HOST:PORT" (port 1 to 65535); nullopt for anything else.
  static std::optional<OllamaServer> fromUrl(const std::string& text) {
    const std::string scheme = "http://";
    const auto colon = text.rfind(':');
    if (!text.starts_with(scheme) || colon == std::string::npos || colon <= scheme.size())
      return std::nullopt;
    int number = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data() + colon + 1, end, number);
    if (error != std::errc() || stop != end || number < 1 || number > 65535) return std::nullopt;
    return OllamaServer{text.substr(scheme.size(), colon - scheme.size()), number};
  }
};

}  // namespace tarnel
