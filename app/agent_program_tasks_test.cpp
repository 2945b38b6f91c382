// Tasks of an agent on an outside program, run by the desktop's orchestrator
// on a real store with the scripted agent as Codex: the run state it keeps,
// a permission asked through the task's approvals and kept as a lasting
// grant, what it wrote kept on the task's timeline, and a run whose process
// was killed taken up by the next opening of the store.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/builder.hpp"
#include "app/orchestrator_test_support.hpp"
#include "qiv/acp/acp_test_support.hpp"
#include "qiv/acp/session.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/orchestrate/execution/program_work.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/group_members.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {
namespace {

namespace fs = std::filesystem;
using orchestrate::Orchestrator;
using orchestrate::TaskRecord;
using orchestrate::TaskState;
using qiv::testing::eventually;

constexpr const char* kChildRootVariable = "QIV_ACP_TASKS_CHILD_ROOT";
constexpr std::string_view kObjective = "Run the tests and note the result";

using acp::testing::session_update;
using acp::testing::step;

// Codex asking to run "npm test", with an "always" among its options.
Json ask_to_run_tests() {
  return step(R"({"send":{"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{
    "sessionId":"s1",
    "toolCall":{"toolCallId":"c1","title":"Run npm test","kind":"execute","rawInput":{"command":["bash","-lc","npm test"]}},
    "options":[{"optionId":"once","name":"Allow","kind":"allow_once"},
               {"optionId":"always","name":"Always","kind":"allow_always"},
               {"optionId":"no","name":"Reject","kind":"reject_once"}]}}})");
}

// The person, who allows whatever is asked for good.
class AlwaysAllowing final : public runtime::ApprovalAsker {
 public:
  std::optional<runtime::ApprovalDecision> ask_person(const runtime::ApprovalRequest& request,
                                                      std::stop_token) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(request);
    return runtime::ApprovalDecision::allow_always;
  }
  std::vector<runtime::ApprovalRequest> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::vector<runtime::ApprovalRequest> asked_;
};

// One program's run of the desktop on the store under `root`: its runtime
// with the agent-program table, Codex being whatever root/codex-acp starts.
class Desktop {
 public:
  explicit Desktop(const fs::path& root, std::shared_ptr<runtime::Approvals> approvals = nullptr) {
    env_.set("QIV_CODEX_ACP", (root / "codex-acp").string());
    mock_ = std::make_shared<model::MockClient>(model::MockSetup{});
    sdk::QivBuilder builder(env_);
    builder.workspace(root / "workspace").provider(mock_).workers(true);
    auto built = std::move(builder).build();
    if (!built) {
      ADD_FAILURE() << built.error().text();
      return;
    }
    runtime_.emplace(std::make_shared<const sdk::QivRuntime>(std::move(*built)));
    auto project = PersonalProjectChooser().open(*runtime_);
    if (!project) {
      ADD_FAILURE() << project.error().message;
      return;
    }
    auto opened = opener_.open(*runtime_, *project, std::move(approvals));
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      return;
    }
    orch_ = std::move(*opened);
  }

  Orchestrator* orch() const { return orch_.get(); }
  store::Store& store() const { return *runtime_->store(); }

  void make_coder() {
    orchestrate::AgentSpec spec;
    spec.name = "coder";
    spec.role = "runs the tests";
    spec.model = "agent:codex";
    make_agent(*orch_, std::move(spec));
  }

  std::string start_task() {
    auto id = create_task(*orch_, "coder", std::string(kObjective));
    if (id.empty()) return {};
    EXPECT_TRUE(orch_->hooks()->dispatch_ready(*orch_, id));
    return id;
  }

  TaskRecord ended(const std::string& id, std::stop_token give_up) { return wait_ended(*orch_, id, give_up); }

  // The task's run state as the store holds it.
  std::optional<Json> run_state(const std::string& task) {
    auto got = store::store_record_get(store(), orchestrate::kWorkerKind, task);
    if (!got || !*got) return std::nullopt;
    return **got;
  }

  // What the task's timeline shows of its agent's work, from the store.
  std::vector<runtime::HarnessEvent> timeline(const std::string& task) {
    std::vector<runtime::HarnessEvent> out;
    auto events = orchestrate::orch_events_after(store(), "orch:" + orch_->project_id(), 0, 100000);
    EXPECT_TRUE(events);
    if (!events) return out;
    for (const auto& e : *events) {
      if (const auto* agent = std::get_if<orchestrate::ev::Agent>(&e.kind); agent && agent->task == task)
        out.push_back(agent->event);
    }
    return out;
  }

 private:
  model::MapEnvironment env_;
  std::shared_ptr<model::MockClient> mock_;
  std::optional<sdk::AgentRuntime> runtime_;
  DevirirOrchestratorOpener opener_;
  std::shared_ptr<Orchestrator> orch_;
};

// Codex is started by root/codex-acp, rewritten to start each run's agent.
void use_connector(const fs::path& root, const acp::testing::ScriptedAgent& agent) {
  const auto launcher = root / "codex-acp";
  {
    std::ofstream out(launcher.string() + ".tmp");
    out << "#!/bin/sh\nexec '" << agent.connector().string() << "' \"$@\"\n";
  }
  fs::permissions(launcher.string() + ".tmp", fs::perms::owner_all);
  fs::rename(launcher.string() + ".tmp", launcher);
}

class AgentProgramTasks : public ::testing::Test {
 protected:
  AgentProgramTasks() {
    // A test that goes wrong fails instead of waiting for ever.
    watchdog_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any cv;
      if (!cv.wait_for(lock, stop, std::chrono::seconds(90), [] { return false; })) give_up_.request_stop();
    });
  }

  qiv::testing::TempDir root_;
  std::stop_source give_up_;
  std::jthread watchdog_;
};

TEST_F(AgentProgramTasks, ATaskAsksThroughItsApprovalsKeepsWhatItWroteAndTheNextRunIsNotAskedAgain) {
  acp::testing::ScriptedAgent first(Json::array({
      // Slow to answer, so that the state kept before its session is seen.
      step(R"({"expect":"initialize"})"),
      step(R"({"sleep_ms":1500})"),
      step(R"({"reply":{"protocolVersion":1,"agentInfo":{"name":"codex-acp","version":"0.16.0"}}})"),
      step(R"({"expect":"session/new"})"),
      step(R"({"reply":{"sessionId":"s1"}})"),
      step(R"({"expect":"session/prompt"})"),
      session_update(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run npm test","kind":"execute",
                 "rawInput":{"command":["bash","-lc","npm test"]}})"),
      ask_to_run_tests(),
      step(R"({"await":true})"),
      step(R"({"write_file":["results.txt","all 12 pass\n"]})"),
      session_update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})"),
      session_update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"All 12 tests pass."}})"),
      step(R"({"reply":{"stopReason":"end_turn"}})"),
  }), "first");
  acp::testing::ScriptedAgent second(Json::array({
      step(R"({"expect":"initialize"})"),
      step(R"({"reply":{"protocolVersion":1,"agentInfo":{"name":"codex-acp","version":"0.16.0"}}})"),
      step(R"({"expect":"session/new"})"),
      step(R"({"reply":{"sessionId":"s1"}})"),
      step(R"({"expect":"session/prompt"})"),
      ask_to_run_tests(),
      step(R"({"await":true})"),
      session_update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Still passing."}})"),
      step(R"({"reply":{"stopReason":"end_turn"}})"),
  }), "second");
  auto person = std::make_shared<AlwaysAllowing>();
  Desktop desktop(root_.path(), std::make_shared<runtime::Approvals>(person));
  ASSERT_TRUE(desktop.orch());
  desktop.make_coder();

  use_connector(root_.path(), first);
  const auto id = desktop.start_task();
  // The state kept at the connector's start names its process and no
  // session yet; once the session is open, its id.
  std::optional<Json> at_start;
  ASSERT_TRUE(eventually([&] {
    at_start = desktop.run_state(id);
    return at_start.has_value();
  })) << "the run kept no state";
  EXPECT_TRUE((*at_start)["session"].is_null()) << print_json(*at_start);
  ASSERT_TRUE((*at_start)["group"].is_number_unsigned()) << print_json(*at_start);
  const auto pid = static_cast<pid_t>((*at_start)["group"].get<std::uint64_t>());
  // The launcher becomes the agent under the same id.
  EXPECT_TRUE(eventually([pid] {
    return qiv::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline").find("scripted_agent.mjs") !=
           std::string::npos;
  })) << "the kept process is not the connector";
  EXPECT_EQ((*at_start)["started"], Json(process_start_of(static_cast<std::uint32_t>(pid)).value_or(0)));
  EXPECT_TRUE(eventually([&] {
    const auto state = desktop.run_state(id);
    return state && (*state)["session"] == "s1";
  })) << "the session's id was not kept";

  const auto end = desktop.ended(id, give_up_.get_token());
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  EXPECT_EQ(end.result, "All 12 tests pass.");
  // Asked once, as the task's question, in the program's own words.
  auto asked = person->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].action, "program.run");
  EXPECT_EQ(asked[0].summary, "Codex runs it");
  EXPECT_EQ(asked[0].preview, "Run npm test");
  EXPECT_EQ(end.usage.asked, 1u);
  // Kept for good in the agent's own project, where the program works.
  const auto coder = desktop.orch()->agents().get("coder");
  ASSERT_TRUE(coder);
  auto grants = runtime::approval_grants_list(desktop.store(), coder->scope);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0].class_, asked[0].class_);
  // The program's tool call and what it wrote are on the task's timeline.
  std::vector<std::string> results;
  EXPECT_TRUE(eventually([&] {
    results.clear();
    for (const auto& event : desktop.timeline(id)) {
      if (const auto* r = std::get_if<runtime::event::ToolResult>(&event)) results.push_back(r->action + ": " + r->summary);
    }
    return std::ranges::find(results, "program.files: wrote 1 file") != results.end();
  })) << ::testing::PrintToString(results);
  EXPECT_NE(std::ranges::find_if(results, [](const std::string& r) { return r.starts_with("program.execute"); }),
            results.end())
      << ::testing::PrintToString(results);
  EXPECT_TRUE(eventually([&] { return !desktop.run_state(id); })) << "the ended run's state is kept";

  // The next task's same request is allowed by the grant, unasked.
  use_connector(root_.path(), second);
  const auto next = desktop.start_task();
  const auto next_end = desktop.ended(next, give_up_.get_token());
  EXPECT_EQ(next_end.state, TaskState::done) << next_end.error.value_or("");
  EXPECT_EQ(next_end.result, "Still passing.");
  EXPECT_EQ(person->asked().size(), 1u);
  const auto sent = second.sent();
  const auto answer = std::ranges::find_if(sent, [](const Json& m) { return m.contains("result") && m.value("id", -1) == 0; });
  ASSERT_NE(answer, sent.end());
  EXPECT_EQ((*answer)["result"]["outcome"]["optionId"], "once");
}

// Not a test of its own: the first program of ARunWhoseProcessWasKilledIsTakenUpAtTheNextOpening,
// which starts the task and dies once the run's session is kept.
TEST(AgentProgramTasksChildProcess, StartTheTaskThenDie) {
  const char* root = std::getenv(kChildRootVariable);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of another test";
  Desktop desktop(root);
  if (!desktop.orch()) return;
  desktop.make_coder();
  const auto id = desktop.start_task();
  const bool kept = eventually([&] {
    const auto state = desktop.run_state(id);
    return state && (*state)["session"] == "s-old";
  });
  std::printf("\nRESULT %s %s\n", kept ? "kept" : "not-kept", id.c_str());
  std::fflush(stdout);
  ::raise(SIGKILL);
}

TEST_F(AgentProgramTasks, ARunWhoseProcessWasKilledIsTakenUpAtTheNextOpening) {
  // The agent has started a command of its own before it is cut short.
  Json cut = acp::testing::run_cut_short_steps();
  cut.insert(cut.begin() + 1, step(R"({"leave_behind":true})"));
  acp::testing::ScriptedAgent first(cut, "first");
  acp::testing::ScriptedAgent second(acp::testing::run_taken_up_steps(), "second");

  use_connector(root_.path(), first);
  qiv::testing::RunOptions options;
  options.env[kChildRootVariable] = root_.path().string();
  options.timeout = std::chrono::seconds(60);
  const auto child = qiv::testing::run_program(
      "/proc/self/exe", {"--gtest_filter=AgentProgramTasksChildProcess.StartTheTaskThenDie"}, options);
  ASSERT_EQ(child.signal, SIGKILL) << child.out << child.err;
  const auto said = child.out.find("RESULT kept ");
  ASSERT_NE(said, std::string::npos) << child.out << child.err;
  const auto rest = child.out.substr(said + std::string_view("RESULT kept ").size());
  const std::string id = rest.substr(0, rest.find('\n'));
  ASSERT_FALSE(id.empty());

  // The killed program's run state names its connector.
  std::optional<Json> left;
  {
    auto store = store::store_open(root_.path() / "workspace");
    ASSERT_TRUE(store) << store.error().full_text();
    auto got = store::store_record_get(**store, orchestrate::kWorkerKind, id);
    ASSERT_TRUE(got && *got);
    left = **got;
  }
  ASSERT_TRUE((*left)["group"].is_number_unsigned()) << print_json(*left);
  const auto group = static_cast<pid_t>((*left)["group"].get<std::uint64_t>());
  ASSERT_TRUE((*left)["mark"].is_string()) << print_json(*left);
  const std::string mark = (*left)["mark"].get<std::string>();
  EXPECT_GT(acp::testing::marked_processes(mark), 0) << "what the agent started outlived the killed program";

  use_connector(root_.path(), second);
  Desktop desktop(root_.path());
  ASSERT_TRUE(desktop.orch());
  const auto end = desktop.ended(id, give_up_.get_token());
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  EXPECT_EQ(end.result, "Picked up.");
  EXPECT_TRUE(eventually([&] { return qiv::testing::live_group_members(group) == 0; }))
      << "the killed run's connector is still running";
  EXPECT_EQ(acp::testing::marked_processes(mark), 0) << "what the killed run's agent started is still running";
  const auto sent = second.sent();
  const auto load = std::ranges::find_if(sent, [](const Json& m) { return m.value("method", "") == "session/load"; });
  ASSERT_NE(load, sent.end());
  EXPECT_EQ((*load)["params"]["sessionId"], "s-old");
  const auto asked = std::ranges::find_if(sent, [](const Json& m) { return m.value("method", "") == "session/prompt"; });
  ASSERT_NE(asked, sent.end());
  const auto prompt = (*asked)["params"]["prompt"][0].value("text", "");
  EXPECT_TRUE(prompt.starts_with(std::string(acp::kResumeSentence) + "\n\n")) << prompt;
  EXPECT_NE(prompt.find(kObjective), std::string::npos) << prompt;
}

}  // namespace
}  // namespace qiv::app
