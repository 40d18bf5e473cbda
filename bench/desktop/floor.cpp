// The yardstick for the desktop benchmarks: a bare WebKitGTK window of the same size showing a
// blank page, with the same paint probe as the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "src/desktop/test_probes.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 101;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  tarnel::desktop::installProbes(content);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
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
