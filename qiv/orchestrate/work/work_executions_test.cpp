// The original submission of a work item or of one of its executions, and
// the person's answer to an automation run's question, over a real store.
#include "qiv/orchestrate/work/work_executions.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/records/question_index.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/work_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using runtime::ApprovalDecision;

// Stores submissions whose sequence and creation time are set separately, so a test can make the
// two disagree and see which one decides.
class WorkExecutions : public testing::WorkFixture {
 protected:
  // The cases fill this by position: {"wr-a1", "w-a", "c1", 5, 10} is receipt wr-a1 of item w-a in
  // conversation c1, with sequence 5 and creation time 10.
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
    // The target, the objective and the first artifact all carry the receipt id. For wr-a2 they
    // are "ann-wr-a2", "asked in wr-a2" and "art-wr-a2", so a template built from the wrong
    // submission, or mixed from two, shows at once.
    s.target = AgentTarget{std::string("ann-") + sent.id};
    s.spec.objective = std::string("asked in ") + sent.id;
    s.spec.artifacts = {std::string("art-") + sent.id, "art-shared"};
    put_submission(s);
  }
};

// In the first case the sequences are 5, 3 and 7, so wr-a2 wins with 3 although wr-a3 has the
// earliest creation time. In the second, wr-b3 limits the choice to c1, which leaves 5 and 7, and
// wr-b1 wins. The full tie sends wr-f2 before wr-f1 and still expects wr-f1: what counts is the
// order in which the store lists them, not the order of sending.
TEST_F(WorkExecutions, TheOriginalIsTheEarliestAdmittedOfTheItemOrOfTheChosenConversation) {
  const struct {
    const char* name;
    std::vector<Sent> sent;
    std::optional<std::string> receipt;
    // Null in exactly the rows that set a refusal.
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
    // Nothing is removed between cases. Their differing work ids keep the submissions of one case
    // out of the next.
    for (const auto& sent : c.sent) send(sent);
    // Each case has its own item; the empty cases ask for one nobody sent to.
    const std::string work = c.sent.empty() ? "w-empty-" + std::to_string(n++) : c.sent.front().work;
    auto original = work_submission_original_txn(*store_, "p1", work, c.receipt);
    // A refusal row has to leave the loop here, because its null original would otherwise be
    // joined into the expected strings below.
    if (c.refusal) {
      ASSERT_FALSE(original) << c.name;
      EXPECT_EQ(original.error().message, c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(original) << c.name << ": " << original.error().full_text();
    EXPECT_EQ(original->objective, std::string("asked in ") + c.original) << c.name;
    EXPECT_EQ(original->artifacts, (std::vector<std::string>{std::string("art-") + c.original, "art-shared"}))
        << c.name;
    // The target is a variant, so the alternative is checked before the agent's name is read from
    // it.
    const auto* agent = std::get_if<AgentTarget>(&original->target);
    ASSERT_NE(agent, nullptr) << c.name;
    EXPECT_EQ(agent->name, std::string("ann-") + c.original) << c.name;
  }
  // Comparing the exact text pins the order of the keys as well as their names and the target's
  // "kind" tag.
  EXPECT_EQ(rec::write_text(WorkTemplate{"x", {"a"}, WorkTarget{GeneralTarget{"m"}}}),
            R"({"objective":"x","artifacts":["a"],"target":{"kind":"general","model":"m"}})");
}

// Puts a recorder in place of the run driver: settle_run notes the run id it is given, so a test
// can tell whether an answer led to a takeover.
class RunAnswers : public testing::WorkFixture {
 protected:
  // The base fixture is set up first and then reopened, so that the orchestrator under test
  // carries these hooks.
  void SetUp() override {
    WorkFixture::SetUp();
    auto hooks = std::make_shared<OpeningHooks>();
    // Reports success each time, so a takeover cannot be what makes an answer fail in these tests.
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
    // The map key equals the question's id here. One case below breaks that on purpose.
    run.questions.emplace(question.id, question);
    // The run is stored at once, and the caller gets a separate copy. A test that edits the copy
    // has to record it again before the store sees the edit.
    record(kRunKind, run.id, rec::write_value(run));
    return run;
  }

  // Joins the runs and the index entries into one text, so a single comparison before and after an
  // answer catches a changed decision, a new timestamp or a stray index entry.
  std::string stored_rows() {
    auto runs = store::store_record_list(*store_, kRunKind, "p1");
    auto index = store::store_record_list(*store_, kQuestionIndexKind, "p1");
    EXPECT_TRUE(runs && index);
    return print_json(Json(*runs)) + print_json(Json(*index));
  }

  // Run ids in the order the hook received them. A test that answers several times clears this
  // between rounds.
  std::vector<std::string> taken_over_;
};

// The answer's own refusals and edge cases, driven at the transaction over
// a real store: each case arranges the stored run and index entry, answers,
// and finds the store as it was after a refusal.
TEST_F(RunAnswers, TheTransactionRefusesWhatNoLongerMatchesAndFindsTheQuestionByItsIdAndDigest) {
  // The defaults describe an answer that fits the waiting run, and each row spells out what it
  // needs by position up to its last unusual field. A null refusal means that only the error kind
  // is compared.
  struct Case {
    const char* name;
    std::function<void(orchestrate::Run&)> arrange;  // then stored, unless `store_run` is false
    std::optional<Json> index;                       // an index entry stored beforehand
    std::optional<std::string> question = "aq-1";
    std::optional<std::string> digest = "v1:d";
    ApprovalDecision decision = ApprovalDecision::allow_once;
    const char* refusal = nullptr;
    OrchErrorKind kind = OrchErrorKind::NotAllowed;
    bool store_run = true;
  };
  // Copies the question into a step and leaves the map's entry alone, so id aq-1 with digest v1:d
  // can be found in two places.
  const auto as_step = [](orchestrate::Run& run) {
    StepExecution step;
    step.id = "s1";
    step.question = run.questions.at("aq-1");
    run.steps.push_back(std::move(step));
  };
  // Agrees with the waiting run in every field, so the row that uses it gets past the index check
  // and is refused for its decision instead.
  const Json same_index = {{"project", "p1"}, {"run", "run-1"}, {"question", "aq-1"}, {"digest", "v1:d"}};
  const std::vector<Case> cases = {
      {"no such run", [](orchestrate::Run&) {}, std::nullopt, "aq-1", "v1:d", ApprovalDecision::allow_once,
       "the automation execution is unavailable", OrchErrorKind::NotAllowed, false},
      {"another digest", [](orchestrate::Run&) {}, std::nullopt, "aq-1", "v1:other", ApprovalDecision::allow_once,
       "the approval changed; reload it before answering"},
      {"another digest, the question in a step and the map", as_step, std::nullopt, "aq-1", "v1:other",
       ApprovalDecision::allow_once, "the approval changed; reload it before answering"},
      {"no question named", [](orchestrate::Run&) {}, std::nullopt, std::nullopt, "v1:d", ApprovalDecision::allow_once,
       "the approval changed; reload it before answering"},
      {"no digest named", [](orchestrate::Run&) {}, std::nullopt, "aq-1", std::nullopt, ApprovalDecision::allow_once,
       "the approval changed; reload it before answering"},
      {"the run goes on", [](orchestrate::Run& run) { run.phase = RunPhase::running; }, std::nullopt, "aq-1", "v1:d",
       ApprovalDecision::allow_once, "this execution is no longer waiting for an answer"},
      {"the run is cancelled", [](orchestrate::Run& run) { run.phase = RunPhase::cancelled; }, std::nullopt, "aq-1",
       "v1:d", ApprovalDecision::deny, "this execution is no longer waiting for an answer"},
      {"a cancel was asked for", [](orchestrate::Run& run) { run.cancel_requested = true; }, std::nullopt, "aq-1",
       "v1:d", ApprovalDecision::allow_once, "this execution is no longer waiting for an answer"},
      {"answered the other way",
       [](orchestrate::Run& run) { run.questions.at("aq-1").decision = ApprovalDecision::allow_once; }, same_index,
       "aq-1", "v1:d", ApprovalDecision::deny, "this question already has another answer"},
      {"an index entry of another run", [](orchestrate::Run&) {},
       Json{{"project", "p1"}, {"run", "run-9"}, {"question", "aq-1"}, {"digest", "v1:d"}}, "aq-1", "v1:d",
       ApprovalDecision::allow_once, "the retained approval changed identity"},
      {"an index entry of another digest", [](orchestrate::Run&) {},
       Json{{"project", "p1"}, {"run", "run-1"}, {"question", "aq-1"}, {"digest", "v1:old"}}, "aq-1", "v1:d",
       ApprovalDecision::allow_once, "the retained approval changed identity"},
      {"an index entry that does not read", [](orchestrate::Run&) {}, Json{{"project", 5}}, "aq-1", "v1:d",
       ApprovalDecision::allow_once, nullptr, OrchErrorKind::Json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows go before each case. An index entry left behind by one case could otherwise decide
    // the outcome of the next.
    ASSERT_TRUE(store::store_record_delete(*store_, kRunKind, "run-1"));
    ASSERT_TRUE(store::store_record_delete(*store_, kQuestionIndexKind, "aq-1"));
    // This stores the run every time, which is why the row that wants no run has to delete it
    // again below.
    orchestrate::Run run = waiting(std::nullopt);
    if (c.store_run) {
      c.arrange(run);
      record(kRunKind, run.id, rec::write_value(run));
    } else {
      ASSERT_TRUE(store::store_record_delete(*store_, kRunKind, "run-1"));
    }
    if (c.index) record(kQuestionIndexKind, "aq-1", *c.index);
    // Taken after the arranging is done, so that any difference found later comes from the answer
    // itself.
    const std::string before = stored_rows();
    auto answered = run_question_answer_txn(*store_, "p1", "run-1", c.question, c.digest, c.decision, 99);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().kind, c.kind) << answered.error().full_text();
    if (c.refusal) {
      EXPECT_EQ(answered.error().message, c.refusal);
    }
    // This matters most for the phase and cancel rows: their index entry is written before the
    // phase is looked at, so equal rows show that the refusal undid that write.
    EXPECT_EQ(stored_rows(), before);
  }

  // Rows whose answer is accepted. Each check runs twice, on the run that was returned and on the
  // one read back from the store, so the two must agree.
  const struct {
    const char* name;
    std::function<void(orchestrate::Run&)> arrange;
    std::function<void(const orchestrate::Run&)> check;  // of the run answered
  } found[] = {
      {"in a step and the map: the step's copy is decided", as_step,
       [](const orchestrate::Run& run) {
         // Steps are searched before the map, so the step's copy takes the deny and the map's copy
         // stays undecided.
         ASSERT_EQ(run.steps.size(), 1u);
         EXPECT_EQ(run.steps[0].question->decision, ApprovalDecision::deny);
         EXPECT_EQ(run.questions.at("aq-1").decision, std::nullopt);
       }},
      {"kept under a key other than its id",
       [](orchestrate::Run& run) {
         // Moving the map node changes the key to step-2 while the question inside keeps the id
         // aq-1. The answer still finds it, because the lookup goes by the question's own id and
         // digest.
         auto node = run.questions.extract("aq-1");
         node.key() = "step-2";
         run.questions.insert(std::move(node));
       },
       [](const orchestrate::Run& run) { EXPECT_EQ(run.questions.at("step-2").decision, ApprovalDecision::deny); }},
  };
  for (const auto& f : found) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(store::store_record_delete(*store_, kRunKind, "run-1"));
    ASSERT_TRUE(store::store_record_delete(*store_, kQuestionIndexKind, "aq-1"));
    orchestrate::Run run = waiting(std::nullopt);
    f.arrange(run);
    record(kRunKind, run.id, rec::write_value(run));
    auto answered = run_question_answer_txn(*store_, "p1", "run-1", "aq-1", "v1:d", ApprovalDecision::deny, 99);
    ASSERT_TRUE(answered) << answered.error().full_text();
    f.check(*answered);
    auto stored = store::store_record_get(*store_, kRunKind, "run-1");
    ASSERT_TRUE(stored && *stored);
    auto reread = rec::read<orchestrate::Run>(**stored);
    ASSERT_TRUE(reread);
    f.check(*reread);
    // The first answer also writes the question's index entry.
    auto index = store::store_record_get(*store_, kQuestionIndexKind, "aq-1");
    ASSERT_TRUE(index && *index);
    EXPECT_EQ(print_json(**index), R"({"project":"p1","run":"run-1","question":"aq-1","digest":"v1:d"})");
  }
}

// The first answer stamps the run with the orchestrator's clock; the same
// answer again, even after a cancel was asked for, succeeds and writes
// nothing.
TEST_F(RunAnswers, TheFirstAnswerStampsTheRunAndTheSameAnswerAgainChangesNothing) {
  orchestrate::Run run = waiting(std::nullopt);
  // Set apart from the clock's value, so the stamp made by the first answer can be told from the
  // one already stored.
  run.updated_ms = 5;
  record(kRunKind, run.id, rec::write_value(run));
  const std::uint64_t first = clock_.now->load();
  auto answered = answer_run_question(*orch_, "run-1", "aq-1", "v1:d", ApprovalDecision::allow_once);
  ASSERT_TRUE(answered) << answered.error().full_text();
  EXPECT_EQ(answered->updated_ms, first);
  auto stored = store::store_record_get(*store_, kRunKind, "run-1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored).at("updated_ms"), first);

  // The cancel is put on the run as stored, with its decision kept. An undecided question would be
  // refused once cancel_requested is set, so success below shows that the stored decision is
  // compared first.
  auto cancelled = rec::read<orchestrate::Run>(**stored);
  ASSERT_TRUE(cancelled);
  cancelled->cancel_requested = true;
  record(kRunKind, cancelled->id, rec::write_value(*cancelled));
  const std::string before = stored_rows();
  // Moves the clock a minute on. If the second answer saved the run, its updated_ms would be first
  // + 60000 instead of first.
  clock_.now->fetch_add(60'000);
  auto again = answer_run_question(*orch_, "run-1", "aq-1", "v1:d", ApprovalDecision::allow_once);
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_EQ(again->updated_ms, first);
  EXPECT_EQ(stored_rows(), before);
}

// An index entry that does not read is a broken record, told as such, not
// an approval that changed.
TEST_F(RunAnswers, AnIndexEntryThatDoesNotReadIsAJsonFailure) {
  waiting(std::nullopt);
  // A number stands where the project's text belongs, so the entry cannot be read as a
  // QuestionIndex.
  record(kQuestionIndexKind, "aq-1", Json{{"project", 5}});
  const std::string before = stored_rows();
  auto answered = answer_run_question(*orch_, "run-1", "aq-1", "v1:d", ApprovalDecision::allow_once);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind, OrchErrorKind::Json) << answered.error().full_text();
  EXPECT_EQ(stored_rows(), before);
  // Events are emitted after the transaction has succeeded, so a failure inside it leaves none.
  EXPECT_TRUE(event_tags().empty());
}

TEST_F(RunAnswers, AnExecutionApprovalForMoreThanThisQuestionTouchesNothing) {
  waiting(std::nullopt);
  const std::string before = stored_rows();
  for (const auto decision : {ApprovalDecision::allow_always, ApprovalDecision::allow_session}) {
    // A missing run would be refused as unavailable if the store were read first. Getting the same
    // message for both ids shows that the decision is judged before any lookup.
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

// Ownership is told by pid and start time together, and the answer itself succeeds in every row.
// What differs is whether the hook is called.
TEST_F(RunAnswers, ARunWhoseOwnerIsNotThisLiveProcessIsTakenOver) {
  const auto start = current_process_start();
  // The rows below dereference the start time, so the test cannot go on without one.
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
    // Stores run-1 afresh with an undecided question, so each round is a first answer. The index
    // entry from the round before names the same run, question and digest and is therefore
    // accepted.
    waiting(c.owner);
    auto answered = answer_run_question(*orch_, "run-1", "aq-1", "v1:d", ApprovalDecision::allow_once);
    ASSERT_TRUE(answered) << c.name << ": " << answered.error().full_text();
    ASSERT_TRUE(answered->questions.at("aq-1").decision);
    EXPECT_EQ(*answered->questions.at("aq-1").decision, ApprovalDecision::allow_once) << c.name;
    // The event is expected in every row, whether or not the run is taken over.
    EXPECT_EQ(event_tags(), std::vector<std::string>{"automation"}) << c.name;
    EXPECT_EQ(taken_over_, c.taken_over ? std::vector<std::string>{"run-1"} : std::vector<std::string>{})
        << c.name;
  }
}

}  // namespace
}  // namespace qiv::orchestrate
