#pragma once
#include <memory>
#include <stdexcept>

namespace tarnel::desktop {

// The web view could not start (no display, or its web process died before the first page).
struct StartFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The desktop program: the window "main" holding the web view that shows the embedded
// interface, with the bridge between the page and the core.
class DesktopHost {
 public:
  // Opens the window and starts loading the interface; throws StartFailure.
  DesktopHost();
  ~DesktopHost();
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  // Runs the event loop until the window is closed; throws StartFailure.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::desktop
