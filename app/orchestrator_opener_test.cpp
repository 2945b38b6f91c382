// The desktop's orchestrator opener runs tasks: through the opened
// orchestrator a task of an agent on the mock model runs to its end and its
// result is stored, and a project opened again takes up a task left queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/builder.hpp"
#include "app/prompts.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/execution/agent_programs.hpp"
#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

namespace qiv::app {
namespace {

using orchestrate::Orchestrator;
using orchestrate::TaskRecord;
using orchestrate::TaskState;

class OpenerTasks : public ::testing::Test {
 protected:
  OpenerTasks() {
    // A test that goes wrong fails instead of waiting for ever.
    watchdog_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any cv;
      if (!cv.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; })) give_up_.request_stop();
    });
  }

  // A runtime on a mock that answers `replies` in order; agents that name no
  // model think with it too.
  sdk::AgentRuntime runtime_answering(std::vector<std::string> replies) {
    std::vector<model::ModelReply> texts;
    for (auto& text : replies) texts.push_back(model::ModelReply{.text = std::move(text), .tool_calls = {}, .usage = {}});
    return runtime_replying(std::move(texts));
  }

  sdk::AgentRuntime runtime_replying(std::vector<model::ModelReply> replies) {
    model::MockSetup setup;
    setup.replies = std::move(replies);
    mock_ = std::make_shared<model::MockClient>(std::move(setup));
    sdk::QivBuilder builder;
    builder.workspace(dir_.path()).provider(mock_);
    auto built = std::move(builder).build();
    EXPECT_TRUE(built) << built.error().text();
    return sdk::AgentRuntime(std::make_shared<const sdk::QivRuntime>(std::move(*built)));
  }

  std::shared_ptr<Orchestrator> open(DevirirOrchestratorOpener& opener, const sdk::AgentRuntime& runtime) {
    auto project = PersonalProjectChooser().open(runtime);
    EXPECT_TRUE(project);
    auto opened = opener.open(runtime, *project, nullptr);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    return opened ? *opened : nullptr;
  }

  static void make_agent(Orchestrator& orch, const std::string& name, bool diagrams = false) {
    auto held = orch.agent_tool_lock().acquire({});
    ASSERT_TRUE(held);
    orchestrate::AgentSpec spec;
    spec.name = name;
    spec.role = "writes short notes";
    spec.diagrams = diagrams;
    auto made = orchestrate::spawn_agent(orch, std::move(spec));
    ASSERT_TRUE(made) << made.error().full_text();
  }

  static std::string create_task(Orchestrator& orch, const std::string& agent, const std::string& objective) {
    orchestrate::TaskSpec spec;
    spec.objective = objective;
    auto id = create_task_for_agent(orch, agent, std::move(spec), orchestrate::Origin{}, std::nullopt, std::nullopt);
    EXPECT_TRUE(id) << (id ? "" : id.error().full_text());
    return id ? *id : std::string();
  }

  TaskRecord ended(Orchestrator& orch, const std::string& id) {
    auto end = orchestrate::wait_task_end(orch, id, give_up_.get_token());
    EXPECT_TRUE(end) << (end ? "" : end.error().full_text());
    return end ? *end : TaskRecord{};
  }

  std::optional<TaskRecord> stored(const sdk::AgentRuntime& runtime, const std::string& id) {
    auto got = store::store_record_get(*runtime.store(), orchestrate::kTaskRecordKind, id);
    if (!got || !*got) return std::nullopt;
    auto task = TaskRecord::read_json(**got);
    if (!task) return std::nullopt;
    return std::move(*task);
  }

  qiv::testing::TempDir dir_;
  std::shared_ptr<model::MockClient> mock_;
  std::stop_source give_up_;
  std::jthread watchdog_;
};

TEST_F(OpenerTasks, ATaskOfAnAgentOnTheMockModelRunsToDoneAndItsResultIsStored) {
  const auto runtime = runtime_answering({"Welcome to the bakery!"});
  DevirirOrchestratorOpener opener;
  auto orch = open(opener, runtime);
  ASSERT_TRUE(orch);
  make_agent(*orch, "writer");
  const auto id = create_task(*orch, "writer", "Draft a welcome note.");
  ASSERT_TRUE(orch->hooks() && orch->hooks()->dispatch_ready);
  ASSERT_TRUE(orch->hooks()->dispatch_ready(*orch, id));

  const auto end = ended(*orch, id);
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  EXPECT_EQ(end.result, "Welcome to the bakery!");
  auto kept = stored(runtime, id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, TaskState::done);
  EXPECT_EQ(kept->result, "Welcome to the bakery!");
  // The brief reached the model.
  const auto requests = mock_->requests();
  ASSERT_EQ(requests.size(), 1u);
  bool briefed = false;
  for (const auto& m : requests[0].messages) briefed |= m.content.find("Draft a welcome note.") != std::string::npos;
  EXPECT_TRUE(briefed);
  // The turn speaks as the desktop.
  EXPECT_TRUE(requests[0].system.starts_with(devirir_prompt_set().instructions)) << requests[0].system;
}

TEST_F(OpenerTasks, AnAgentThatDrawsStoresADiagramInItsTurnAndReadsItBack) {
  const std::string source = "sequenceDiagram\n  A->>B: sign in\n  B-->>A: welcome";
  const auto runtime = runtime_replying({
      model::ModelReply{.text = "",
                        .tool_calls = {model::ToolCall{"c1", "diagram.create",
                                                       Json{{"kind", "sequence"}, {"title", "Login"}, {"source", source}}}},
                        .usage = {}},
      model::ModelReply{.text = "",
                        .tool_calls = {model::ToolCall{"c2", "diagram.read", Json{{"artifact", "art:login.mmd"}}}},
                        .usage = {}},
      model::ModelReply{.text = "Drew the login.", .tool_calls = {}, .usage = {}},
  });
  DevirirOrchestratorOpener opener;
  auto orch = open(opener, runtime);
  ASSERT_TRUE(orch);
  make_agent(*orch, "drawer", true);
  const auto id = create_task(*orch, "drawer", "Draw the login.");
  ASSERT_TRUE(orch->hooks()->dispatch_ready(*orch, id));
  const auto end = ended(*orch, id);
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  EXPECT_EQ(end.result, "Drew the login.");

  // The diagram is an artifact of the project the turn worked in, and the
  // read gave its source back to the model.
  std::vector<Artifact> diagrams;
  std::vector<Invocation> calls;
  auto projects = store::store_project_list(*runtime.store());
  ASSERT_TRUE(projects);
  for (const auto& project : *projects) {
    auto listed = store::store_artifact_list(*runtime.store(), project.id);
    auto made = store::store_invocation_list(*runtime.store(), project.id);
    ASSERT_TRUE(listed && made);
    for (auto& a : *listed) {
      if (a.name == "login.mmd") diagrams.push_back(std::move(a));
    }
    for (auto& call : *made) calls.push_back(std::move(call));
  }
  ASSERT_EQ(diagrams.size(), 1u);
  EXPECT_EQ(store::store_read_blob(*runtime.store(), diagrams[0].id).value(),
            "%% qiv-diagram {\"kind\":\"sequence\",\"title\":\"Login\",\"version\":1,\"revises\":null}\n" + source + "\n");
  ASSERT_EQ(calls.size(), 2u);
  std::ranges::sort(calls, {}, [](const Invocation& c) { return c.action; });
  EXPECT_EQ(calls[0].action, "diagram.create");
  EXPECT_EQ(calls[0].status, InvocationStatus::ok) << calls[0].error.value_or("");
  EXPECT_EQ(calls[0].produced, std::vector<std::string>{diagrams[0].id});
  EXPECT_EQ(calls[1].action, "diagram.read");
  EXPECT_EQ(calls[1].status, InvocationStatus::ok) << calls[1].error.value_or("");
  EXPECT_EQ(calls[1].output["source"], source);
  EXPECT_EQ(mock_->requests().size(), 3u);
}

TEST_F(OpenerTasks, AProjectOpenedAgainTakesUpAQueuedTask) {
  const auto runtime = runtime_answering({"Done after the restart."});
  std::string id;
  {
    // The first program made the agent and queued the task, then stopped.
    DevirirOrchestratorOpener opener;
    auto orch = open(opener, runtime);
    ASSERT_TRUE(orch);
    make_agent(*orch, "writer");
    id = create_task(*orch, "writer", "Draft a welcome note.");
  }
  EXPECT_EQ(mock_->requests().size(), 0u);

  DevirirOrchestratorOpener opener;
  auto orch = open(opener, runtime);
  ASSERT_TRUE(orch);
  const auto end = ended(*orch, id);
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  EXPECT_EQ(end.result, "Done after the restart.");
  auto kept = stored(runtime, id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, TaskState::done);
}

TEST_F(OpenerTasks, ATaskWhoseAgentIsGoneIsFailedAfterReopening) {
  const auto runtime = runtime_answering({});
  std::string id;
  std::string project;
  {
    DevirirOrchestratorOpener opener;
    auto orch = open(opener, runtime);
    ASSERT_TRUE(orch);
    project = orch->project_id();
    make_agent(*orch, "writer");
    id = create_task(*orch, "writer", "Draft a welcome note.");
  }
  // The agent's record is deleted while the program is not running.
  ASSERT_TRUE(store::store_record_delete(*runtime.store(), orchestrate::kAgentRecordKind,
                                         orchestrate::agent_record_id(project, "writer")));

  DevirirOrchestratorOpener opener;
  auto orch = open(opener, runtime);
  ASSERT_TRUE(orch);
  const auto end = ended(*orch, id);
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, std::string(orchestrate::kAgentGoneError));
  auto kept = stored(runtime, id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, TaskState::failed);
  EXPECT_EQ(mock_->requests().size(), 0u);
}

}  // namespace
}  // namespace qiv::app

namespace qiv::app {
namespace {

// Every project's orchestrator resolves agent programs with the opener's one
// registry, which knows the programs the opener can run: none yet.
TEST_F(OpenerTasks, EveryOrchestratorResolvesAgentProgramsWithTheOpenersRegistry) {
  const auto runtime = runtime_answering({});
  DevirirOrchestratorOpener opener;
  auto orch = open(opener, runtime);
  ASSERT_TRUE(orch);
  ASSERT_TRUE(orch->programs());
  EXPECT_EQ(orch->programs()->knows("outside"), false);
  const Project project = Project::make("Other", "");
  auto put = store::store_project_put(*runtime.store(), project);
  ASSERT_TRUE(put) << put.error().full_text();
  auto second = opener.open(runtime, project, nullptr);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)->programs(), orch->programs());
}

}  // namespace
}  // namespace qiv::app
