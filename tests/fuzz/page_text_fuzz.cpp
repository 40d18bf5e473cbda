// A page as the page-fetching proxy hands it over: its address is checked, then the HTML is
// reduced to the body's text and cut to whole characters. Whatever the page holds, this must
// neither crash nor hand back more characters than asked for, nor cut a character in half.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/research/page_fetcher.h"
#include "core/runtime/error.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using tarnel::PageFetcher;

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The first line doubles as an address the user typed.
  const std::string address = input.substr(0, input.find('\n'));
  try {
    PageFetcher::checkAddress(address);
  } catch (const tarnel::Error&) {
  }
  const auto proxied = PageFetcher::proxyAddress("http://proxy.example", address);
  if (proxied.find_first_of(" \n#&?", sizeof("http://proxy.example/get?url=") - 1) !=
      std::string::npos)
    tarnel::fuzz::fail("the address escaped its query parameter:", proxied);

  const auto text = PageFetcher::bodyText(input);
  const std::size_t limit = size % 64;
  const auto cut = PageFetcher::firstCharacters(text, limit);
  if (text.compare(0, cut.size(), cut) != 0) tarnel::fuzz::fail("the cut is not a prefix");
  if (characters(cut) > limit) tarnel::fuzz::fail("the cut is too long");
  if (cut.size() < text.size() && (static_cast<unsigned char>(text[cut.size()]) & 0xC0) == 0x80 &&
      characters(cut) == limit)
    tarnel::fuzz::fail("the cut splits a character");
  return 0;
}
