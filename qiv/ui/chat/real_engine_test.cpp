// The chat calls on the interaction engine's own chat sessions.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/interaction_adapter.hpp"

namespace qiv::ui {
namespace {

// A host on the interaction engine over a workspace in `dir`.
std::shared_ptr<Host> open_engine_host(const qiv::testing::TempDir& dir) {
  static const model::MapEnvironment env;
  sdk::QivBuilder builder(env);
  builder.workspace(dir.path() / "ws").provider(std::make_shared<model::MockClient>(model::MockSetup{}));
  auto built = std::move(builder).build();
  EXPECT_TRUE(built.has_value()) << built.error().text();
  if (!built) return nullptr;
  interact::InteractionConfig config;
  config.name = "QIV";
  config.with_runtime(sdk::AgentRuntime(std::make_shared<const sdk::QivRuntime>(std::move(*built))));
  HostOptions options;
  options.engine = std::make_shared<InteractionAdapter>(std::move(config), interact::OpenOptions{}, ApprovalRouteMaker{});
  options.routes.chat = chat_call;
  auto opened = Host::open(std::move(options), {});
  EXPECT_TRUE(opened.has_value()) << opened.error();
  return opened ? opened->host : nullptr;
}

TEST(ChatCallsOnTheEngine, ModeAndTitleChangesReachTheSessionAndTheStore) {
  qiv::testing::TempDir dir;
  auto host = open_engine_host(dir);
  ASSERT_TRUE(host);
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

  const auto stored_model = [&] {
    auto value = store::store_session_get(host->store(), session);
    return value && *value ? (**value).value("model", Json()) : Json("unreadable");
  };
  // A client that cannot be built changes nothing.
  const Json before = stored_model();
  const auto first_client = [&] {
    auto lock = host->current_chat()->lock_session({});
    return lock ? lock->session().first_model() : nullptr;
  };
  const auto old_client = first_client();
  auto refused = host->call("model", Json{{"spec", "mock:x"}}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "missing credential: QIV_MOCK_SCRIPT");
  EXPECT_EQ(stored_model(), before);
  EXPECT_EQ(first_client(), old_client);

  std::ofstream(dir.path() / "script.json") << R"([{"content": "hi"}])";
  ::setenv("QIV_MOCK_SCRIPT", (dir.path() / "script.json").c_str(), 1);
  auto model = host->call("model", Json{{"spec", "mock:x"}}, {}, {});
  ::unsetenv("QIV_MOCK_SCRIPT");
  ASSERT_TRUE(model) << model.error();
  {
    auto lock = host->current_chat()->lock_session({});
    ASSERT_TRUE(lock);
    EXPECT_EQ((*model)["model"], lock->session().first_model()->label());
    EXPECT_NE(lock->session().first_model(), old_client);
  }
  EXPECT_EQ(stored_model(), "mock:x");

  auto help = host->call("command", Json{{"line", "/help"}}, {}, {});
  ASSERT_TRUE(help) << help.error();
  EXPECT_FALSE((*help)["report"]["blocks"].empty());
  EXPECT_NE((*help)["report"]["blocks"][0].value("tone", ""), "warning") << help->dump();
  host->close();
}

TEST(ChatCallsOnTheEngine, AnIdleChatsContextIsMeasuredWithoutAModel) {
  qiv::testing::TempDir dir;
  auto host = open_engine_host(dir);
  ASSERT_TRUE(host);
  const std::string session = host->current_chat()->session_id();

  // A session that never ran a turn: the preview of its next request.
  auto preview = host->call("chat_context", Json{{"session", session}}, {}, {});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["source"], "preview");
  EXPECT_GT((*preview)["total"].get<std::uint32_t>(), 0u);
  EXPECT_FALSE(preview->contains("next_turn"));
  EXPECT_EQ(host->call("context", Json::object(), {}, {}).value(), *preview);

  // With a last request kept: that request, and the next one's measure.
  runtime::ContextReport last;
  last.step = 4;
  last.role = "reason";
  last.total = 1234;
  last.budget = 9000;
  {
    auto lock = host->current_chat()->lock_session({});
    ASSERT_TRUE(lock);
    dynamic_cast<InteractionSession&>(lock->session()).engine().last_request() = last;
  }
  auto kept = host->call("context", Json::object(), {}, {});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["source"], "last_request");
  EXPECT_EQ((*kept)["total"], 1234);
  EXPECT_EQ((*kept)["step"], 4);
  EXPECT_EQ((*kept)["next_turn"], (*preview)["total"]);

  // A turn that has made no request yet has no context.
  auto control = interact::TurnControl::make();
  RunningTurn running{"go", control->steer, control->cancel};
  running.control = control;
  host->current_chat()->set_running_turn(std::move(running));
  EXPECT_EQ(host->call("context", Json::object(), {}, {}).error(), "no context yet");
  control->note_event(runtime::event::Context{last});
  EXPECT_EQ(host->call("chat_context", Json{{"session", session}}, {}, {}).value()["total"], 1234);
  host->current_chat()->set_running_turn(std::nullopt);
  host->close();
}

}  // namespace
}  // namespace qiv::ui
