#include "core/runtime/text.h"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

// One rule for blank, the Unicode White_Space property, on the page (which reads it from the
// core) and in the core.
TEST(Text, BlankIsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* text;
    bool blank;
    const char* trimmed;
  };
  const Case cases[] = {
      {"", true, ""},
      {" \t\r\n\v\f", true, ""},
      {"\u00A0", true, ""},  // no-break space
      {"\u3000", true, ""},  // ideographic space
      {"\u2003\u202F\u205F\u0085", true, ""},
      {"\u2028\u2029\u1680", true, ""},  // line and paragraph separators, ogham space
      {"\u200B", false, "\u200B"},       // zero width space is not white space
      {"\uFEFF", false, "\uFEFF"},       // nor the byte order mark
      {"\u00A0sun\u3000", false, "sun"},
      {" a b ", false, "a b"},
      {"\xFF ", false, "\xFF"},          // broken bytes are text
      {" \xE3\x80", false, "\xE3\x80"},  // a cut ideographic space too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isBlank(c.text), c.blank);
    EXPECT_EQ(trimSpace(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace tarnel
