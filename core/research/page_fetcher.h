#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/runtime/background_thread.h"
#include "core/runtime/http_client.h"
#include "core/runtime/task.h"

namespace tarnel {

// Loads the text of a web page through the page-fetching proxy, for the search context.
// Failures are Error with the text the user sees after "Failed to load from URL: ".
class PageFetcher {
 public:
  static constexpr std::chrono::milliseconds kHeadLimit{10000};
  static constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kMaxTextCharacters = 15000;
  static constexpr const char* kNotHttp = "Only HTTP(S) URLs are allowed";
  static constexpr const char* kPrivateHost = "Local/private domains are not allowed";
  static constexpr const char* kNoContents = "Could not fetch page contents";
  static constexpr const char* kTimeout = "Request timeout - URL took too long to load";
  static constexpr const char* kInvalidUrl = "Invalid URL";

  PageFetcher(HttpClient& http, std::string proxyOrigin);

  // The text of the page's body, cut to its first 15000 characters.
  Task<std::string> fetchText(std::string address);

  // Refuses what may not be fetched: unparsable addresses, schemes other than http(s), and
  // host names that read as local or private.
  static void checkAddress(const std::string& address);
  // The proxy request for a page: origin + "/get?url=" + the address as a URI component.
  static std::string proxyAddress(std::string_view origin, std::string_view address);
  // Percent-encodes every byte except ASCII letters, digits and - _ . ! ~ * ' ( ).
  static std::string encodeUriComponent(std::string_view text);
  // All text below the body element of an HTML document, scripts and styles included.
  static std::string bodyText(const std::string& html);
  // The first `count` characters (code points) of UTF-8 text; never cuts a character.
  static std::string firstCharacters(std::string_view text, std::size_t count);
  // The context text of the proxy's answer: its `contents` read as HTML, body text, cut.
  static std::string pageText(const std::string& proxyAnswer);

 private:
  HttpClient& http_;
  std::string proxyOrigin_;
  BackgroundThread reader_;  // the answer is read off the core loop
};

}  // namespace tarnel
