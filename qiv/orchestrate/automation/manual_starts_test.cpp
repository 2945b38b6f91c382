/*
 * Walks a start by hand through begin, run, acknowledge and cancel against the fixture's store,
 * repeating calls as a page would after losing an answer. Set-up saves one automation, and the
 * tests then vary the request built by a shared helper. They check both the answers, by their
 * exact refusal text, and the records left behind: the pending start, the receipt and the number
 * of runs.
 */
#include "qiv/orchestrate/automation/manual_starts.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/automation/saving.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

// The topic input is required and feeds the agent step, so a start without it can be refused
// before any run exists.
constexpr std::string_view kDraft = R"({"name":"Weekly","trigger":{"kind":"manual"},
    "inputs":[{"name":"topic","port":"text","required":true}],
    "steps":[{"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"go",
              "inputs":[{"kind":"input","name":"topic","port":"text"}]}}],
    "authority":{"actions":[],"max_calls":10,"max_mutations":1}})";

class ManualStarts : public testing::OrchFixture {
 protected:
  // The order matters: the step names the agent "writer", which is added before the draft is
  // saved, and the save yields the automation id the starts carry.
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    orch_ = open();
    testing::add_agent(*orch_, testing::agent_of("writer"));
    auto saved = save_automation(*orch_, {"save-1", std::nullopt, std::nullopt, testing::parse_and_read<Draft>(kDraft)});
    ASSERT_TRUE(saved) << saved.error().message;
    automation_ = saved->automation;
    // A fixed answer stands in for the model lookup, so the model recorded in the run's selections
    // can be compared by value.
    services_.preflight_model = [](const std::string&, const std::optional<std::string>&)
        -> std::expected<std::string, OrchError> { return std::string("mock:frozen"); };
  }

  // Revision 1 is what the single save in SetUp produced. Tests change one field of this request
  // to get a stale, foreign or incomplete start.
  ManualStart start(std::string request, std::string topic = "tea") {
    ManualStart s;
    s.automation = automation_;
    s.expected = 1;
    s.request = std::move(request);
    s.inputs["topic"] = TextInput{std::move(topic)};
    return s;
  }

  // Folds success into "ok", so one string comparison covers both outcomes and a mismatch prints
  // the refusal.
  template <typename T>
  std::string answer(const std::expected<T, OrchError>& result) {
    return result ? "ok" : result.error().message;
  }

  // Counts stored run records; a repeated call that admitted a second run would show here even if
  // its answer looked right.
  std::size_t runs() { return store::store_record_list(*store_, kRunKind).value().size(); }

  std::shared_ptr<Orchestrator> orch_;
  AuthorityServices services_;
  std::string automation_;
};

TEST_F(ManualStarts, TheProtocolSurvivesEveryLostAnswer) {
  const auto first = start("r-1");
  ASSERT_TRUE(begin_manual_start(*orch_, first));
  // A second begin with another request is answered with the pending one.
  auto second = begin_manual_start(*orch_, start("r-2"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request, "r-1");
  EXPECT_EQ(answer(start_manual_run(*orch_, services_, start("r-2"))),
            "another start is pending; recover it before starting again");

  auto run = start_manual_run(*orch_, services_, first);
  ASSERT_TRUE(run) << run.error().message;
  // Admission alone leaves the run pending, and a start by hand carries no activation.
  EXPECT_EQ(run->phase, RunPhase::pending);
  EXPECT_FALSE(run->activation);
  EXPECT_EQ(run->selections.at("s1").model, "mock:frozen");
  auto again = start_manual_run(*orch_, services_, first);  // the answer was lost
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, run->id);
  EXPECT_EQ(runs(), 1u);

  auto receipt = acknowledge_manual_start(*orch_, first);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->run, run->id);
  EXPECT_EQ(receipt->work, run->work);
  // The pending start is stored under the automation's id, so an automation has one at most.
  EXPECT_FALSE(*store::store_record_get(*store_, kManualStartKind, automation_));
  // The pending record is already gone here, so the repeat has to be answered from what the
  // acknowledgement kept.
  auto repeated = acknowledge_manual_start(*orch_, first);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->run, run->id);

  // The next start must name the last one.
  EXPECT_EQ(answer(begin_manual_start(*orch_, start("r-3"))),
            "another execution already started; reopen this automation to review its last run");
  // Naming the last run in `previous` shows that the person has seen it; the same request without
  // it was just refused.
  auto next = start("r-3");
  next.previous = run->id;
  EXPECT_EQ(answer(begin_manual_start(*orch_, next)), "ok");
}

TEST_F(ManualStarts, CancellingBeforeAndAfterAdmission) {
  const auto never = start("r-1");
  ASSERT_TRUE(begin_manual_start(*orch_, never));
  auto cancelled = cancel_manual_start(*orch_, never);
  ASSERT_TRUE(cancelled);
  // The outer value says the cancel succeeded, the empty inner one that no run came of the start.
  EXPECT_FALSE(*cancelled);
  cancelled = cancel_manual_start(*orch_, never);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  // A cancelled request stays spent: beginning it again is refused, so a late duplicate cannot
  // bring it back.
  EXPECT_EQ(answer(begin_manual_start(*orch_, never)), "review the current revision and use a new start request");
  // The request id is the same but the topic differs, so the whole start is compared and not just
  // its id.
  EXPECT_EQ(answer(cancel_manual_start(*orch_, start("r-1", "milk"))), "this start request names another execution");
  EXPECT_EQ(runs(), 0u);

  const auto ran = start("r-2");
  // No begin comes first here: the run call is enough to carry a new request out.
  auto run = start_manual_run(*orch_, services_, ran);
  ASSERT_TRUE(run) << run.error().message;
  auto after = cancel_manual_start(*orch_, ran);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->id, run->id);
  // Cancelling after admission leaves the same kind of receipt as an acknowledgement, naming the
  // request and its run.
  auto receipt = rec::read<StartReceipt>(**store::store_record_get(*store_, kStartReceiptKind, automation_));
  EXPECT_EQ(receipt->request.request, "r-2");
  EXPECT_EQ(receipt->run, run->id);
}

TEST_F(ManualStarts, RefusalsOfABegin) {
  // An identity of 257 characters is over the bound and is refused.
  EXPECT_EQ(answer(begin_manual_start(*orch_, start(std::string(257, 'r')))),
            "an execution needs a bounded trigger identity");
  auto other = start("r-1");
  other.automation = "a-none";
  EXPECT_EQ(answer(begin_manual_start(*orch_, other)), "the automation execution is unavailable");
  auto old = start("r-1");
  old.expected = 0;
  EXPECT_EQ(answer(begin_manual_start(*orch_, old)), "review the current revision and use a new start request");
  auto missing = start("r-1");
  missing.inputs.clear();
  EXPECT_EQ(answer(begin_manual_start(*orch_, missing)), "input topic is required");
  // None of the refused starts may leave a pending record, which would block the next one.
  EXPECT_FALSE(*store::store_record_get(*store_, kManualStartKind, automation_));
}

}  // namespace
}  // namespace qiv::orchestrate
