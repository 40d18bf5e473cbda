#pragma once

namespace tarnel::desktop {

// What happens to a navigation the page starts.
enum class Navigation {
  Load,           // stays on the app's origin
  OpenInBrowser,  // an http(s) link: the system browser shows it
  Download,       // a file the page built itself (an export): saved where the user chooses
  Refuse,         // anything else goes nowhere
};

// Loads stay on the app's origin; the page opens no window of its own (newWindow: a link with
// a new-window target or window.open), so such a link only ever reaches the system browser.
Navigation judgeNavigation(const char* uri, bool newWindow);

// Whether a URI lies on the app's origin (tarnel://app).
bool isAppUri(const char* uri);

// Whether a URI is a blob the app's own page made (blob:tarnel://app/...), the only kind of
// download the program lets through.
bool isPageBlobUri(const char* uri);

}  // namespace tarnel::desktop
