#include "src/desktop/test_probes.h"

#include <cstdio>
#include <cstdlib>

namespace tarnel::desktop {
namespace {

constexpr char kWorld[] = "tarnel-probe";
constexpr char kHandler[] = "tarnelProbe";
constexpr char kPaintScript[] = R"(
addEventListener("load", () => requestAnimationFrame(() => requestAnimationFrame(() =>
  window.webkit.messageHandlers.tarnelProbe.postMessage("paint"))), { once: true });
)";

const char* eventsFile() {
  const char* path = std::getenv("TARNEL_TEST_READY_FILE");
  return path && *path ? path : nullptr;
}

void onProbeMessage(WebKitUserContentManager* manager, WebKitJavascriptResult*, gpointer) {
  recordEvent("paint");
  // Only the first paint counts; later loads are the page's own reloads.
  g_signal_handlers_disconnect_by_func(manager, reinterpret_cast<gpointer>(onProbeMessage),
                                       nullptr);
}

}  // namespace

bool probesEnabled() { return eventsFile() != nullptr; }

void recordEvent(const char* event) {
  const char* path = eventsFile();
  if (!path) return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s %lld\n", event, static_cast<long long>(g_get_monotonic_time()));
    std::fclose(file);
  }
}

void installPaintProbe(WebKitUserContentManager* manager) {
  if (!probesEnabled()) return;
  g_signal_connect(manager, "script-message-received::tarnelProbe", G_CALLBACK(onProbeMessage),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, kHandler, kWorld);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void mirrorPageConsole(WebKitSettings* settings) {
  if (probesEnabled()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
}

}  // namespace tarnel::desktop
