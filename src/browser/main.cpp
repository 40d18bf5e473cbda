// quorvane-tarnel-browser: the interface and the core over loopback HTTP, for tests and
// development. Prints the address to open (with its token) as the first line of output.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/app/config.h"
#include "src/browser/browser_host.h"

namespace {

constexpr const char* kUsage =
    "usage: quorvane-tarnel-browser [--port N] [--data-dir PATH] [--token TEXT]\n"
    "                               [--bluesky-url URL] [--bluesky-app-url URL] [--proxy-url "
    "URL]\n"
    "                               [--ollama-url http://HOST:PORT]\n";

struct Options {
  int port = 0;
  std::string token;
  tarnel::CoreConfig core;
};

// Reads the port number; nullopt when it is not one.
std::optional<int> parsePort(const std::string& text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    return std::nullopt;
  return port;
}

// Accepts "--name value" and "--name=value"; nullopt (after saying why) on anything else.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  options.core.dataDir = tarnel::defaultDataDir();
  std::map<std::string, std::string*> texts{
      {"--data-dir", nullptr},
      {"--token", &options.token},
      {"--bluesky-url", &options.core.blueskyUrl},
      {"--bluesky-app-url", &options.core.blueskyAppUrl},
      {"--proxy-url", &options.core.proxyUrl},
  };
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "--port" && name != "--ollama-url" && !texts.contains(name)) {
      std::cerr << "Unknown option: " << name << "\n" << kUsage;
      return std::nullopt;
    }
    if (!value && i + 1 < argc) value = argv[++i];
    if (!value || (value->empty() && name != "--token")) {
      std::cerr << "Missing value for " << name << "\n" << kUsage;
      return std::nullopt;
    }
    if (name == "--port") {
      const auto port = parsePort(*value);
      if (!port) {
        std::cerr << "Invalid port: " << *value << "\n";
        return std::nullopt;
      }
      options.port = *port;
    } else if (name == "--ollama-url") {
      const auto server = tarnel::OllamaServer::fromUrl(*value);
      if (!server) {
        std::cerr << "Invalid Ollama address (not http://HOST:PORT): " << *value << "\n";
        return std::nullopt;
      }
      options.core.ollama = *server;
    } else if (name == "--data-dir") {
      options.core.dataDir = *value;
    } else {
      *texts[name] = *value;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread started from here on inherits this mask, so only sigwait() below sees them.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto options = parse(argc, argv);
  if (!options) return 2;
  try {
    if (options->token.empty()) options->token = tarnel::randomToken();
    std::filesystem::create_directories(options->core.dataDir);
    tarnel::BrowserHost host(options->core, options->token);
    host.bind(options->port);
    std::cout << host.url() << std::endl;

    std::thread server([&] {
      host.run();
      kill(getpid(), SIGTERM);  // the server ended on its own: end the process too
    });
    int signal = 0;
    sigwait(&endSignals, &signal);
    host.stop();
    server.join();
  } catch (const std::exception& e) {
    std::cerr << "quorvane-tarnel-browser: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
