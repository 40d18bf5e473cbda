/*
 * Collects strings under a mutex and delivers them from a one-shot GLib source: the first push
 * schedules a drain, later pushes join its batch, and a non-null source_ means that a drain is
 * still due.
 */
#include "src/desktop/ui_handover.h"

#include <utility>

namespace tarnel::desktop {

UiHandover::UiHandover(Deliver deliver, GMainContext* context)
    : deliver_(std::move(deliver)), context_(context) {}

UiHandover::~UiHandover() {
  std::lock_guard lock(mutex_);
  if (source_) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
}

void UiHandover::push(std::string message) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(message));
  if (source_) return;
  source_ = g_idle_source_new();
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_callback(source_, drain, this, nullptr);
  g_source_attach(source_, context_);
}

gboolean UiHandover::drain(gpointer data) {
  auto* self = static_cast<UiHandover*>(data);
  std::deque<std::string> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->pending_);
    g_source_unref(self->source_);  // the context keeps it until this returns
    self->source_ = nullptr;
  }
  // Runs with the mutex released, so deliver_ may push again; such a message gets a new source and
  // a later turn.
  for (const std::string& message : batch) self->deliver_(message);
  return G_SOURCE_REMOVE;
}

}  // namespace tarnel::desktop
