#pragma once
#include <gio/gio.h>

#include <filesystem>
#include <functional>

namespace tarnel::desktop {

// One running copy per user and data folder. A second start hands over to the first, whose
// window comes to the front, instead of opening a second core on the same files: through the
// application's unique name on the session bus, and, where there is no bus (or another one),
// through a lock file in the data folder.
class SingleInstance {
 public:
  SingleInstance(const char* appId, const std::filesystem::path& dataDir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // False when another copy runs; it has been asked to show its window where that is possible.
  bool primary() const { return primary_; }
  // In the running copy: called on the GTK thread when a second start asks for the window.
  void onActivate(std::function<void()> show) { show_ = std::move(show); }
  // The application on the session bus, which carries the running copy's actions.
  GApplication* application() const { return app_; }

 private:
  static void activated(GApplication*, gpointer self);

  GApplication* app_ = nullptr;
  int lockFd_ = -1;
  bool primary_ = false;
  std::function<void()> show_;
};

}  // namespace tarnel::desktop
