/*
 * Checks the view built from hand-made bundles that hold just the records a case needs. Small
 * builders make an item, a task, a turn, a failure and a question, and each test puts them
 * together and reads the resulting JSON. The tests cover the exact output, the choice of state,
 * the sources of questions, the choice of result text, and the cancel, retry, output and origin
 * fields.
 */
#include "qiv/ui/views/work_view.hpp"

#include <gtest/gtest.h>

#include "qiv/core/utf8.hpp"

namespace qiv::ui {
namespace {

using orchestrate::GeneralWorkState;
using orchestrate::RunPhase;
using orchestrate::TaskRecord;
using orchestrate::TaskState;

// The base item has no tasks, turns, run or failures, so whatever a test adds is what drives the
// result.
WorkBundle bundle() {
  WorkBundle b;
  b.item.id = "w-1";
  b.item.project = "p1";
  b.item.title = "Draft the notes";
  b.item.updated_ms = 50;
  b.target = orchestrate::AgentTarget{"writer"};
  return b;
}

TaskRecord task(std::string id, TaskState state, std::optional<std::string> result = std::nullopt) {
  TaskRecord t;
  t.id = std::move(id);
  t.state = state;
  t.result = std::move(result);
  return t;
}

// The result is created when an answer or a time is given. A turn with neither stands for one that
// has not ended or left nothing behind.
GeneralTurnRecord turn(GeneralWorkState state, std::optional<std::string> answer = std::nullopt,
                       std::optional<std::uint64_t> at = std::nullopt) {
  GeneralTurnRecord t{"r1", "c1", state, std::nullopt};
  if (answer || at) {
    t.result = orchestrate::GeneralWorkResult{};
    t.result->answer = std::move(answer);
    t.result->at_ms = at;
  }
  return t;
}

// The two flags are what the state depends on: unresolved and interrupted gives interrupted,
// unresolved alone gives failed.
WorkFailure failure(bool resolved, bool interrupted, std::string error = "it broke") {
  return WorkFailure{orchestrate::TaskRunRef{"t1"}, "d1", std::move(error), resolved, interrupted};
}

// Has no answer, so it counts as open for as long as its task does.
orchestrate::Question open_question(std::string id) {
  orchestrate::Question q;
  q.id = std::move(id);
  q.request.action = "files.write";
  q.request.summary = "write a.md";
  return q;
}

// Fixes the keys, their order and the printed form, so that adding, renaming or moving a key shows
// up here.
TEST(WorkViewTest, APlainItemHasAllTwentyFourKeysInOrder) {
  WorkBundle b = bundle();
  b.item.tasks = {"t1"};
  b.tasks = {task("t1", TaskState::done, "Notes drafted")};
  // The approval list is empty and the task has a result, which gives completed with no reason and
  // no questions.
  const Json view = build_work_view(b, {});
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"delivery_error", "run", "id", "project", "title", "target",
                                            "start_receipt", "conversation", "conversation_missing", "root_task",
                                            "tasks", "state", "status", "reason", "questions", "summary", "error",
                                            "failures", "outputs", "origin", "updated_ms", "cancel_tasks",
                                            "cancel_conversation", "retry_task"}));
  // The full text also pins the values of an empty field: null for a missing value, [] for an
  // empty list.
  EXPECT_EQ(print_json(view),
            R"({"delivery_error":null,"run":null,"id":"w-1","project":"p1","title":"Draft the notes",)"
            R"("target":{"kind":"agent","name":"writer"},"start_receipt":null,"conversation":null,)"
            R"("conversation_missing":false,"root_task":"t1","tasks":["t1"],"state":"completed","status":"Completed",)"
            R"("reason":null,"questions":[],"summary":"Notes drafted","error":null,"failures":[],"outputs":[],)"
            R"("origin":"manual","updated_ms":50,"cancel_tasks":[],"cancel_conversation":false,"retry_task":null})");
}

// Runs one table of cases through the view. Each case fills a fresh bundle and names the state,
// label and reason it expects.
TEST(WorkViewTest, TheStateFollowsTheItemsRecords) {
  auto asking = [] {
    TaskRecord t = task("t1", TaskState::running);
    // The question sits on a running task, so this case also shows that attention comes before
    // in_progress.
    t.question = open_question("q1");
    return t;
  };
  // These runs have no steps, questions or tasks, so the phase decides the state by itself, even
  // for waiting_approval.
  auto with_run = [](RunPhase phase) {
    orchestrate::Run run;
    run.id = "run-1";
    run.phase = phase;
    return run;
  };
  // The reason is Json so that a case can expect null as well as a text.
  const struct {
    std::string name;
    std::function<void(WorkBundle&)> make;
    std::string state;
    std::string status;
    Json reason;
  } cases[] = {
      {"a blank result waits to start", [](WorkBundle& b) { b.tasks = {task("t1", TaskState::done, "  ")}; },
       "waiting", "Waiting", "Waiting to start"},
      {"a running task's question asks", [&](WorkBundle& b) { b.tasks = {asking()}; }, "attention",
       "Needs your attention", nullptr},
      {"a running task", [](WorkBundle& b) { b.tasks = {task("t1", TaskState::running)}; }, "in_progress",
       "In progress", nullptr},
      {"a suspended task pauses", [](WorkBundle& b) { b.tasks = {task("t1", TaskState::suspended)}; }, "waiting",
       "Waiting", "Paused"},
      {"a queued task after an earlier one",
       [](WorkBundle& b) { b.tasks = {task("t1", TaskState::pending), task("t2", TaskState::queued)}; }, "waiting",
       "Waiting", "Waiting for an earlier step"},
      {"a resolved failure", [](WorkBundle& b) { b.failures = {failure(true, false)}; }, "resolved", "Resolved",
       nullptr},
      {"an unresolved failure", [](WorkBundle& b) { b.failures = {failure(false, false)}; }, "failed",
       "Could not finish", nullptr},
      {"an interrupted failure", [](WorkBundle& b) { b.failures = {failure(false, true)}; }, "interrupted",
       "Interrupted", "Open the conversation to continue"},
      {"a cancelled task", [](WorkBundle& b) { b.tasks = {task("t1", TaskState::cancelled)}; }, "cancelled",
       "Cancelled", nullptr},
      {"a General answer", [](WorkBundle& b) { b.turns = {turn(GeneralWorkState::completed, "Done.", 5)}; },
       "completed", "Completed", nullptr},
      {"a deleted conversation", [](WorkBundle& b) { b.turns = {turn(GeneralWorkState::deleted)}; }, "failed",
       "Could not finish", nullptr},
      {"a starting turn", [](WorkBundle& b) { b.turns = {turn(GeneralWorkState::starting)}; }, "in_progress",
       "In progress", nullptr},
      {"unreadable records", [](WorkBundle& b) { b.unreadable = {"orch_task/t9"}; }, "failed", "Could not finish",
       nullptr},
      {"a run waiting for approval", [&](WorkBundle& b) { b.run = with_run(RunPhase::waiting_approval); },
       "attention", "Needs your attention", nullptr},
      {"a failed run with its failure resolved",
       [&](WorkBundle& b) {
         // The failed phase and the resolved failure are both needed: the phase selects the
         // branch, and the failure's flag turns failed into resolved.
         b.run = with_run(RunPhase::failed);
         b.failures = {failure(true, false)};
       },
       "resolved", "Resolved", nullptr},
      {"a pending run", [&](WorkBundle& b) { b.run = with_run(RunPhase::pending); }, "waiting", "Waiting",
       "Waiting to start"},
  };
  // The bundle is made anew for each case, so no record carries over. The name is printed on a
  // mismatch, as all cases share these checks.
  for (const auto& c : cases) {
    WorkBundle b = bundle();
    c.make(b);
    const Json view = build_work_view(b, {});
    EXPECT_EQ(view["state"], c.state) << c.name;
    EXPECT_EQ(view["status"], c.status) << c.name;
    EXPECT_EQ(view["reason"], c.reason) << c.name;
  }
}

// Builds one item with seven candidate questions, of which four must remain, and checks their
// order and shape.
TEST(WorkViewTest, QuestionsComeFromTasksApprovalsAndTheRun) {
  WorkBundle b = bundle();
  b.item.conversation = "c1";
  TaskRecord asking = task("t1", TaskState::waiting);
  asking.question = open_question("q1");
  // Still open as a task, but its question is answered, so it must not be listed.
  TaskRecord answered = task("t2", TaskState::waiting);
  answered.question = open_question("q2");
  answered.question->answer = runtime::ApprovalDecision::deny;
  b.tasks = {asking, answered};
  // Belongs to the item's conversation and names no task, so it is the one approval of the three
  // that is shown.
  PendingApprovalEntry mine{7, "c1", {}, "QIV wants to:", "run make"};
  // Same conversation, but it names a task. The task's own question already covers that side.
  PendingApprovalEntry of_a_task{8, "c1", {}, "t", "l"};
  of_a_task.request.task = "t1";
  // Dropped because its session c2 is not the item's conversation c1.
  PendingApprovalEntry elsewhere{9, "c2", {}, "t", "l"};
  orchestrate::Run run;
  run.id = "run-1";
  run.phase = RunPhase::waiting_approval;
  orchestrate::StepExecution step;
  step.phase = orchestrate::StepPhase::waiting_approval;
  step.question = orchestrate::RunQuestion{"aq-1", "Publish?", "the report", "dg", std::nullopt, std::nullopt, {}};
  run.steps = {step};
  // The step's question is put in the map as well, to prove that the shared id aq-1 gives one
  // entry.
  run.questions["aq-1"] = *step.question;
  // Held in the map alone and undecided, so it comes after the step's question.
  run.questions["aq-2"] = orchestrate::RunQuestion{"aq-2", "Send?", "mail", "dg2", std::nullopt, std::nullopt, {}};
  b.run = run;

  const Json questions = build_work_view(b, {mine, of_a_task, elsewhere})["questions"];
  // In order: q1 from the task, approval 7, aq-1 from the step, then aq-2 from the map.
  ASSERT_EQ(questions.size(), 4u);
  EXPECT_EQ(questions[0]["id"], "q1");
  EXPECT_EQ(questions[0]["task"], "t1");
  // An approval's id stays a number, unlike the text id of a task's question and the object id of
  // a run's.
  EXPECT_EQ(questions[1]["id"], 7);
  EXPECT_EQ(questions[1]["title"], "QIV wants to:");
  EXPECT_EQ(questions[1]["detail"], "run make");
  // A run question without an action has a null request, and its id names the run, question and
  // digest together.
  EXPECT_EQ(questions[2], Json::parse(R"({"files":[],"request":null,"id":{"run":"run-1","question":"aq-1","digest":"dg"},)"
                                      R"("task":null,"title":"Publish?","detail":"the report",)"
                                      R"("choices":[{"label":"Approve","decision":"allow_once"},)"
                                      R"({"label":"Deny","decision":"deny"}]})"));
  EXPECT_EQ(questions[3]["id"]["question"], "aq-2");
  // The three sources must give the same seven keys, so a reader can treat them alike.
  for (const auto& q : questions) {
    EXPECT_EQ(q.size(), 7u);
  }
  // A requested cancel removes both run questions and leaves q1 and approval 7, which makes two.
  b.run->cancel_requested = true;
  EXPECT_EQ(build_work_view(b, {mine})["questions"].size(), 2u);
}

TEST(WorkViewTest, TheSummaryIsTheLatestResultClippedAndCollapsed) {
  WorkBundle b = bundle();
  std::string long_text;
  // One character over the limit of 600. Each é takes two bytes in UTF-8, so cutting by bytes
  // would give a different length.
  for (int i = 0; i < 601; ++i) long_text += "é";
  TaskRecord first = task("t1", TaskState::done, long_text);
  first.finished_ms = 10;
  b.tasks = {first};
  Json view = build_work_view(b, {});
  const std::string summary = view["summary"];
  // The ellipsis is counted within the limit: 600 characters remain, the last of them the mark.
  EXPECT_EQ(utf8::char_count(summary), 600u);
  EXPECT_TRUE(summary.ends_with("…"));
  // Clipping belongs to the view; the result text itself keeps all 601 characters.
  EXPECT_EQ(work_item_result_text(b), long_text);

  // A later General answer wins over the task; one without a time never does.
  b.turns = {turn(GeneralWorkState::completed, "one   two\nthree", 20)};
  // The answer's time 20 is after the task's 10. The clipped line also turns runs of spaces and
  // the line break into single spaces.
  EXPECT_EQ(build_work_view(b, {})["summary"], "one two three");
  b.turns = {turn(GeneralWorkState::completed, "timeless", std::nullopt)};
  // Without a time the answer cannot be shown to be later, so the task's text stays.
  EXPECT_EQ(work_item_result_text(b), long_text);
  b.tasks.clear();
  // With the tasks gone nothing competes, and the answer is used although it has no time.
  EXPECT_EQ(work_item_result_text(b), "timeless");
}

// Puts a failed, a running and a finished task in one item, so that each field has to pick the
// right one.
TEST(WorkViewTest, CancelRetryOutputsAndOrigin) {
  WorkBundle b = bundle();
  TaskRecord failed = task("t1", TaskState::failed);
  TaskRecord running = task("t2", TaskState::running);
  running.outputs = {{"a1", "a.md", "text"}};
  // There is no run here, so this one scheduled task makes the origin of the whole item schedule.
  running.schedule = "s1";
  TaskRecord done = task("t3", TaskState::done, "ok");
  // Shares a1 with the running task, so three references must come out as two outputs.
  done.outputs = {{"a1", "a.md", "text"}, {"a2", "b.png", "image"}};
  b.tasks = {failed, running, done};
  // Both failures are unresolved, so the choice between them rests on list order. The extra spaces
  // test the collapsing.
  b.failures = {failure(false, false, "first"), failure(false, false, std::string(40, ' ') + "second  error")};
  const Json view = build_work_view(b, {});
  // The failed and the finished task have ended, which leaves t2 to cancel.
  EXPECT_EQ(view["cancel_tasks"], Json::array({"t2"}));
  // Searched from the back: t3 is done and t2 is running, so t1 is the first that qualifies.
  EXPECT_EQ(view["retry_task"], "t1");
  EXPECT_EQ(view["outputs"].size(), 2u);
  EXPECT_EQ(view["origin"], "schedule");
  EXPECT_EQ(view["error"], "second error");
  // A running task alone does not offer to cancel the conversation; that takes a turn or a run in
  // flight.
  EXPECT_EQ(view["cancel_conversation"], false);
  EXPECT_EQ(view["failures"][0], Json::parse(R"({"run":{"kind":"task","task":"t1"},"digest":"d1","error":"first",)"
                                             R"("resolved":false,"interrupted":false})"));
}

}  // namespace
}  // namespace qiv::ui
