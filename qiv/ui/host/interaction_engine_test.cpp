/*
 * Runs InteractionEngine over a real runtime with a mock model, once through Host and once by
 * calling the engine itself. The second test follows the order the engine requires:
 * first_chat_session, then open_chat for new and stored sessions. It ends with one approval
 * question, followed from asking to answer.
 */
#include "qiv/ui/host/engine.hpp"

#include <gtest/gtest.h>

#include <future>

#include "qiv/interact/interaction/engine.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {
namespace {

class InteractionEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<InteractionEngine> engine_of(interact::OpenOptions options = {}) {
    // The map is empty, so the builder is given no variables from the machine the test runs on.
    static const model::MapEnvironment env;
    sdk::QivBuilder builder(env);
    builder.workspace(dir_.path() / "ws").provider(std::make_shared<model::MockClient>(model::MockSetup{}));
    auto built = std::move(builder).build();
    EXPECT_TRUE(built.has_value()) << built.error().text();
    interact::InteractionConfig config;
    config.name = "QIV";
    config.with_runtime(sdk::AgentRuntime(std::make_shared<const sdk::QivRuntime>(std::move(*built))));
    return std::make_shared<InteractionEngine>(std::move(config), std::move(options));
  }

  qiv::testing::TempDir dir_;
};

TEST_F(InteractionEngineTest, TheHostOpensOnTheRealEngineAndListsItsCommands) {
  auto engine = engine_of();
  HostOptions options;
  options.engine = engine;
  auto opened = Host::open(with_host_defaults(std::move(options)), {});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto host = opened->host;
  ASSERT_TRUE(host->engine_record().has_value());
  EXPECT_EQ(host->engine_record()->size(), 27u);
  // commands() is empty until the first chat is open, so this count also shows that Host::open
  // opened it.
  EXPECT_EQ(engine->commands().size(), 27u);
  EXPECT_FALSE(engine->resumed());
  EXPECT_EQ(chat_project(*host)->name, "qiv");

  auto chat = host->open_chat(ChatOpening{std::nullopt, chat_project(*host)->id, nullptr, std::nullopt});
  ASSERT_TRUE(chat.has_value()) << chat.error();
  host->close();
}

TEST_F(InteractionEngineTest, ChatsOpenOnStoredOrNewSessionsEachWithItsOwnRoute) {
  auto engine = engine_of();
  auto first = engine->first_chat_session();
  ASSERT_TRUE(first.has_value()) << first.error();
  // The first call used up the configuration, so a second is refused.
  EXPECT_FALSE(engine->first_chat_session().has_value());
  auto& first_session = **first;

  auto client = std::make_shared<model::MockClient>(model::MockSetup{});
  // With a client given, the choice "mock:other" goes into the new record and the client itself
  // becomes the chat's model.
  auto fresh = engine->open_chat(ChatOpening{std::nullopt, first_session.project().id, client, "mock:other"});
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ((*fresh)->record().model, "mock:other");
  EXPECT_EQ((*fresh)->first_model(), client);
  EXPECT_NE((*fresh)->record().id, first_session.record().id);

  // The first eight characters of the id are enough to find the stored session.
  auto again = engine->open_chat(ChatOpening{first_session.record().id.substr(0, 8), "", nullptr, std::nullopt});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)->record().id, first_session.record().id);

  engine->set_time_zone("Europe/Paris");  // the page's greeting: every chat sees it
  // Both chats were opened before the zone was set, so this holds only if they share it with the
  // base instead of keeping a copy from their opening.
  EXPECT_EQ(first_session.engine().time_zone(), "Europe/Paris");
  EXPECT_EQ((*fresh)->engine().time_zone(), "Europe/Paris");

  auto missing = engine->open_chat(ChatOpening{"no-such", "", nullptr, std::nullopt});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "no session matches `no-such`");

  // The chat's approvals reach whoever takes its route's queue.
  auto& session = **again;
  auto pending = session.take_approvals();
  ASSERT_TRUE(pending.has_value());
  // The approvals can be taken once; a second take finds none.
  EXPECT_FALSE(session.take_approvals().has_value());
  runtime::ApprovalRequest request;
  request.action = "files.write";
  request.class_ = "files.write";
  // Asking waits for the decision, so it runs on another thread while this one receives the
  // question and answers it.
  auto asked = std::async(std::launch::async, [&] {
    return session.engine().approvals()->asker()->ask_person(request, {});
  });
  auto question = pending->recv({});
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(question->request().action, "files.write");
  question->answer(runtime::ApprovalDecision::allow_once);
  EXPECT_EQ(asked.get(), runtime::ApprovalDecision::allow_once);
}

}  // namespace
}  // namespace qiv::ui
