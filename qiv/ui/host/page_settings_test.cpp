#include "qiv/ui/host/page_settings.hpp"

#include <gtest/gtest.h>

#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/ui/host/engine.hpp"

namespace qiv::ui {
namespace {

// A command as the page lists it, its usage and alias made of its name.
ChatCommand named_command(const std::string& name, std::string summary) {
  return ChatCommand{name, std::move(summary), "/" + name, {name + "-alias"}, "Session"};
}

TEST(PageSettings, VersionLabelTakesOnlyAPlainTag) {
  struct Case {
    std::optional<std::string> tag;
    const char* label;
  };
  for (const Case& c : {Case{"nightly-2", "0.55.0/nightly-2"}, Case{"1.2_rc.3", "0.55.0/1.2_rc.3"},
                        Case{"night ly", "0.55.0"}, Case{"a/b", "0.55.0"}, Case{"", "0.55.0"},
                        Case{std::nullopt, "0.55.0"}, Case{"n\xc3\xa9", "0.55.0"}}) {
    EXPECT_EQ(page_version_label(c.tag), c.label) << c.tag.value_or("(none)");
  }
}

TEST(PageSettings, DevelopmentFoldersAreReadOnceAsBytes) {
  model::MapEnvironment env;
  env.set("QIV_UI_WEB", "/dev/page\xff");
  const auto settings =
      PageSettings::make("QIV", {{"x.js", "1"}}, {"x.js"}, {"x.js"}, {"x.css"}, Theme::light, "t1", env);
  EXPECT_EQ(settings->web_folder, "/dev/page\xff");
  EXPECT_FALSE(settings->assets_folder);
  EXPECT_EQ(settings->version_label, "0.55.0/t1");
  EXPECT_EQ(settings->theme, Theme::light);
  EXPECT_TRUE(settings->first_names.empty());
  EXPECT_FALSE(settings->installed_release);
}

TEST(PageSettings, CommandDescriptionsKeepTheFirstCommandOfEachName) {
  const std::vector<ChatCommand> commands = {named_command("help", "what you can say"),
                                             named_command("sessions", "the chats"),
                                             named_command("help", "a second help")};
  const auto infos = command_descriptions(commands);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(print_json(rec::write_value(infos[0])),
            R"({"name":"help","summary":"what you can say","usage":"/help","aliases":["help-alias"],"group":"Session"})");
  EXPECT_EQ(infos[1].name, "sessions");
}

}  // namespace
}  // namespace qiv::ui
