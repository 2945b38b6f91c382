// Admission's keys and digests, refusals, busy outcomes, schedules and the
// admission of a stored submission's task.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "qiv/core/digest.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/admission/admit.hpp"
#include "qiv/orchestrate/admission/admitted.hpp"
#include "qiv/orchestrate/admission/request_digest.hpp"
#include "qiv/orchestrate/records/work_submission.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::agent_of;

TaskSpec spec_of(std::string objective) {
  TaskSpec spec;
  spec.objective = std::move(objective);
  return spec;
}

// Every record and conversation the store holds, as one text.
std::string store_rows(store::Store& store) {
  std::string out;
  auto rows = store.with_connection([](store::Connection& conn) -> std::expected<std::string, store::StoreError> {
    std::string text;
    for (auto sql : {"SELECT kind || ' ' || id || ' ' || json FROM records ORDER BY kind, id",
                     "SELECT id FROM sessions ORDER BY id", "SELECT id FROM projects ORDER BY id"}) {
      auto st = QIV_TRY(conn.prepare(sql));
      while (QIV_TRY(st.step())) text += std::string(st.text(0)) + "\n";
    }
    return text;
  });
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().full_text());
  return rows ? *rows : out;
}

TEST(RequestDigest, KeysAndDigestsHashTheCompactTexts) {
  // b3sum over the text ["p1","manual","r1"].
  EXPECT_EQ(*submission_key("p1", "manual", "r1"),
            "wr-493d12230f29659aa0f970141b02ea18082007eb69d057ca6d393804b55de200");

  auto spec = spec_of("say \"hi\"\t\x01\x7f é");
  spec.reply = false;
  spec.retry_delay_ms = 5;
  const std::string spec_text =
      R"({"objective":"say \"hi\"\t\u0001)"
      "\x7f é"
      R"(","context":"","artifacts":[],"after":[],"budget":null,"max_attempts":null,"retry_delay_ms":5,"rules":[]})";
  const std::string target = R"({"kind":"agent","name":"writer"})";
  EXPECT_EQ(*request_digest(AgentTarget{"writer"}, spec, std::nullopt), "v1:" + blake3_hex("[" + target + "," + spec_text + "]"));
  EXPECT_EQ(*request_digest(AgentTarget{"writer"}, spec, "wr-1"),
            "v2:" + blake3_hex("[" + target + "," + spec_text + ",\"wr-1\"]"));
  EXPECT_EQ(*request_digest(GeneralTarget{}, spec, std::nullopt),
            "v1:" + blake3_hex(R"([{"kind":"general","model":null},)" + spec_text + "]"));

  struct Bound {
    std::string origin;
    std::string request;
    bool accepted;
  };
  for (const auto& [origin, request, accepted] :
       {Bound{std::string(64, 'o'), std::string(256, 'r'), true}, Bound{std::string(65, 'o'), "r", false},
        Bound{"o", std::string(257, 'r'), false}, Bound{"", "r", false}, Bound{"o", "", false},
        Bound{std::string(31, 'o') + "é" + std::string(31, 'o'), "r", true},
        Bound{std::string(32, 'o') + "é" + std::string(31, 'o'), "r", false}}) {
    auto key = submission_key("p1", origin, request);
    EXPECT_EQ(key.has_value(), accepted) << origin.size() << "/" << request.size();
    if (!key) {
      EXPECT_EQ(key.error().full_text(), "a submission needs an origin and a bounded request key");
    }
  }
}

TEST(RequestDigest, FileReferencesInTheText) {
  auto refs = [](std::string objective, std::string context = "", std::vector<std::string> artifacts = {}) {
    auto spec = spec_of(std::move(objective));
    spec.context = std::move(context);
    spec.artifacts = std::move(artifacts);
    return admission_artifact_names(spec);
  };
  EXPECT_EQ(*refs("see art:1234567 and art:12345678"), std::vector<std::string>{"12345678"});
  EXPECT_EQ(*refs("art:" + std::string(64, 'a')), std::vector<std::string>{std::string(64, 'a')});
  EXPECT_TRUE(refs("art:" + std::string(65, 'a'))->empty());
  EXPECT_EQ(*refs("art:abcdef01 twice art:abcdef01", "art:ABCDEF01", {"abcdef01"}),
            (std::vector<std::string>{"abcdef01", "ABCDEF01"}));
  std::string many;
  for (int i = 0; i < 32; ++i) many += " art:" + std::to_string(10000000 + i);
  EXPECT_EQ(refs(many)->size(), 32u);
  auto over = refs(many + " art:99999999");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full_text(), "pass at most 32 files in one message");
}

class AdmissionChecks : public testing::ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    hooks_->dispatch_ready = [this](Orchestrator& orch, const std::string& task) -> std::expected<void, OrchError> {
      // Takes the state lock: a caller still holding it would never get here.
      dispatched_.push_back(task + (orch.tasks().contains(task) ? " held" : " missing"));
      return {};
    };
    orch_ = open_with_hooks();
    ASSERT_TRUE(orch_);
    add_agent(*orch_, agent_of("writer"));
    add_agent(*orch_, agent_of("editor"));
  }

  std::shared_ptr<Orchestrator> open_with_hooks() {
    auto c = config();
    c.models = models_;
    c.hooks = hooks_;
    auto orch = Orchestrator::open(std::move(c));
    EXPECT_TRUE(orch) << (orch ? "" : orch.error().full_text());
    return orch ? std::move(*orch) : nullptr;
  }

  std::expected<WorkReceipt, OrchError> admit(WorkTarget target, TaskSpec spec, std::string key = "r1") {
    return admit_work_request(*orch_, std::move(target), std::move(spec), std::move(key));
  }

  void put_record(std::string_view kind, std::string_view id, const Json& value) {
    ASSERT_TRUE(store::store_record_put(*store_, kind, id, "p1", value));
  }

  std::shared_ptr<OpeningHooks> hooks_ = std::make_shared<OpeningHooks>();
  std::vector<std::string> dispatched_;
  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(AdmissionChecks, RefusalsInCheckOrderLeaveTheStoreAsItWas) {
  add_agent(*orch_, agent_of("old", AgentState::terminated));
  auto outside = agent_of("outside");
  outside.spec.model = "agent:outside";
  add_agent(*orch_, outside);
  auto made = admit(AgentTarget{"writer"}, spec_of("first"), "r0");
  ASSERT_TRUE(made) << made.error().full_text();

  struct Case {
    std::string name;
    WorkTarget target;
    std::function<void(TaskSpec&)> shape;
    std::string error;
    bool probed;  // the lane was opened (and closed) before the refusal
  };
  const auto none = [](TaskSpec&) {};
  const Case cases[] = {
      {"blank", AgentTarget{"writer"}, [](TaskSpec& s) { s.objective = " \n\t "; }, "a task needs an objective", false},
      {"no agent", AgentTarget{"ghost"}, none, "no agent named `ghost`", false},
      {"terminated", AgentTarget{"old"}, none, "agent `old` is terminated", false},
      {"program", AgentTarget{"outside"}, none, "`agent:outside` names nothing this app can run", false},
      {"pictures", AgentTarget{"writer"}, [](TaskSpec& s) { s.images = {"a.png"}; },
       "pictures go only with a message the person sends", false},
      {"general policy", GeneralTarget{}, [](TaskSpec& s) { s.after = {"t-1"}; },
       "General accepts conversation messages; task policies require an agent", false},
      {"empty artifact", AgentTarget{"writer"}, [](TaskSpec& s) { s.artifacts = {""}; }, "no artifact `` to pass on",
       true},
      {"missing artifact", AgentTarget{"writer"}, [](TaskSpec& s) { s.artifacts = {"nope"}; },
       "no artifact `nope` to pass on", true},
      {"rule set", AgentTarget{"writer"}, [](TaskSpec& s) { s.rules = {RuleBinding{"style", std::nullopt, {}}}; },
       "no rule set `style`", true},
      {"after", AgentTarget{"writer"}, [](TaskSpec& s) { s.after = {"t-x"}; }, "no task `t-x`", true},
      {"item", AgentTarget{"writer"}, [](TaskSpec& s) { s.item = "w-x"; }, "no board item `w-x`", true},
      {"report", AgentTarget{"writer"}, [](TaskSpec& s) { s.report_to = "elsewhere"; },
       "a work submission cannot report into another conversation", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = store_rows(*store_);
    const auto lanes = models_->lanes().size();
    auto spec = spec_of("write it");
    c.shape(spec);
    auto refused = admit(c.target, spec, "r-" + c.name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), c.error);
    EXPECT_EQ(store_rows(*store_), before);
    EXPECT_EQ(models_->lanes().size() - lanes, c.probed ? 2u : 0u);
  }

  auto continuing = admit_work_request_continuing(*orch_, AgentTarget{"writer"}, spec_of("more"), "r-c", "wr-none");
  ASSERT_FALSE(continuing);
  EXPECT_EQ(continuing.error().full_text(), "the selected execution is unavailable");
}

TEST_F(AdmissionChecks, BusyWorkAnswersBusyAndAddsNothing) {
  auto first = admit(AgentTarget{"writer"}, spec_of("draft"), "r1");
  ASSERT_TRUE(first) << first.error().full_text();
  auto feed = orch_->events().subscribe();

  // The same agent may add a task to its item; another agent, or General,
  // must wait for the open one.
  struct Case {
    WorkTarget target;
    bool busy;
  };
  int n = 0;
  for (const auto& [target, busy] : {Case{AgentTarget{"editor"}, true}, Case{GeneralTarget{}, true},
                                     Case{AgentTarget{"writer"}, false}}) {
    auto spec = spec_of("continue");
    spec.item = first->work;
    const auto before = store_rows(*store_);
    auto result = admit(target, spec, "r-busy-" + std::to_string(n++));
    if (busy) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full_text(), "this work is busy; wait for its answer");
      EXPECT_EQ(store_rows(*store_), before) << "nothing stays: no conversation, project or scope";
      EXPECT_TRUE(testing::drain(feed).empty());
    } else {
      ASSERT_TRUE(result) << result.error().full_text();
    }
  }

  // A live automation run on the item keeps it busy.
  auto spec = spec_of("run item");
  auto item_receipt = admit(AgentTarget{"writer"}, spec, "r-run");
  ASSERT_TRUE(item_receipt);
  auto item = store::store_record_get(*store_, "orch_work", item_receipt->work);
  ASSERT_TRUE(item && *item);
  auto changed = **item;
  changed["run"] = "run-1";
  changed["tasks"] = Json::array();
  put_record("orch_work", item_receipt->work, changed);
  auto busy_spec = spec_of("again");
  busy_spec.item = item_receipt->work;
  auto refused = admit(AgentTarget{"writer"}, busy_spec, "r-run-2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "the automation execution is missing");
  orchestrate::Run run;
  run.id = "run-1";
  run.project = "p1";
  int phase_case = 0;
  // A run still going keeps its work item; once it ended, however it ended,
  // the item can be worked again.
  for (auto [phase, busy] : {std::pair{RunPhase::pending, true}, std::pair{RunPhase::running, true},
                             std::pair{RunPhase::waiting_approval, true}, std::pair{RunPhase::completed, false},
                             std::pair{RunPhase::failed, false}, std::pair{RunPhase::cancelled, false},
                             std::pair{RunPhase::interrupted, false}}) {
    run.phase = phase;
    put_record("automation_run", "run-1", rec::write_value(run));
    put_record("orch_work", item_receipt->work, changed);
    auto result = admit(AgentTarget{"writer"}, busy_spec, "r-run-" + std::to_string(++phase_case));
    EXPECT_EQ(!result && result.error().full_text() == kWorkBusyError, busy) << phase_case;
  }
}

TEST_F(AdmissionChecks, TwoCallersOnOneKeyGiveOneAdmissionAndOneReplay) {
  auto feed = orch_->events().subscribe();
  std::expected<WorkReceipt, OrchError> a = std::unexpected(orch_refusal("unset"));
  auto b = a;
  std::thread one([&] { a = admit(AgentTarget{"writer"}, spec_of("race"), "same"); });
  std::thread two([&] { b = admit(AgentTarget{"writer"}, spec_of("race"), "same"); });
  one.join();
  two.join();
  ASSERT_TRUE(a) << a.error().full_text();
  ASSERT_TRUE(b) << b.error().full_text();
  EXPECT_EQ(rec::write_text(*a), rec::write_text(*b));
  int created = 0;
  for (const auto& e : testing::drain(feed)) created += std::holds_alternative<ev::TaskCreated>(e.kind);
  EXPECT_EQ(created, 1);
}

TEST_F(AdmissionChecks, AdmittingAStoredSubmissionsTask) {
  auto receipt = admit(AgentTarget{"writer"}, spec_of("draft"), "r1");
  ASSERT_TRUE(receipt) << receipt.error().full_text();
  const std::shared_ptr<StateWatch<bool>> finished = orch_->tasks().finished_watch(*receipt->task);
  const std::shared_ptr<runtime::CancelScope> token = orch_->tasks().current_run_token(*receipt->task);
  for (int i = 0; i < 2; ++i) {
    auto admitted = admit_submission(*orch_, receipt->id);
    ASSERT_TRUE(admitted) << admitted.error().full_text();
    EXPECT_EQ(rec::write_text(*admitted), rec::write_text(*receipt));
  }
  EXPECT_EQ(dispatched_, (std::vector<std::string>{*receipt->task + " held", *receipt->task + " held"}));
  EXPECT_EQ(orch_->tasks().finished_watch(*receipt->task), finished) << "a second admission resets nothing";
  EXPECT_EQ(orch_->tasks().current_run_token(*receipt->task), token);

  // Another orchestrator of the project takes the stored task in; a task
  // that has finished starts with its signal raised.
  auto task = *stored_task(*receipt->task);
  task.state = TaskState::done;
  put_record("orch_task", task.id, task.write_json());
  auto other = open_with_hooks();
  ASSERT_TRUE(admit_submission(*other, receipt->id));
  ASSERT_TRUE(other->tasks().contains(task.id));
  EXPECT_TRUE(other->tasks().finished_watch(task.id)->current());
  EXPECT_TRUE(other->agents().get("writer"));

  auto general = admit(GeneralTarget{}, spec_of("hello"), "r-g");
  ASSERT_TRUE(general) << general.error().full_text();
  auto refusal = [&](std::string_view key) {
    auto r = admit_submission(*orch_, key);
    return r ? std::string("admitted") : r.error().full_text();
  };
  EXPECT_EQ(refusal("wr-none"), "no work submission with that identity");
  EXPECT_EQ(refusal(general->id), "General runs in its conversation");

  auto stale = task;
  stale.submission = "wr-other";
  put_record("orch_task", task.id, stale.write_json());
  EXPECT_EQ(refusal(receipt->id), "the task no longer matches this submission");
  stale = task;
  stale.run = "run-9";
  put_record("orch_task", task.id, stale.write_json());
  EXPECT_EQ(refusal(receipt->id), "the execution is unavailable");
  // The run must be this runtime's, live, not cancelled, and at a running
  // step of the task.
  orchestrate::Run run;
  run.id = "run-9";
  run.project = "p1";
  run.phase = RunPhase::running;
  StepExecution step;
  step.id = "s1";
  step.phase = StepPhase::running;
  step.receipt = task.id;
  run.steps = {step};
  struct RunCase {
    std::function<void(orchestrate::Run&)> shape;
    std::string outcome;
  };
  const std::string outside = "this task is outside the current automation step";
  const RunCase runs[] = {
      {[&](orchestrate::Run& r) { r.owner = RunOwner{orch_->owner_id(), 1, std::nullopt}; }, "admitted"},
      {[](orchestrate::Run& r) { r.owner.reset(); }, outside},
      {[](orchestrate::Run& r) { r.owner = RunOwner{"another runtime", 1, std::nullopt}; }, outside},
      {[&](orchestrate::Run& r) {
         r.owner = RunOwner{orch_->owner_id(), 1, std::nullopt};
         r.cancel_requested = true;
       },
       outside},
      {[&](orchestrate::Run& r) {
         r.owner = RunOwner{orch_->owner_id(), 1, std::nullopt};
         r.phase = RunPhase::completed;
       },
       outside},
      {[&](orchestrate::Run& r) {
         r.owner = RunOwner{orch_->owner_id(), 1, std::nullopt};
         r.steps[0].phase = StepPhase::completed;
       },
       outside},
  };
  for (const auto& c : runs) {
    auto shaped = run;
    c.shape(shaped);
    put_record("automation_run", "run-9", rec::write_value(shaped));
    EXPECT_EQ(refusal(receipt->id), c.outcome);
  }
  put_record("orch_task", task.id, task.write_json());
  for (auto [state, text] : {std::pair{AgentState::suspended, std::string("the selected agent is paused")},
                             std::pair{AgentState::terminated, std::string("agent `writer` is terminated")}}) {
    auto agent = *stored_agent("p1", "writer");
    agent.state = state;
    put_record("orch_agent", "p1/writer", agent.write_json());
    EXPECT_EQ(refusal(receipt->id), text);
  }
}

class ScheduledAdmission : public AdmissionChecks {
 protected:
  void SetUp() override {
    AdmissionChecks::SetUp();
    When when;
    when.every_minutes = 60;
    schedule_ = ScheduleRecord::create("p1", "writer", spec_of("report"), when, clock_.now->load());
    schedule_.next_ms = slot_;
    schedule_.if_missed = IfMissed::skip;
    put_record(kScheduleKind, schedule_.id, schedule_.write_json());
  }

  std::expected<WorkReceipt, OrchError> run(SubmissionOriginKind kind, std::uint64_t noted_ms,
                                            std::optional<std::string> request = std::nullopt) {
    auto stored = store::store_record_get(*store_, kScheduleKind, schedule_.id);
    auto schedule = *ScheduleRecord::from_value(**stored);
    WorkSubmission submission{AgentTarget{"writer"}, spec_of("report"),
                              ScheduleOccurrence{kind, schedule, slot_, noted_ms, std::move(request)},
                              "schedule", "occ-" + std::to_string(++runs_), std::nullopt};
    return admit_work(*orch_, std::move(submission));
  }

  void finish_last(TaskState end) {
    auto schedule = *ScheduleRecord::from_value(**store::store_record_get(*store_, kScheduleKind, schedule_.id));
    auto task = *stored_task(*schedule.last_task);
    task.state = end;
    put_record("orch_task", task.id, task.write_json());
  }

  void reset_slot() {
    auto schedule = *ScheduleRecord::from_value(**store::store_record_get(*store_, kScheduleKind, schedule_.id));
    schedule.next_ms = slot_;
    put_record(kScheduleKind, schedule.id, schedule.write_json());
  }

  ScheduleRecord schedule_;
  std::uint64_t slot_ = 1'700'000'000'000;
  int runs_ = 0;
};

TEST_F(ScheduledAdmission, LatenessFailuresAndManualRuns) {
  auto late = run(SubmissionOriginKind::scheduled, slot_ + 900001);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full_text(), "the occurrence expired while preparing its model");
  auto in_time = run(SubmissionOriginKind::scheduled, slot_ + 900000);
  ASSERT_TRUE(in_time) << in_time.error().full_text();
  auto task = *stored_task(*in_time->task);
  EXPECT_EQ(task.schedule, schedule_.id);
  EXPECT_EQ(task.slot, slot_);
  auto schedule = *ScheduleRecord::from_value(**store::store_record_get(*store_, kScheduleKind, schedule_.id));
  EXPECT_EQ(schedule.version, schedule_.version + 1);
  EXPECT_EQ(schedule.runs, 1u);
  EXPECT_EQ(schedule.last_task, task.id);
  EXPECT_EQ(schedule.last_ms, slot_ + 900000);
  EXPECT_GT(schedule.next_ms.value_or(0), slot_);

  // The same occurrence again no longer fits the schedule.
  auto again = run(SubmissionOriginKind::scheduled, slot_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full_text(), "the scheduled target or occurrence changed before admission");
  // At its slot again, the open task it started is in the way.
  reset_slot();
  again = run(SubmissionOriginKind::scheduled, slot_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full_text(), "a previous scheduled execution is still open");

  // Failed runs are counted once each: two pass, the third refuses the
  // scheduled occurrence; a manual run still passes.
  for (int failures = 1; failures <= 3; ++failures) {
    finish_last(TaskState::failed);
    reset_slot();
    auto next = run(SubmissionOriginKind::scheduled, slot_);
    if (failures < 3) {
      ASSERT_TRUE(next) << failures << ": " << next.error().full_text();
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().full_text(),
                "the previous executions failed repeatedly; review and resume this schedule");
    }
  }
  auto manual = run(SubmissionOriginKind::manual, slot_, "run-now-1");
  ASSERT_TRUE(manual) << manual.error().full_text();
  auto receipt_id = *request_inputs_digest("p1", schedule_.id, "run-now-1");
  EXPECT_EQ(receipt_id, "sr-" + blake3_hex(print_json(Json::array({"p1", schedule_.id, "run-now-1"}))));
  EXPECT_EQ(stored_task(*manual->task)->handoff_key, receipt_id);
  auto stored_receipt = store::store_record_get(*store_, "orch_schedule_manual_receipt", receipt_id);
  ASSERT_TRUE(stored_receipt && *stored_receipt);
  EXPECT_EQ((**stored_receipt)["execution"], *manual->task);
}

// A schedule reports into a conversation of this project or of a project one
// of its agents works in; any other is refused and nothing is stored.
TEST_F(ScheduledAdmission, TheResultConversationIsOneOfThisProjectOrOfItsAgents) {
  auto placed = agent_of("placed");
  placed.scope = "p2";
  add_agent(*orch_, placed);
  for (const auto& [id, project] :
       {std::pair{"c-here", "p1"}, std::pair{"c-placed", "p2"}, std::pair{"c-away", "p3"}}) {
    auto conversation = SessionRecord::make(id, project, CarryPolicy{}, std::nullopt);
    ASSERT_TRUE(store::store_session_put(*store_, id, project, *conversation.write_json()));
  }
  struct Case {
    std::string conversation;
    bool admitted;
  };
  const Case cases[] = {{"c-here", true}, {"c-placed", true}, {"c-away", false}, {"c-gone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conversation);
    auto spec = spec_of("report");
    spec.report_to = c.conversation;
    auto schedule = *ScheduleRecord::from_value(**store::store_record_get(*store_, kScheduleKind, schedule_.id));
    ScheduleOccurrence occurrence{SubmissionOriginKind::manual, schedule, slot_, slot_, "run-" + c.conversation};
    WorkSubmission submission{AgentTarget{"writer"}, std::move(spec), std::move(occurrence), "schedule",
                              "occ-" + c.conversation, std::nullopt};
    const auto before = store_rows(*store_);
    auto admitted = admit_work(*orch_, std::move(submission));
    if (c.admitted) {
      ASSERT_TRUE(admitted) << admitted.error().full_text();
      EXPECT_EQ(stored_task(*admitted->task)->report_to, c.conversation);
      finish_last(TaskState::done);
    } else {
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error().full_text(), "the schedule's result conversation is unavailable in this project");
      EXPECT_EQ(store_rows(*store_), before);
    }
  }
}

}  // namespace
}  // namespace qiv::orchestrate
