#include "src/desktop/system_notices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/console.h"

namespace tarnel::desktop {
namespace {

// The application as the host has it, registered where there is no session bus (the case a
// notification server cannot be told); the bus run is tested by tests/desktop/notices.sh.
struct SystemNoticesTest : ::testing::Test {
  GApplication* app = nullptr;
  std::vector<std::string> clicked;
  std::vector<std::string> lines;
  GLogLevelFlags fatal{};
  std::optional<std::string> bus;

  void SetUp() override {
    // Anything GLib finds wrong fails the test instead of being logged.
    fatal = g_log_set_always_fatal(
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus = address;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnel-test-bus", 1);
    app = g_application_new("com.quorvane.tarnel.NoticesTest", G_APPLICATION_DEFAULT_FLAGS);
    ASSERT_TRUE(g_application_register(app, nullptr, nullptr));
    console::setSink([this](console::Level, const std::string& line) { lines.push_back(line); });
  }
  void TearDown() override {
    console::resetSink();
    g_object_unref(app);
    g_log_set_always_fatal(fatal);
    if (bus)
      setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  SystemNotices::Clicked collect() {
    return [this](const std::string& groupId) { clicked.push_back(groupId); };
  }
  void activate(GVariant* target) {
    g_action_group_activate_action(G_ACTION_GROUP(app), "show-group", target);
  }
  static void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

TEST_F(SystemNoticesTest, AClickOnANoticeShowsItsGroupAndOnlyAGroupIsTaken) {
  SystemNotices notices(app, collect());
  const GVariantType* type =
      g_action_group_get_action_parameter_type(G_ACTION_GROUP(app), "show-group");
  ASSERT_NE(type, nullptr);
  EXPECT_TRUE(g_variant_type_equal(type, G_VARIANT_TYPE_STRING));
  activate(g_variant_new_string("group-7"));
  activate(g_variant_new_string(""));  // no group to show
  EXPECT_EQ(clicked, std::vector<std::string>{"group-7"});
}

TEST_F(SystemNoticesTest, WithoutASessionBusNoticesAreDroppedWithOneLine) {
  {
    SystemNotices notices(app, collect());
    std::thread core([&] {
      notices.post({"watch-1", "3 new relevant posts for 'x'", "", "group-1"});
      notices.post({"watch-2", "1 new relevant post for 'y'", "", "group-2"});
    });
    core.join();
    drain();
    EXPECT_EQ(lines.size(), 1u);
  }
  // Gone with the notices: the action, and nothing left to deliver.
  EXPECT_FALSE(g_action_group_has_action(G_ACTION_GROUP(app), "show-group"));
}

}  // namespace
}  // namespace tarnel::desktop
