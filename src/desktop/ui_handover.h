#pragma once
#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace tarnel::desktop {

// Hands values from the core thread to the GTK thread: push() from any thread; the main
// context then delivers them, in order, on its own thread, many at a time. Destroy it on that
// thread after the last push; what it still holds then goes with it, undelivered.
template <typename T>
class Handover {
 public:
  using Deliver = std::function<void(const T& value)>;
  // A null context means GLib's default one, which GTK runs.
  explicit Handover(Deliver deliver, GMainContext* context = nullptr)
      : deliver_(std::move(deliver)), context_(context) {}
  ~Handover() {
    std::lock_guard lock(mutex_);
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
  }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  void push(T value) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(value));
    if (source_) return;
    source_ = g_idle_source_new();
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_set_callback(source_, drain, this, nullptr);
    g_source_attach(source_, context_);
  }

 private:
  static gboolean drain(gpointer data) {
    auto* self = static_cast<Handover*>(data);
    std::deque<T> batch;
    {
      std::lock_guard lock(self->mutex_);
      batch.swap(self->pending_);
      g_source_unref(self->source_);  // the context keeps it until this returns
      self->source_ = nullptr;
    }
    for (const T& value : batch) self->deliver_(value);
    return G_SOURCE_REMOVE;
  }

  Deliver deliver_;
  GMainContext* context_;
  std::mutex mutex_;
  std::deque<T> pending_;
  GSource* source_ = nullptr;  // the scheduled drain, while there is one
};

// Core to page: the bridge's message texts.
using UiHandover = Handover<std::string>;

}  // namespace tarnel::desktop
