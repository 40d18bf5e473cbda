#pragma once
#include <string>

namespace tarnel {

// Where the Ollama server is looked for while the settings name none; hosts under test point
// it at a port where nothing answers.
struct OllamaServer {
  std::string host = "localhost";
  int port = 11434;
  std::string url() const { return "http://" + host + ":" + std::to_string(port); }
};

}  // namespace tarnel
