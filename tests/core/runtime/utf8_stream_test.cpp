#include "core/runtime/utf8_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel {
namespace {

TEST(Utf8StreamDecoder, ReplacesMalformedBytesAsAWebDecoderDoes) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {{"\xC3", "\xA9"}, "é"},
      {{"\xC3"}, r},                          // cut off at the end
      {{"\xE2\x82", "A"}, r + "A"},           // broken off by an ASCII byte
      {{"\xED\xA0\x80"}, r + r + r},          // a surrogate is not a character
      {{"\xC0\xAF"}, r + r},                  // overlong form
      {{"\xF0\x9F", "\x98", "\x80!"}, "😀!"},  // four bytes in three pieces
      {{"\xF4\x90\x80\x80"}, r + r + r + r},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    Utf8StreamDecoder decoder;
    std::string text;
    for (const auto& piece : c.pieces) text += decoder.decode(piece);
    text += decoder.finish();
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace tarnel
