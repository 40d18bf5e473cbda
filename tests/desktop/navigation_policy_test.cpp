#include "src/desktop/navigation_policy.h"

#include <gtest/gtest.h>

namespace tarnel::desktop {
namespace {

struct Case {
  const char* uri;
  bool newWindow;
  Navigation expected;
};

TEST(NavigationPolicy, KeepsThePageOnItsOriginAndSendsWebLinksToTheBrowser) {
  const Case cases[] = {
      {"tarnel://app/", false, Navigation::Load},
      {"tarnel://app/index.html?reload=1#top", false, Navigation::Load},
      {"TARNEL://APP/", false, Navigation::Load},
      // Look-alikes of the origin are other origins.
      {"tarnel://app.example.com/", false, Navigation::Refuse},
      {"tarnel://app:8080/", false, Navigation::Refuse},
      {"tarnel://user@app/", false, Navigation::Refuse},
      {"tarnel://other/", false, Navigation::Refuse},
      // The page opens no window of its own, not even on its origin.
      {"tarnel://app/", true, Navigation::Refuse},
      // The page's own exports are downloads; blobs of any other origin go nowhere.
      {"blob:tarnel://app/0b6c1f52-3d1e-4d8a-9a43-1f0e5b7c2a10", false, Navigation::Download},
      {"BLOB:tarnel://app/0b6c1f52", false, Navigation::Download},
      {"blob:tarnel://app/0b6c1f52", true, Navigation::Refuse},
      {"blob:https://evil.example/0b6c1f52", false, Navigation::Refuse},
      {"blob:tarnel://app.example.com/0b6c1f52", false, Navigation::Refuse},
      {"blob:null/0b6c1f52", false, Navigation::Refuse},
      {"blob:", false, Navigation::Refuse},
      {"https://bsky.app/profile/alice.bsky.social", false, Navigation::OpenInBrowser},
      {"https://bsky.app/profile/alice.bsky.social", true, Navigation::OpenInBrowser},
      {"HTTP://example.com/", true, Navigation::OpenInBrowser},
      // Nothing but web links leaves the program.
      {"file:///etc/passwd", false, Navigation::Refuse},
      {"file:///etc/passwd", true, Navigation::Refuse},
      {"javascript:alert(1)", true, Navigation::Refuse},
      {"data:text/html,<p>hi</p>", false, Navigation::Refuse},
      {"mailto:someone@example.com", true, Navigation::Refuse},
      {"about:blank", false, Navigation::Refuse},
      {"", false, Navigation::Refuse},
      {nullptr, false, Navigation::Refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judgeNavigation(c.uri, c.newWindow), c.expected)
        << (c.uri ? c.uri : "(null)") << (c.newWindow ? " in a new window" : "");
  }
}

}  // namespace
}  // namespace tarnel::desktop
