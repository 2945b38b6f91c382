// A work-item conversation's turn through a real orchestrator: admitted,
// claimed, answered on the admitted model, released and its result kept.
#include "qiv/interact/turn/orchestrator_work_path.hpp"

#include <gtest/gtest.h>

#include "qiv/interact/turn/turn_test_support.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/general/submission_lookups.hpp"
#include "qiv/orchestrate/general/work_results.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"

namespace qiv::interact {
namespace {

// Every lane gets the same mock client in both of its model entries, and opens and closes are
// counted, so a test can tell whether a turn got as far as a lane and whether it gave the lane
// back.
class FixedLanes final : public orchestrate::testing::ScriptedModels {
 public:
  explicit FixedLanes(std::shared_ptr<model::MockClient> client) : client_(std::move(client)) {}
  std::expected<orchestrate::OpenedLane, orchestrate::OrchError> lane_open(std::string_view,
                                                                           const std::optional<std::string>& model,
                                                                           std::stop_token) override {
    ++opened;
    // The lane's spec repeats the model asked for, and "mock:default" is used only when none was
    // given. The replies come from client_ either way, so the model name does not change the
    // answer.
    return orchestrate::OpenedLane{.spec = model.value_or("mock:default"), .models = {client_, client_}};
  }
  void lane_close(std::string_view) override { ++released; }
  int opened = 0;
  int released = 0;

 private:
  std::shared_ptr<model::MockClient> client_;
};

// The fixture ties conversation "c1" to work item "w-1" in one store that the orchestrator and the
// engine share. SetUp installs the scripted admission below as deps_.work; a test that needs
// another admission replaces deps_.work before it runs the turn.
class WorkItemTurn : public testing::ConversationFixture {
 protected:
  void SetUp() override {
    // The base fixture comes first because project_, store_ and conversation_, used below, belong
    // to it.
    ConversationFixture::SetUp();
    orchestrate::OrchestratorConfig config;
    config.project = project_;
    config.store = store_;
    config.schedule_tools = orchestrate::testing::agent_schedule_tools();
    // models_ is a separate object from lanes_, so whatever the orchestrator asks of its own model
    // source does not show up in the counters of FixedLanes.
    config.models = models_;
    auto opened = orchestrate::Orchestrator::open(std::move(config));
    ASSERT_TRUE(opened) << opened.error().message;
    orch_ = *opened;
    // The link is made from both ends: the item names conversation "c1", and the conversation's
    // record names "w-1". Both are written to the store, so a reader that starts from either one
    // finds the other.
    orchestrate::WorkItem item = orchestrate::WorkItem::make(project_.id, "b-1", "user", "Plan");
    item.id = "w-1";
    item.conversation = "c1";
    ASSERT_TRUE(store::store_record_put(*store_, orchestrate::kWorkItemKind, item.id, project_.id, *item.write_json()));
    conversation_.record().work_item = "w-1";
    ASSERT_TRUE(store::store_session_put(*store_, "c1", project_.id, *conversation_.record().write_json()));
    conversation_.orchestrator = orch_;

    model::MockSetup setup;
    // One reply without tool calls is scripted, which is enough for a turn that answers on its
    // first model call.
    setup.replies = {model::ModelReply{.text = "Planned.", .tool_calls = {}, .usage = {}}};
    mock_ = std::make_shared<model::MockClient>(std::move(setup));
    lanes_ = std::make_shared<FixedLanes>(mock_);
    deps_.engine = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
    deps_.services.research = std::make_shared<runtime::harness::StoreResearchStates>(store_);
    deps_.env = &env_;
    deps_.work = std::make_shared<OrchestratorWorkPath>(orch_, admit(), lanes_);
  }

  // Admission as the orchestrator makes it: the submission and the slot of
  // the conversation's next turn, without an owner.
  orchestrate::GeneralAdmit admit() {
    // The lambda captures the fixture, so it must not outlive the test. It reads conversation_
    // when the message is admitted, not when admit() is called.
    return [this](const orchestrate::GeneralAdmission& a)
               -> std::expected<std::optional<orchestrate::WorkReceipt>, orchestrate::OrchError> {
      orchestrate::Submission s;
      // "mock-script" differs on purpose from the conversation's own "mock:m1": a record that ends
      // up with "mock-script" must have taken its model from this receipt.
      s.receipt = orchestrate::WorkReceipt{.id = "wr-1", .project = project_.id, .origin = "conversation",
                                           .request = a.request_key, .digest = "d", .conversation = a.conversation,
                                           .work = a.work_item, .task = std::nullopt,
                                           .turn = conversation_.record().turn_count, .model = "mock-script",
                                           .created_ms = 1, .sequence = 1, .parent = std::nullopt};
      s.target = orchestrate::GeneralTarget{};
      s.spec.objective = a.message;
      EXPECT_TRUE(store::store_record_put(*store_, orchestrate::kSubmissionKind, "wr-1", project_.id, *s.write_json()));
      // The slot key is fixed at turn 0 while the receipt takes its turn from turn_count. The two
      // agree because each test runs the conversation's first turn.
      EXPECT_TRUE(store::store_record_put(
          *store_, orchestrate::kGeneralSlotKind, orchestrate::general_slot_key("c1", 0), project_.id,
          orchestrate::GeneralSlot{.receipt = "wr-1", .owner = std::nullopt}.write_json()));
      return s.receipt;
    };
  }

  // The record of the conversation's admitted message, by the slot of its
  // first turn.
  std::optional<orchestrate::Submission> first_submission() {
    // The path goes from the slot to the receipt id to the submission, because the orchestrator's
    // own admission chooses an id the test cannot know beforehand. A store error, an absent record
    // and an unreadable one all give none.
    auto slot = store::store_record_get(*store_, orchestrate::kGeneralSlotKind, orchestrate::general_slot_key("c1", 0));
    if (!slot || !*slot) return std::nullopt;
    auto stored =
        store::store_record_get(*store_, orchestrate::kSubmissionKind, (**slot)["receipt"].get<std::string>());
    if (!stored || !*stored) return std::nullopt;
    auto submission = orchestrate::Submission::from_value(**stored);
    if (!submission) return std::nullopt;
    return std::move(*submission);
  }

  model::MapEnvironment env_{{"QIV_MOCK_DELAY_MS", "0"}};
  std::shared_ptr<orchestrate::testing::ScriptedModels> models_ =
      std::make_shared<orchestrate::testing::ScriptedModels>();
  std::shared_ptr<orchestrate::Orchestrator> orch_;
  std::shared_ptr<model::MockClient> mock_;
  std::shared_ptr<FixedLanes> lanes_;
  GeneralTurnDeps deps_;
};

TEST_F(WorkItemTurn, IsAnsweredAndItsResultKept) {
  // Subscribed before the turn runs, so the events published during it are waiting in the feed
  // when they are counted below.
  auto feed = orch_->events().subscribe();
  auto control = TurnControl::make();
  auto r = run_general_turn("Plan the week", conversation_, *control, deps_);
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(r.outcome->answer, "Planned.");
  // The turn leaves the admitted model on the conversation in place of "mock:m1".
  EXPECT_EQ(conversation_.record().model, "mock-script");
  EXPECT_EQ(lanes_->opened, 1);
  EXPECT_EQ(lanes_->released, 1);

  auto state = orchestrate::submission_general_state(*orch_, "wr-1");
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(*state, orchestrate::GeneralWorkState::completed);
  auto slot = store::store_record_get(*store_, orchestrate::kGeneralSlotKind, orchestrate::general_slot_key("c1", 0));
  ASSERT_TRUE(slot && *slot);
  // The slot was stored without an owner and has to end without one, whatever claim the turn made
  // on it in between.
  EXPECT_TRUE((**slot)["owner"].is_null());
  auto kept = store::store_record_get(*store_, orchestrate::kGeneralResultKind, "wr-1");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((**kept)["answer"], "Planned.");
  std::size_t work_events = 0;
  // try_recv returns a variant, and the first result that is not an event ends the loop, so the
  // feed is drained without waiting for more.
  for (;;) {
    auto next = feed.try_recv();
    auto* event = std::get_if<std::shared_ptr<const orchestrate::OrchEvent>>(&next);
    if (!event) break;
    work_events += std::holds_alternative<orchestrate::ev::Work>((*event)->kind);
  }
  EXPECT_EQ(work_events, 1u);
}

TEST_F(WorkItemTurn, AMessageCancelledAfterAdmissionIsNotRun) {
  // Cancelled between admission and the claim: the claim finds the turn no
  // longer pending and the turn is refused without a model call.
  deps_.work = std::make_shared<OrchestratorWorkPath>(
      orch_,
      [this, inner = admit()](const orchestrate::GeneralAdmission& a) {
        // The inner admission runs first so that the submission and slot exist to be cancelled.
        // The receipt goes back only afterwards, which puts the cancellation ahead of any claim.
        auto receipt = inner(a);
        // An error from cancel_work counts as false here, so the test goes on quietly only if the
        // work was really cancelled.
        EXPECT_TRUE(orchestrate::cancel_work(*orch_, "wr-1").value_or(false));
        return receipt;
      },
      lanes_);
  auto control = TurnControl::make();
  auto r = run_general_turn("Plan the week", conversation_, *control, deps_);
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().text(), "this message already started; reopen the conversation to read its result");
  EXPECT_TRUE(mock_->requests().empty());
  // With no lane opened there is none to give back: the refusal comes before the lane step.
  EXPECT_EQ(lanes_->opened, 0);
}

// The constructor without an admission builds one from the orchestrator, so the submission and
// slot checked here are written by the orchestrator and not by the fixture's admit().
TEST_F(WorkItemTurn, IsAdmittedThroughTheOrchestratorsOwnAdmission) {
  deps_.work = std::make_shared<OrchestratorWorkPath>(orch_, lanes_);
  auto control = TurnControl::make();
  auto r = run_general_turn("Plan the week", conversation_, *control, deps_);
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(r.outcome->answer, "Planned.");
  EXPECT_EQ(mock_->requests().size(), 1u);

  // Admitted as the conversation's General work, in this conversation, on
  // the conversation's model.
  auto submission = first_submission();
  ASSERT_TRUE(submission);
  EXPECT_EQ(submission->receipt.origin, "conversation");
  EXPECT_EQ(submission->receipt.conversation, "c1");
  EXPECT_EQ(submission->receipt.work, "w-1");
  EXPECT_EQ(submission->receipt.turn, 0u);
  // The model is kept twice, on the receipt and on the General target, and both have to name the
  // conversation's model.
  EXPECT_EQ(submission->receipt.model, "mock:m1");
  const auto* target = std::get_if<orchestrate::GeneralTarget>(&submission->target);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->model, "mock:m1");
  EXPECT_EQ(submission->spec.objective, "Plan the week");
  // Here the admitted model is the conversation's own, so the turn leaves it as it was, unlike the
  // scripted admission with "mock-script".
  EXPECT_EQ(conversation_.record().model, "mock:m1");

  auto state = orchestrate::submission_general_state(*orch_, submission->receipt.id);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(*state, orchestrate::GeneralWorkState::completed);
  auto kept = store::store_record_get(*store_, orchestrate::kGeneralResultKind, submission->receipt.id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((**kept)["answer"], "Planned.");
  EXPECT_EQ(lanes_->released, 1);
}

TEST_F(WorkItemTurn, AnAdmissionRefusalIsShownWithoutAModelCall) {
  // An orchestrator with no model source cannot open the work conversation.
  orchestrate::OrchestratorConfig config;
  // This second orchestrator shares the project and store but gets no config.models. The work path
  // still receives lanes_, so a lane source is at hand and the refusal has to come from admission.
  config.project = project_;
  config.store = store_;
  config.schedule_tools = orchestrate::testing::agent_schedule_tools();
  auto bare = orchestrate::Orchestrator::open(std::move(config));
  ASSERT_TRUE(bare) << bare.error().message;
  deps_.work = std::make_shared<OrchestratorWorkPath>(*bare, lanes_);
  auto control = TurnControl::make();
  auto r = run_general_turn("Plan the week", conversation_, *control, deps_);
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().kind, TurnErrorKind::AdmissionRejected);
  // The orchestrator's message reaches the person word for word, so a change to its wording has to
  // be made here too.
  EXPECT_EQ(r.outcome.error().text(), "no model source to open the work conversation");
  EXPECT_TRUE(mock_->requests().empty());
  EXPECT_EQ(lanes_->opened, 0);
  // No slot for turn 0 leads to a submission, so the refused message left nothing behind that a
  // later claim could find.
  EXPECT_FALSE(first_submission());
}

}  // namespace
}  // namespace qiv::interact
