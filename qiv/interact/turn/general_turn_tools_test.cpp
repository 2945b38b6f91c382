// The tools a General turn runs with: a plugin the person added and the
// engine's tool sources, over a real store with the mock back end.
#include "qiv/interact/turn/general_turn.hpp"

#include <gtest/gtest.h>

#include <future>

#include "qiv/interact/turn/general_turn_test_support.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/tools/mcp/mcp_test_support.hpp"
#include "qiv/tools/mcp/plugin.hpp"

namespace qiv::interact {
namespace {

using namespace std::chrono_literals;
using testing::GeneralTurn;
using testing::reply;

// The fixture's server added as the plugin "fixture" of a registry whose
// start-up exchange waits at most `limit`, and the engine's plugins.
void add_fixture_plugin(runtime::Engine& engine, const tools::testing::FixtureServer& server,
                        std::chrono::milliseconds limit = runtime::kPluginStartLimit) {
  auto registry = runtime::PluginRegistry::load(server.dir.path(), tools::mcp_plugin_connector(), limit);
  const auto command = server.command();
  runtime::PluginSpec spec;
  spec.name = "fixture";
  spec.command = command.command;
  spec.args = command.args;
  spec.env = command.env;
  ASSERT_TRUE(registry->add(spec, engine.own_namespaces()));
  engine.set_plugins(registry);
}

// A plugin the person added serves the turn: the model calls its tool and
// reads the server's answer in its next request.
TEST_F(GeneralTurn, APluginsToolServesTheTurnAndItsTextReachesTheModel) {
  tools::testing::FixtureServer server;
  ASSERT_NO_FATAL_FAILURE(add_fixture_plugin(*deps_.engine, server));
  model({reply("", {model::ToolCall{"c1", "fixture.echo", Json{{"message", "from the plugin"}}}}), reply("Done.")});
  auto r = turn("Echo something");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_TRUE(server.wait_received(R"("name":"echo","arguments":{"message":"from the plugin"})"));
  const auto requests = mock_->requests();
  ASSERT_GE(requests.size(), 2u);
  std::string seen;
  for (const auto& message : requests.back().messages) seen += message.content + "\n";
  EXPECT_NE(seen.find("Echo: from the plugin"), std::string::npos) << seen;
}

// The plugin registry's start-up limit (1 s here) does not bound a tool
// call: a tool that answers after it still serves the turn, and a turn
// cancelled while the plugin's tool works tells the server so.
TEST_F(GeneralTurn, APluginsToolServesTheTurnPastTheStartLimitAndACancelledTurnTellsTheServer) {
  tools::testing::FixtureServer server;
  ASSERT_NO_FATAL_FAILURE(add_fixture_plugin(*deps_.engine, server, 1s));

  model({reply("", {model::ToolCall{"c1", "fixture.echo", Json{{"message", "after a while"}, {"after_ms", 1500}}}}),
         reply("Done.")});
  auto late = turn("Echo something slowly");
  ASSERT_TRUE(late.outcome) << late.outcome.error().text();
  const auto requests = mock_->requests();
  ASSERT_GE(requests.size(), 2u);
  std::string seen;
  for (const auto& message : requests.back().messages) seen += message.content + "\n";
  EXPECT_NE(seen.find("Echo: after a while"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("did not answer"), std::string::npos) << seen;

  // A read-only tool that would answer only after ten minutes.
  model({reply("", {model::ToolCall{"c2", "fixture.echo", Json{{"message", "too late"}, {"after_ms", 600'000}}}}),
         reply("Never read.")});
  const auto control = TurnControl::make();
  auto running = std::async(std::launch::async, [&] {
    return run_general_turn("Wait for the plugin", conversation_, *control, deps_, [](runtime::HarnessEvent) {});
  });
  ASSERT_TRUE(server.wait_received(R"("message":"too late")"));
  control->cancel->cancel();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the cancelled turn did not end";
  running.get();
  EXPECT_TRUE(server.wait_received(R"("method":"notifications/cancelled","params":{"requestId":4,)"));
}

// A tool source offering each project its own tools; it counts what it was
// asked for.
class CountingSource final : public runtime::ToolSource {
 public:
  std::vector<std::shared_ptr<runtime::ToolAdapter>> adapters_for(std::string_view project) const override {
    std::lock_guard lock(mutex);
    ++asked[std::string(project)];
    return {std::make_shared<runtime::testing::TestAdapter>(
        "notes", std::vector{runtime::ActionDescriptor::make("notes.write", "writes a note", RiskTier::read)},
        [](std::string_view, const Json&, const runtime::CallContext& context) -> runtime::ToolResult {
          runtime::ToolOutput out;
          out.value = Json::object({{"project", context.project.value_or("")}});
          return out;
        })};
  }
  mutable std::mutex mutex;
  mutable std::map<std::string, int> asked;
};

// The turn runs on its work context's own engine: the sources' tools for
// that project are collected once for the whole turn (two model requests and
// a call), never for another project, and a call reaches them there.
TEST_F(GeneralTurn, TheTurnsToolsAreItsProjectsCollectedOnce) {
  auto source = std::make_shared<CountingSource>();
  EXPECT_THAT(deps_.engine->try_register_source(source), qiv::testing::HasValue());
  model({reply("", {model::ToolCall{"c1", "notes.write", Json::object()}}), reply("Noted.")});
  auto r = turn("Write a note");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  std::lock_guard lock(source->mutex);
  EXPECT_EQ(source->asked, (std::map<std::string, int>{{project_.id, 1}}));
  const auto requests = mock_->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string seen;
  for (const auto& message : requests.back().messages) seen += message.content + "\n";
  EXPECT_NE(seen.find(project_.id), std::string::npos) << seen;
}

}  // namespace
}  // namespace qiv::interact
