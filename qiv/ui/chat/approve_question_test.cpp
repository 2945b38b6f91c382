// `approve` with a text id, on a real store and orchestrators that load what
// is stored: a question of an automation run, found through the question
// index's scan, and a question a task waits on, answered by the person's
// page or a computer paired here as one and by no other caller.
#include <gtest/gtest.h>

#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {
namespace {

using orchestrate::TaskState;

std::string approve_question_outcome(const CallResult& r) { return r ? "ok " + r->dump() : "error " + r.error().full_text(); }

TEST(ApproveQuestion, ARunQuestionAndATaskQuestionAreAnsweredOnce) {
  qiv::testing::TempDir dir;
  auto hooks = std::make_shared<orchestrate::OpeningHooks>();
  hooks->load = orchestrate::load_records;
  std::vector<std::string> settled;
  hooks->settle_run = [&](orchestrate::Orchestrator&, const std::string& run) -> std::expected<void, orchestrate::OrchError> {
    settled.push_back(run);
    return {};
  };
  auto engine = testing::real_engine(dir.path() / "ws", testing::store_orchestrator_opener(hooks));
  HostOptions options;
  options.engine = engine;
  options.dispatcher = method_dispatcher({});
  auto opened = Host::open(with_host_defaults(std::move(options)), {});
  ASSERT_TRUE(opened) << opened.error();
  auto host = opened->host;

  Project other = Project::make("second", "");
  ASSERT_TRUE(store::store_project_put(host->store(), other));
  orchestrate::Run run;
  run.id = "run-1";
  run.project = other.id;
  run.automation = "auto-1";
  run.phase = orchestrate::RunPhase::waiting_approval;
  orchestrate::RunQuestion asked;
  asked.id = "aq-1";
  asked.digest = "v1:d";
  run.questions.emplace(asked.id, asked);
  ASSERT_TRUE(store::store_record_put(host->store(), orchestrate::kRunKind, run.id, other.id, rec::write_value(run)));
  orchestrate::TaskRecord task;
  task.id = "t-ask";
  task.project = other.id;
  task.owner = "coder";
  task.objective = "Write the file";
  task.state = TaskState::waiting;
  orchestrate::Question question;
  question.id = "q-task";
  question.request.action = "files.write";
  question.asked_ms = 5;
  task.question = question;
  ASSERT_TRUE(store::store_record_put(host->store(), orchestrate::kTaskRecordKind, task.id, other.id,
                                      task.write_json()));
  // Opening a chat of that project opens its orchestrator, which loads both.
  auto chat = host->open_chat(ChatOpening{std::nullopt, other.id, nullptr, std::nullopt});
  ASSERT_TRUE(chat) << chat.error();

  const auto approve_as = [&](const CallStamp& stamp, const char* id, const char* decision) {
    return approve_question_outcome(host->call("approve", Json{{"id", id}, {"decision", decision}}, stamp, {}));
  };
  // Another caller (a saved token, a device's session, a claim in the
  // params) answers neither; a task's question says what it is and what
  // link answers it.
  const struct {
    const char* id;
    const char* refusal;
  } others[] = {
      {"aq-1",
       "error approvals of chats started here are answered only from this computer's window or a signed-in page"},
      {"q-task",
       "error an agent task's question is answered only on the computer the task runs on, or from a computer that "
       "linked it with an \"Another computer\" code made there"},
  };
  for (const auto& other : others) {
    for (const Json& claim : {Json::object(), Json{{"_person", true}, {"_computer", true}}}) {
      Json params = claim;
      params["id"] = other.id;
      params["decision"] = "deny";
      EXPECT_EQ(approve_question_outcome(host->call("approve", params, {}, {})), other.refusal)
          << other.id << " " << claim.dump();
    }
  }
  // Answered as the person's own page answers.
  CallStamp page;
  page.person = true;
  const auto approve = [&](const char* id, const char* decision) { return approve_as(page, id, decision); };
  EXPECT_EQ(approve("aq-1", "allow_always"), "error this approval applies only to this question");
  EXPECT_EQ(approve("aq-1", "deny"), "ok {}");
  EXPECT_EQ(settled, std::vector<std::string>{"run-1"}) << "a run nobody drives is handed on once answered";
  EXPECT_EQ(approve("aq-1", "deny"), "ok {}") << "the same answer again changes nothing";
  EXPECT_EQ(approve("aq-1", "allow_once"), "error this question already has another answer");
  auto stored = store::store_record_get(host->store(), orchestrate::kRunKind, "run-1");
  ASSERT_TRUE(stored && *stored);
  auto answered_run = rec::read<orchestrate::Run>(**stored);
  ASSERT_TRUE(answered_run);
  EXPECT_EQ(answered_run->questions.at("aq-1").decision, runtime::ApprovalDecision::deny);

  // A computer paired here as one carries its own person's answer.
  CallStamp computer;
  computer.computer = true;
  EXPECT_EQ(approve_as(computer, "q-task", "allow_once"), "ok {}");
  EXPECT_EQ(approve_as(computer, "q-task", "allow_once"), "error that question is no longer waiting")
      << "answered once";
  EXPECT_EQ(approve("q-task", "allow_once"), "error that question is no longer waiting");
  EXPECT_EQ(approve("nobody-asked", "deny"), "error that question is no longer waiting");
  host->close();
}

}  // namespace
}  // namespace qiv::ui
