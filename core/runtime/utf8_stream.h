#pragma once
#include <string>
#include <string_view>

namespace tarnel {

// Decodes UTF-8 that arrives in pieces: a character split between pieces comes out whole,
// and malformed bytes become U+FFFD, as a web TextDecoder in streaming mode does.
class Utf8StreamDecoder {
 public:
  std::string decode(std::string_view bytes);
  // The end of the input: an unfinished character becomes U+FFFD.
  std::string finish();

 private:
  std::string pending_;  // bytes of the character being read
  int needed_ = 0;
  unsigned char lower_ = 0x80;
  unsigned char upper_ = 0xBF;
};

}  // namespace tarnel
