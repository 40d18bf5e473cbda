// Throughput of reading a long streamed answer: newline-delimited JSON from the loopback fake
// Ollama server through HttpClient and the answer reader, and the reader alone in memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "core/assistant/ollama_service.h"
#include "core/storage/crypto_service.h"
#include "core/storage/storage_service.h"
#include "tests/core/support.h"
#include "tests/fakes/fake_ollama.h"

namespace tarnel {
namespace {

using testing::OllamaReply;

// About 900 KiB of answer text in four-byte pieces, as a model streams it token by token.
const std::string& longAnswer() {
  // Built once, on the first call, so a later call inside a timed loop only returns the reference.
  // Whole phrases are appended, so the text ends a little above 900 * 1024 bytes.
  static const std::string text = [] {
    std::string out;
    while (out.size() < 900 * 1024) out += "Grüße aus dem Benchmark, line of model text. ";
    return out;
  }();
  return text;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string body;
  for (const auto& chunk : chunks) body += chunk;
  return body;
}

// One chunk per line, as Ollama flushes every token.
std::vector<std::string> perLine(const std::string& body) {
  std::vector<std::string> lines;
  // Each line keeps its newline: "a\nbb\n" gives substr(0, 2), then substr(2, 3), and stops at 5.
  // The body has to end in a newline, because the next start is taken from the newline found.
  for (std::size_t at = 0; at < body.size();) {
    const auto end = body.find('\n', at);
    lines.push_back(body.substr(at, end - at + 1));
    at = end + 1;
  }
  return lines;
}

void BM_ReaderInMemory(benchmark::State& state) {
  const auto body = joined(OllamaReply::answer(longAnswer(), 4).chunks);
  // One 4096 for each full block: the division drops the remainder, so 10,000 bytes would give two
  // entries. The cuts ignore line ends and multi-byte letters such as "ü", so a JSON line can be
  // spread over two feeds.
  const auto chunks = OllamaReply::cut(body, std::vector<std::size_t>(body.size() / 4096, 4096));
  for (auto _ : state) {
    GenerateStreamReader reader;
    for (const auto& chunk : chunks) reader.feed(chunk);
    benchmark::DoNotOptimize(reader.finish());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ReaderInMemory)->Unit(benchmark::kMillisecond);

void BM_GenerateFromFakeServer(benchmark::State& state) {
  const bool lineChunks = state.range(0) == 1;
  auto reply = OllamaReply::answer(longAnswer(), 4);
  // Taken before the chunks are replaced, so both variants send the same bytes and differ only in
  // where they are cut.
  const auto body = joined(reply.chunks);
  if (lineChunks) reply.chunks = perLine(body);
  reply.repeat = true;

  // mkdtemp replaces the six X in place, hence a mutable string; afterwards it holds the real
  // folder name.
  std::string folder = (std::filesystem::temp_directory_path() / "tarnel-bench-XXXXXX").string();
  if (!mkdtemp(folder.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    asio::io_context loop;
    RealClock clock;
    HttpClient http(loop.get_executor(), clock);
    CryptoService crypto(loop.get_executor());
    StorageService storage(folder, crypto);
    testing::FakeOllama fake;
    fake.script(reply);
    // The fake's port is known only at run time, so it goes through the stored settings, before
    // the service is asked to connect.
    testing::run(
        loop, storage.saveSettings(Json{{"ollamaHost", "127.0.0.1"}, {"ollamaPort", fake.port()}}));
    OllamaService ollama(http, storage);
    if (!testing::run(loop, ollama.testConnection())) {
      state.SkipWithError("fake server not reachable");
      return;
    }
    for (auto _ : state) {
      auto answer = testing::run(loop, ollama.generate("p", "m"), std::chrono::seconds(60));
      if (answer != longAnswer()) state.SkipWithError("answer differs");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
    state.counters["ndjson_MB"] = double(body.size()) / 1e6;
  }
  // Runs after the inner scope has closed, when the storage service over this folder is already
  // destroyed.
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_GenerateFromFakeServer)
    ->ArgName("chunk_per_line")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tarnel

BENCHMARK_MAIN();
