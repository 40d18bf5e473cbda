#pragma once
#include <string>
#include <string_view>

namespace tarnel {

// Whether a UTF-8 text holds nothing but Unicode white space (the White_Space property: tabs
// and line breaks, U+00A0, U+3000 and the other space characters); the empty text is blank.
// The one rule for a blank field, on the page and in the core alike: the page reads it from the
// stores' derived fields rather than deciding for itself.
bool isBlank(std::string_view text);
// The text without the white space of that rule at either end.
std::string_view trimSpace(std::string_view text);
// UTF-8 to UTF-16 and back; broken sequences become U+FFFD rather than failing the text.
std::u16string toUtf16(std::string_view text);
std::string toUtf8(std::u16string_view text);
// The text case-folded by the default Unicode rules (the same in every locale), for matching
// without regard to case: "Straße" and "STRASSE" fold alike. Broken sequences become U+FFFD.
std::string foldCase(std::string_view text);

}  // namespace tarnel
