/*
 * Lets a test run watch and steer the desktop program through environment variables: events are
 * appended to a file with their time, and service addresses, the window size and notices can be
 * supplied from outside. Everything hangs on eventsFile(): while it returns null, the hooks return
 * without touching their arguments. A page event starts in a script in its own world, passes
 * through the message handler to onProbeMessage, and ends in recordEvent.
 */
#include "src/desktop/test_probes.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace tarnel::desktop {
namespace {

constexpr char kWorld[] = "tarnel-probe";
constexpr char kHandler[] = "tarnelProbe";
// A callback runs before its frame is painted, so the second, nested one is needed: when it runs,
// the frame of the first has gone by.
constexpr char kPaintScript[] = R"(
addEventListener("load", () => requestAnimationFrame(() => requestAnimationFrame(() =>
  window.webkit.messageHandlers.tarnelProbe.postMessage("paint"))), { once: true });
)";

const char* eventsFile() {
  const char* path = std::getenv("TARNEL_TEST_READY_FILE");
  return path && *path ? path : nullptr;
}

void onProbeMessage(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer) {
  g_autofree char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string event = text ? text : "";
  if (event == "paint") {
    // Only the first paint counts; later loads are the page's own reloads.
    if (g_object_get_data(G_OBJECT(manager), "tarnel-painted")) return;
    // The mark sits on the manager rather than in the page, so it outlives a reload, which runs
    // the paint script again.
    g_object_set_data(G_OBJECT(manager), "tarnel-painted", GINT_TO_POINTER(1));
  }
  for (char& c : event)  // one line per event
    if (c == '\n' || c == '\r') c = ' ';
  recordEvent(event.c_str());
}

void addProbeScript(WebKitUserContentManager* manager, const char* source,
                    WebKitUserScriptInjectionTime when) {
  WebKitUserScript* script = webkit_user_script_new_for_world(
      source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// The test's own probe script, or "" when there is none.
std::string testProbeScript() {
  const char* path = std::getenv("TARNEL_TEST_PROBE_SCRIPT");
  if (!path || !*path) return {};
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) std::fprintf(stderr, "Cannot read the probe script %s\n", path);
  return text.str();
}

void raiseTestNotice(GSimpleAction*, GVariant* target, gpointer notify) {
  const char *id, *title, *body, *groupId;
  // "&s" borrows the strings from target instead of copying them. They stay valid because join()
  // waits for the thread; for the same reason notify must not wait for the GTK thread, which is
  // blocked here.
  g_variant_get(target, "(&s&s&s&s)", &id, &title, &body, &groupId);
  // As the core does: from a thread other than GTK's.
  std::thread([&] { (*static_cast<Notify*>(notify))({id, title, body, groupId}); }).join();
}

void dropNotify(gpointer notify, GClosure*) { delete static_cast<Notify*>(notify); }

}  // namespace

bool probesEnabled() { return eventsFile() != nullptr; }

void recordEvent(const char* event) {
  const char* path = eventsFile();
  if (!path) return;
  // Opened and closed for each event, so a reader waiting on the file sees the line at once. If
  // the file cannot be opened, the event is dropped.
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s %lld\n", event, static_cast<long long>(g_get_monotonic_time()));
    std::fclose(file);
  }
}

void installProbes(WebKitUserContentManager* manager) {
  if (!probesEnabled()) return;
  // Connected before the handler is registered, so no message arrives unheard. The name after "::"
  // and the one in kPaintScript must both equal kHandler.
  g_signal_connect(manager, "script-message-received::tarnelProbe", G_CALLBACK(onProbeMessage),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, kHandler, kWorld);
  // Injected at document start so that its listener is in place before the load event fires.
  addProbeScript(manager, kPaintScript, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  if (const auto script = testProbeScript(); !script.empty())
    addProbeScript(manager, script.c_str(), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
}

void mirrorPageConsole(WebKitSettings* settings) {
  if (probesEnabled()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
}

void useTestServices(std::string& blueskyUrl, std::string& blueskyAppUrl, OllamaServer& ollama) {
  if (!probesEnabled()) return;
  for (auto [name, url] : {std::pair{"TARNEL_TEST_BLUESKY_URL", &blueskyUrl},
                           std::pair{"TARNEL_TEST_BLUESKY_APP_URL", &blueskyAppUrl}})
    if (const char* value = std::getenv(name); value && *value) *url = value;
  if (const char* value = std::getenv("TARNEL_TEST_OLLAMA_URL"); value && *value) {
    if (const auto server = OllamaServer::fromUrl(value))
      ollama = *server;
    else
      std::fprintf(stderr, "TARNEL_TEST_OLLAMA_URL is not http://HOST:PORT: %s\n", value);
  }
}

void addTestNoticeAction(GApplication* app, Notify notify) {
  if (!probesEnabled()) return;
  GSimpleAction* action = g_simple_action_new("test-notice", G_VARIANT_TYPE("(ssss)"));
  // The closure owns this heap copy of notify, and dropNotify frees it when the handler goes away
  // with the action.
  g_signal_connect_data(action, "activate", G_CALLBACK(raiseTestNotice),
                        new Notify(std::move(notify)), dropNotify, GConnectFlags{});
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);
}

void useTestWindowSize(int& width, int& height) {
  if (!probesEnabled()) return;
  const char* value = std::getenv("TARNEL_TEST_WINDOW_SIZE");
  int w = 0, h = 0;
  // Both numbers must be read and be positive, or the caller's size stays: "800" fills only one of
  // them, and "0x600" gives a width of 0.
  if (value && std::sscanf(value, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
    width = w;
    height = h;
  }
}

}  // namespace tarnel::desktop
