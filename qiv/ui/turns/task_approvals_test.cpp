// A task's open question as an approval card: its view, the one already
// shown, and hello's "approvals" on a real store and orchestrator where
// `approve` answers it.
#include "qiv/ui/turns/task_approvals.hpp"

#include <gtest/gtest.h>

#include "qiv/interact/interaction/registry.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/turns/approvals.hpp"

namespace qiv::ui {
namespace {

using orchestrate::TaskRecord;
using orchestrate::TaskState;

// The question is open because its answer is left unset, and the request carries the task's id,
// which is what task_question_not_shown compares with the cards already shown. The question has an
// id of its own, so a test can tell which of the two ids ends up as the card's "id".
TaskRecord asking_task(std::string id, std::string question_id) {
  TaskRecord task;
  task.id = std::move(id);
  task.owner = "coder";
  task.objective = "Write the file";
  task.state = TaskState::waiting;
  orchestrate::Question question;
  question.id = std::move(question_id);
  question.request.action = "files.write";
  question.request.agent = "coder";
  // Read from the record, since the parameter `id` has already been moved from.
  question.request.task = task.id;
  question.asked_ms = 5;
  task.question = question;
  return task;
}

TEST(TaskQuestionApprovalView, CarriesTheQuestionInTheFormOfAChatsApproval) {
  const TaskRecord task = asking_task("t-1", "q-1");
  const Json project{{"id", "p1"}, {"name", "Site"}};
  auto view = task_question_approval_view(interact::Labels{}, task, project);
  ASSERT_TRUE(view);
  std::vector<std::string> keys;
  for (const auto& [key, value] : view->items()) keys.push_back(key);
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "request", "line", "title", "choices", "session", "chat", "project"}));
  EXPECT_EQ((*view)["id"], "q-1");
  EXPECT_EQ((*view)["request"]["task"], "t-1");
  EXPECT_EQ((*view)["request"]["action"], "files.write");
  // Only a non-empty string is asked for here and for the title, so a change of wording in the
  // labels does not break the test.
  EXPECT_TRUE((*view)["line"].is_string() && !(*view)["line"].get<std::string>().empty());
  EXPECT_TRUE((*view)["title"].is_string() && !(*view)["title"].get<std::string>().empty());
  EXPECT_TRUE((*view)["choices"].is_array() && !(*view)["choices"].empty());
  // A task's question belongs to no chat, yet both keys stay present as null, so a reader of the
  // cards finds the same keys in each form.
  EXPECT_TRUE((*view)["session"].is_null());
  EXPECT_TRUE((*view)["chat"].is_null());
  EXPECT_EQ((*view)["project"], project);

  TaskRecord quiet = task;
  // The same task without its question must give no view at all, not a card with empty fields.
  quiet.question.reset();
  EXPECT_FALSE(task_question_approval_view(interact::Labels{}, quiet, project));
}

TEST(TaskQuestionNotShown, GivesNoSecondCardForATaskAlreadyShown) {
  const TaskRecord task = asking_task("t-1", "q-1");
  struct Case {
    const char* name;
    std::vector<Json> shown;
    bool listed;
  };
  // The shown cards have the id 3 or none, never "q-1", so a match can only come from
  // "request"."task". The last case gives a bare string, a "request" that is no object and a
  // numeric task id: each has to be passed over as no match, without an exception, and the task's
  // card is still listed.
  const std::vector<Case> cases = {
      {"nothing shown", {}, true},
      {"the same task's approval event", {Json{{"id", 3}, {"request", {{"task", "t-1"}}}}}, false},
      {"another task's approval event", {Json{{"id", 3}, {"request", {{"task", "t-2"}}}}}, true},
      {"a chat's approval without a task", {Json{{"id", 3}, {"request", {{"task", nullptr}}}}}, true},
      {"events that do not read", {Json("t-1"), Json{{"request", "t-1"}}, Json{{"request", {{"task", 1}}}}}, true},
  };
  for (const auto& c : cases) {
    const auto view = task_question_not_shown(interact::Labels{}, c.shown, task, Json());
    EXPECT_EQ(view.has_value(), c.listed) << c.name;
    if (view) {
      EXPECT_EQ((*view)["id"], "q-1") << c.name;
    }
  }
}

// Puts success and failure into one string, so a single comparison with "ok {}" checks both that
// the call succeeded and what it returned, and a failure prints the error's text.
std::string outcome(const CallResult& r) { return r ? "ok " + r->dump() : "error " + r.error().full_text(); }

// Follows one question through a real host: it is loaded from the store, shown by hello, hidden
// behind an approval event for the same task, shown again once that event is gone, and then
// answered by `approve`. The steps build on each other, so their order matters.
TEST(WorkspaceTaskApprovals, HelloShowsATasksQuestionOnceAndApproveAnswersIt) {
  qiv::testing::TempDir dir;
  auto hooks = std::make_shared<orchestrate::OpeningHooks>();
  // This hook is what brings the stored task records into an orchestrator when it opens; the test
  // puts its tasks only in the store and relies on it.
  hooks->load = orchestrate::load_records;
  auto engine = testing::real_engine(dir.path() / "ws", testing::store_orchestrator_opener(hooks));
  HostOptions options;
  options.engine = engine;
  options.dispatcher = method_dispatcher({});
  options.routes.work_approvals = workspace_task_approvals;
  auto opened = Host::open(with_host_defaults(std::move(options)), {});
  ASSERT_TRUE(opened) << opened.error();
  auto host = opened->host;

  Project other = Project::make("second", "");
  // The project and both tasks have to be stored before the chat is opened below, because the
  // records are read when the project's orchestrator opens.
  ASSERT_TRUE(store::store_project_put(host->store(), other));
  TaskRecord task = asking_task("t-ask", "q-task");
  task.project = other.id;
  ASSERT_TRUE(store::store_record_put(host->store(), orchestrate::kTaskRecordKind, task.id, other.id,
                                      task.write_json()));
  TaskRecord answered = asking_task("t-done", "q-done");
  answered.project = other.id;
  // This task is still in the waiting state and still has its question, but the question is
  // answered. The single card expected below therefore shows that the answer decides what is
  // listed, not the state.
  answered.question->answer = runtime::ApprovalDecision::deny;
  ASSERT_TRUE(store::store_record_put(host->store(), orchestrate::kTaskRecordKind, answered.id, other.id,
                                      answered.write_json()));
  // Opening a chat of that project opens its orchestrator, which loads them.
  auto chat = host->open_chat(ChatOpening{std::nullopt, other.id, nullptr, std::nullopt});
  ASSERT_TRUE(chat) << chat.error();

  // Asks hello afresh each time. A failed call gives an empty array but is also recorded as a test
  // failure, so the later check for zero cards cannot pass because of a broken call.
  const auto approvals = [&] {
    auto hello = host->call("hello", Json::object(), {}, {});
    EXPECT_TRUE(hello) << outcome(hello);
    return hello ? (*hello)["approvals"] : Json::array();
  };
  Json shown = approvals();
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  EXPECT_EQ(shown[0]["id"], "q-task");
  EXPECT_EQ(shown[0]["project"], (Json{{"id", other.id}, {"name", "second"}}));
  EXPECT_TRUE(shown[0]["session"].is_null());

  // The task's own approval event, already in the host's table, is the one card.
  host->add_approval(PendingApproval{Json{{"request", {{"task", "t-ask"}, {"agent", "coder"}}}, {"title", "Write?"}},
                                     nullptr});
  // The event's title "Write?" tells the two possible cards apart: still one card, and it is the
  // event's, not the one built from the task.
  shown = approvals();
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  EXPECT_EQ(shown[0]["title"], "Write?");
  // Removes the event that stood in for the task, so the question has to be answered through the
  // orchestrator's task.
  ASSERT_TRUE(host->approvals().with([](auto& table) {
    table.clear();
    return true;
  }));

  // The run waiting on the question wakes on the task's change count.
  std::shared_ptr<StateWatch<std::uint64_t>> changes;
  // More than one project's orchestrator may be open, so the right one is picked by project id;
  // the pointer stays null if none matches, which the assertion below catches.
  for (const auto& orch : host->engine().orchestration().orchestrators()) {
    if (orch->project().id == other.id) changes = orch->tasks().change_watch("t-ask");
  }
  ASSERT_TRUE(changes);
  // Taken before the answer is given, as the last check needs a count from before the change.
  const std::uint64_t before = changes->current();
  CallStamp page;
  page.person = true;
  EXPECT_EQ(outcome(host->call("approve", Json{{"id", "q-task"}, {"decision", "allow_once"}}, page, {})), "ok {}");
  EXPECT_EQ(approvals().size(), 0u) << "an answered question shows no card";
  // Looks at the tasks the orchestrators hold in memory, to see that the decision arrived there as
  // the question's answer.
  for (const auto& orch : host->engine().orchestration().orchestrators()) {
    for (const auto& each : orch->tasks().list()) {
      if (each.id != "t-ask") continue;
      ASSERT_TRUE(each.question);
      EXPECT_EQ(each.question->answer, runtime::ApprovalDecision::allow_once);
    }
  }
  EXPECT_GT(changes->current(), before) << "the waiting run is woken to see the answer";
  host->close();
}

}  // namespace
}  // namespace qiv::ui
