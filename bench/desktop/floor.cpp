// The yardstick for the desktop benchmarks: a bare WebKitGTK window of the same size showing a
// blank page, with the same paint probe as the program. With --no-compositing it paints as the
// program does, without composited layers (the fair floor); without it, with the web view's
// default settings.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "src/desktop/test_probes.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 101;
  const bool compositing = !(argc > 1 && std::strcmp(argv[1], "--no-compositing") == 0);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  tarnel::desktop::installProbes(content);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  if (!compositing)
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>Floor</title>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
