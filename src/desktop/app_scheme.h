#pragma once
#include <webkit2/webkit2.h>

#include <string>

namespace tarnel::desktop {

// The fixed origin the interface is served from; it stays the same from run to run so the
// web view finds its stored data again.
inline constexpr char kAppScheme[] = "tarnel";
inline constexpr char kAppHost[] = "app";
inline constexpr char kAppEntryUri[] = "tarnel://app/";

struct SchemeReply {
  int status;
  const char* reason;
  std::string mediaType;
  std::string body;
};

// The answer to a request on the app's scheme: the embedded file at the URI's path ("/" is
// the entry document, the query is ignored), 404 for other paths and other hosts.
SchemeReply answerAppRequest(const char* uri);

// Registers the scheme on the context as secure (a secure context for module scripts and
// crypto) and CORS-enabled, answering each request from the embedded asset table with the
// interface's content-security policy.
void registerAppScheme(WebKitWebContext* context);

}  // namespace tarnel::desktop
