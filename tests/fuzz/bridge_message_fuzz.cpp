// Messages from the page, parsed and dispatched by a real App after its start-up: each line
// of the input is one message. Whatever arrives, the core must neither crash nor send anything
// but typed JSON objects.
#include <memory>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_support.h"

namespace {

tarnel::fuzz::FuzzedApp& app() {
  // Alive for the whole run: one start-up, then every input as the next messages of the page.
  static auto* app = [] {
    tarnel::fuzz::setUpProcess();
    auto* started = new tarnel::fuzz::FuzzedApp(tarnel::fuzz::scratchDir("bridge"));
    started->start();
    return started;
  }();
  return *app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& core = app();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const auto end = input.find('\n');
    core.receive(std::string(input.substr(0, end)));
    core.pump(2);
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  core.pump();
  return 0;
}
