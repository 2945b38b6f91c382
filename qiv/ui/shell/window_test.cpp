/*
 * Runs default_window_icon_of over a table of images and reported sizes: a readable image must
 * come back at the expected size with an alpha channel and no warning, an unreadable one as null
 * with the warning logged.
 */
#include "qiv/ui/shell/window.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qiv/testing/log_capture.hpp"
#include "qiv/ui/shell/app_icon.hpp"

namespace qiv::ui::shell {
namespace {

constexpr std::string_view kWarning = "failed to load the default window icon from the application icon resource: ";

// The program's icon at the sizes a system reports, and an image that does
// not read, which leaves windows without an icon and says why.
TEST(DefaultWindowIcon, TakesTheSystemsIconSizeOr32AndTellsAnImageThatDoesNotRead) {
  struct Case {
    std::string_view name;
    std::string_view image;
    int width, height;
    // Empty means the load must fail, and the loop then takes its second branch.
    std::optional<std::pair<int, int>> drawn;
  };
  // Each side falls back by itself: -4 by 24 is drawn 32 by 24, not 32 by 32.
  const Case cases[] = {
      {"the dialog size", kAppIconSvg, 48, 48, std::pair{48, 48}},
      {"sizes of zero", kAppIconSvg, 0, 0, std::pair{32, 32}},
      {"a side below zero", kAppIconSvg, -4, 24, std::pair{32, 24}},
      {"no image", "not an image", 48, 48, std::nullopt},
      {"nothing at all", "", 48, 48, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so one case's warning cannot count for the next.
    qiv::testing::LogCapture log("warn");
    GdkPixbuf* icon = default_window_icon_of(c.image, c.width, c.height);
    if (c.drawn) {
      ASSERT_NE(icon, nullptr) << log.text();
      EXPECT_EQ(gdk_pixbuf_get_width(icon), c.drawn->first);
      EXPECT_EQ(gdk_pixbuf_get_height(icon), c.drawn->second);
      EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon)) << "the corners show through";
      EXPECT_EQ(log.text().find(kWarning), std::string::npos) << log.text();
      // The icon came as a new reference, which the test has to drop.
      g_object_unref(icon);
    } else {
      EXPECT_EQ(icon, nullptr);
      EXPECT_NE(log.text().find(kWarning), std::string::npos) << log.text();
    }
  }
}

}  // namespace
}  // namespace qiv::ui::shell
