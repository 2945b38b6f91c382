#include "qiv/ui/shell/notifications.hpp"

#include <gtest/gtest.h>

namespace qiv::ui::shell {
namespace {

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(NotificationPageScript, APluginWithoutAScriptGivesNone) {
  EXPECT_EQ(notification_page_script(NotificationPlugin{}), std::nullopt);
  EXPECT_EQ(notification_page_script_scoped(NotificationPlugin{}), std::nullopt);
}

TEST(NotificationPageScript, ThePluginsScriptStandsOnceInsideTheGuard) {
  const struct {
    const char* script;
    std::size_t markers;  // markers left in the result
  } cases[] = {
      {"console.log('plugin');", 0},
      // Not scanned again: a script holding the marker is inserted as it is.
      {"/* __QIV_NOTIFICATION_SCRIPT__ */ x();", 1},
      {"", 0},
  };
  for (const auto& c : cases) {
    const NotificationPlugin plugin{c.script};
    const auto text = notification_page_script(plugin);
    ASSERT_TRUE(text) << c.script;
    EXPECT_TRUE(text->starts_with("(() => {\n  const metadata = window.__QIV_SHELL__?.metadata;")) << *text;
    EXPECT_TRUE(text->ends_with("\n})();\n")) << *text;
    EXPECT_EQ(count(*text, kNotificationMarker), c.markers) << *text;
    if (*c.script) {
      EXPECT_EQ(count(*text, c.script), 1u) << *text;
      // The guard's conditions come before the plugin's script.
      EXPECT_LT(text->find("window !== window.top"), text->find(c.script));
      EXPECT_LT(text->find("'qiv:'"), text->find(c.script));
    }
    // The scoped request gives the same text, for the top frame only.
    EXPECT_EQ(notification_page_script_scoped(plugin), (ScopedPageScript{*text, true}));
    // Each request builds the text anew from the plugin's script.
    EXPECT_EQ(notification_page_script(plugin), text);
  }
}

TEST(NotificationPluginScript, CarriesTheSecretAndHandlerInItsOwnClosure) {
  const auto script = notification_plugin_script("0123abcd", "qiv");
  EXPECT_TRUE(script.starts_with("(() => {")) << script;
  EXPECT_TRUE(script.ends_with("})();")) << script;
  EXPECT_EQ(count(script, "'0123abcd'"), 1u);
  EXPECT_EQ(count(script, "messageHandlers?.['qiv']"), 1u);
  EXPECT_EQ(count(script, "@SECRET@") + count(script, "@HANDLER@"), 0u);
}

TEST(ShellMetadataScript, LabelsAreWrittenAsJsonStrings) {
  const auto script = shell_metadata_script("main", "it's \"odd\"");
  EXPECT_NE(script.find(R"({"currentWindow":{"label":"main"},"currentWebview":{"label":"it's \"odd\""}})"),
            std::string::npos)
      << script;
}

}  // namespace
}  // namespace qiv::ui::shell
