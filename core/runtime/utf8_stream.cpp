/*
 * Turns UTF-8 pieces into well-formed text. decode runs the bytes through a small state machine
 * whose state (held bytes, count still needed, range allowed for the next byte) lasts between
 * calls, so a character cut by a piece's end resumes in the next call. finish closes the input and
 * resets that state.
 */
#include "core/runtime/utf8_stream.h"

namespace tarnel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string Utf8StreamDecoder::decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + pending_.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (needed_ == 0) {
      if (byte < 0x80) {
        out += static_cast<char>(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed_ = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower_ = 0xA0;
        if (byte == 0xED) upper_ = 0x9F;
        needed_ = 2;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower_ = 0x90;
        if (byte == 0xF4) upper_ = 0x8F;
        needed_ = 3;
      } else {
        out += kReplacement;
      }
      if (needed_) pending_.assign(1, static_cast<char>(byte));
      continue;
    }
    if (byte < lower_ || byte > upper_) {
      // The sequence broke off: replace it and read this byte afresh.
      pending_.clear();
      needed_ = 0;
      lower_ = 0x80;
      upper_ = 0xBF;
      out += kReplacement;
      // Undoes the loop's increment, so this byte is read again as a possible lead: E2 41 gives
      // U+FFFD, then "A".
      --i;
      continue;
    }
    lower_ = 0x80;
    upper_ = 0xBF;
    pending_ += static_cast<char>(byte);
    if (--needed_ == 0) {
      out += pending_;
      pending_.clear();
    }
  }
  return out;
}

std::string Utf8StreamDecoder::finish() {
  if (needed_ == 0) return {};
  pending_.clear();
  needed_ = 0;
  lower_ = 0x80;
  upper_ = 0xBF;
  return std::string(kReplacement);
}

}  // namespace tarnel
