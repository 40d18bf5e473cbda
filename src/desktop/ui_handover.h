#pragma once
#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tarnel::desktop {

// Hands messages from the core thread to the GTK thread: push() from any thread; the main
// context then delivers them, in order, on its own thread, many at a time. Destroy it on that
// thread after the last push.
class UiHandover {
 public:
  using Deliver = std::function<void(const std::string& message)>;
  // A null context means GLib's default one, which GTK runs.
  explicit UiHandover(Deliver deliver, GMainContext* context = nullptr);
  ~UiHandover();
  UiHandover(const UiHandover&) = delete;
  UiHandover& operator=(const UiHandover&) = delete;

  void push(std::string message);

 private:
  static gboolean drain(gpointer self);

  Deliver deliver_;
  GMainContext* context_;
  std::mutex mutex_;
  std::deque<std::string> pending_;
  GSource* source_ = nullptr;  // the scheduled drain, while there is one
};

}  // namespace tarnel::desktop
