// The original submission of a work item or of one of its executions, and
// the person's answer to an automation run's question, over a real store.
#include "qiv/orchestrate/work/work_executions.hpp"

#include <gtest/gtest.h>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/records/question_index.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/work_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using runtime::ApprovalDecision;

class WorkExecutions : public testing::WorkFixture {
 protected:
  struct Sent {
    const char* id;
    const char* work;
    const char* conversation;
    std::uint64_t sequence;
    std::uint64_t created_ms;
  };

  void send(const Sent& sent) {
    Submission s;
    s.receipt.id = sent.id;
    s.receipt.project = "p1";
    s.receipt.origin = "manual";
    s.receipt.request = sent.id;
    s.receipt.conversation = sent.conversation;
    s.receipt.work = sent.work;
    s.receipt.sequence = sent.sequence;
    s.receipt.created_ms = sent.created_ms;
    s.target = AgentTarget{std::string("ann-") + sent.id};
    s.spec.objective = std::string("asked in ") + sent.id;
    s.spec.artifacts = {std::string("art-") + sent.id, "art-shared"};
    put_submission(s);
  }
};

TEST_F(WorkExecutions, TheOriginalIsTheEarliestAdmittedOfTheItemOrOfTheChosenConversation) {
  const struct {
    const char* name;
    std::vector<Sent> sent;
    std::optional<std::string> receipt;
    const char* original;  // the id whose objective is answered
    const char* refusal;
  } cases[] = {
      {"the whole item, whichever conversation",
       {{"wr-a1", "w-a", "c1", 5, 10}, {"wr-a2", "w-a", "c2", 3, 90}, {"wr-a3", "w-a", "c1", 7, 5}},
       std::nullopt, "wr-a2", nullptr},
      {"the chosen receipt's conversation only",
       {{"wr-b1", "w-b", "c1", 5, 10}, {"wr-b2", "w-b", "c2", 3, 90}, {"wr-b3", "w-b", "c1", 7, 5}},
       "wr-b3", "wr-b1", nullptr},
      {"the chosen receipt may be the original itself",
       {{"wr-c1", "w-c", "c1", 2, 10}, {"wr-c2", "w-c", "c1", 4, 1}},
       "wr-c1", "wr-c1", nullptr},
      {"admission order before creation time",
       {{"wr-d1", "w-d", "c1", 9, 1}, {"wr-d2", "w-d", "c1", 8, 50}},
       std::nullopt, "wr-d2", nullptr},
      {"equal sequences: the earlier creation",
       {{"wr-e1", "w-e", "c1", 4, 20}, {"wr-e2", "w-e", "c1", 4, 10}},
       "wr-e1", "wr-e2", nullptr},
      {"a full tie: the one listed first",
       {{"wr-f2", "w-f", "c1", 4, 10}, {"wr-f1", "w-f", "c1", 4, 10}},
       std::nullopt, "wr-f1", nullptr},
      {"a receipt of another item",
       {{"wr-g1", "w-g", "c1", 1, 1}, {"wr-g9", "w-other", "c1", 1, 1}},
       "wr-g9", nullptr, "the selected submission belongs to another work item"},
      {"an item with no submission", {}, std::nullopt, nullptr, "the original work submission is unavailable"},
      {"an item with no submission, a receipt named",
       {}, "wr-none", nullptr, "the selected submission belongs to another work item"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const auto& sent : c.sent) send(sent);
    // Each case has its own item; the empty cases ask for one nobody sent to.
    const std::string work = c.sent.empty() ? "w-empty-" + std::to_string(n++) : c.sent.front().work;
    auto original = work_submission_original_txn(*store_, "p1", work, c.receipt);
    if (c.refusal) {
      ASSERT_FALSE(original) << c.name;
      EXPECT_EQ(original.error().message, c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(original) << c.name << ": " << original.error().full_text();
    EXPECT_EQ(original->objective, std::string("asked in ") + c.original) << c.name;
    EXPECT_EQ(original->artifacts, (std::vector<std::string>{std::string("art-") + c.original, "art-shared"}))
        << c.name;
    const auto* agent = std::get_if<AgentTarget>(&original->target);
    ASSERT_NE(agent, nullptr) << c.name;
    EXPECT_EQ(agent->name, std::string("ann-") + c.original) << c.name;
  }
  EXPECT_EQ(rec::write_text(WorkTemplate{"x", {"a"}, WorkTarget{GeneralTarget{"m"}}}),
            R"({"objective":"x","artifacts":["a"],"target":{"kind":"general","model":"m"}})");
}

class RunAnswers : public testing::WorkFixture {
 protected:
  void SetUp() override {
    WorkFixture::SetUp();
    auto hooks = std::make_shared<OpeningHooks>();
    hooks->settle_run = [this](Orchestrator&, const std::string& run) -> std::expected<void, OrchError> {
      taken_over_.push_back(run);
      return {};
    };
    reopen_with(hooks);
  }

  // A run waiting for the person's answer to question aq-1.
  orchestrate::Run waiting(std::optional<RunOwner> owner) {
    orchestrate::Run run;
    run.id = "run-1";
    run.project = "p1";
    run.automation = "auto-1";
    run.phase = RunPhase::waiting_approval;
    run.owner = std::move(owner);
    RunQuestion question;
    question.id = "aq-1";
    question.digest = "v1:d";
    run.questions.emplace(question.id, question);
    record(kRunKind, run.id, rec::write_value(run));
    return run;
  }

  std::string stored_rows() {
    auto runs = store::store_record_list(*store_, kRunKind, "p1");
    auto index = store::store_record_list(*store_, kQuestionIndexKind, "p1");
    EXPECT_TRUE(runs && index);
    return print_json(Json(*runs)) + print_json(Json(*index));
  }

  std::vector<std::string> taken_over_;
};

TEST_F(RunAnswers, AnExecutionApprovalForMoreThanThisQuestionTouchesNothing) {
  waiting(std::nullopt);
  const std::string before = stored_rows();
  for (const auto decision : {ApprovalDecision::allow_always, ApprovalDecision::allow_session}) {
    for (const char* run : {"run-1", "run-missing"}) {
      auto answered = answer_run_question(*orch_, run, "aq-1", "v1:d", decision);
      ASSERT_FALSE(answered) << run;
      EXPECT_EQ(answered.error().message, "an execution approval applies only to this question") << run;
    }
  }
  EXPECT_EQ(stored_rows(), before);
  EXPECT_TRUE(event_tags().empty());
  EXPECT_TRUE(taken_over_.empty());
}

TEST_F(RunAnswers, ARunWhoseOwnerIsNotThisLiveProcessIsTakenOver) {
  const auto start = current_process_start();
  ASSERT_TRUE(start) << "this system shows no process start times";
  const std::uint32_t self = current_process_id();
  const struct {
    const char* name;
    std::optional<RunOwner> owner;
    bool taken_over;
  } cases[] = {
      {"no owner", std::nullopt, true},
      {"this very process", RunOwner{"t", self, start}, false},
      {"this pid, reused by another process since", RunOwner{"t", self, *start + 1}, true},
      {"this pid without a start time", RunOwner{"t", self, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    taken_over_.clear();
    waiting(c.owner);
    auto answered = answer_run_question(*orch_, "run-1", "aq-1", "v1:d", ApprovalDecision::allow_once);
    ASSERT_TRUE(answered) << c.name << ": " << answered.error().full_text();
    ASSERT_TRUE(answered->questions.at("aq-1").decision);
    EXPECT_EQ(*answered->questions.at("aq-1").decision, ApprovalDecision::allow_once) << c.name;
    EXPECT_EQ(event_tags(), std::vector<std::string>{"automation"}) << c.name;
    EXPECT_EQ(taken_over_, c.taken_over ? std::vector<std::string>{"run-1"} : std::vector<std::string>{})
        << c.name;
  }
}

}  // namespace
}  // namespace qiv::orchestrate
