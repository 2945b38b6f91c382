#include "qiv/ui/app/host_options.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/interact/interaction/labels.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/ui/host/turn_services.hpp"
#include "qiv/ui/turns/task_approvals.hpp"

namespace qiv::ui {
namespace {

TEST(DesktopHostOptions, TheEngineChatRoutesApprovalsAndTheWelcome) {
  DevirirApp app(HostConfig{});
  app.empty_state("What should we work on?", "");
  app.starter("Make a checklist", "Make a packing checklist.");
  app.starter("Research on the web", "Search the web.");
  HostOptions options = desktop_host_options(app);
  EXPECT_TRUE(options.engine);
  EXPECT_TRUE(options.chat_opened);
  // Hello's approvals carry the workspace's task questions.
  using WorkApprovals = std::vector<Json> (*)(Host&, const std::vector<Json>&);
  const auto* work_approvals = options.routes.work_approvals.target<WorkApprovals>();
  ASSERT_TRUE(work_approvals);
  EXPECT_EQ(*work_approvals, &workspace_task_approvals);
  EXPECT_TRUE(options.dispatcher);
  const Welcome& welcome = options.page_config.welcome;
  EXPECT_EQ(welcome.title, "What should we work on?");
  EXPECT_EQ(welcome.subtitle, "");
  EXPECT_EQ(welcome.suggestions, (std::vector<std::pair<std::string, std::string>>{
                                     {"Make a checklist", "Make a packing checklist."},
                                     {"Research on the web", "Search the web."}}));
}

TEST(DesktopHostOptions, ChatTurnsStartFromTheAppsPromptSet) {
  HostConfig config;
  config.agent_config.prompts.instructions = "You are the desk's helper.";
  config.agent_config.prompts.start_actions = {"files.list", "files.read"};
  DevirirApp app(std::move(config));
  HostOptions options = desktop_host_options(app);
  ASSERT_TRUE(options.turn_services);
  ASSERT_TRUE(options.turn_services->prompts);
  EXPECT_EQ(options.turn_services->prompts->instructions, "You are the desk's helper.");
  EXPECT_EQ(options.turn_services->prompts->start_actions, (std::vector<std::string>{"files.list", "files.read"}));
}

class DeskWording final : public interact::LabelProvider {
 public:
  std::optional<std::string> activity_line(std::string_view action, const Json&) const override {
    if (action == "desk.tidy") return "Tidying the desk";
    return std::nullopt;
  }
};

TEST(DesktopHostOptions, ThePageWordsActionsThroughTheAppsLabelProviders) {
  HostConfig config;
  config.interaction.add_label_provider(std::make_shared<DeskWording>());
  DevirirApp app(std::move(config));
  HostOptions options = desktop_host_options(app);
  ASSERT_TRUE(options.turn_services);
  EXPECT_EQ(options.turn_services->labels.activity_line("desk.tidy", Json::object()), "Tidying the desk");
  EXPECT_EQ(options.turn_services->labels.activity_line("desk.sweep", Json::object()), std::nullopt);
}

TEST(DesktopHostOptions, TheModelsCallsAnswerTheModelsViewRows) {
  qiv::testing::ClosedPort closed;
  model::MapEnvironment env{{"PATH", ""}, {"OLLAMA_HOST", closed.url("/").substr(0, closed.url("/").size() - 1)}};
  auto clock = std::make_shared<ManualClock>();
  const model::OpenCodeGoModelList go({.service_url = "http://127.0.0.1:1"}, clock);
  const model::EndpointModelLists endpoints(clock);
  auto services = desktop_chat_services({.env = &env, .opencode_go = &go, .endpoint_lists = &endpoints});
  ASSERT_TRUE(services.model_rows);
  auto rows = services.model_rows({});
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> providers;
  for (const auto& row : *rows) providers.push_back(row["provider"].get<std::string>());
  EXPECT_EQ(providers, (std::vector<std::string>{"claude", "codex", "ollama", "anthropic", "openai", "opencode-go"}));
  EXPECT_EQ((*rows)[2]["detail"], "not running");
}

}  // namespace
}  // namespace qiv::ui
