#include "core/research/page_fetcher.h"

#include <curl/curl.h>
#include <gumbo.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/runtime/json.h"

namespace tarnel {

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

std::string lowerAscii(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// "scheme:" at the start of a text that the URL parser refused, as a browser would read it.
std::string schemeOf(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  return lowerAscii(std::string(text.substr(0, colon)));
}

// The host as a browser's URL parser gives it: lower case, international names mapped (so
// full-width letters read as the ASCII ones) and in their ASCII form.
std::string canonicalHost(const std::string& host) {
  if (isAscii(host)) return lowerAscii(host);
  char* ascii = nullptr;
  if (idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NONTRANSITIONAL) != IDN2_OK || !ascii)
    throw Error(PageFetcher::kInvalidUrl);
  std::string out = lowerAscii(ascii);
  idn2_free(ascii);
  return out;
}

bool isRefusedHost(const std::string& host) {
  static const auto refused = [] {
    std::vector<std::string> list = {"localhost", "127.0.0.1", "192.168", "10."};
    for (int n = 16; n <= 31; ++n) list.push_back("172." + std::to_string(n));
    for (const char* text : {"internal", ".local", ".internal"}) list.emplace_back(text);
    return list;
  }();
  return std::any_of(refused.begin(), refused.end(),
                     [&](const std::string& text) { return host.find(text) != std::string::npos; });
}

std::string trimmed(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

const GumboVector* childrenOf(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (node->type == GUMBO_NODE_ELEMENT) return &node->v.element.children;
  return nullptr;
}

// Both walks keep their own stack: a hostile page nests deep enough to overflow the thread's.
void appendText(const GumboNode* root, std::string& out) {
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        out += node->v.text.text;
        break;
      case GUMBO_NODE_ELEMENT: {
        // A template's children belong to its content fragment, not to the document's text.
        if (node->v.element.tag == GUMBO_TAG_TEMPLATE) break;
        const GumboVector& children = node->v.element.children;
        for (unsigned i = children.length; i-- > 0;)
          pending.push_back(static_cast<const GumboNode*>(children.data[i]));
        break;
      }
      default:
        break;  // comments, the document node
    }
  }
}

const GumboNode* findBody(const GumboNode* root) {
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY) return node;
    if (const GumboVector* children = childrenOf(node))
      for (unsigned i = children->length; i-- > 0;)
        pending.push_back(static_cast<const GumboNode*>(children->data[i]));
  }
  return nullptr;
}

}  // namespace

PageFetcher::PageFetcher(HttpClient& http, std::string proxyOrigin)
    : http_(http), proxyOrigin_(std::move(proxyOrigin)) {}

void PageFetcher::checkAddress(const std::string& typed) {
  const std::string address = trimmed(typed);
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url) throw Error(kInvalidUrl);
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    const auto scheme = schemeOf(address);
    if (!scheme.empty() && scheme != "http" && scheme != "https") throw Error(kNotHttp);
    throw Error(kInvalidUrl);
  }
  const auto scheme = lowerAscii(urlPart(url.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") throw Error(kNotHttp);
  const auto host = urlPart(url.get(), CURLUPART_HOST, CURLU_URLDECODE);
  if (host.empty()) throw Error(kInvalidUrl);
  if (isRefusedHost(canonicalHost(host))) throw Error(kPrivateHost);
}

std::string PageFetcher::encodeUriComponent(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) && byte < 0x80) {
      out += c;
    } else if (std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

std::string PageFetcher::proxyAddress(std::string_view origin, std::string_view address) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin) + "/get?url=" + encodeUriComponent(address);
}

std::string PageFetcher::bodyText(const std::string& html) {
  // The parser frees its tree by recursion, which a deep enough page overflows: everything it
  // allocates is tracked here instead and freed in one go at the end.
  struct Allocations {
    std::unordered_set<void*> live;
    ~Allocations() {
      for (void* block : live) std::free(block);
    }
  } allocations;
  GumboOptions options = kGumboDefaultOptions;
  options.userdata = &allocations;
  options.allocator = [](void* userdata, std::size_t size) {
    void* block = std::malloc(size);
    static_cast<Allocations*>(userdata)->live.insert(block);
    return block;
  };
  options.deallocator = [](void* userdata, void* block) {
    static_cast<Allocations*>(userdata)->live.erase(block);
    std::free(block);
  };
  // Parse errors are not kept: each copies the stack of open elements, so a page of many
  // unclosed elements would need memory by the square of its length.
  options.max_errors = 0;
  const GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string text;
  if (!output) return text;
  if (const auto* body = findBody(output->document)) appendText(body, text);
  return text;
}

std::string PageFetcher::firstCharacters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;  // past the lead byte, then past its continuation bytes
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

Task<std::string> PageFetcher::fetchText(std::string typed) {
  checkAddress(typed);
  HttpRequest request;
  request.url = proxyAddress(proxyOrigin_, trimmed(typed));
  request.timeout = kHeadLimit;
  request.limitCoversBody = false;
  request.maxBodyBytes = kMaxAnswerBytes;
  HttpResponse response;
  try {
    response = co_await http_.fetch(std::move(request));
  } catch (const HttpTimeout&) {
    throw Error(kTimeout);
  } catch (const HttpBodyTooLarge&) {
    throw Error("The page is too large to load (over 16 MiB)");
  }
  // Up to 16 MiB: read off the core loop. Named first: GCC 12 destroys a temporary inside a
  // co_await twice.
  auto read = [body = std::move(response.body)] { return pageText(body); };
  co_return co_await reader_.run(std::move(read));
}

std::string PageFetcher::pageText(const std::string& proxyAnswer) {
  // The proxy's status says nothing the body does not: only its `contents` count.
  const Json answer = Json::parse(proxyAnswer, nullptr, false);
  if (answer.is_discarded()) throw Error("The page proxy did not answer with JSON");
  if (!answer.is_object() || !answer.contains("contents") || !answer["contents"].is_string() ||
      answer["contents"].get_ref<const std::string&>().empty())
    throw Error(kNoContents);
  return firstCharacters(bodyText(answer["contents"].get_ref<const std::string&>()),
                         kMaxTextCharacters);
}

}  // namespace tarnel
