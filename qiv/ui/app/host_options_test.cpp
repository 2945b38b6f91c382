#include "qiv/ui/app/host_options.hpp"

#include <gtest/gtest.h>

namespace qiv::ui {
namespace {

TEST(DesktopPageConfig, TheLookWithOnlyTheFilesTheAppHolds) {
  DevirirApp app(HostConfig{});
  app.set_theme_color("#335eb7");
  app.icon("logo.svg");
  app.script("devirir.js");
  app.script("missing.js");
  app.style("devirir.css");
  app.style("brand.css");
  app.empty_state("What should we work on?", "");
  app.starter("Make a checklist", "Make a packing checklist.");
  app.file("devirir.js", "export {};");
  app.file("brand.css", "");

  UiInfo ui = desktop_page_config(app);
  EXPECT_EQ(ui.accent, "#335eb7");
  EXPECT_EQ(ui.logo, std::nullopt);
  EXPECT_EQ(ui.scripts, std::vector<std::string>{"devirir.js"});
  EXPECT_EQ(ui.styles, std::vector<std::string>{"brand.css"});
  EXPECT_EQ(ui.welcome.title, "What should we work on?");
  EXPECT_EQ(ui.welcome.subtitle, "");
  ASSERT_EQ(ui.welcome.suggestions.size(), 1u);
  EXPECT_EQ(ui.welcome.suggestions[0], (std::pair<std::string, std::string>{"Make a checklist",
                                                                            "Make a packing checklist."}));

  app.file("logo.svg", "<svg/>");
  EXPECT_EQ(desktop_page_config(app).logo, "ext/logo.svg");
}

TEST(DesktopHostOptions, ServesTheAppsPageFilesAndRoutesChatCalls) {
  DevirirApp app(HostConfig{});
  app.file("devirir.js", "export {};");
  app.file("design-entry.js", "");
  HostOptions options = desktop_host_options(app);
  EXPECT_TRUE(options.engine);
  EXPECT_TRUE(options.event_pump);
  EXPECT_TRUE(options.routes.chat);
  EXPECT_EQ(options.extension_files,
            (std::map<std::string, std::string>{{"design-entry.js", ""}, {"devirir.js", "export {};"}}));
}

}  // namespace
}  // namespace qiv::ui
