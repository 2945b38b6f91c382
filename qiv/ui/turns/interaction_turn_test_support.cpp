#include "qiv/ui/turns/interaction_turn_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qiv/model/mock.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/real_engine_support.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui::testing {

Json write_reply(std::string_view path) {
  Json call = Json::object({{"name", "notes.write"}, {"arguments", {{"path", path}, {"content", "hello"}}}});
  return Json::object({{"content", ""}, {"tool_calls", Json::array({call})}});
}

Json answer_reply(std::string_view text) { return Json::object({{"content", text}, {"tool_calls", Json::array()}}); }

RealHost::RealHost(std::shared_ptr<const ChatTurnServices> services,
                   std::shared_ptr<interact::OrchestratorOpener> opener, Json replies) {
  const auto script = dir.path() / "script.json";
  if (replies.is_null()) replies = Json::array({write_reply("a.md"), answer_reply("Wrote a.md.")});
  std::ofstream(script) << print_json(replies);
  static const model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"}};
  auto scripted = model::MockClient::from_script(script, env);
  EXPECT_TRUE(scripted) << (scripted ? "" : scripted.error().message);
  mock = std::move(*scripted);

  auto write = runtime::ActionDescriptor::make("notes.write", "write a note", RiskTier::mutate);
  auto adapter = std::make_shared<runtime::testing::TestAdapter>(
      "notes", std::vector{write},
      [](std::string_view, const Json& input, const runtime::CallContext& context) -> runtime::ToolResult {
        std::ofstream(*context.workspace / input["path"].get<std::string>()) << input["content"].get<std::string>();
        return runtime::ToolOutput{};
      });
  host = open_real_host(dir.path() / "ws", {mock, std::move(opener), adapter, std::move(services)});
}

RealHost::~RealHost() {
  if (host) host->close();
}

std::shared_ptr<const ChatTurnServices> turn_services_telling(const runtime::harness::PromptSet& prompts) {
  auto services = std::make_shared<ChatTurnServices>();
  services->prompts = std::make_shared<const runtime::harness::PromptSet>(prompts);
  return services;
}

}  // namespace qiv::ui::testing
