/*
 * Turns a notice into a desktop notification whose default action carries the notice's group id,
 * and routes a click on it back through a string-typed action of the application to the clicked_
 * callback. The constructor adds that action and the destructor removes it, so clicks reach this
 * object only while it lives.
 */
#include "src/desktop/system_notices.h"

#include <utility>

#include "core/runtime/console.h"

namespace tarnel::desktop {
namespace {

constexpr char kAction[] = "show-group";
// The same action with the "app." prefix by which a notification names an action of the
// application; it must change together with kAction.
constexpr char kDetailedAction[] = "app.show-group";

}  // namespace

SystemNotices::SystemNotices(GApplication* app, Clicked clicked)
    : app_(G_APPLICATION(g_object_ref(app))),
      action_(g_simple_action_new(kAction, G_VARIANT_TYPE_STRING)),
      clicked_(std::move(clicked)) {
  g_signal_connect(action_, "activate", G_CALLBACK(activated), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action_));
}

SystemNotices::~SystemNotices() {
  g_action_map_remove_action(G_ACTION_MAP(app_), kAction);
  // Another holder may keep the action alive after this object, so the handler that points here is
  // disconnected before the reference is dropped.
  g_signal_handlers_disconnect_by_data(action_, this);
  g_object_unref(action_);
  g_object_unref(app_);
}

void SystemNotices::show(const Notice& notice) {
  // The notification servers live on the session bus; without one GLib has nobody to tell.
  if (!g_application_get_is_registered(app_) || !g_application_get_dbus_connection(app_)) {
    // exchange() returns the old value, so only the first notice that finds no bus logs the
    // warning.
    if (!std::exchange(toldNoBus_, true))
      console::warn("No session bus: new relevant posts are not shown as notifications");
    return;
  }
  GNotification* notification = g_notification_new(notice.title.c_str());
  if (!notice.body.empty()) g_notification_set_body(notification, notice.body.c_str());
  g_notification_set_priority(notification, G_NOTIFICATION_PRIORITY_NORMAL);
  g_notification_set_default_action_and_target(notification, kDetailedAction, "s",
                                               notice.groupId.c_str());
  g_application_send_notification(app_, notice.id.c_str(), notification);
  g_object_unref(notification);
}

void SystemNotices::activated(GSimpleAction*, GVariant* target, gpointer data) {
  // Anyone on the session bus may activate the action: only a group's id is taken.
  if (!target || !g_variant_is_of_type(target, G_VARIANT_TYPE_STRING)) return;
  const char* groupId = g_variant_get_string(target, nullptr);
  if (*groupId) static_cast<SystemNotices*>(data)->clicked_(groupId);
}

}  // namespace tarnel::desktop
