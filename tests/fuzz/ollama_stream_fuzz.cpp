// The Ollama answer stream: newline-delimited JSON whose bytes arrive in pieces cut anywhere,
// through the middle of a line or of a character. The first bytes of the input choose the cuts;
// the answer must not depend on them, and the decoded text must be valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "core/assistant/ollama_service.h"
#include "core/runtime/error.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using tarnel::GenerateStreamReader;
using tarnel::Utf8StreamDecoder;

bool validUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
    if (extra < 0 || lead > 0xF4 || i + static_cast<std::size_t>(extra) >= text.size())
      return false;
    std::uint32_t cp = extra ? lead & (0x3F >> extra) : lead;
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The answer, or the failure text prefixed with "!".
template <class Read>
std::string outcome(Read read) {
  try {
    return read();
  } catch (const tarnel::Error& e) {
    return std::string("!") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnel::fuzz::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<std::size_t> cuts(provider.ConsumeIntegralInRange<std::size_t>(0, 16));
  for (auto& cut : cuts) cut = provider.ConsumeIntegral<std::uint16_t>();
  const std::string stream = provider.ConsumeRemainingBytesAsString();
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (const auto cut : cuts) {
    const auto length = std::min<std::size_t>(cut % 64, stream.size() - from);
    pieces.push_back(stream.substr(from, length));
    from += length;
  }
  pieces.push_back(stream.substr(from));

  const auto whole = outcome([&] {
    GenerateStreamReader reader;
    reader.feed(stream);
    return reader.finish();
  });
  const auto cut = outcome([&] {
    GenerateStreamReader reader;
    for (const auto& piece : pieces) reader.feed(piece);
    return reader.finish();
  });
  if (whole != cut) tarnel::fuzz::fail("the answer depends on where the stream was cut");

  Utf8StreamDecoder wholeDecoder, cutDecoder;
  const auto decoded = wholeDecoder.decode(stream) + wholeDecoder.finish();
  std::string decodedInPieces;
  for (const auto& piece : pieces) decodedInPieces += cutDecoder.decode(piece);
  decodedInPieces += cutDecoder.finish();
  if (decoded != decodedInPieces) tarnel::fuzz::fail("the decoded text depends on the cuts");
  if (!validUtf8(decoded)) tarnel::fuzz::fail("the decoder let malformed UTF-8 through");
  return 0;
}
