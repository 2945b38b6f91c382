#include "qiv/ui/app/host_options.hpp"

#include <gtest/gtest.h>

namespace qiv::ui {
namespace {

TEST(DesktopHostOptions, TheEngineChatRoutesApprovalsAndTheWelcome) {
  DevirirApp app(HostConfig{});
  app.empty_state("What should we work on?", "");
  app.starter("Make a checklist", "Make a packing checklist.");
  app.starter("Research on the web", "Search the web.");
  HostOptions options = desktop_host_options(app);
  EXPECT_TRUE(options.engine);
  EXPECT_TRUE(options.event_pump);
  EXPECT_TRUE(options.routes.chat);
  const Welcome& welcome = options.page_config.welcome;
  EXPECT_EQ(welcome.title, "What should we work on?");
  EXPECT_EQ(welcome.subtitle, "");
  EXPECT_EQ(welcome.suggestions, (std::vector<std::pair<std::string, std::string>>{
                                     {"Make a checklist", "Make a packing checklist."},
                                     {"Research on the web", "Search the web."}}));
}

}  // namespace
}  // namespace qiv::ui
