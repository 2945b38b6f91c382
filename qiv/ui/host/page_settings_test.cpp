/*
 * Checks which tags reach the version label and what PageSettings::make takes from its arguments
 * and environment.
 */
#include "qiv/ui/host/page_settings.hpp"

#include <gtest/gtest.h>

namespace qiv::ui {
namespace {

TEST(PageSettings, VersionLabelTakesOnlyAPlainTag) {
  struct Case {
    std::optional<std::string> tag;
    const char* label;
  };
  // The labels spell out the version, so they must change together with kVersion. The last tag
  // ends in a two-byte UTF-8 letter, which is outside the ASCII set.
  for (const Case& c : {Case{"nightly-2", "0.21.0/nightly-2"}, Case{"1.2_rc.3", "0.21.0/1.2_rc.3"},
                        Case{"night ly", "0.21.0"}, Case{"a/b", "0.21.0"}, Case{"", "0.21.0"},
                        Case{std::nullopt, "0.21.0"}, Case{"n\xc3\xa9", "0.21.0"}}) {
    EXPECT_EQ(page_version_label(c.tag), c.label) << c.tag.value_or("(none)");
  }
}

TEST(PageSettings, DevelopmentFoldersAreReadOnceAsBytes) {
  model::MapEnvironment env;
  // The byte 0xff is never valid UTF-8, so the folder matches below only if it is kept
  // unconverted.
  env.set("QIV_UI_WEB", "/dev/page\xff");
  const auto settings =
      PageSettings::make("QIV", {{"x.js", "1"}}, {"x.js"}, {"x.js"}, {"x.css"}, Theme::light, "t1", env);
  EXPECT_EQ(settings->web_folder, "/dev/page\xff");
  EXPECT_FALSE(settings->assets_folder);
  EXPECT_EQ(settings->version_label, "0.21.0/t1");
  EXPECT_EQ(settings->theme, Theme::light);
  EXPECT_TRUE(settings->first_names.empty());
  EXPECT_FALSE(settings->installed_release);
}

}  // namespace
}  // namespace qiv::ui
