#pragma once
#include <webkit2/webkit2.h>

#include <string>

#include "core/assistant/ollama_server.h"
#include "core/runtime/notice.h"

// Hooks for the desktop test and the benchmarks, active only when the environment variable
// TARNEL_TEST_READY_FILE names a file. Each event appends one line to it:
// "<event> <monotonic clock in microseconds>".
//   paint  the page's first frame after its load event (both rAF callbacks have run)
//   hello  the page's hello was answered: its snapshot has been delivered
//   <text> what the script in TARNEL_TEST_PROBE_SCRIPT (a file) posted with
//          window.webkit.messageHandlers.tarnelProbe.postMessage(text); it runs in the probe
//          world at each load, sharing the page's document but not its code
// The page's console messages then also go to standard output ("CONSOLE <source> <level> ...").
namespace tarnel::desktop {

bool probesEnabled();
void recordEvent(const char* event);
// Reports "paint" once per web view, and runs the test's probe script, from a script world of
// its own, so the page's code and its content-security policy are untouched.
void installProbes(WebKitUserContentManager* manager);
void mirrorPageConsole(WebKitSettings* settings);
// Points the core at the test's loopback services: TARNEL_TEST_BLUESKY_URL,
// TARNEL_TEST_BLUESKY_APP_URL and TARNEL_TEST_OLLAMA_URL (http://HOST:PORT, the server used
// while the settings name none), read only while the hook is active (the program itself reads
// no configuration of its own).
void useTestServices(std::string& blueskyUrl, std::string& blueskyAppUrl, OllamaServer& ollama);
// The application's action "test-notice" ((ssss): id, title, body, group id), while the hook is
// active: the desktop test raises a notice over the session bus, and `notify` gets it as from
// the core, on a thread other than GTK's.
void addTestNoticeAction(GApplication* app, Notify notify);
// The window's first size from TARNEL_TEST_WINDOW_SIZE ("WIDTHxHEIGHT"), while the hook is
// active: as when a window manager remembered another size.
void useTestWindowSize(int& width, int& height);

}  // namespace tarnel::desktop
