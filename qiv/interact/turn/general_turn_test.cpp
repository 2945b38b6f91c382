// Whole General turns over a real store and engine with the mock back end:
// what a turn saves, traces and reports, the settings it runs with, its
// failures, and turns bound to a work item.
#include "qiv/interact/turn/general_turn.hpp"

#include <gtest/gtest.h>

#include "qiv/core/log.hpp"
#include "qiv/interact/turn/general_turn_test_support.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/testing/log_capture.hpp"

namespace qiv::interact {
namespace {

namespace event = runtime::event;
using testing::GeneralTurn;
using testing::mock_of;
using testing::reply;

// A work path whose answers the test sets; it records what the turn asked.
class ScriptedWorkPath final : public GeneralWorkPath {
 public:
  std::expected<orchestrate::WorkReceipt, std::string> begin(std::string_view, std::string_view message,
                                                             const std::optional<std::string>&) override {
    calls.push_back("begin " + std::string(message));
    if (begin_refusal) return std::unexpected(*begin_refusal);
    orchestrate::WorkReceipt receipt;
    receipt.id = "wr-1";
    return receipt;
  }
  std::expected<Prepared, std::string> prepare(const orchestrate::WorkReceipt&) override {
    calls.push_back("prepare");
    if (prepare_refusal) return std::unexpected(*prepare_refusal);
    return Prepared{.spec = "mock:admitted", .models = models};
  }
  std::expected<orchestrate::GeneralWorkState, std::string> state(const orchestrate::WorkReceipt&) override {
    calls.push_back("state");
    return work_state;
  }
  void finish(const orchestrate::WorkReceipt& receipt) override { calls.push_back("finish " + receipt.id); }

  std::optional<std::string> begin_refusal;
  std::optional<std::string> prepare_refusal;
  orchestrate::GeneralWorkState work_state = orchestrate::GeneralWorkState::pending;
  runtime::ModelPair models;
  std::vector<std::string> calls;
};

TEST_F(GeneralTurn, APlainChatAnswerIsSavedWithItsTraceAndPhrases) {
  model({reply("The answer is 42.")});
  auto r = turn("What is six times seven?");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(r.outcome->answer, "The answer is 42.");
  EXPECT_TRUE(r.recorded);
  EXPECT_EQ(r.newest_index, 0u);
  ASSERT_FALSE(r.phrases.empty());
  EXPECT_TRUE(r.phrases.front().ends_with("tokens"));
  EXPECT_TRUE(r.steering.empty());

  // The saved Turn, counted.
  EXPECT_EQ(conversation_.record().turn_count, 1u);
  auto turns = store::store_session_turns_recent(*store_, "c1", 1);
  ASSERT_TRUE(turns && turns->size() == 1);
  EXPECT_EQ(turns->front()["answer"], "The answer is 42.");
  EXPECT_FALSE(turns->front().contains("pid"));

  // The final trace and the recent-turn entry.
  auto stored = trace(0);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["live"], false);
  EXPECT_EQ((*stored)["input"], "What is six times seven?");
  EXPECT_FALSE((*stored)["events"].empty());
  ASSERT_EQ(conversation_.turns.size(), 1u);
  EXPECT_TRUE(conversation_.turns.back().recorded);
  EXPECT_FALSE(conversation_.turns.back().record.live);

  // Every event reached the host, and the live record, in order: there a run
  // of streamed text is one item.
  std::vector<std::size_t> forwarded_kinds;
  for (const auto& e : forwarded_) {
    const bool run_goes_on = !forwarded_kinds.empty() && std::holds_alternative<event::TextDelta>(e) &&
                             forwarded_kinds.back() == e.index();
    if (!run_goes_on) forwarded_kinds.push_back(e.index());
  }
  std::vector<std::size_t> live_kinds;
  for (const auto& timed : control_->live()->events) live_kinds.push_back(timed.event.index());
  EXPECT_EQ(live_kinds, forwarded_kinds);
  EXPECT_LT(live_kinds.size(), forwarded_.size());  // the answer was streamed in pieces
  EXPECT_TRUE(std::holds_alternative<event::Answer>(forwarded_.back()));
}

// A damaged turn that a stop left at the count is counted when the
// conversation opens, so the next turn is written after it, not over it.
TEST_F(GeneralTurn, ATurnAfterADamagedUncountedOneIsWrittenAfterIt) {
  const Json damaged{{"index", 0}, {"input", "cut off"}, {"at", "never"}};
  ASSERT_TRUE(store::testing::put_turn(*store_, "c1", 0, damaged));
  auto opened = runtime::session::session_open(*store_, conversation_.record(), {.at_start = true});
  ASSERT_TRUE(opened) << opened.error().message();
  conversation_.session = std::move(*opened);

  model({reply("The answer is 42.")});
  auto r = turn("What is six times seven?");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(r.newest_index, 1u);
  EXPECT_EQ(conversation_.record().turn_count, 2u);
  auto turns = store::store_session_turns_recent(*store_, "c1");
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[0], damaged);
  EXPECT_EQ((*turns)[1]["input"], "What is six times seven?");
  EXPECT_EQ((*turns)[1]["answer"], "The answer is 42.");
}

// A chat held open lags behind the store when another window writes a turn
// or a damaged one is left at its count: its turn is refused before the
// model is asked, and what is stored stays.
TEST_F(GeneralTurn, ATurnOfAChatBehindTheStoreLeavesWhatIsStoredThere) {
  struct Case {
    const char* id;
    bool counted_elsewhere;  // another window saved its turn at the chat's count
  };
  for (const Case& c : {Case{"c-damaged", false}, Case{"c-elsewhere", true}}) {
    SCOPED_TRACE(c.id);
    auto made = runtime::session::session_record_insert(*store_, c.id, project_.id, CarryPolicy{}, "mock:m1");
    ASSERT_TRUE(made) << made.error().message();
    conversation_.session = std::move(*made);
    if (c.counted_elsewhere) {
      auto other = runtime::session::session_open(*store_, conversation_.record(), {});
      ASSERT_TRUE(other) << other.error().message();
      ASSERT_TRUE(runtime::session::session_turn_record_append(
          *store_, *other, answered(0, "their question", "their answer")));
    } else {
      ASSERT_TRUE(
          store::testing::put_turn(*store_, c.id, 0, Json{{"index", 0}, {"input", "cut off"}, {"at", "never"}}));
    }
    auto before = store::store_session_turns_recent(*store_, c.id);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), 1u);

    model({reply("The answer is 42.")});
    auto r = turn("What is six times seven?");
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error().text(), "io: the conversation changed before its turn could start");
    EXPECT_FALSE(r.recorded);
    EXPECT_EQ(conversation_.record().turn_count, 0u);
    auto after = store::store_session_turns_recent(*store_, c.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);
    auto stored = store::store_session_get(*store_, c.id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((**stored)["turn_count"], c.counted_elsewhere ? 1 : 0);
  }
}

// A turn syncs the store twice: at its start, before the model is called
// (the started turn, the research state and the running trace at its first
// event), and at its end (for an answer the finding note, the research
// state and the checkpoint, for a stop the research state; then the running
// trace at the last event, the turn's save and the finished trace). Every
// record is committed when the turn returns: another connection reads them
// all. The trace's clock stands still, so no streamed piece is due in
// between.
TEST_F(GeneralTurn, ATurnSyncsOnceAtItsStartAndOnceAtItsEnd) {
  struct Case {
    const char* name;
    bool cancelled;  // before the first step
    const char* notes;
    const char* checkpoints;
  };
  const Case cases[] = {{"answered", false, "1", "1"}, {"cancelled", true, "1", "1"}};
  deps_.clock = std::make_shared<ManualClock>();
  std::uint32_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model({reply("The answer is 42.")});
    control_ = TurnControl::make();
    if (c.cancelled) control_->cancel->cancel();
    const std::uint64_t before = store_->commit_count();
    auto r = run_general_turn("What is six times seven?", conversation_, *control_, deps_);
    ASSERT_TRUE(r.outcome) << r.outcome.error().text();
    EXPECT_EQ(r.outcome->stopped, c.cancelled);
    EXPECT_EQ(store_->commit_count() - before, 2u);

    store::testing::RawDb other(dir_ / "store/meta.db");
    const std::string project = "'" + project_.id + "'";
    const std::string turn = "session_id='c1' AND idx=" + std::to_string(index);
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM notes WHERE project_id=" + project), c.notes);
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM checkpoints WHERE project_id=" + project), c.checkpoints);
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM research_state WHERE project_id=" + project), "1");
    EXPECT_EQ(other.scalar("SELECT json_extract(json, '$.cancelled') FROM session_turns WHERE " + turn),
              c.cancelled ? "1" : "0");
    EXPECT_EQ(other.scalar("SELECT json_extract(json, '$.live') FROM turn_traces WHERE " + turn), "0");
    ++index;
  }
}

// A turn's start is durable before the model is called: at the report of
// the first request, just before the call, a second connection reads the
// started turn, its research state and its running trace, and the turn
// holds no transaction open into the call (whose writes would then wait
// for its end).
TEST_F(GeneralTurn, TheStartedTurnIsCommittedBeforeTheModelIsCalled) {
  model({reply("The answer is 42.")});
  std::optional<std::vector<std::string>> seen;
  bool open_at_the_call = false;
  control_ = TurnControl::make();
  auto r = run_general_turn("What is six times seven?", conversation_, *control_, deps_,
                            [&](runtime::HarnessEvent e) {
                              if (seen || !std::holds_alternative<event::Context>(e)) return;
                              open_at_the_call = store::testing::connection_in_transaction(*store_);
                              store::testing::RawDb other(dir_ / "store/meta.db");
                              seen = other.rows(
                                  "SELECT (SELECT COUNT(*) FROM session_turns WHERE session_id='c1'), "
                                  "(SELECT COUNT(*) FROM research_state WHERE session_id='c1'), "
                                  "(SELECT json_extract(json, '$.live') FROM turn_traces WHERE session_id='c1')");
                            });
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(seen, (std::vector<std::string>{"1|1|1"}));
  EXPECT_FALSE(open_at_the_call);
}

// A turn's store work does not grow with the project's other conversations:
// the turn after 300 more of them, each with a turn, reads about what the
// turn before them read (listing them would add steps for every one).
TEST_F(GeneralTurn, ATurnReadsAsMuchBesideManyConversationsAsBesideOne) {
  auto other = [&](const std::string& id) {
    auto session = runtime::session::session_record_insert(*store_, id, project_.id, CarryPolicy{}, "mock:m1");
    ASSERT_TRUE(session);
    ASSERT_TRUE(runtime::session::session_turn_record_append(*store_, *session, answered(0, "plan", "Planned.")));
  };
  other("other-0");
  model({reply("One."), reply("Two."), reply("Three.")});
  auto measured = [&] {
    store::testing::StepCounter counter(*store_);
    auto r = turn("What is six times seven?");
    EXPECT_TRUE(r.outcome) << r.outcome.error().text();
    return counter.steps();
  };
  measured();  // the first turn prepares what later ones reuse
  const std::uint64_t beside_one = measured();
  for (int i = 1; i <= 300; ++i) other("other-" + std::to_string(i));
  const std::uint64_t beside_many = measured();
  EXPECT_GT(beside_one, 0u);
  EXPECT_LE(beside_many, beside_one + beside_one / 10) << beside_one << " steps beside one, " << beside_many
                                                        << " beside 301";
}

TEST_F(GeneralTurn, TheRuntimesTurnSettingsApply) {
  auto rt = std::make_shared<sdk::QivRuntime>();
  rt->max_steps = 1;
  deps_.runtime = rt;
  // With one step the tool call leaves no step for the answer: it is forced.
  model({reply("", {model::ToolCall{"c1", "mode.set", Json{{"mode", "plan"}}}}), reply("Forced answer.")});
  auto r = turn("hello");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_TRUE(r.outcome->forced);
}

TEST_F(GeneralTurn, TheRecentTurnListKeepsSixteen) {
  std::vector<model::ModelReply> replies;
  for (int i = 0; i < 18; ++i) replies.push_back(reply("ok " + std::to_string(i)));
  model(std::move(replies));
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(turn("hi " + std::to_string(i)).outcome);
  EXPECT_EQ(conversation_.turns.size(), 16u);
  EXPECT_EQ(conversation_.turns.back().newest_index, 16u);
  EXPECT_EQ(conversation_.turns.front().newest_index, 1u);
}

TEST_F(GeneralTurn, TraceLevelsFollowQivTrace) {
  model({reply("one"), reply("two")});
  env_.set("QIV_TRACE", "off");
  ASSERT_TRUE(turn("first").outcome);
  EXPECT_FALSE(trace(0));
  env_.set("QIV_TRACE", "summary");
  ASSERT_TRUE(turn("second").outcome);
  auto stored = trace(1);
  ASSERT_TRUE(stored);
  for (const auto& timed : (*stored)["events"]) EXPECT_NE(timed["event"]["type"], "text_delta");
}

TEST_F(GeneralTurn, ModeSetIsAppliedAfterTheTurnAndTheLaterCallWins) {
  auto asker = std::make_shared<runtime::testing::ScriptedAsker>(std::vector<runtime::ApprovalDecision>{
      runtime::ApprovalDecision::allow_once, runtime::ApprovalDecision::allow_once});
  deps_.approvals = std::make_shared<runtime::Approvals>(asker);
  model({reply("", {model::ToolCall{"m1", "mode.set", Json{{"mode", "plan"}}},
                     model::ToolCall{"m2", "mode.set", Json{{"mode", "auto"}}}})});
  set_mode(ExecutionMode::manual);
  const auto revision = conversation_.record().execution_mode_revision;
  auto r = turn("switch to plan, no, auto");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(conversation_.record().execution_mode, ExecutionMode::auto_);
  EXPECT_EQ(conversation_.record().execution_mode_revision, revision + 1);
}

TEST_F(GeneralTurn, ModeSetEndsTheTurnWithItsResultAsTheAnswer) {
  auto asker = std::make_shared<runtime::testing::ScriptedAsker>(
      std::vector<runtime::ApprovalDecision>{runtime::ApprovalDecision::allow_once});
  deps_.approvals = std::make_shared<runtime::Approvals>(asker);
  model({reply("", {model::ToolCall{"m1", "mode.set", Json{{"mode", "plan"}}}}), reply("Not asked for.")});
  set_mode(ExecutionMode::manual);
  auto r = turn("plan mode please");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(r.outcome->answer,
            "Approved. The chat switches to plan mode from the person's next message. This turn keeps manual. Tell "
            "the person.");
  EXPECT_EQ(mock_->requests().size(), 1u);
  EXPECT_EQ(conversation_.record().execution_mode, ExecutionMode::plan);
}

TEST_F(GeneralTurn, AStaleModeRevisionOnlyWarns) {
  qiv::testing::TempDir logs;
  ASSERT_TRUE(qiv::testing::redirect_log(logs.path()));
  log::set_filter("warn");
  auto asker = std::make_shared<runtime::testing::ScriptedAsker>(
      std::vector<runtime::ApprovalDecision>{runtime::ApprovalDecision::allow_once});
  deps_.approvals = std::make_shared<runtime::Approvals>(asker);
  set_mode(ExecutionMode::manual);
  // The mode moves in another window while the turn runs.
  asker->before_answer = [this] {
    SessionRecord other = conversation_.record();
    other.execution_mode = ExecutionMode::auto_;
    ++other.execution_mode_revision;
    ASSERT_TRUE(store::store_session_put(*store_, "c1", project_.id, *other.write_json()));
  };
  model({reply("", {model::ToolCall{"m1", "mode.set", Json{{"mode", "plan"}}}}), reply("Done.")});
  auto r = turn("plan please");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(conversation_.record().execution_mode, ExecutionMode::auto_);
  log::flush();
  EXPECT_NE(qiv::testing::read_file(logs / "qiv.log").find("the mode the chat asked for was not applied"),
            std::string::npos);
}

TEST_F(GeneralTurn, WithoutAModelTheTurnFailsBeforeRecordingATurn) {
  auto r = turn("hello");
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().kind, TurnErrorKind::NoModel);
  EXPECT_FALSE(r.recorded);
  EXPECT_EQ(r.newest_index, UINT32_MAX);
  EXPECT_EQ(control_->live()->error, r.outcome.error().text());
  EXPECT_FALSE(trace(0));
}

TEST_F(GeneralTurn, AFailedSaveKeepsTheAnswerForThePerson) {
  model({reply("The answer is 42.")});
  // Saving the finished turn needs the conversation's turns table.
  deps_.tune_setup = [this](runtime::harness::HarnessSetup&) {
    store::testing::RawDb(store_->root() / "meta.db").exec("CREATE TRIGGER no_save BEFORE UPDATE ON sessions "
                                                           "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  };
  auto r = turn("What is six times seven?");
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().kind, TurnErrorKind::ResultNotStored);
  EXPECT_EQ(r.outcome.error().answer, "The answer is 42.");
  EXPECT_TRUE(r.outcome.error().text().starts_with("the answer could not be saved: ")) << r.outcome.error().text();
}

// A disk that fills: the store's database may not grow past the pages it
// has, and those are full. The turn is told so in those words, and the
// conversation is held as the store kept it: once space is freed, the next
// turn is the conversation's first, not refused as behind the store.
TEST_F(GeneralTurn, AFullDiskIsSaidAndTheNextTurnGoesOnOnceThereIsSpace) {
  model({reply(std::string(30000, 'a')), reply("There is room again.")});
  ASSERT_TRUE(store::testing::connection_exec(*store_, "CREATE TABLE filler(b)"));
  ASSERT_TRUE(store::testing::connection_exec(*store_, "PRAGMA max_page_count=1"));  // as many as it has
  for (const int size : {4000, 1000, 100, 10, 1}) {
    const std::string fill = "INSERT INTO filler VALUES(zeroblob(" + std::to_string(size) + "))";
    while (store::testing::connection_exec(*store_, fill)) {
    }
  }
  auto full = turn("What is six times seven?");
  ASSERT_FALSE(full.outcome);
  EXPECT_EQ(full.outcome.error().text(), "store: sqlite: the disk is full; free some space on it and try again");
  EXPECT_FALSE(full.recorded);
  auto stored = store::store_session_get(*store_, "c1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)["turn_count"], conversation_.record().turn_count);

  ASSERT_TRUE(store::testing::connection_exec(*store_, "DROP TABLE filler"));
  auto again = turn("And now?");
  ASSERT_TRUE(again.outcome) << again.outcome.error().text();
  EXPECT_EQ(again.outcome->answer, "There is room again.");
  auto turns = store::store_session_turns_recent(*store_, "c1", 1);
  ASSERT_TRUE(turns && turns->size() == 1);
  EXPECT_EQ(turns->front()["input"], "And now?");
}

// The end of a turn commits its records together; when that commit loses
// them (here its transaction is ended under it at the answer, as SQLite does
// after an I/O error), the turn does not report the answer as saved.
TEST_F(GeneralTurn, ALostCommitAtTheEndKeepsTheAnswerForThePerson) {
  model({reply("The answer is 42.")});
  control_ = TurnControl::make();
  auto r = run_general_turn("What is six times seven?", conversation_, *control_, deps_, [&](runtime::HarnessEvent e) {
    if (std::holds_alternative<event::Answer>(e)) {
      ASSERT_TRUE(store::testing::connection_exec(*store_, "ROLLBACK"));
    }
  });
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().kind, TurnErrorKind::ResultNotStored);
  EXPECT_EQ(r.outcome.error().answer, "The answer is 42.");
  EXPECT_TRUE(r.outcome.error().text().starts_with("the answer could not be saved: ")) << r.outcome.error().text();
  store::testing::RawDb other(dir_ / "store/meta.db");
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM notes"), "0");
}

TEST_F(GeneralTurn, AHarnessFailureRecordsAFailedTurn) {
  auto failing = testing::refusing_client("no such model");
  conversation_.models = runtime::ModelPair{failing, failing};
  auto r = turn("hello");
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().kind, TurnErrorKind::Runtime);
  EXPECT_EQ(r.outcome.error().text(), "provider: mock refused the request: no such model");
  EXPECT_TRUE(r.recorded);
  auto turns = store::store_session_turns_recent(*store_, "c1", 1);
  ASSERT_TRUE(turns && turns->size() == 1);
  EXPECT_EQ(turns->front()["incomplete"], true);
  EXPECT_EQ(turns->front()["error"], r.outcome.error().text());
  auto stored = trace(0);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["error"], r.outcome.error().text());
}

TEST_F(GeneralTurn, ABoundConversationWithoutAWorkPathIsRefused) {
  model({reply("never")});
  conversation_.record().work_item = "w-1";
  ASSERT_TRUE(store::store_session_put(*store_, "c1", project_.id, *conversation_.record().write_json()));
  auto r = turn("hello");
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().text(), "this conversation's work cannot run in this application");
  EXPECT_TRUE(mock_->requests().empty());
  EXPECT_EQ(control_->live()->error, "this conversation's work cannot run in this application");
  ASSERT_EQ(conversation_.turns.size(), 1u);
  EXPECT_FALSE(conversation_.turns.back().recorded);
}

class BoundTurn : public GeneralTurn {
 protected:
  void SetUp() override {
    GeneralTurn::SetUp();
    conversation_.record().work_item = "w-1";
    ASSERT_TRUE(store::store_session_put(*store_, "c1", project_.id, *conversation_.record().write_json()));
    work_ = std::make_shared<ScriptedWorkPath>();
    deps_.work = work_;
  }
  std::shared_ptr<ScriptedWorkPath> work_;
};

TEST_F(BoundTurn, RunsOnTheAdmittedModelAndFinishes) {
  auto admitted = mock_of({reply("From the admitted model.")});
  work_->models = runtime::ModelPair{admitted, admitted};
  model({});
  auto r = turn("hello");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(r.outcome->answer, "From the admitted model.");
  EXPECT_EQ(conversation_.record().model, "mock:admitted");
  EXPECT_EQ(work_->calls, (std::vector<std::string>{"begin hello", "prepare", "state", "finish wr-1"}));
}

TEST_F(BoundTurn, RefusalsCallNoModel) {
  model({reply("never")});
  work_->begin_refusal = "this work is busy; wait for its answer";
  auto r = turn("hello");
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().kind, TurnErrorKind::AdmissionRejected);
  EXPECT_EQ(r.outcome.error().text(), "this work is busy; wait for its answer");
  EXPECT_EQ(work_->calls, (std::vector<std::string>{"begin hello"}));  // nothing to finish

  work_->calls.clear();
  work_->begin_refusal.reset();
  work_->prepare_refusal = "the admitted model selection is unavailable";
  r = turn("hello");
  EXPECT_EQ(r.outcome.error().text(), "the admitted model selection is unavailable");
  EXPECT_EQ(work_->calls, (std::vector<std::string>{"begin hello", "prepare", "state", "finish wr-1"}));
  EXPECT_TRUE(mock_->requests().empty());
}

TEST_F(BoundTurn, AMessageCancelledBeforeItStartedIsNotRun) {
  auto admitted = mock_of({reply("never")});
  work_->models = runtime::ModelPair{admitted, admitted};
  work_->work_state = orchestrate::GeneralWorkState::cancelled;
  model({});
  auto r = turn("hello");
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().text(), "this message was cancelled before starting");
  EXPECT_TRUE(admitted->requests().empty());
  EXPECT_EQ(work_->calls.back(), "finish wr-1");
}

TEST_F(GeneralTurn, SwitchingTheModelInstallsThePairAndNamesIt) {
  auto one = mock_of({});
  auto other = mock_of({});
  conversation_.model_ready = false;
  auto same = conversation_switch_model(conversation_, "mock:one", runtime::ModelPair{one, one});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "mock mock-script");
  EXPECT_TRUE(conversation_.model_ready);
  EXPECT_EQ(conversation_.record().model, "mock:one");
  auto two = conversation_switch_model(conversation_, "mock:two", runtime::ModelPair{one, other});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "mock mock-script \u00b7 mock mock-script");
  EXPECT_EQ(conversation_.models.strong, other);

  const auto before = conversation_.record().model;
  for (auto pair : {runtime::ModelPair{nullptr, nullptr}, runtime::ModelPair{one, nullptr},
                    runtime::ModelPair{nullptr, one}}) {
    auto none = conversation_switch_model(conversation_, "mock:none", pair);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "provider: the model `mock:none` opened no model to run on");
    EXPECT_EQ(conversation_.record().model, before);
    EXPECT_EQ(conversation_.models.strong, other);
  }
}

TEST_F(GeneralTurn, TheArtifactIndexIsEmptiedWhenTheStoreCannotList) {
  conversation_.artifacts = {{"a1", "old.md"}};
  store::testing::RawDb(store_->root() / "meta.db").exec("DROP TABLE artifacts");
  load_project_artifacts(conversation_);
  EXPECT_TRUE(conversation_.artifacts.empty());
}

}  // namespace
}  // namespace qiv::interact
