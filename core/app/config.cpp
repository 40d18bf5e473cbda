/*
 * Supplies the service addresses set at build time and works out the per-user data folder.
 */
#include "core/app/config.h"

#include <cstdlib>

namespace tarnel {

const char* const kDefaultBlueskyUrl = TARNEL_DEFAULT_BLUESKY_URL;
const char* const kDefaultBlueskyAppUrl = TARNEL_DEFAULT_BLUESKY_APP_URL;
const char* const kDefaultProxyUrl = TARNEL_DEFAULT_PROXY_URL;

std::filesystem::path defaultDataDir() {
  std::filesystem::path base;
  // A variable set to nothing counts as unset. HOME=/home/user alone gives /home/user/.local/share
  // as the base.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / "com.quorvane.tarnel";
}

}  // namespace tarnel
