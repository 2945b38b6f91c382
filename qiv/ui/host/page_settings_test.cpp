#include "qiv/ui/host/page_settings.hpp"

#include <gtest/gtest.h>

#include "qiv/ui/host/engine.hpp"

namespace qiv::ui {
namespace {

// A command as the page lists it, its usage and alias made of its name.
class NamedCommand final : public ChatCommand {
 public:
  NamedCommand(std::string name, std::string summary) : name_(std::move(name)), summary_(std::move(summary)) {}
  std::string name() const override { return name_; }
  std::string summary() const override { return summary_; }
  std::string usage() const override { return "/" + name_; }
  std::vector<std::string> aliases() const override { return {name_ + "-alias"}; }
  std::string group() const override { return "Session"; }

 private:
  std::string name_;
  std::string summary_;
};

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
  std::vector<std::shared_ptr<const ChatCommand>> commands = {
      std::make_shared<NamedCommand>("help", "what you can say"),
      std::make_shared<NamedCommand>("sessions", "the chats"),
      std::make_shared<NamedCommand>("help", "a second help")};
  const auto infos = command_descriptions(commands);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(print_json(infos[0].write_json()),
            R"({"name":"help","summary":"what you can say","usage":"/help","aliases":["help-alias"],"group":"Session"})");
  EXPECT_EQ(infos[1].name, "sessions");
}

}  // namespace
}  // namespace qiv::ui
