#include "src/desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/runtime/console.h"

namespace tarnel::desktop {

SingleInstance::SingleInstance(const char* appId, const std::filesystem::path& dataDir) {
  app_ = g_application_new(appId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(activated), this);
  g_autoptr(GError) error = nullptr;
  // Without a session bus this succeeds as a copy of its own; the lock below then decides.
  if (!g_application_register(app_, nullptr, &error)) {
    console::warn("Failed to register the application:", error->message);
  } else if (g_application_get_is_remote(app_)) {
    g_application_activate(app_);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app_))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    console::log("Quorvane Tarnel is already running: showing its window");
    return;
  }

  // Created as the data folder is meant to be: for this user only.
  std::error_code failed;
  if (std::filesystem::create_directories(dataDir, failed))
    std::filesystem::permissions(dataDir, std::filesystem::perms::owner_all, failed);
  const auto lockPath = dataDir / "instance.lock";
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    // The core reports what it cannot do in a folder it cannot write.
    console::warn("Failed to open the instance lock:",
                  lockPath.string() + ": " + std::strerror(errno));
    primary_ = true;
    return;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    console::log("Quorvane Tarnel is already running with this data folder:", dataDir.string());
    return;
  }
  primary_ = true;
}

SingleInstance::~SingleInstance() {
  if (lockFd_ >= 0) ::close(lockFd_);
  g_signal_handlers_disconnect_by_data(app_, this);
  g_object_unref(app_);
}

void SingleInstance::activated(GApplication*, gpointer self) {
  auto* instance = static_cast<SingleInstance*>(self);
  if (instance->show_) instance->show_();
}

}  // namespace tarnel::desktop
