// A General work request sent with a picture: work_execute begins its turn
// with the picture loaded again from the project folder, and refuses to
// begin it once the file changed. The chats are the stored conversations,
// whose turns keep what they were given.
#include <gtest/gtest.h>

#include <fstream>

#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/test_support.hpp"
#include "qiv/ui/resources/work_arms.hpp"
#include "qiv/ui/host/hub_test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;

// What each turn of every chat was given.
struct SeenTurns {
  std::mutex lock;
  std::vector<std::string> inputs;
  std::vector<std::vector<std::string>> pictures;  // the bytes of each turn's pictures
};

class SeeingSession final : public testing::StoredSession {
 public:
  SeeingSession(std::shared_ptr<store::Store> store, SessionRecord record, Project project,
                std::shared_ptr<orchestrate::Orchestrator> orch, std::shared_ptr<SeenTurns> seen)
      : StoredSession(std::move(store), std::move(record), std::move(project)),
        orch_(std::move(orch)),
        seen_(std::move(seen)) {}

  std::shared_ptr<orchestrate::Orchestrator> orchestrator() const override { return orch_; }

  ChatTurnOutcome run_turn(const TurnInput& input, const TurnPrompts&, interact::TurnControl& control,
                           const TurnEventSink&) override {
    {
      std::lock_guard held(seen_->lock);
      seen_->inputs.emplace_back(input.text);
      std::vector<std::string> bytes;
      for (const auto& picture : input.pictures) bytes.push_back(*picture.bytes);
      seen_->pictures.push_back(std::move(bytes));
    }
    control.stored->set(std::nullopt);
    return ChatTurnOutcome{{}, {}, TurnAnswer{"seen", 1, false}, 0, 1};
  }
  void note_event(const runtime::HarnessEvent&) override {}
  void set_last_request(const runtime::ContextReport&) override {}
  void set_focus(std::optional<Focus>) override {}
  std::optional<std::uint32_t> current_turn_index() const override { return 0; }
  void keep_steered(std::string) override {}

 private:
  std::shared_ptr<orchestrate::Orchestrator> orch_;
  std::shared_ptr<SeenTurns> seen_;
};

class WorkPictures : public ::testing::Test, protected testing::HostFixture {
 protected:
  void SetUp() override {
    project = HostFixture::project;
    auto first = SessionRecord::make("first", project.id, CarryPolicy{}, std::nullopt);
    ASSERT_TRUE(store::store_session_put(*store, first.id, project.id, first.write_json().value()));
    orchestrate::OrchestratorConfig config;
    config.project = project;
    config.store = store;
    config.models = std::make_shared<orchestrate::testing::ScriptedModels>();
    auto orch = orchestrate::Orchestrator::open(std::move(config));
    ASSERT_TRUE(orch) << orch.error().full_text();
    HostOptions o;
    auto chats = std::make_shared<testing::StoredEngine>(store);
    chats->make_session = [orch = *orch, seen = seen](std::shared_ptr<store::Store> s, SessionRecord record,
                                                      Project p) -> std::unique_ptr<ChatSession> {
      return std::make_unique<SeeingSession>(std::move(s), std::move(record), std::move(p), orch, seen);
    };
    o.engine = chats;
    o.resources = std::make_shared<ResourceServices>();
    auto opened = Host::open(std::move(o), {});
    ASSERT_TRUE(opened) << opened.error();
    host = opened->host;
  }

  void TearDown() override {
    if (host) host->close();
  }

  CallResult run(K kind, Json input) {
    const ResourceRef ref{{host->runtime_id(), project.id, "first"}, ResourceKind::project, "", {}};
    return run_resource_operation(*host, ref, ResourceOperation{kind, std::move(input)}, false, {});
  }

  void write_picture(const std::string& bytes) {
    std::filesystem::create_directories(*project.workspace);
    std::ofstream(std::filesystem::path(*project.workspace) / "a.png", std::ios::binary) << bytes;
  }

  // A General request sent with a.png; its receipt.
  Json admit(const std::string& request) {
    const Json task{{"objective", "what is in " + request}, {"images", {"a.png"}}, {"person", true}};
    auto receipt =
        run(K::work_admit, Json{{"target", {{"kind", "general"}}}, {"task", task}, {"request_id", request}});
    EXPECT_TRUE(receipt) << receipt.error();
    return receipt ? *receipt : Json();
  }

  Project project;
  std::shared_ptr<SeenTurns> seen = std::make_shared<SeenTurns>();
  std::shared_ptr<Host> host;
};

const std::string kPng = "\x89PNG\r\n\x1a\n....";

TEST_F(WorkPictures, TheTurnBeginsWithThePictureThatWasSent) {
  write_picture(kPng + "a");
  const Json receipt = admit("r1");
  ASSERT_TRUE(receipt.is_object());
  testing::HubReader hub(host->event_hub());
  auto begun = run(K::work_execute, Json{{"receipt", receipt["id"]}});
  ASSERT_TRUE(begun) << begun.error();
  ASSERT_FALSE(hub.until("turn_finished").is_null());
  std::lock_guard held(seen->lock);
  ASSERT_EQ(seen->pictures.size(), 1u);
  EXPECT_EQ(seen->pictures[0], std::vector<std::string>{kPng + "a"});
}

TEST_F(WorkPictures, APictureEditedAfterSendingStopsTheTurnBeforeItBegins) {
  write_picture(kPng + "a");
  const Json receipt = admit("r1");
  ASSERT_TRUE(receipt.is_object());
  write_picture(kPng + "b");
  auto refused = run(K::work_execute, Json{{"receipt", receipt["id"]}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The picture a.png changed or was removed after it was sent.");
  std::lock_guard held(seen->lock);
  EXPECT_TRUE(seen->inputs.empty()) << "no turn began";
}

}  // namespace
}  // namespace qiv::ui
