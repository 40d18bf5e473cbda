#pragma once
#include <webkit2/webkit2.h>

#include <string_view>

namespace tarnel::desktop {

// The fixed origin the interface is served from; it stays the same from run to run so the
// web view finds its stored data again.
inline constexpr std::string_view kAppScheme = "tarnel";
inline constexpr std::string_view kAppHost = "app";
inline constexpr char kAppEntryUri[] = "tarnel://app/";

// Registers the scheme on the context as secure (a secure context for module scripts and
// crypto) and CORS-enabled, answering each request from the embedded asset table.
void registerAppScheme(WebKitWebContext* context);

// Whether a URI lies on the app's origin.
bool isAppUri(const char* uri);

}  // namespace tarnel::desktop
