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
#include "app/orchestrator_test_support.hpp"
#include "app/prompts.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/core/records/turn_failure.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/admission/admit.hpp"
#include "qiv/orchestrate/execution/agent_programs.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {
namespace {

using orchestrate::Orchestrator;
using orchestrate::TaskRecord;
using orchestrate::TaskState;

// Fixture for tests that run tasks through a real opener: the helpers build a runtime on a
// scripted mock model, and the tests read the mock's requests and the store afterwards. The waits
// share one stop source with the watchdog thread, so a task that never ends becomes a test
// failure.
class OpenerTasks : public ::testing::Test {
 protected:
  OpenerTasks() {
    // A test that goes wrong fails instead of waiting for ever.
    watchdog_ = std::jthread([this](std::stop_token stop) {
      // Nothing notifies this condition variable and its predicate stays false, so wait_for
      // returns false after sixty seconds and also when the thread itself is asked to stop. In
      // both cases the thread then touches give_up_, which must therefore still exist.
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any cv;
      if (!cv.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; })) give_up_.request_stop();
    });
  }

  // A runtime on a mock that answers `replies` in order; agents that name no
  // model think with it too.
  sdk::AgentRuntime runtime_answering(std::vector<std::string> replies) {
    // Each string becomes a reply with no tool calls, so a turn that gets one has nothing to run
    // before its text.
    std::vector<model::ModelReply> texts;
    for (auto& text : replies) texts.push_back(model::ModelReply{.text = std::move(text), .tool_calls = {}, .usage = {}});
    return runtime_replying(std::move(texts));
  }

  // The same mock is kept in mock_ and given to the runtime, so a test can count and read the
  // requests after the task has ended. A second call replaces mock_, and requests of the earlier
  // runtime can then no longer be read through it.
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

  // Waits with the token that the watchdog stops, so the sixty seconds cover the whole test and
  // not each wait.
  TaskRecord ended(Orchestrator& orch, const std::string& id) { return wait_ended(orch, id, give_up_.get_token()); }

  // Reads the task from the store and not from the orchestrator, to prove that the result was
  // written down and is not just held in memory. A failed read, a missing record and a record that
  // cannot be parsed all give nullopt.
  std::optional<TaskRecord> stored(const sdk::AgentRuntime& runtime, const std::string& id) {
    auto got = store::store_record_get(*runtime.store(), orchestrate::kTaskRecordKind, id);
    if (!got || !*got) return std::nullopt;
    auto task = TaskRecord::read_json(**got);
    if (!task) return std::nullopt;
    return std::move(*task);
  }

  // The workspace folder of the runtimes that runtime_replying builds.
  qiv::testing::TempDir dir_;
  std::shared_ptr<model::MockClient> mock_;
  std::stop_source give_up_;
  // Declared last so that it is destroyed first: the jthread's destructor requests a stop and
  // joins while give_up_, which the thread uses, is still alive.
  std::jthread watchdog_;
};

TEST_F(OpenerTasks, ATaskOfAnAgentOnTheMockModelRunsToDoneAndItsResultIsStored) {
  const auto runtime = runtime_answering({"Welcome to the bakery!"});
  // The opener is declared before the orchestrator and so outlives it. That order is needed
  // because the orchestrator's configuration points at the opener's own threads.
  DevirirOrchestratorOpener opener;
  auto orch = open_personal(opener, runtime, nullptr);
  ASSERT_TRUE(orch);
  make_note_writer(*orch, "writer", false);
  const auto id = create_task(*orch, "writer", "Draft a welcome note.");
  // Creating the task does not start it here; the test hands it over through the dispatch hook, so
  // the hook must be set before it is called.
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
  // One reply was scripted and one request is expected: the task takes a single model call, with
  // no planning request before it.
  ASSERT_EQ(requests.size(), 1u);
  bool briefed = false;
  for (const auto& m : requests[0].messages) briefed |= m.content.find("Draft a welcome note.") != std::string::npos;
  EXPECT_TRUE(briefed);
  // The turn speaks as the desktop.
  EXPECT_TRUE(requests[0].system.starts_with(devirir_prompt_set().instructions)) << requests[0].system;
}

// An agent that names no model, on a runtime with a fast and a strong
// model: its task is planned by the fast one and worked by the strong one.
// Where the chat that opened the orchestrator chose another model, that
// model does both.
TEST_F(OpenerTasks, AnAgentsTaskIsPlannedByTheRuntimesFastModelAndWorkedByItsStrongOne) {
  // Makes a separate mock with three identical replies, enough for one plan and the steps after
  // it. Separate mocks let the test tell by their requests which model did what.
  const auto mock = [] {
    model::MockSetup setup;
    for (int i = 0; i < 3; ++i) setup.replies.push_back(model::ModelReply{.text = "Noted.", .tool_calls = {}, .usage = {}});
    return std::make_shared<model::MockClient>(std::move(setup));
  };
  // Counts the planning requests, recognised by a first message that starts with "Goal: ". The
  // comparison adds 0 or 1, and the check for empty messages comes first so that front() is never
  // called on an empty list.
  const auto planned = [](const model::MockClient& client) {
    std::size_t plans = 0;
    for (const auto& request : client.requests()) {
      plans += !request.messages.empty() && request.messages.front().content.starts_with("Goal: ");
    }
    return plans;
  };
  // Each round builds its own home, mocks, runtime and opener, so requests of the first round
  // cannot be counted in the second.
  for (const bool chat_chose_another : {false, true}) {
    SCOPED_TRACE(chat_chose_another ? "the chat chose another model" : "the runtime's own pair");
    qiv::testing::TempDir home;
    auto fast = mock();
    auto strong = mock();
    auto chosen = mock();
    sdk::QivBuilder builder;
    // The opener copies the runtime's planner and critic settings as the defaults for agents that
    // name none, so these two switches decide that the task is planned and not criticised.
    builder.workspace(home.path()).router(fast, strong).planner(true).critic(false);
    auto built = std::move(builder).build();
    ASSERT_TRUE(built) << built.error().text();
    sdk::AgentRuntime runtime(std::make_shared<const sdk::QivRuntime>(std::move(*built)));
    // This must come before the opening: the opener compares the runtime's model with the strong
    // model of its router, and when they differ it makes a pair with the chosen model in both
    // places.
    if (chat_chose_another) runtime.set_model(chosen);
    DevirirOrchestratorOpener opener;
    auto orch = open_personal(opener, runtime, nullptr);
    ASSERT_TRUE(orch);
    make_note_writer(*orch, "writer", false);
    const auto id = create_task(*orch, "writer",
                                "Read the three quarterly reports in the project folder, compare their totals and write "
                                "a short note on what changed between them.");
    ASSERT_TRUE(orch->hooks()->dispatch_ready(*orch, id));
    const auto end = ended(*orch, id);
    EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
    if (chat_chose_another) {
      // The chosen model serves both roles, so one of its requests is the plan and at least one
      // more is work. The runtime's own pair is not asked at all.
      EXPECT_EQ(planned(*chosen), 1u);
      EXPECT_GT(chosen->requests().size(), 1u) << "and the steps";
      EXPECT_TRUE(fast->requests().empty() && strong->requests().empty());
    } else {
      EXPECT_EQ(planned(*fast), 1u);
      // A total of one request, which is also the one plan, shows that no step went to the fast
      // model.
      EXPECT_EQ(fast->requests().size(), 1u) << "the fast model only plans";
      EXPECT_FALSE(strong->requests().empty());
      EXPECT_EQ(planned(*strong), 0u) << "the strong model does not plan";
      EXPECT_TRUE(chosen->requests().empty());
    }
  }
}

TEST_F(OpenerTasks, AnAgentThatDrawsStoresADiagramInItsTurnAndReadsItBack) {
  const std::string source = "sequenceDiagram\n  A->>B: sign in\n  B-->>A: welcome";
  // Three replies drive one turn: the first calls diagram.create, the second reads the artifact by
  // the name login.mmd, which comes from the title "Login", and the third ends the turn with text.
  // The result of each call goes back to the model, which makes three requests.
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
  auto orch = open_personal(opener, runtime, nullptr);
  ASSERT_TRUE(orch);
  make_note_writer(*orch, "drawer", true);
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
  // Goes through every project in the store, so a diagram stored under the wrong project or stored
  // twice would still be found and counted.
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
  // The stored file is a header line with the diagram's kind, title, version and revises, then the
  // source, then a closing newline.
  EXPECT_EQ(store::store_read_blob(*runtime.store(), diagrams[0].id).value(),
            "%% qiv-diagram {\"kind\":\"sequence\",\"title\":\"Login\",\"version\":1,\"revises\":null}\n" + source + "\n");
  ASSERT_EQ(calls.size(), 2u);
  // Sorted by action so that the checks do not depend on the order in which the store lists the
  // calls; "diagram.create" sorts before "diagram.read".
  std::ranges::sort(calls, {}, [](const Invocation& c) { return c.action; });
  EXPECT_EQ(calls[0].action, "diagram.create");
  EXPECT_EQ(calls[0].status, InvocationStatus::ok) << calls[0].error.value_or("");
  // The create call names the artifact it made, which ties the record of the call to the stored
  // file.
  EXPECT_EQ(calls[0].produced, std::vector<std::string>{diagrams[0].id});
  EXPECT_EQ(calls[1].action, "diagram.read");
  EXPECT_EQ(calls[1].status, InvocationStatus::ok) << calls[1].error.value_or("");
  // The read gives back the source as the model sent it, without the header line and the newline
  // that the stored file has.
  EXPECT_EQ(calls[1].output["source"], source);
  EXPECT_EQ(mock_->requests().size(), 3u);
}

TEST_F(OpenerTasks, AProjectOpenedAgainTakesUpAQueuedTask) {
  const auto runtime = runtime_answering({"Done after the restart."});
  std::string id;
  {
    // The first program made the agent and queued the task, then stopped.
    DevirirOrchestratorOpener opener;
    // Leaving the block destroys the orchestrator first and then the opener, whose destructor
    // cancels its runs and joins its threads. The task was never dispatched, so it stays queued in
    // the store.
    auto orch = open_personal(opener, runtime, nullptr);
    ASSERT_TRUE(orch);
    make_note_writer(*orch, "writer", false);
    id = create_task(*orch, "writer", "Draft a welcome note.");
  }
  // No request so far proves that the task did not run before the second opening.
  EXPECT_EQ(mock_->requests().size(), 0u);

  DevirirOrchestratorOpener opener;
  auto orch = open_personal(opener, runtime, nullptr);
  ASSERT_TRUE(orch);
  // Nothing dispatches the task here; the opening itself has to find it in the store and start it.
  const auto end = ended(*orch, id);
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  EXPECT_EQ(end.result, "Done after the restart.");
  auto kept = stored(runtime, id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, TaskState::done);
}

TEST_F(OpenerTasks, ATaskWhoseAgentIsGoneIsFailedAfterReopening) {
  // No replies are scripted, since the task must fail before any model is asked.
  const auto runtime = runtime_answering({});
  std::string id;
  std::string project;
  {
    DevirirOrchestratorOpener opener;
    auto orch = open_personal(opener, runtime, nullptr);
    ASSERT_TRUE(orch);
    // Kept outside the block because the agent's record id is made from the project and the
    // agent's name, and the orchestrator is gone when the record is deleted.
    project = orch->project_id();
    make_note_writer(*orch, "writer", false);
    id = create_task(*orch, "writer", "Draft a welcome note.");
  }
  // The agent's record is deleted while the program is not running.
  ASSERT_TRUE(store::store_record_delete(*runtime.store(), orchestrate::kAgentRecordKind,
                                         orchestrate::agent_record_id(project, "writer")));

  DevirirOrchestratorOpener opener;
  auto orch = open_personal(opener, runtime, nullptr);
  ASSERT_TRUE(orch);
  // The opening takes up the queued task, finds no agent for it and ends it as failed, so the task
  // does not stay queued for ever.
  const auto end = ended(*orch, id);
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, std::string(orchestrate::kAgentGoneError));
  auto kept = stored(runtime, id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, TaskState::failed);
  EXPECT_EQ(mock_->requests().size(), 0u);
}

// The program stopped while General answered a message for a work item: the
// turn was committed as interrupted, but the stop came before its result was
// kept. The next opening keeps it and blocks the item with the turn's error.
TEST_F(OpenerTasks, AGeneralTurnCutOffByAStopSettlesItsWorkItemAtTheNextOpening) {
  const auto runtime = runtime_answering({});
  // Outlives the first opener, because the checks after the second opening look up the work item
  // and the result by the ids in this receipt.
  orchestrate::WorkReceipt receipt;
  {
    DevirirOrchestratorOpener opener;
    auto orch = open_personal(opener, runtime, nullptr);
    ASSERT_TRUE(orch);
    orchestrate::TaskSpec spec;
    spec.objective = "Plan the launch.";
    auto admitted = orchestrate::admit_work_request(*orch, orchestrate::GeneralTarget{}, spec, "cut-off");
    ASSERT_TRUE(admitted) << admitted.error().full_text();
    receipt = *admitted;
    ASSERT_TRUE(receipt.turn);
    auto conversation = runtime::session::store_find_session_by_prefix(*runtime.store(), receipt.conversation);
    ASSERT_TRUE(conversation && *conversation);
    // The turn is made with the id that the receipt names, so it counts as the answer to this
    // request and not as some other turn of the conversation.
    Turn turn = Turn::make(*receipt.turn, spec.objective);
    turn.error = std::string(kInterruptedTurnError);
    // Written straight to the store, past the orchestrator, so that the turn is on record while
    // nothing has settled the work item. That is the state the stop leaves behind.
    ASSERT_TRUE(runtime::session::session_turn_record_append(*runtime.store(), **conversation, std::move(turn)));
  }

  DevirirOrchestratorOpener opener;
  auto orch = open_personal(opener, runtime, nullptr);
  ASSERT_TRUE(orch);
  const auto item = orch->work().item(receipt.work);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->blocked, std::string(kInterruptedTurnError));
  ASSERT_FALSE(item->log.empty());
  EXPECT_EQ(item->log.back().text, kInterruptedTurnError);
  // The result is kept under the receipt's id. value() unwraps the read itself, and the check is
  // that a record was found.
  EXPECT_TRUE(store::store_record_get(*runtime.store(), orchestrate::kGeneralResultKind, receipt.id).value());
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
  auto orch = open_personal(opener, runtime, nullptr);
  ASSERT_TRUE(orch);
  ASSERT_TRUE(orch->programs());
  EXPECT_EQ(orch->programs()->knows("outside"), false);
  const Project project = Project::make("Other", "");
  // The second project is put in the store before an orchestrator is opened for it.
  auto put = store::store_project_put(*runtime.store(), project);
  ASSERT_TRUE(put) << put.error().full_text();
  auto second = opener.open(runtime, project, nullptr);
  ASSERT_TRUE(second) << second.error().message;
  // Compares the registry objects themselves: the opener makes its registry at the first opening
  // and hands the same one to later openings.
  EXPECT_EQ((*second)->programs(), orch->programs());
}

}  // namespace
}  // namespace qiv::app
