/*
 * Serves the embedded interface to the web view over the app's own scheme. WebKit hands each
 * request to serve, which gets status, type and body from answerAppRequest and sends them back as
 * an in-memory stream. Requests off the app's origin or without a matching asset get a 404, and an
 * asset that cannot be unpacked gets a 500.
 */
#include "src/desktop/app_scheme.h"

#include <exception>
#include <string>

#include "core/runtime/console.h"
#include "src/assets/assets.h"
#include "src/desktop/navigation_policy.h"

namespace tarnel::desktop {
namespace {

SchemeReply notFound() { return {404, "Not Found", "text/plain", "Not found"}; }

void serve(WebKitURISchemeRequest* request, gpointer) {
  // On the heap because the stream may be read after this function has returned; the free function
  // below deletes the reply together with the last reference to the bytes.
  auto* reply = new SchemeReply(answerAppRequest(webkit_uri_scheme_request_get_uri(request)));
  GBytes* bytes = g_bytes_new_with_free_func(
      reply->body.data(), reply->body.size(),
      [](gpointer r) { delete static_cast<SchemeReply*>(r); }, reply);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, reply->status, reply->reason);
  webkit_uri_scheme_response_set_content_type(response, reply->mediaType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string policy(assets::kDesktopContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now, so these only drop the ones made here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void registerAppScheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

SchemeReply answerAppRequest(const char* uri) {
  // Also rules out null and unparsable URIs, so the parse below cannot return null.
  if (!isAppUri(uri)) return notFound();
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  const assets::Asset* asset = assets::find(path.empty() ? "/" : path);
  if (!asset) return notFound();
  try {
    return {200, "OK", std::string(asset->mediaType), assets::decompress(*asset)};
  } catch (const std::exception& e) {
    console::error("Failed to serve interface file:", e.what());
    return {500, "Internal Server Error", "text/plain", "Damaged file"};
  }
}

}  // namespace tarnel::desktop
