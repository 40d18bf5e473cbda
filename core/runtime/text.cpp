/*
 * Trims, converts and case-folds UTF-8 text with ICU. Trimming walks code points in place and
 * returns a view, while folding goes through UTF-16 and back, since ICU folds UTF-16 strings.
 * Output buffers are sized for the worst case up front, so one conversion call is enough.
 */
#include "core/runtime/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <stdexcept>

namespace tarnel {

namespace {

// A broken sequence reads as a negative code point: not space.
bool isSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

// The result points into the caller's bytes and must not outlive them. For all-space text the
// first loop brings begin up to end, which gives an empty view.
std::string_view trimSpace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto begin = std::int32_t{0};
  auto end = static_cast<std::int32_t>(text.size());
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c = 0;
    // Moves next past a whole code point; begin follows only if that was a space.
    U8_NEXT(bytes, next, end, c);
    if (!isSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (!isSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::u16string toUtf16(std::string_view text) {
  // UTF-16 never needs more units than UTF-8 has bytes: "é" is 2 bytes and 1 unit. The extra unit
  // holds ICU's terminator.
  std::u16string out(text.size() + 1, u'\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<std::int32_t>(out.size()),
                       &length, text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) throw std::runtime_error("Unreadable text");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string toUtf8(std::u16string_view text) {
  // One unit takes at most 3 bytes, as "€" does; a surrogate pair takes 4 for its two units.
  std::string out(text.size() * 3 + 1, '\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &length,
                     reinterpret_cast<const UChar*>(text.data()),
                     static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) throw std::runtime_error("Unreadable text");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string foldCase(std::string_view text) {
  const std::u16string wide = toUtf16(text);
  // Full folding may lengthen a text (ß gives ss): at most three units for one.
  std::u16string folded(wide.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = u_strFoldCase(
      reinterpret_cast<UChar*>(folded.data()), static_cast<std::int32_t>(folded.size()),
      reinterpret_cast<const UChar*>(wide.data()), static_cast<std::int32_t>(wide.size()),
      U_FOLD_CASE_DEFAULT, &status);
  // Falls back to the unfolded text rather than failing the caller.
  if (U_FAILURE(status)) return std::string(text);
  folded.resize(static_cast<std::size_t>(length));
  return toUtf8(folded);
}

}  // namespace tarnel
