#include <cstdio>

#include "src/desktop/desktop_host.h"

// The desktop program reads no command line.
int main() {
  try {
    tarnel::desktop::DesktopHost host;
    host.run();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Running the application failed: %s\n", e.what());
    return 101;
  }
}
