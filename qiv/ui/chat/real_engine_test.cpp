// The chat calls on the interaction engine's own chat sessions.
#include <gtest/gtest.h>

#include "qiv/model/mock.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/interaction_adapter.hpp"

namespace qiv::ui {
namespace {

TEST(ChatCallsOnTheEngine, ModeAndTitleChangesReachTheSessionAndTheStore) {
  qiv::testing::TempDir dir;
  static const model::MapEnvironment env;
  sdk::QivBuilder builder(env);
  builder.workspace(dir.path() / "ws").provider(std::make_shared<model::MockClient>(model::MockSetup{}));
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  interact::InteractionConfig config;
  config.name = "QIV";
  config.with_runtime(sdk::AgentRuntime(std::make_shared<const sdk::QivRuntime>(std::move(*built))));
  HostOptions options;
  options.engine = std::make_shared<InteractionAdapter>(std::move(config), interact::OpenOptions{}, ApprovalRouteMaker{});
  options.routes.chat = chat_call;
  auto opened = Host::open(std::move(options), {});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto host = opened->host;
  const std::string session = host->current_chat()->session_id();

  auto mode = host->call("execution_mode", Json{{"mode", "plan"}, {"revision", 0}}, {}, {});
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_EQ((*mode)["execution_mode"], "plan");
  auto renamed = host->call("chat_rename", Json{{"session", session}, {"title", "  My   chat "}}, {}, {});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["session"]["title"], "My chat");

  auto stored = store::store_session_get(host->store(), session);
  ASSERT_TRUE(stored && *stored);
  auto record = SessionRecord::from_json(**stored);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->title, "My chat");
  EXPECT_EQ(record->execution_mode, ExecutionMode::plan);
  EXPECT_EQ(record->execution_mode_revision, (*mode)["execution_mode_revision"].get<std::uint64_t>());
  EXPECT_EQ(host->call("model", Json{{"spec", "mock:x"}}, {}, {}).error(), "changing a chat's model is not built yet");

  auto help = host->call("command", Json{{"line", "/help"}}, {}, {});
  ASSERT_TRUE(help) << help.error();
  EXPECT_FALSE((*help)["report"]["blocks"].empty());
  EXPECT_NE((*help)["report"]["blocks"][0].value("tone", ""), "warning") << help->dump();
  host->close();
}

}  // namespace
}  // namespace qiv::ui
