/*
 * Runs the desktop program: a GTK window with one WebKit view, joined to the core by a bridge in
 * both directions. Page messages arrive in onBridgeMessage and go to the core; the core's messages
 * pass through toPage to deliver, where toCurrentPage decides whether the present page gets them,
 * and then run as script. The constructor builds in order of need (instance, notices, view,
 * window, core, first load), and the destructor ends the core first. Closing the window clears
 * window and view, so code that may run later tests them.
 */
#include "src/desktop/desktop_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/app/config.h"
#include "core/app/core.h"
#include "core/runtime/console.h"
#include "src/desktop/app_scheme.h"
#include "src/desktop/navigation_policy.h"
#include "src/desktop/secret_keyring.h"
#include "src/desktop/single_instance.h"
#include "src/desktop/system_notices.h"
#include "src/desktop/test_probes.h"
#include "src/desktop/ui_handover.h"
#include "src/host/page_gate.h"

namespace tarnel::desktop {
namespace {

// Serves as program name, window class and single-instance name alike.
constexpr char kAppId[] = "com.quorvane.tarnel";
constexpr char kTitle[] = "Quorvane Tarnel";
constexpr int kWidth = 1400;
constexpr int kHeight = 900;
constexpr int kMinWidth = 800;
constexpr int kMinHeight = 600;
constexpr char kIconResource[] = "/com/quorvane/tarnel/window-icon.png";

// A failure is only logged; the page is not told, and decidePolicy ignores the navigation in
// either case.
void openInBrowser(GtkWidget* window, const char* uri) {
  g_autoptr(GError) error = nullptr;
  if (!gtk_show_uri_on_window(window ? GTK_WINDOW(window) : nullptr, uri, GDK_CURRENT_TIME, &error))
    console::warn("Failed to open link:", error->message);
}

// Editing and copying stay; navigation, reloading, downloads, new windows and the inspector go.
bool keepInContextMenu(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators, tidied afterwards
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return true;
    // Anything unlisted is dropped, custom items included, so an action new to WebKit stays out of
    // the menu until it is named above.
    default:
      return false;
  }
}

gboolean trimContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // Walks a copy, because removing an item changes the menu's own list during the walk. The copy
  // is shallow: freeing it frees the nodes, not the items.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  // True only while the last kept entry is a real item, so no separator comes first or follows
  // another. With Copy, separator, Back, separator, Reload, the first separator stays and clears
  // the flag, Back goes, the second separator goes because the flag is still false, and Reload
  // goes. The step after the loop then takes the remaining separator, leaving Copy.
  bool afterItem = false;
  for (GList* node = items; node; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (!keepInContextMenu(webkit_context_menu_item_get_stock_action(item)) ||
        (separator && !afterItem)) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    afterItem = !separator;
  }
  g_list_free(items);
  // At most one separator can be left at the end, since the loop lets no two stand together; one
  // check is enough.
  const guint count = webkit_context_menu_get_n_items(menu);
  if (count > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, count - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu at all
}

// The user's answer to the save dialog: where the export goes, or no download at all.
void onSaveChosen(GtkNativeDialog* dialog, gint response, gpointer) {
  // askDestination stored the download here with a reference of its own, so it is still alive
  // however long the user takes to answer.
  auto* download = WEBKIT_DOWNLOAD(g_object_get_data(G_OBJECT(dialog), "tarnel-download"));
  g_autofree char* uri = response == GTK_RESPONSE_ACCEPT
                             ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))
                             : nullptr;
  // An accepted dialog that yields no URI counts as a cancel too.
  if (uri) {
    webkit_download_set_allow_overwrite(download, TRUE);  // the dialog has asked about it
    webkit_download_set_destination(download, uri);
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(dialog);  // drops its hold on the download too
}

// Asks where to save with the platform's save dialog; the download waits for the answer.
gboolean askDestination(WebKitDownload* download, const char* suggestedName, GtkWidget* window) {
  // The native dialog is a plain object that belongs to its creator, not to the parent window;
  // onSaveChosen releases it.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save Export", window ? GTK_WINDOW(window) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(
      chooser, suggestedName && *suggestedName ? suggestedName : "tarnel-export");
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  // The configured folder may not exist on disk; the chooser then keeps its own starting folder.
  if (documents && g_file_test(documents, G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(chooser, documents);
  g_object_set_data_full(G_OBJECT(dialog), "tarnel-download", g_object_ref(download),
                         g_object_unref);
  g_signal_connect(dialog, "response", G_CALLBACK(onSaveChosen), nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // TRUE tells WebKit that the destination is being handled; onSaveChosen sets it later or cancels
  // the download.
  return TRUE;
}

// Declining the save dialog ends here too, because webkit_download_cancel reports
// CANCELLED_BY_USER. That is the user's choice and gets no warning.
void onDownloadFailed(WebKitDownload*, GError* error, gpointer) {
  if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    console::warn("Failed to save the export:", error->message);
}

// For the desktop test: where each export ended up.
void recordFinished(WebKitDownload* download, gpointer) {
  const char* destination = webkit_download_get_destination(download);
  const std::string event = std::string("download-finished ") + (destination ? destination : "-");
  recordEvent(event.c_str());
}

}  // namespace

// Holds the host's whole state. The static members are callbacks, and apart from onDelivered they
// get this object as their user data, so it must stay at one address. Members are destroyed from
// the bottom up, which makes their order of declaration matter.
struct DesktopHost::Impl {
  GtkWidget* window = nullptr;
  // Borrowed: the window's container owns the view, so both pointers are cleared together.
  WebKitWebView* view = nullptr;
  // Owned: keeps the reference from createWebView until the destructor, even when the window and
  // its view are already gone.
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<SingleInstance> instance;
  // Core to page: pushed on the core thread, delivered on the GTK thread. Declared before the
  // core, so that it outlives the core's thread.
  UiHandover toPage{[this](const std::string& message) { deliver(message); }};
  // The core's notices; outlives the core's thread, which raises them.
  std::unique_ptr<SystemNotices> notices;
  std::unique_ptr<Core> core;

  // Until the current page has its snapshot, what the core sends belongs to the page before;
  // the first page too, since the window loads it only after the core has started.
  PageGate toCurrentPage{true};
  // Tells a failed start from a later crash: if the web process dies before any load has finished,
  // the program ends; afterwards the page may be reloaded.
  bool everLoaded = false;
  // Set by a finished load and used up by the reload after a crash, which allows one reload per
  // finished load.
  bool loadedSinceCrash = false;
  // Kept here by onWebProcessTerminated and thrown by run() once the loop has returned, because a
  // C++ exception must not pass through GTK's C frames.
  std::optional<std::string> failure;

  Impl();
  ~Impl();

  WebKitWebView* createWebView(const std::filesystem::path& dataDir);
  void createWindow();
  void deliver(const std::string& message);

  static void onDelivered(GObject* view, GAsyncResult* result, gpointer snapshot);
  static void onBridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
  static void onWindowDestroyed(GtkWidget*, gpointer self);
  // Only the page's own exports are saved, each where the user says; the rest is cancelled.
  static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean decideDestination(WebKitDownload* download, gchar* suggestedName, gpointer self);
};

DesktopHost::Impl::Impl() {
  g_set_prgname(kAppId);
  g_set_application_name(kTitle);
  if (!gtk_init_check(nullptr, nullptr))
    throw StartFailure("cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY works)");
  // GTK derives a class from the program name while it starts, so this has to follow
  // gtk_init_check to last.
  gdk_set_program_class(kAppId);

  CoreConfig config;
  config.dataDir = defaultDataDir();
  config.keyring = std::make_shared<SecretKeyring>();
  useTestServices(config.blueskyUrl, config.blueskyAppUrl, config.ollama);
  instance = std::make_unique<SingleInstance>(kAppId, config.dataDir);
  // In a second copy the window, view, content and core stay null. run() then returns at once, and
  // the destructor has to cope with the null pointers.
  if (!instance->primary()) return;  // the running copy carries on
  instance->onActivate([this] {
    // The window is null until createWindow has run and again once it is closed; an activation at
    // such a time does nothing.
    if (window) gtk_window_present(GTK_WINDOW(window));
  });
  notices =
      std::make_unique<SystemNotices>(instance->application(), [this](const std::string& groupId) {
        if (window) gtk_window_present(GTK_WINDOW(window));
        recordEvent(("show-group " + groupId).c_str());
        if (core) core->showGroup(groupId);
      });
  // Captures the bare pointer, not the owner: notices is declared before core and so is destroyed
  // after it.
  config.notify = [notices = notices.get()](const Notice& notice) { notices->post(notice); };
  addTestNoticeAction(instance->application(), config.notify);
  view = createWebView(config.dataDir);
  createWindow();
  // The config is moved away here, so its dataDir and notify must be used before this line. The
  // callback runs on the core's thread and therefore only queues the message; the WebKit calls are
  // left to deliver.
  core = std::make_unique<Core>(std::move(config),
                                [this](std::string message) { toPage.push(std::move(message)); });
  // Comes after the core exists, since onBridgeMessage drops whatever the page posts while core is
  // null.
  webkit_web_view_load_uri(view, kAppEntryUri);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

DesktopHost::Impl::~Impl() {
  core.reset();  // after this nothing is sent any more
  // Already null when the user closed the window; still set when the loop ended because the web
  // process died during the start.
  if (window) {
    // Otherwise destroying the window would call onWindowDestroyed, which asks a main loop to quit
    // that is no longer running.
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(window);
  }
  if (content) {
    g_signal_handlers_disconnect_by_data(content, this);
    g_object_unref(content);
  }
}

WebKitWebView* DesktopHost::Impl::createWebView(const std::filesystem::path& dataDir) {
  // With a data directory of /d, the page's stored data goes to /d/webview and its cache to
  // /d/webview/cache.
  const std::filesystem::path webData = dataDir / "webview";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", webData.c_str(),
                                      "base-cache-directory", (webData / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager, as the view does to the context
  // further down.
  g_object_unref(data);
  // The interface's own files come from memory; the browser model keeps the avatars, which
  // the document-viewer model would fetch again on every change of view.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  registerAppScheme(context);
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), this);

  content = webkit_user_content_manager_new();
  // Connected before the name is registered, so that no message can arrive without a listener. The
  // signal's detail and the registered name must be the same, or the callback never runs.
  g_signal_connect(content, "script-message-received::tarnel", G_CALLBACK(onBridgeMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, "tarnel");
  installProbes(content);

  // Built with g_object_new because the context and the content manager can only be given at
  // construction. The view starts with a floating reference, which the window takes over in
  // createWindow.
  auto* webView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                               "user-content-manager", content, nullptr));
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(webView);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The interface is a plain document: painting it without composited layers saves the web
  // process their backing stores and GL set-up, about half its memory and a third of a
  // second before the first frame (bench/README.md).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  mirrorPageConsole(settings);
  g_signal_connect(webView, "decide-policy", G_CALLBACK(decidePolicy), this);
  g_signal_connect(webView, "context-menu", G_CALLBACK(trimContextMenu), nullptr);
  g_signal_connect(webView, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(webView, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  return webView;
}

void DesktopHost::Impl::createWindow() {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtkWindow = GTK_WINDOW(window);
  gtk_window_set_title(gtkWindow, kTitle);
  // The window holds only the web view, so its default size is the inner size.
  int width = kWidth, height = kHeight;
  useTestWindowSize(width, height);
  gtk_window_set_default_size(gtkWindow, width, height);
  GdkGeometry limits{};
  limits.min_width = kMinWidth;
  limits.min_height = kMinHeight;
  // The flag names the only fields of limits that count; the zeros in the others are ignored.
  gtk_window_set_geometry_hints(gtkWindow, nullptr, &limits, GDK_HINT_MIN_SIZE);

  g_autoptr(GError) error = nullptr;
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kIconResource, &error)) {
    gtk_window_set_icon(gtkWindow, icon);
    g_object_unref(icon);
  } else {
    console::warn("Failed to load the window icon:", error->message);
  }

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroyed), this);
}

void DesktopHost::Impl::deliver(const std::string& message) {
  // The window may have been closed while the message was waiting in the queue.
  if (!view) return;
  const auto verdict = toCurrentPage.admit(message);
  if (verdict == PageGate::Verdict::Drop) return;
  const bool snapshot = verdict == PageGate::Verdict::DeliverSnapshot;
  // The message is JSON text, which is a valid script expression; the trailing undefined
  // keeps whatever the receiver returns from being serialized back.
  const std::string script = "window.__tarnelReceive(" + message + ");undefined";
  // The message {"a":1} runs as window.__tarnelReceive({"a":1});undefined. The snapshot flag
  // travels inside the user data pointer itself, so onDelivered has nothing to free.
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, onDelivered,
                                      GINT_TO_POINTER(snapshot));
}

// Works from its arguments alone and never touches Impl, so it may still run after the window has
// closed.
void DesktopHost::Impl::onDelivered(GObject* view, GAsyncResult* result, gpointer snapshot) {
  g_autoptr(GError) error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  if (error) {
    console::warn("Failed to deliver a message to the page:", error->message);
    return;
  }
  // Recorded only for a snapshot whose script ran without an error; other messages leave no event.
  if (GPOINTER_TO_INT(snapshot)) recordEvent("hello");
}

void DesktopHost::Impl::onBridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                        gpointer data) {
  auto* self = static_cast<Impl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The page posts message texts; anything else goes to the core as its JSON text, where it
  // is refused like any other malformed message.
  g_autofree char* text =
      jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  if (text && self->core) self->core->post(text);
}

gboolean DesktopHost::Impl::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  // FALSE leaves responses to WebKit's default handling. The cast below holds only for the two
  // remaining types, navigation and new window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* self = static_cast<Impl*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  switch (judgeNavigation(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    case Navigation::Load:
      webkit_policy_decision_use(decision);
      return TRUE;
    case Navigation::Download:
      // Starts a download that comes back through onDownloadStarted, where its URI is checked
      // again.
      webkit_policy_decision_download(decision);
      return TRUE;
    case Navigation::OpenInBrowser:
      // Leaves the switch for the ignore below, so the link opens outside and the app's page stays
      // where it is.
      openInBrowser(self->window, uri);
      break;
    case Navigation::Refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void DesktopHost::Impl::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Acts on the commit, not the finish: the new page's scripts may ask for their snapshot before
  // loading ends, and resetting the gate later could shut that snapshot out.
  if (event == WEBKIT_LOAD_COMMITTED) self->toCurrentPage.pageReplaced();
  if (event == WEBKIT_LOAD_FINISHED) self->everLoaded = self->loadedSinceCrash = true;
}

// A crash after a finished load turns loadedSinceCrash from true to false and reloads. A second
// crash before that reload finishes finds false and leaves the page blank; had the reload
// finished, the flag would be true again and allow another.
void DesktopHost::Impl::onWebProcessTerminated(WebKitWebView* view,
                                               WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "the web view's process crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "the web view's process exceeded its memory limit"
                        : "the web view's process was ended";
  if (!self->everLoaded) {
    self->failure = why;
    gtk_main_quit();
    return;
  }
  console::error("Web view process ended:", why);
  // One fresh start of the page (a new hello); a page that keeps crashing is left blank.
  if (std::exchange(self->loadedSinceCrash, false)) webkit_web_view_reload(view);
}

void DesktopHost::Impl::onDownloadStarted(WebKitWebContext*, WebKitDownload* download,
                                          gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  // Cancels before the handlers below are connected, so a refused download opens no dialog and
  // logs no warning.
  if (!isPageBlobUri(uri) || !self->window) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(decideDestination), self);
  g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), nullptr);
  if (probesEnabled()) g_signal_connect(download, "finished", G_CALLBACK(recordFinished), nullptr);
}

gboolean DesktopHost::Impl::decideDestination(WebKitDownload* download, gchar* suggestedName,
                                              gpointer data) {
  // Reads the window now, not when the download started; it may have become null since, in which
  // case the dialog has no parent.
  return askDestination(download, suggestedName, static_cast<Impl*>(data)->window);
}

void DesktopHost::Impl::onWindowDestroyed(GtkWidget*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Cleared before anything else can use them: the widgets are going away, while this object lives
  // on until the host is destroyed.
  self->window = nullptr;
  self->view = nullptr;
  gtk_main_quit();
}

DesktopHost::DesktopHost() : impl_(std::make_unique<Impl>()) {}

DesktopHost::~DesktopHost() = default;

void DesktopHost::run() {
  if (!impl_->instance->primary()) return;
  gtk_main();
  if (impl_->failure) throw StartFailure(*impl_->failure);
}

}  // namespace tarnel::desktop
