/*
 * Decides where a navigation may go. judgeNavigation sorts a URI into the page's own blobs, the
 * app's origin, web links and the rest, and isAppUri settles the origin for blobs too.
 */
#include "src/desktop/navigation_policy.h"

#include <glib.h>

#include <string_view>

#include "src/desktop/app_scheme.h"

namespace tarnel::desktop {
namespace {

bool isWebLink(const char* uri) {
  g_autofree char* scheme = g_uri_parse_scheme(uri);
  return scheme &&
         (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) &&
         g_uri_is_valid(uri, G_URI_FLAGS_NONE, nullptr);
}

}  // namespace

bool isAppUri(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool onOrigin = scheme && host && g_ascii_strcasecmp(scheme, kAppScheme) == 0 &&
                        g_ascii_strcasecmp(host, kAppHost) == 0 && g_uri_get_port(parsed) == -1 &&
                        !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  return onOrigin;
}

bool isPageBlobUri(const char* uri) {
  constexpr std::string_view kBlob = "blob:";
  if (!uri || g_ascii_strncasecmp(uri, kBlob.data(), kBlob.size()) != 0) return false;
  return isAppUri(uri + kBlob.size());
}

Navigation judgeNavigation(const char* uri, bool newWindow) {
  if (!uri) return Navigation::Refuse;
  // Never shown as a page, even in the app's own window: only ever saved.
  if (isPageBlobUri(uri)) return newWindow ? Navigation::Refuse : Navigation::Download;
  if (isAppUri(uri)) return newWindow ? Navigation::Refuse : Navigation::Load;
  return isWebLink(uri) ? Navigation::OpenInBrowser : Navigation::Refuse;
}

}  // namespace tarnel::desktop
