// Work run by a scripted agent program over a real store and a real project
// folder: the gate, the snapshot, the run state, the kept output and its
// events, and what the end side cleans up.
#include "qiv/orchestrate/execution/program_work.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "qiv/core/digest.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/files/folder_snapshot.hpp"
#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

namespace qiv::orchestrate {
namespace {

namespace fs = std::filesystem;
using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::task_of;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Does what the test tells it in the folder, and remembers what it was given.
class ScriptedProgram : public AgentProgram {
 public:
  std::expected<ProgramRunResult, std::string> run(ProgramRunRequest request) override {
    std::function<void(const ProgramRunRequest&)> act;
    {
      std::lock_guard lock(mutex_);
      requests.push_back(request);
      act = this->act;
    }
    if (act) act(request);
    // A program told to stop reports that it stopped.
    return ProgramRunResult{"done", request.stop.stop_requested()};
  }
  void close_run(const Json& state) override {
    std::lock_guard lock(mutex_);
    closed.push_back(state);
  }

  std::function<void(const ProgramRunRequest&)> act;
  std::vector<ProgramRunRequest> requests;
  std::vector<Json> closed;

 private:
  std::mutex mutex_;
};

class ProgramWorkTest : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    program_ = std::make_shared<ScriptedProgram>();
    const ProgramLookup lookup = [this](std::string_view name) -> std::shared_ptr<AgentProgram> {
      return name == "scripted" ? program_ : nullptr;
    };
    auto c = config();
    c.models = std::make_shared<testing::ScriptedModels>();
    c.programs = std::make_shared<LookupPrograms>(lookup);
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
    feed_.emplace(orch_->events().subscribe());
    auto folder = runtime::project_workspace(*store_, "p1");
    ASSERT_TRUE(folder);
    project_ = *folder;
    engine_ = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
    work_ = std::make_shared<ProgramWork>(engine_, lookup);
    // The agent runs on the program: made again with a model text naming it.
    auto ada = agent_of("ada");
    ada.spec.model = "agent:scripted:fast";
    add_agent(*orch_, ada);
    auto made = spawn_agent(*orch_, ada.spec);
    ASSERT_TRUE(made) << made.error().full_text();
  }

  ProgramTurn turn_of(const std::string& task) {
    add_task(*orch_, task_of(task, "ada", TaskState::running));
    const auto cancel = orch_->tasks().current_run_token(task);
    return ProgramTurn{.task = task,
                       .agent = "ada",
                       .program = "scripted",
                       .model = "fast",
                       .scope = "p1",
                       .input = "do it",
                       .cancel = cancel};
  }

  // ada's turn of `task` as the task worker takes it.
  TurnOutcome take_turn(const std::string& task) {
    auto config = std::make_shared<TaskTurnConfig>();
    config->engine = engine_;
    config->programs = work_;
    return harness_turn_runner(config)(*orch_, TurnRequest{task, "ada", false});
  }

  fs::path work_of(const std::string& task) { return store_->root() / "work" / task; }

  std::vector<runtime::HarnessEvent> harness_events() {
    std::vector<runtime::HarnessEvent> out;
    for (const auto& e : testing::drain(*feed_))
      if (auto* agent = std::get_if<ev::Agent>(&e.kind)) out.push_back(agent->event);
    return out;
  }

  std::vector<Invocation> calls() {
    auto listed = store::store_invocation_list(*store_, "p1");
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<Invocation>{};
  }

  std::shared_ptr<Orchestrator> orch_;
  std::optional<OrchEventFeed> feed_;
  fs::path project_;
  std::shared_ptr<runtime::Engine> engine_;
  std::shared_ptr<ScriptedProgram> program_;
  std::shared_ptr<ProgramWork> work_;
};

TEST_F(ProgramWorkTest, WhatTheProgramChangedIsKeptAsOneCall) {
  struct Case {
    std::string name;
    std::vector<std::string> write, remove;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"one written", {"a.txt"}, {}, "wrote 1 file"},
      {"three removed", {}, {"b.txt", "c.txt", "d.txt"}, "removed 3 files"},
      {"both", {"a.txt"}, {"b.txt", "c.txt"}, "wrote 1, removed 2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project_);
    fs::create_directories(project_);
    write(project_ / "a.txt", "first");
    for (const auto& name : {"b.txt", "c.txt", "d.txt"}) write(project_ / name, "kept");
    program_->act = [&](const ProgramRunRequest& r) {
      for (const auto& path : c.write) write(r.folder / path, "second version");
      for (const auto& path : c.remove) fs::remove(r.folder / path);
    };
    const std::string task = "t" + std::to_string(++n);
    auto ran = work_->run_turn(*orch_, turn_of(task));
    ASSERT_TRUE(ran.ran);
    EXPECT_EQ(ran.outcome.kind, TurnOutcome::Kind::Answered);
    harness_events();
    work_->keep_program_output(*orch_, task);

    auto events = harness_events();
    ASSERT_EQ(events.size(), 2u);
    auto* call = std::get_if<runtime::event::ToolCall>(&events[0]);
    auto* result = std::get_if<runtime::event::ToolResult>(&events[1]);
    ASSERT_TRUE(call && result);
    EXPECT_EQ(call->action, "program.files");
    EXPECT_EQ(result->summary, c.summary);
    EXPECT_EQ(result->files, c.write);
    EXPECT_EQ(call->id, "work-" + result->invocation);

    auto stored = store::store_invocation_get(*store_, "p1", result->invocation);
    ASSERT_TRUE(stored && *stored);
    const Invocation& inv = **stored;
    EXPECT_EQ(inv.status, InvocationStatus::ok);
    EXPECT_EQ(inv.input.dump(), Json({{"task", task}, {"agent", "ada"}}).dump());
    std::vector<std::string> keys;
    for (const auto& [key, value] : inv.output.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"written", "removed", "no_copy"}));
    auto removed = inv.output["removed"].get<std::vector<std::string>>();
    std::ranges::sort(removed);  // in the order the folder listed them
    EXPECT_EQ(removed, c.remove);
    // The earlier version of a rewritten file is named as its "before".
    if (!c.write.empty()) {
      ASSERT_EQ(result->before.size(), 1u);
      EXPECT_EQ(result->before[0].path, "a.txt");
      auto artifact = store::store_artifact_get(*store_, "p1", result->before[0].artifact);
      ASSERT_TRUE(artifact && *artifact);
      EXPECT_EQ((*artifact)->meta.value("before", false), true);
    } else {
      EXPECT_TRUE(result->before.empty());
    }
    EXPECT_FALSE(fs::exists(work_of(task)));
  }
}

TEST_F(ProgramWorkTest, NothingWrittenRecordsNothingButStillCleansUp) {
  write(project_ / "a.txt", "same");
  program_->act = [this](const ProgramRunRequest& r) {
    if (r.task != "t1") return;
    r.keep_state(Json{{"session", "s1"}});
    EXPECT_EQ(r.work_folder, work_of("t1"));
    EXPECT_TRUE(fs::exists(work_of("t1") / "before.json"));
  };
  ASSERT_TRUE(work_->run_turn(*orch_, turn_of("t1")).ran);
  auto state = store::store_record_get(*store_, kWorkerKind, "t1");
  ASSERT_TRUE(state && *state);
  harness_events();
  work_->keep_program_output(*orch_, "t1");
  EXPECT_TRUE(harness_events().empty());
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(program_->closed, (std::vector<Json>{Json{{"session", "s1"}}}));
  state = store::store_record_get(*store_, kWorkerKind, "t1");
  ASSERT_TRUE(state);
  EXPECT_FALSE(*state);
  EXPECT_FALSE(fs::exists(work_of("t1")));
  // The gate is free again: another task in the folder starts at once.
  EXPECT_TRUE(work_->run_turn(*orch_, turn_of("t2")).ran);
}

TEST_F(ProgramWorkTest, ASecondTaskInTheFolderWaitsForTheFirstsOutput) {
  ASSERT_TRUE(work_->run_turn(*orch_, turn_of("t1")).ran);
  std::promise<void> second_started;
  program_->act = [&](const ProgramRunRequest& r) {
    if (r.task == "t2") second_started.set_value();
  };
  auto turn = turn_of("t2");
  auto second = std::async(std::launch::async, [&] { return work_->run_turn(*orch_, turn).ran; });
  auto started = second_started.get_future();
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  work_->keep_program_output(*orch_, "t1");
  started.wait();
  EXPECT_TRUE(second.get());
}

TEST_F(ProgramWorkTest, AStopWhileWaitingForTheGateRunsNothing) {
  ASSERT_TRUE(work_->run_turn(*orch_, turn_of("t1")).ran);
  auto turn = turn_of("t2");
  turn.cancel->cancel();
  auto ran = work_->run_turn(*orch_, turn);
  EXPECT_FALSE(ran.ran);
  EXPECT_EQ(ran.outcome.kind, TurnOutcome::Kind::Stopped);
  EXPECT_EQ(program_->requests.size(), 1u);
}

TEST_F(ProgramWorkTest, AResumedTaskKeepsItsFirstSnapshotAndALeftoverRunIsClosed) {
  write(project_ / "a.txt", "first");
  program_->act = [](const ProgramRunRequest& r) {
    write(r.folder / "a.txt", "turn one");
    r.keep_state(Json{{"turn", 1}});
  };
  auto turn = turn_of("t1");
  ASSERT_TRUE(work_->run_turn(*orch_, turn).ran);
  EXPECT_TRUE(program_->closed.empty());
  program_->act = [](const ProgramRunRequest& r) {
    write(r.folder / "b.txt", "turn two");
    r.keep_state(Json{{"turn", 2}});
  };
  ASSERT_TRUE(work_->run_turn(*orch_, turn).ran);
  EXPECT_EQ(program_->closed, (std::vector<Json>{Json{{"turn", 1}}}));
  EXPECT_EQ(program_->requests.back().model, "fast");
  harness_events();
  work_->keep_program_output(*orch_, "t1");
  EXPECT_EQ(program_->closed.back(), (Json{{"turn", 2}}));
  auto events = harness_events();
  ASSERT_EQ(events.size(), 2u);
  auto* result = std::get_if<runtime::event::ToolResult>(&events[1]);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->files, (std::vector<std::string>{"a.txt", "b.txt"}));
  ASSERT_EQ(result->before.size(), 1u);
  auto artifact = store::store_artifact_get(*store_, "p1", result->before[0].artifact);
  ASSERT_TRUE(artifact && *artifact);
}

TEST_F(ProgramWorkTest, ARunTakesUpTheStateKeptLastAndShowsItsEventsOnTheTask) {
  program_->act = [](const ProgramRunRequest& r) {
    r.keep_state(Json{{"group", 4242}, {"session", "s-1"}});
    r.events(runtime::HarnessEvent{runtime::event::ToolCall{.id = "t1", .action = "program.execute", .input = {}}});
  };
  auto turn = turn_of("t1");
  turn.approvals = std::make_shared<runtime::Approvals>(nullptr);
  ASSERT_TRUE(work_->run_turn(*orch_, turn).ran);
  EXPECT_EQ(program_->requests.back().checkpoint, std::nullopt);
  EXPECT_EQ(program_->requests.back().approvals, turn.approvals);
  auto events = harness_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<runtime::event::ToolCall>(events[0]).action, "program.execute");

  // The next run (after a restart, say) is handed what the last one kept.
  program_->act = {};
  ASSERT_TRUE(work_->run_turn(*orch_, turn).ran);
  EXPECT_EQ(program_->requests.back().checkpoint, (Json{{"group", 4242}, {"session", "s-1"}}));
}

TEST_F(ProgramWorkTest, FiftyOneChangedFilesReadFiftyAndListAll) {
  program_->act = [](const ProgramRunRequest& r) {
    for (int i = 0; i < 51; ++i) write(r.folder / ("f" + std::to_string(100 + i) + ".txt"), "x");
  };
  ASSERT_TRUE(work_->run_turn(*orch_, turn_of("t1")).ran);
  work_->keep_program_output(*orch_, "t1");
  auto listed = calls();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].output["written"].size(), 51u);
  EXPECT_EQ(listed[0].produced.size(), 50u);
}

TEST_F(ProgramWorkTest, ATornManifestStillClosesTheRunAndRemovesTheFolder) {
  ASSERT_TRUE(work_->run_turn(*orch_, turn_of("t1")).ran);
  ASSERT_TRUE(store::store_record_put(*store_, kWorkerKind, "t1", "p1", Json{{"turn", 1}}));
  write(work_of("t1") / "before.json", "{\"files\": [[\"a.t");
  testing::LogCapture log;
  work_->keep_program_output(*orch_, "t1");
  EXPECT_EQ(program_->closed, (std::vector<Json>{Json{{"turn", 1}}}));
  EXPECT_FALSE(fs::exists(work_of("t1")));
  auto state = store::store_record_get(*store_, kWorkerKind, "t1");
  ASSERT_TRUE(state);
  EXPECT_FALSE(*state);
  EXPECT_NE(log.text().find("the program's snapshot could not be read"), std::string::npos);
  EXPECT_TRUE(work_->run_turn(*orch_, turn_of("t2")).ran) << "the gate was given back";
}

TEST_F(ProgramWorkTest, ATaskIdThatIsNoPlainNameReachesNoOtherFolder) {
  write(store_->root() / "keep" / "file.txt", "mine");
  for (std::string id : {"", ".", "..", "../keep", "a/b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(ProgramWork::work_folder(store_->root(), id));
    work_->keep_program_output(*orch_, id);
  }
  EXPECT_TRUE(fs::exists(store_->root() / "keep" / "file.txt"));
  auto turn = turn_of("../keep");
  auto ran = work_->run_turn(*orch_, turn);
  EXPECT_FALSE(ran.ran);
  EXPECT_EQ(ran.outcome.kind, TurnOutcome::Kind::Failed);
}

TEST_F(ProgramWorkTest, AnAgentOnAProgramTakesItsTurnThroughTheProgram) {
  // SetUp made ada on "agent:scripted:fast" in scope p1.
  add_task(*orch_, task_of("t1", "ada", TaskState::running));
  auto config = std::make_shared<TaskTurnConfig>();
  config->engine = engine_;
  config->programs = work_;
  auto outcome = harness_turn_runner(config)(*orch_, TurnRequest{"t1", "ada", false});
  EXPECT_EQ(outcome.kind, TurnOutcome::Kind::Answered);
  EXPECT_EQ(outcome.result, "done");
  ASSERT_EQ(program_->requests.size(), 1u);
  EXPECT_EQ(program_->requests[0].model, "fast");
  EXPECT_EQ(program_->requests[0].input, "Task t1.\n\n== OBJECTIVE ==\ndo t1");  // the task's brief
  EXPECT_EQ(program_->requests[0].folder, project_);
}

// While the program works, its task is running as a model turn's task is:
// an attempt of this process, announced, and held to its time limit.
TEST_F(ProgramWorkTest, AProgramsTaskRunsAsATurnsTaskDoesWithinItsTimeLimit) {
  auto task = task_of("t1", "ada");
  task.budget.timeout_secs = 1;
  add_task(*orch_, task);
  std::optional<TaskRecord> during;
  program_->act = [&](const ProgramRunRequest& request) {
    during = orch_->tasks().get("t1");
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait_for(lock, request.stop, std::chrono::seconds(30), [] { return false; });
  };
  auto config = std::make_shared<TaskTurnConfig>();
  config->engine = engine_;
  config->programs = work_;
  auto outcome = harness_turn_runner(config)(*orch_, TurnRequest{"t1", "ada", false});
  ASSERT_TRUE(during);
  EXPECT_EQ(during->state, TaskState::running);
  EXPECT_EQ(during->attempts, 1u);
  EXPECT_EQ(during->pid, current_process_id());
  EXPECT_EQ(outcome.kind, TurnOutcome::Kind::Stopped);
  EXPECT_EQ(outcome.stop.kind, StopKind::BudgetExceeded);
  EXPECT_EQ(outcome.stop.limit, "time: 1s");
  std::optional<std::uint32_t> attempt;
  for (const auto& e : testing::drain(*feed_)) {
    if (auto* started = std::get_if<ev::TaskStarted>(&e.kind)) attempt = started->attempt;
  }
  EXPECT_EQ(attempt, 1u);
}

// An agent on a program is checked before it starts as a model turn's
// agent is: a profile no longer offered fails the task before the program
// is asked, and the task never became an attempt.
TEST_F(ProgramWorkTest, AnAgentOnAProgramWhoseProfileIsNotOfferedFailsBeforeTheProgramRuns) {
  orch_->agents().change("ada", [](AgentRecord& agent) { agent.spec.profile_name = "reviewer"; });
  add_task(*orch_, task_of("t1", "ada"));
  auto outcome = take_turn("t1");
  EXPECT_EQ(outcome.kind, TurnOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error, "the agent profile is unavailable");
  EXPECT_TRUE(program_->requests.empty());
  EXPECT_EQ(orch_->tasks().get("t1")->attempts, 0u);
}

// A program's task stopped before its turn starts ends with its stop,
// as a model turn's does: the program is not asked and the task is not
// marked running or announced.
TEST_F(ProgramWorkTest, AProgramsTaskStoppedBeforeItsTurnEndsWithoutAnAttempt) {
  add_task(*orch_, task_of("t1", "ada"));
  orch_->tasks().run_stop("t1", StopReason::suspend());
  testing::drain(*feed_);
  auto outcome = take_turn("t1");
  EXPECT_EQ(outcome.kind, TurnOutcome::Kind::Stopped);
  EXPECT_EQ(outcome.stop.kind, StopKind::Suspend);
  EXPECT_TRUE(program_->requests.empty());
  EXPECT_EQ(orch_->tasks().get("t1")->attempts, 0u);
  for (const auto& e : testing::drain(*feed_)) EXPECT_FALSE(std::holds_alternative<ev::TaskStarted>(e.kind));
}

// The pictures sent with a program's task are checked as a model turn's
// are: one gone or changed since it was sent fails the task before the
// program is asked; intact ones let the program work.
TEST_F(ProgramWorkTest, AProgramsTaskRunsOnlyWithThePicturesItWasSent) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
  const TaskImage sent{.path = "shot.png", .sha256 = sha256_hex(png), .size = png.size()};
  struct Case {
    std::string name;
    std::optional<std::string> on_disk;  // what shot.png holds when the task runs, none when it is gone
    std::string error;                   // empty: the program runs
  };
  const Case cases[] = {
      {"gone", std::nullopt, "The picture shot.png is not in ada's folder."},
      {"changed", png + "!", "The picture shot.png changed or was removed after it was sent."},
      {"intact", png, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(project_ / "shot.png", ignored);
    if (c.on_disk) write(project_ / "shot.png", *c.on_disk);
    program_->requests.clear();
    auto task = task_of("t-" + c.name, "ada");
    task.images = {sent};
    add_task(*orch_, task);
    auto outcome = take_turn(task.id);
    if (c.error.empty()) {
      EXPECT_EQ(outcome.kind, TurnOutcome::Kind::Answered) << outcome.error;
      EXPECT_EQ(program_->requests.size(), 1u);
    } else {
      EXPECT_EQ(outcome.kind, TurnOutcome::Kind::Failed);
      EXPECT_EQ(outcome.error, c.error);
      EXPECT_TRUE(program_->requests.empty());
      EXPECT_EQ(orch_->tasks().get(task.id)->attempts, 0u);
    }
  }
}

// Submitted work on a program is checked before the program starts as a
// model turn's is: the agent as stored now first, then the submission.
TEST_F(ProgramWorkTest, AProgramsSubmittedTaskIsRefusedBeforeTheProgramRuns) {
  struct Case {
    std::string name;
    bool agent_gone;
    std::string error;
  };
  const Case cases[] = {
      {"agent gone from the store", true, "the selected agent is missing"},
      {"submission gone", false, "the work submission is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.agent_gone) {
      ASSERT_TRUE(store::store_record_delete(*store_, kAgentRecordKind, agent_record_id("p1", "ada")));
    }
    auto task = task_of(c.agent_gone ? "t-gone" : "t-nosub", "ada");
    task.submission = "wr-1";
    add_task(*orch_, task);
    auto outcome = take_turn(task.id);
    EXPECT_EQ(outcome.kind, TurnOutcome::Kind::Failed);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_TRUE(program_->requests.empty());
    EXPECT_EQ(orch_->tasks().get(task.id)->attempts, 0u);
    if (c.agent_gone) {
      ASSERT_TRUE(store::store_record_put(*store_, kAgentRecordKind, agent_record_id("p1", "ada"), "p1",
                                          orch_->agents().get("ada")->write_json()));
    }
  }
}

// A task sent to work in another project has its program work in that
// project's folder, not the agent's own.
TEST_F(ProgramWorkTest, AProgramWorksInTheFolderOfItsTasksScope) {
  ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p2")));
  auto other = runtime::project_workspace(*store_, "p2");
  ASSERT_TRUE(other);
  ASSERT_NE(*other, project_);
  auto task = task_of("t1", "ada");
  task.execution_scope = "p2";
  add_task(*orch_, task);
  auto outcome = take_turn("t1");
  EXPECT_EQ(outcome.kind, TurnOutcome::Kind::Answered) << outcome.error;
  ASSERT_EQ(program_->requests.size(), 1u);
  EXPECT_EQ(program_->requests[0].folder, *other);
}

TEST_F(ProgramWorkTest, TheProgramsModelClientAnswersNothing) {
  ProgramModel client("scripted");
  auto reply = client.ask("", {}, {}, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().provider, "agent:scripted");
  EXPECT_EQ(reply.error().detail, "it runs on its own program, not on a model");
  EXPECT_EQ(agent_program_model("agent:codex:fast"), "fast");
  EXPECT_EQ(agent_program_model("agent:codex"), std::nullopt);
}

}  // namespace
}  // namespace qiv::orchestrate
