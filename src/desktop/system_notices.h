#pragma once
#include <gio/gio.h>

#include <functional>
#include <string>

#include "core/runtime/notice.h"
#include "src/desktop/ui_handover.h"

namespace tarnel::desktop {

// The core's notices as the desktop's own notifications, through GLib's GNotification (which
// picks the notification server: the desktop's org.gtk.Notifications, the portal, or a
// freedesktop.org server). Clicking one activates the application's action "show-group" with
// the notice's group. A notice replaces the shown one of the same id.
class SystemNotices {
 public:
  // Called on the GTK thread with the group of the notice the user clicked.
  using Clicked = std::function<void(const std::string& groupId)>;
  // `app` is this process's registered application (the running copy).
  SystemNotices(GApplication* app, Clicked clicked);
  ~SystemNotices();
  SystemNotices(const SystemNotices&) = delete;
  SystemNotices& operator=(const SystemNotices&) = delete;

  // From any thread (the core's); shown on the GTK thread.
  void post(Notice notice) { handover_.push(std::move(notice)); }

 private:
  void show(const Notice& notice);
  static void activated(GSimpleAction*, GVariant* target, gpointer self);

  GApplication* app_;
  GSimpleAction* action_;
  Clicked clicked_;
  bool toldNoBus_ = false;
  Handover<Notice> handover_{[this](const Notice& notice) { show(notice); }};
};

}  // namespace tarnel::desktop
