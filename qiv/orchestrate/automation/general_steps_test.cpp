#include "qiv/orchestrate/automation/general_steps.hpp"

#include <gtest/gtest.h>

#include <mutex>


#include "qiv/core/process_identity.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/automation/agent_steps.hpp"
#include "qiv/orchestrate/automation/authority_gate.hpp"
#include "qiv/orchestrate/automation/run_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/task_worker.hpp"
#include "qiv/orchestrate/ops/task_turn_parts.hpp"
#include "qiv/orchestrate/records/effect.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/runtime/harness/turn_test_support.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/testing/child_process.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::orchestrate {
namespace {

using runtime::ApprovalDecision;
using runtime::harness::testing::ScriptedClient;
using testing::json;
using testing::RunRecord;

constexpr std::string_view kWriteApproveFinish = R"([
    {"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"general"},"prompt":"Write the tea note",
       "inputs":[{"kind":"literal","text":"green tea"}]}},
    {"id":"s2","name":"Check","action":{"kind":"approval","title":"Publish it?",
       "inputs":[{"kind":"step","step":"s1","port":"text"}]}},
    {"id":"s3","name":"Finish","action":{"kind":"result","inputs":[{"kind":"step","step":"s1","port":"text"}]}}])";

constexpr std::string_view kGeneralStep = R"([
    {"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"general"},"prompt":"Write the tea note"}}])";

model::ModelReply says(std::string text) { return model::ModelReply{.text = std::move(text), .tool_calls = {}, .usage = {}}; }
model::ModelReply calls(std::string action, Json input, std::string id = "c1") {
  return model::ModelReply{
      .text = "", .tool_calls = {model::ToolCall{std::move(id), std::move(action), std::move(input)}}, .usage = {}};
}

std::shared_ptr<model::MockClient> scripted(std::vector<model::ModelReply> replies) {
  model::MockSetup setup;
  setup.replies = std::move(replies);
  return std::make_shared<model::MockClient>(std::move(setup));
}

// A model that answers nothing until its turn is stopped; `blocked` tells when asked.
std::shared_ptr<ScriptedClient> blocking() {
  return std::make_shared<ScriptedClient>(std::vector{ScriptedClient::block()}, "mock:m");
}

// Leases bind account "acct" and the model asked for to the test's client.
class LeasedModels final : public testing::ScriptedModels {
 public:
  explicit LeasedModels(model::SharedClient client) : client_(std::move(client)) {}
  std::expected<ModelBinding, OrchError> open_binding(std::string_view key, const std::optional<std::string>& model,
                                                      std::optional<std::uint64_t> token, std::stop_token stop) override {
    auto bound = ScriptedModels::open_binding(key, model, token, stop);
    if (bound) bound->client = client_;
    return bound;
  }

 private:
  model::SharedClient client_;
};

// Runs whose General steps take real turns of the turn loop over a real
// store and engine, on a scripted model; "notes.write" stores a note file.
class GeneralSteps : public testing::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    authority_ = R"({"actions":[{"action":"notes.write","inputs":{"text":{"kind":"free"}},"unattended":true,)"
                 R"("per_run":5,"quota":{"count":5,"window_ms":60000}},)"
                 R"({"action":"notes.read","inputs":{"name":{"kind":"free"}},"unattended":true,)"
                 R"("per_run":5,"quota":{"count":5,"window_ms":60000}}]})";
    descriptors_["notes.write"] = note_descriptor();
    descriptors_["notes.read"] = note_read_descriptor();
    selections_["s1"] = FrozenSelection{"mock:m", std::nullopt};
  }

  static runtime::ActionDescriptor note_descriptor() {
    return runtime::ActionDescriptor::make("notes.write", "writes a note", RiskTier::mutate);
  }
  // A read of a note that is never there.
  static runtime::ActionDescriptor note_read_descriptor() {
    return runtime::ActionDescriptor::make("notes.read", "reads a note", RiskTier::read);
  }

  void TearDown() override {
    RunFixture::TearDown();
    task_threads_.shutdown();
  }

  // The turns of General's steps and of agents' tasks: a real engine with
  // the notes tool.
  std::shared_ptr<TaskTurnConfig> turn_config() {
    auto turn = step_turn_config();
    with_task_turn_parts(*turn);
    notes_ = std::make_shared<runtime::testing::TestAdapter>(
        "notes", std::vector{note_descriptor(), note_read_descriptor()},
        [](std::string_view action, const Json& input, const runtime::CallContext&) -> runtime::ToolResult {
          if (action == "notes.read") return std::unexpected(ToolError::tool("the note is not there"));
          runtime::ToolOutput out;
          runtime::ProducedItem note;
          note.name = "tea.md";
          note.content = input.value("text", "");
          out.produced.push_back(std::move(note));
          out.value = Json::object({{"written", "tea.md"}});
          return out;
        });
    EXPECT_THAT(turn->engine->try_register_adapter(notes_), qiv::testing::HasValue());
    return turn;
  }

  // Opens the orchestrator again with leases of `client` (and, with a task
  // worker, agents' tasks run on the turn loop) and the drivers with
  // General's turns.
  void start(model::SharedClient client, std::uint64_t max_steps = 40, bool task_worker = false) {
    orch_.reset();
    auto turn = turn_config();
    auto c = config();
    auto models = std::make_shared<LeasedModels>(client);
    c.models = models;
    c.agent_settings.turn_width = max_steps;
    c.agent_settings.tool_providers = providers_;
    c.agent_settings.owner_releases = releases_;
    if (configure_) configure_(*turn, c.agent_settings);
    if (task_worker) {
      TaskRunServices run;
      run.turn = harness_turn_runner(turn);
      c.threads = &task_threads_;
      c.hooks = std::make_shared<OpeningHooks>(with_task_worker({}, std::make_shared<TaskWorker>(task_threads_, run)));
    }
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
    feed_.emplace(orch_->events().subscribe());
    if (task_worker) {
      auto writer = testing::agent_of("writer");
      writer.spec.tools = writer_tools_;
      testing::add_agent(*orch_, writer);
      testing::bind_agent(*orch_, *models, "writer", client);
    }
    auto general = std::make_shared<GeneralStepTurns>(turn, std::chrono::milliseconds(2));
    services_.agent_steps = std::make_shared<TaskAgentSteps>(system_clock(), std::chrono::milliseconds(2), general);
    start_drivers();
  }

  // The turns of a step's own conversation, read in the step's project.
  std::vector<Turn> step_turns(const StepExecution& step) {
    std::vector<Turn> out;
    for (std::uint32_t i = 0;; ++i) {
      auto turn = store::store_guarded_txn(*store_, step.scope, [&](store::StoreTxn& tx) {
        return orch_store(store::store_tx_session_turn_get(tx, step.conversation, i));
      });
      if (!turn || !*turn) return out;
      out.push_back(Turn::from_json(**turn).value());
    }
  }

  std::shared_ptr<runtime::testing::TestAdapter> notes_;
  // The runtime's turn tools and what lets go of them, as the program's are.
  std::vector<ToolProvider> providers_;
  std::vector<OwnerRelease> releases_;
  // Last changes to the turns' configuration and the runtime's settings.
  std::function<void(TaskTurnConfig&, RuntimeAgentSettings&)> configure_;
  // The tools of the named agent "writer".
  std::vector<std::string> writer_tools_{"notes.*"};
  ThreadSet task_threads_;
};

TEST_F(GeneralSteps, AnAgentAnApprovalAndAResultStepCompleteAndPublishEachStepOnceInOrder) {
  // The last reply repeats: the turn may ask once more after its call.
  auto model = scripted({calls("notes.write", json(R"({"text":"steep it"})")), says("Wrote tea.md"),
                         says("Wrote tea.md")});
  start(model);
  const auto id = admit(kWriteApproveFinish);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_for(id, [](const RunRecord& r) { return r.phase == RunPhase::waiting_approval || !r.error.value_or("").empty(); });
  ASSERT_EQ(run(id).phase, RunPhase::waiting_approval) << run(id).error.value_or("");
  answer_step(id, 1, ApprovalDecision::allow_once);
  wait_idle(id);

  const RunRecord done = run(id);
  ASSERT_EQ(done.phase, RunPhase::completed) << done.error.value_or("");
  EXPECT_EQ(done.output.text, "Wrote tea.md");
  EXPECT_EQ(notes_->calls.load(), 1);
  const auto& written = done.steps[0];
  EXPECT_EQ(written.phase, StepPhase::completed);
  ASSERT_TRUE(written.output);
  EXPECT_EQ(written.output->text, "Wrote tea.md");
  ASSERT_EQ(written.output->files.size(), 1u);
  EXPECT_EQ(written.output->files[0].name, "tea.md");

  // The step's conversation holds its one turn; the run's its three steps.
  const auto own = step_turns(written);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].input, "Write the tea note\n\ngreen tea");
  EXPECT_EQ(own[0].answer, "Wrote tea.md");
  const auto published = turns(done.conversation);
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[0].input, "Write the tea note\n\ngreen tea");
  EXPECT_EQ(published[1].input, "Publish it?");
  EXPECT_EQ(published[2].input, "Finish");

  // The call ran under the run's grant: one confirmed effect, in the
  // step's work.
  const auto work = step_work_key(id, "s1");
  const auto kept = get<SavedResult>(kTurnResultKind, work);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->answer, "Wrote tea.md");
  const auto step_calls = store::store_invocations_by_json_field(*store_, written.scope, work).value();
  ASSERT_EQ(step_calls.size(), 1u);
  EXPECT_EQ(step_calls[0].status, InvocationStatus::ok);
  const auto effect = get<Effect>(kEffectKind, effect_record_id(id, step_calls[0].id));
  ASSERT_TRUE(effect);
  EXPECT_EQ(effect->phase, EffectPhase::confirmed);
}

// The runtime's turn tools reach a General step as they reach a task's
// turn: a grant that names web.fetch lets the step read a page, and what the
// tools kept for the step is let go of when it ends.
TEST_F(GeneralSteps, AStepWhoseGrantNamesWebFetchReadsAPageWithTheRuntimesWebTools) {
  const auto fetch = runtime::ActionDescriptor::make("web.fetch", "reads a public page", RiskTier::read);
  authority_ = R"({"actions":[{"action":"web.fetch","inputs":{"url":{"kind":"free"}},"unattended":true,)"
               R"("per_run":5,"quota":{"count":5,"window_ms":60000}}]})";
  descriptors_.clear();
  descriptors_["web.fetch"] = fetch;
  auto web = std::make_shared<runtime::testing::TestAdapter>(
      "web", std::vector{fetch}, [](std::string_view, const Json& input, const runtime::CallContext&) -> runtime::ToolResult {
        runtime::ToolOutput out;
        out.value = Json::object({{"url", input.value("url", "")}, {"text", "Steep green tea for two minutes."}});
        return out;
      });
  std::mutex seen;
  std::vector<std::string> owners;
  std::vector<std::string> released;
  providers_.push_back([&](std::string_view owner) -> std::shared_ptr<runtime::ToolAdapter> {
    std::lock_guard lock(seen);
    owners.emplace_back(owner);
    return web;
  });
  releases_.push_back([&](std::string_view owner, std::stop_token) {
    std::lock_guard lock(seen);
    released.emplace_back(owner);
  });
  auto model = scripted({calls("web.fetch", json(R"({"url":"https://tea.example/"})")), says("Two minutes."),
                         says("Two minutes.")});
  start(model);
  const auto id = admit(kGeneralStep);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_idle(id);

  const RunRecord done = run(id);
  ASSERT_EQ(done.phase, RunPhase::completed) << done.error.value_or("");
  EXPECT_EQ(done.output.text, "Two minutes.");
  EXPECT_EQ(web->calls.load(), 1);
  const auto requests = model->requests();
  ASSERT_FALSE(requests.empty());
  std::string offered = requests[0].system;
  for (const auto& tool : requests[0].tools) offered += " " + tool.name;
  EXPECT_NE(offered.find("web.fetch"), std::string::npos) << offered;
  const std::string owner = step_tool_owner(orch_->project_id(), id, "s1");
  std::lock_guard lock(seen);
  EXPECT_EQ(owners, std::vector<std::string>{owner});
  EXPECT_EQ(released, std::vector<std::string>{owner});
}

TEST_F(GeneralSteps, CancellationEndsTheTurnWithinOnePoll) {
  auto model = blocking();
  start(model);
  const auto id = admit(kGeneralStep);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  ASSERT_TRUE(model->blocked.wait());
  change(id, [](RunRecord& r) { r.cancel_requested = true; });
  wait_idle(id);
  const RunRecord done = run(id);
  EXPECT_EQ(done.phase, RunPhase::cancelled);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.steps[0].phase, StepPhase::cancelled);
  EXPECT_FALSE(done.steps[0].output);
}

// A call whose effect could not be confirmed stops the run, but not the
// step's turn, however soon the watcher looks after it: the step's answer
// is the effect's message, be the turn General's or a named agent's task.
class UnconfirmedSteps : public GeneralSteps {
 protected:
  void expect_the_message_is_the_answer(bool named) {
    const std::string unsure = "The post may have gone out. Check the outbox.";
    const auto post = runtime::ActionDescriptor::make("post.send", "sends a post", RiskTier::mutate);
    authority_ = R"({"actions":[{"action":"post.send","inputs":{"to":{"kind":"free"}},"unattended":true,)"
                 R"("per_run":1,"quota":{"count":5,"window_ms":60000}}]})";
    descriptors_["post.send"] = post;
    auto posts = std::make_shared<runtime::testing::TestAdapter>(
        "post", std::vector{post},
        [&](std::string_view, const Json&, const runtime::CallContext&) -> runtime::ToolResult {
          return runtime::ToolOutput::of(Json{{"status", "submitted_unconfirmed"}})
              .with_effect(ExternalEffect{"post-1", ExternalEffectState::unconfirmed, false, unsure});
        });
    configure_ = [&](TaskTurnConfig& turn, RuntimeAgentSettings&) {
      EXPECT_THAT(turn.engine->try_register_adapter(posts), qiv::testing::HasValue());
      turn.services.final_reply = runtime::harness::unconfirmed_effect_reply(store_, std::nullopt);
    };
    if (named) {
      AgentSpec writer;
      writer.name = "writer";
      selections_["s1"] = FrozenSelection{"mock:m", writer};
      writer_tools_ = {"post.*"};
    }
    // The turn's last reply comes long after the watcher's 2 ms polls.
    model::MockSetup setup;
    setup.replies = {calls("post.send", json(R"({"to":"Ana"})")), says("Sent the post to Ana.")};
    setup.delay = std::chrono::milliseconds(200);
    start(std::make_shared<model::MockClient>(std::move(setup)), 40, named);
    const auto id = admit(named ? R"([{"id":"s1","name":"Post","action":{"kind":"agent",)"
                                  R"("target":{"kind":"agent","name":"writer"},"prompt":"Post it"}}])"
                                : kGeneralStep);
    ASSERT_TRUE(drivers_->settle(*orch_, id));
    wait_idle(id);
    const RunRecord done = run(id);
    EXPECT_EQ(posts->calls.load(), 1);
    EXPECT_EQ(done.error, std::string(kUnconfirmedStop));
    if (named) {
      ASSERT_TRUE(done.steps[0].receipt);
      // The step ends as soon as the authority stops; its task's turn ends
      // a moment later.
      std::optional<TaskRecord> task;
      ASSERT_TRUE(qiv::testing::eventually([&] {
        task = stored_task(*done.steps[0].receipt);
        return task && task->state != TaskState::running && task->state != TaskState::queued;
      }));
      // An authority that stops ends a named agent's task: its turn, cut
      // short, still answers with the effect's message.
      EXPECT_EQ(task->state, TaskState::cancelled);
    } else {
      EXPECT_EQ(done.output.text, unsure) << done.error.value_or("");
    }
    const auto own = step_turns(done.steps[0]);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.back().answer, unsure);
  }
};

TEST_F(UnconfirmedSteps, AGeneralStepsAnswerIsTheEffectsMessageHoweverLateTheTurnEnds) {
  expect_the_message_is_the_answer(false);
}
TEST_F(UnconfirmedSteps, ANamedAgentsTaskAnswersWithTheEffectsMessageHoweverLateTheTurnEnds) {
  expect_the_message_is_the_answer(true);
}

TEST_F(GeneralSteps, ACallLeftRunningBeforeTheStepStoppedIsNotRunAgain) {
  auto model = scripted({says("never asked")});
  start(model);
  const auto id = admit(kGeneralStep);
  const RunRecord admitted = run(id);
  auto call = Invocation::make("notes.write", RiskTier::mutate, json(R"({"text":"x"})"));
  call.status = InvocationStatus::running;
  call.work = step_work_key(id, "s1");
  ASSERT_TRUE(store::store_invocation_insert(*store_, admitted.steps[0].scope, call));
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_idle(id);
  const RunRecord done = run(id);
  EXPECT_EQ(done.phase, RunPhase::failed);
  EXPECT_EQ(done.error, "an earlier action has no confirmed result; review it before continuing");
  EXPECT_TRUE(model->requests().empty());
  EXPECT_EQ(notes_->calls.load(), 0);
}

// A call an earlier attempt saw fail is settled: the new turn may make it
// again under the run's authority without being cut short to the person.
TEST_F(GeneralSteps, ACallThatFailedBeforeTheStepStoppedRunsAgainUnasked) {
  auto model = scripted({calls("notes.write", json(R"({"text":"x"})")), says("Written.")});
  start(model);
  const auto id = admit(kGeneralStep);
  const RunRecord admitted = run(id);
  auto call = Invocation::make("notes.write", RiskTier::mutate, json(R"({"text":"x"})"));
  call.status = InvocationStatus::failed;
  call.work = step_work_key(id, "s1");
  ASSERT_TRUE(store::store_invocation_insert(*store_, admitted.steps[0].scope, call));
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  // A call cut short would park the run on a question to the person.
  ASSERT_TRUE(qiv::testing::eventually([&] {
    const RunPhase phase = run(id).phase;
    return phase == RunPhase::completed || phase == RunPhase::failed || phase == RunPhase::waiting_approval;
  }));
  const RunRecord done = run(id);
  ASSERT_EQ(done.phase, RunPhase::completed) << done.error.value_or("");
  wait_idle(id);
  EXPECT_EQ(notes_->calls.load(), 1);
}

TEST_F(GeneralSteps, AStepTurnTakesAtMostSixteenRoundsAndKeepsWhatItDid) {
  // A model that never stops calling: every round writes another note.
  std::vector<model::ModelReply> replies;
  for (int i = 0; i < 40; ++i) {
    replies.push_back(calls("notes.write", Json::object({{"text", "note " + std::to_string(i)}}),
                            "c" + std::to_string(i)));
  }
  authority_ = R"({"actions":[{"action":"notes.write","inputs":{"text":{"kind":"free"}},"unattended":true,)"
               R"("per_run":100,"quota":{"count":100,"window_ms":60000}}],"max_calls":200,"max_mutations":100})";
  auto model = scripted(std::move(replies));
  start(model, 100);
  const auto id = admit(kGeneralStep);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_idle(id);
  const RunRecord done = run(id);
  EXPECT_EQ(done.phase, RunPhase::failed);
  EXPECT_EQ(done.error, kPartialStepResult);
  EXPECT_LE(notes_->calls.load(), 16);
  EXPECT_GT(notes_->calls.load(), 0);
  const auto kept = get<SavedResult>(kTurnResultKind, step_work_key(id, "s1"));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->ran_out);
  EXPECT_LE(kept->steps, 16u);
}

// A turn whose call did not do its work does not complete its step, whatever
// its answer claims, be it General's turn or a named agent's task: the step
// fails with a sentence that names the call and why, and its turn stays
// retained.
struct UndoneCase {
  std::string name;
  model::ModelReply call;
  std::string error;
  int runs = 0;       // how often the notes tool ran
  bool plan = false;  // the turn plans first, and the call is the plan's reply
};

std::vector<UndoneCase> undone_cases() {
  return {
      {"UnknownAction", calls("files.write", json(R"({"path":"tea.md","text":"steep it"})")),
       "the step called `files.write`, which it does not have, so that work was not done"},
      {"RefusedByTheAuthority", calls("notes.write", json(R"({"text":"steep it","title":"Tea"})")),
       "`notes.write` was refused: the action contains an unapproved input"},
      {"RunAndFailed", calls("notes.read", json(R"({"name":"tea.md"})")),
       "`notes.read` failed: tool error: the note is not there", 1},
      {"InThePlanReply", calls("notes.write", json(R"({"text":"steep it"})")),
       "`notes.write` was not run: it was asked for in the reply to the plan call, which offers no tools", 0, true},
  };
}

class UndoneSteps : public GeneralSteps, public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(UndoneSteps, AStepWhoseCallDidNotDoItsWorkFailsWithTheCallAndWhy) {
  const auto [index, named] = GetParam();
  const UndoneCase c = undone_cases()[index];
  if (named) {
    AgentSpec writer;
    writer.name = "writer";
    selections_["s1"] = FrozenSelection{"mock:m", writer};
  }
  configure_ = [&](TaskTurnConfig&, RuntimeAgentSettings& settings) { settings.planner_default = c.plan; };
  // A prompt of fifteen words or more is worth a plan.
  const std::string prompt = c.plan ? "Write a short note about green tea that says how long to steep it and how "
                                      "hot the water should be"
                                    : "Write it";
  auto model = scripted({c.call, says("Wrote tea.md"), says("Wrote tea.md")});
  start(model, 40, named);
  const std::string target = named ? R"({"kind":"agent","name":"writer"})" : R"({"kind":"general"})";
  const auto id = admit(R"([{"id":"s1","name":"Write","action":{"kind":"agent","target":)" + target +
                        R"(,"prompt":")" + prompt + R"("}}])");
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_idle(id);
  const RunRecord done = run(id);
  EXPECT_EQ(done.phase, RunPhase::failed);
  EXPECT_EQ(done.error, c.error);
  EXPECT_EQ(notes_->calls.load(), c.runs);
  ASSERT_FALSE(done.steps.empty());
  if (named) {
    ASSERT_TRUE(done.steps[0].receipt);
    const auto task = stored_task(*done.steps[0].receipt);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->result, "Wrote tea.md");
  } else {
    const auto kept = get<SavedResult>(kTurnResultKind, step_work_key(id, "s1"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->answer, "Wrote tea.md");
  }
}

INSTANTIATE_TEST_SUITE_P(EachWay, UndoneSteps,
                         ::testing::Combine(::testing::Range<std::size_t>(0, undone_cases().size()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
                           return undone_cases()[std::get<0>(info.param)].name +
                                  (std::get<1>(info.param) ? "ByANamedAgent" : "ByGeneral");
                         });

TEST_F(GeneralSteps, AStepCutOffBeforeItsFirstCallLeavesTheRunInterrupted) {
  auto model = blocking();
  start(model);
  const auto id = admit(kGeneralStep);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  ASSERT_TRUE(model->blocked.wait());
  // The process driving it dies: its claim names a process that is gone.
  qiv::testing::WaitingChild child;
  const auto stamp = process_start_of(child.pid());
  child.end();
  change(id, [&](RunRecord& r) { r.owner = RunOwner{"gone-runtime", child.pid(), stamp}; });
  ThreadSet again;
  auto next = std::make_shared<RunDrivers>(again, services_);
  auto settled = next->settle(*orch_, id);
  ASSERT_TRUE(settled) << settled.error().message;
  EXPECT_EQ(settled->phase, RunPhase::interrupted);
  wait_idle(id);  // the old driver gives up once the run is no longer its own
  const RunRecord left = run(id);
  EXPECT_EQ(left.phase, RunPhase::interrupted);
  EXPECT_FALSE(left.owner);
  EXPECT_FALSE(get<SavedResult>(kTurnResultKind, step_work_key(id, "s1")));
}

TEST_F(GeneralSteps, AKeptResultCompletesTheStepWithoutAnotherTurn) {
  auto model = scripted({says("never asked")});
  start(model);
  const auto id = admit(kGeneralStep);
  const RunRecord admitted = run(id);
  SavedResult kept;
  kept.conversation = admitted.steps[0].conversation;
  kept.input = "Write the tea note";
  kept.answer = "Tea, kept";
  put(kTurnResultKind, step_work_key(id, "s1"), kept);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_idle(id);
  const RunRecord done = run(id);
  ASSERT_EQ(done.phase, RunPhase::completed) << done.error.value_or("");
  EXPECT_EQ(done.steps[0].output->text, "Tea, kept");
  EXPECT_TRUE(model->requests().empty());
  const auto own = step_turns(admitted.steps[0]);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].answer, "Tea, kept");
}

// A step whose kept result's turn is in its conversation already, as a stop
// right after the turn was saved leaves it: the turn there holds
// `answer_there`, and the conversation (with the step) may have been moved
// to `moved_to`.
class KeptTurns : public GeneralSteps {
 protected:
  RunRecord settle_kept(const std::string& answer_there, const std::optional<std::string>& moved_to = std::nullopt) {
    model_ = scripted({says("never asked")});
    start(model_);
    const auto id = admit(kGeneralStep);
    const StepExecution step = run(id).steps[0];
    const std::string project = moved_to.value_or(step.scope);
    SavedResult kept;
    kept.conversation = step.conversation;
    kept.input = "Write the tea note";
    kept.answer = "Tea, kept";
    put(kTurnResultKind, step_work_key(id, "s1"), kept);
    auto session = SessionRecord::from_json(**store::store_session_get(*store_, step.conversation)).value();
    session.project = project;
    session.turn_count = 1;
    EXPECT_TRUE(store::store_session_put(*store_, session.id, project, *session.write_json()));
    const Json turn{{"index", 0}, {"input", kept.input}, {"answer", answer_there}};
    EXPECT_TRUE(store::testing::put_turn(*store_, step.conversation, 0, turn));
    if (moved_to) change(id, [&](RunRecord& r) { r.steps[0].scope = *moved_to; });
    EXPECT_TRUE(drivers_->settle(*orch_, id));
    wait_idle(id);
    return run(id);
  }
  std::shared_ptr<model::MockClient> model_;
};

TEST_F(KeptTurns, AKeptTurnInTheStepsConversationCompletesTheStep) {
  const RunRecord done = settle_kept("Tea, kept");
  ASSERT_EQ(done.phase, RunPhase::completed) << done.error.value_or("");
  EXPECT_EQ(done.steps[0].output->text, "Tea, kept");
  EXPECT_TRUE(model_->requests().empty());
}

TEST_F(KeptTurns, ATurnThereThatDiffersFailsTheStep) {
  const RunRecord done = settle_kept("Coffee");
  EXPECT_EQ(done.phase, RunPhase::failed);
  EXPECT_EQ(done.error, "the retained step result conflicts with its conversation");
  EXPECT_TRUE(model_->requests().empty());
}

// Only the orchestrator's project and its execution projects hold a step's
// conversation; one moved elsewhere is not read.
TEST_F(KeptTurns, AConversationOutsideTheRunsProjectsIsNotRead) {
  const RunRecord done = settle_kept("Tea, kept", "elsewhere");
  EXPECT_EQ(done.phase, RunPhase::failed);
  EXPECT_NE(done.error.value_or("").find("execution belongs to another project"), std::string::npos)
      << done.error.value_or("");
}

// A step's turn runs with the runtime's planner, critic and context budget,
// at most sixteen rounds, and takes a short first reply as it is.
TEST_F(GeneralSteps, AStepTurnTakesTheConfiguredSwitchesAndBudget) {
  std::mutex mutex;
  std::optional<runtime::harness::HarnessSetup> seen;
  configure_ = [&](TaskTurnConfig& turn, RuntimeAgentSettings& settings) {
    settings.planner_default = true;
    settings.critic_default = false;
    settings.turn_limit = 20000;
    turn.tune_setup = [&, then = std::move(turn.tune_setup)](runtime::harness::HarnessSetup& setup) {
      {
        const std::lock_guard lock(mutex);
        seen = setup;
      }
      if (then) then(setup);
    };
  };
  start(scripted({says("Written.")}), 100);
  const auto id = admit(kGeneralStep);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_idle(id);
  ASSERT_EQ(run(id).phase, RunPhase::completed) << run(id).error.value_or("");
  const std::lock_guard lock(mutex);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->max_steps, kStepTurnMaxSteps);
  EXPECT_TRUE(seen->planner);
  EXPECT_FALSE(seen->critic);
  EXPECT_EQ(seen->context_budget_override, std::optional<std::uint32_t>(20000));
  EXPECT_FALSE(seen->short_reply_check);
  EXPECT_EQ(seen->session_id, id);
}

TEST_F(GeneralSteps, ANamedAgentsTaskActsUnderTheRunsAuthority) {
  AgentSpec writer;
  writer.name = "writer";
  selections_["s1"] = FrozenSelection{"mock:m", writer};
  auto model = scripted({calls("notes.write", json(R"({"text":"steep it"})")), says("Wrote it"), says("Wrote it")});
  start(model, 40, true);
  const auto id = admit(R"([
      {"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"Write it"}}])");
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_idle(id);
  const RunRecord done = run(id);
  ASSERT_EQ(done.phase, RunPhase::completed) << done.error.value_or("");
  EXPECT_EQ(done.output.text, "Wrote it");
  EXPECT_EQ(notes_->calls.load(), 1);
  const std::string task = *done.steps[0].receipt;
  EXPECT_FALSE(stored_task(task)->execution_owner);
  // The task's call is the task's work, reserved and settled as the run's
  // effect; its turn is saved into the step's conversation.
  const auto step_calls = store::store_invocations_by_json_field(*store_, done.steps[0].scope, task).value();
  ASSERT_EQ(step_calls.size(), 1u);
  const auto effect = get<Effect>(kEffectKind, effect_record_id(id, step_calls[0].id));
  ASSERT_TRUE(effect);
  EXPECT_EQ(effect->phase, EffectPhase::confirmed);
  const auto own = step_turns(done.steps[0]);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.back().answer, "Wrote it");
}

// The task's own patterns allow both notes actions; its run grants one, and
// the authority would refuse the other: the model never sees it.
TEST_F(GeneralSteps, ANamedAgentsTaskIsOfferedOnlyTheActionsItsRunGrants) {
  authority_ = R"({"actions":[{"action":"notes.write","inputs":{"text":{"kind":"free"}},"unattended":true,)"
               R"("per_run":5,"quota":{"count":5,"window_ms":60000}}]})";
  descriptors_.erase("notes.read");
  AgentSpec writer;
  writer.name = "writer";
  selections_["s1"] = FrozenSelection{"mock:m", writer};
  auto model = scripted({says("Wrote it"), says("Wrote it")});
  start(model, 40, true);
  const auto id = admit(R"([
      {"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"Write it"}}])");
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_idle(id);
  ASSERT_EQ(run(id).phase, RunPhase::completed) << run(id).error.value_or("");
  ASSERT_FALSE(model->requests().empty());
  const std::string offered = testing::shown_to_model(*model);
  EXPECT_NE(offered.find("notes.write"), std::string::npos) << offered;
  EXPECT_EQ(offered.find("notes.read"), std::string::npos) << offered;
}

}  // namespace
}  // namespace qiv::orchestrate
