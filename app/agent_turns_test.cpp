// Agents' turns through the desktop's own orchestrator wiring, for an
// agent's task and an automation's General step: a tool that did something
// outside the program and could not confirm it, whose message is then the
// answer; and the corrections a person saves with /memory in a chat of an
// agent's project, which reach its tasks' requests with memory.suggest
// beside them, while an automation's steps, working in projects their run
// made, are offered no memory.suggest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/builder.hpp"
#include "app/orchestrator_test_support.hpp"
#include "qiv/core/record.hpp"
#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/ops/task_submission.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/harness/memory.hpp"
#include "qiv/store/memory.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/resources/product_automation_ops.hpp"
#include "qiv/ui/resources/product_work_ops.hpp"

namespace qiv::app {
namespace {

using K = ui::ResourceOperationKind;

constexpr std::string_view kUnconfirmed = "The post may have gone out, but it could not be confirmed. Check the outbox.";

// A manual automation whose General step posts, the post granted.
constexpr std::string_view kPostDraft = R"({"name":"Post","trigger":{"kind":"manual"},"inputs":[],
  "steps":[{"id":"s1","name":"Post","action":{"kind":"agent","target":{"kind":"general","model":null},
            "prompt":"Post the note to Ana.","inputs":[]}}],
  "authority":{"actions":[{"action":"post.send","inputs":{"to":{"kind":"free"}},"unattended":false,
     "per_run":1,"quota":{"count":5,"window_ms":60000}}],"max_calls":20,"max_mutations":4}})";

// The model posts once and then says it did.
std::vector<model::ModelReply> posting_once() {
  return {model::ModelReply{.text = "", .tool_calls = {{"c1", "post.send", Json{{"to", "Ana"}}}}, .usage = {}},
          model::ModelReply{.text = "Sent the post to Ana.", .tool_calls = {}, .usage = {}}};
}

class DesktopAgentTurns : public ::testing::Test {
 protected:
  // The desktop's orchestrator of the person's project over a runtime whose
  // model answers `replies` in order, with the post tool, whose post is
  // never confirmed; every question of a task is allowed.
  std::shared_ptr<orchestrate::Orchestrator> open(std::vector<model::ModelReply> replies) {
    adapter_ = std::make_shared<runtime::testing::TestAdapter>(
        "post", std::vector{runtime::ActionDescriptor::make("post.send", "send a post", RiskTier::mutate)},
        [](std::string_view, const Json&, const runtime::CallContext&) -> runtime::ToolResult {
          return runtime::ToolOutput::of(Json{{"status", "submitted_unconfirmed"}})
              .with_effect(ExternalEffect{"post-1", ExternalEffectState::unconfirmed, false, std::string(kUnconfirmed)});
        });
    model::MockSetup script;
    script.replies = std::move(replies);
    mock_ = std::make_shared<model::MockClient>(std::move(script));
    sdk::QivBuilder builder;
    builder.workspace(dir_.path()).provider(mock_).adapter(adapter_);
    builder.critic(false);
    runtime_ = ui::testing::built_runtime(builder);
    if (!runtime_) return nullptr;
    auto asker = std::make_shared<runtime::testing::ScriptedAsker>(std::vector{runtime::ApprovalDecision::allow_once});
    return open_personal(opener_, *runtime_, std::make_shared<runtime::Approvals>(asker));
  }

  // Polls until `ended` says the read record is done, for at most a minute.
  template <typename Read, typename Ended>
  auto until_ended(Read read, Ended ended) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto value = read();
    while (!ended(value) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      value = read();
    }
    EXPECT_TRUE(ended(value)) << "it did not end";
    return value;
  }

  // The agent "poster", made once.
  void make_poster(orchestrate::Orchestrator& orch) {
    orchestrate::AgentSpec poster;
    poster.name = "poster";
    poster.role = "sends posts";
    make_agent(orch, std::move(poster));
  }

  // A task of "poster" with `objective`, run to its end.
  std::optional<orchestrate::TaskRecord> run_task(orchestrate::Orchestrator& orch, std::string objective,
                                                  std::string_view request) {
    orchestrate::TaskSpec spec;
    spec.objective = std::move(objective);
    auto id = orchestrate::submit_task(orch, "poster", std::move(spec), request);
    EXPECT_TRUE(id) << id.error().full_text();
    if (!id) return std::nullopt;
    return until_ended(
        [&]() -> std::optional<orchestrate::TaskRecord> {
          auto stored = store::store_record_get(orch.store(), orchestrate::kTaskRecordKind, *id);
          if (!stored || !*stored) return std::nullopt;
          auto read = orchestrate::TaskRecord::read_json(**stored);
          return read ? std::optional(std::move(*read)) : std::nullopt;
        },
        [](const std::optional<orchestrate::TaskRecord>& t) {
          return t && (t->state == orchestrate::TaskState::done || t->state == orchestrate::TaskState::failed ||
                       t->state == orchestrate::TaskState::cancelled);
        });
  }

  // The post automation saved, prepared and started by hand, run to its
  // end; the post waits for the person once, as a run started by hand asks,
  // and is allowed.
  orchestrate::Run run_post_automation(orchestrate::Orchestrator& orch, std::string_view draft = kPostDraft) {
    ui::AutomationOperations ops;
    auto saved = ops.save(orch, rec::read<orchestrate::Draft>(*parse_json(draft)).value(), std::nullopt,
                          Json{{"request", "save-post"}});
    EXPECT_TRUE(saved) << saved.error().full_text();
    if (!saved) return {};
    const std::string automation = (*saved)["automation"].get<std::string>();
    auto prepared = ops.activation(orch, K::automation_prepare, Json{{"automation", automation}, {"expected", 1}}, {});
    EXPECT_TRUE(prepared) << prepared.error().full_text();
    orchestrate::ManualStart start{.previous = std::nullopt, .automation = automation, .expected = 1,
                                   .request = "start-post", .inputs = {}};
    EXPECT_TRUE(ops.start(orch, K::automation_begin_start, start, {}));
    auto started = ops.start(orch, K::automation_run, start, {});
    EXPECT_TRUE(started) << started.error().full_text();
    if (!started) return {};
    const std::string id = (*started)["id"].get<std::string>();

    ui::WorkItemOperations work;
    return until_ended(
        [&] {
          auto read = orchestrate::load_run(orch.store(), orch.project_id(), id);
          EXPECT_TRUE(read) << read.error().full_text();
          if (!read) return orchestrate::Run{};
          for (const auto& [key, question] : read->questions) {
            if (question.decision) continue;
            EXPECT_TRUE(work.answer_run_question(orch, id, question.id, question.digest,
                                                 runtime::ApprovalDecision::allow_once));
          }
          return std::move(*read);
        },
        [](const orchestrate::Run& r) {
          return r.phase != orchestrate::RunPhase::pending && r.phase != orchestrate::RunPhase::running &&
                 r.phase != orchestrate::RunPhase::waiting_approval;
        });
  }

  qiv::testing::TempDir dir_;
  std::shared_ptr<runtime::testing::TestAdapter> adapter_;
  std::shared_ptr<model::MockClient> mock_;
  std::optional<sdk::AgentRuntime> runtime_;
  DevirirOrchestratorOpener opener_;
};

class DesktopOutsideEffects : public DesktopAgentTurns {};

TEST_F(DesktopOutsideEffects, ATasksAnswerIsTheMessageOfAnEffectItCouldNotConfirm) {
  auto orch = open(posting_once());
  ASSERT_TRUE(orch);
  make_poster(*orch);
  const auto task = run_task(*orch, "Post the note to Ana.", "post-1");
  ASSERT_TRUE(task);
  EXPECT_EQ(adapter_->calls.load(), 1);
  ASSERT_EQ(task->state, orchestrate::TaskState::done) << task->error.value_or("");
  EXPECT_EQ(task->result, kUnconfirmed);
}

TEST_F(DesktopOutsideEffects, AnAutomationStepsAnswerIsTheMessageOfAnEffectItCouldNotConfirm) {
  auto orch = open(posting_once());
  ASSERT_TRUE(orch);
  const orchestrate::Run run = run_post_automation(*orch);
  EXPECT_EQ(adapter_->calls.load(), 1);
  EXPECT_EQ(run.output.text, kUnconfirmed) << run.error.value_or("");
}

class DesktopProjectMemory : public DesktopAgentTurns {
 protected:
  // A correction about posts the person saves with /memory in a chat of the
  // project of agent `agent`, which its tasks work in (none: the person's
  // own project, which the orchestrator runs); its line as the memory block
  // shows it.
  std::string remember_posts(const orchestrate::Orchestrator& orch, std::optional<std::string> agent) {
    interact::InteractionConfig config;
    config.runtime = *runtime_;
    config.builtins = interact::builtin_commands();
    config.project_chooser = std::make_shared<PersonalProjectChooser>();
    interact::OpenOptions in;
    in.project = agent;  // as the person types /project poster
    auto opened = interact::Interaction::open(std::move(config), std::move(in), interact::ApprovalRoute::open().first);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    if (!opened) return {};
    if (agent) {
      EXPECT_EQ(opened->engine->project().parent, orch.project_id()) << "the agent's project";
    } else {
      EXPECT_EQ(opened->engine->project().id, orch.project_id());
    }
    interact::Interaction& chat = *opened->engine;
    const interact::SharedCommand memory = interact::find_command(chat.commands(), "memory");
    EXPECT_TRUE(memory);
    if (!memory) return {};
    auto saved = memory->run(chat, "remember post | address posts to Ana at work", {});
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
    auto listed = store::store_memory_list(*runtime_->store(), chat.project().id);
    EXPECT_TRUE(listed && listed->size() == 1U);
    if (!listed || listed->size() != 1U) return {};
    const std::string& session = chat.session().id;
    return R"({"citation":"[memory:)" + listed->front().id +
           R"(]","topic":"post","correction":"address posts to Ana at work","source":{"kind":"person","session":")" +
           session + R"("},"reviewed_by":")" + session + "\"}\n";
  }

  // Whether one of the model's requests since `from` carries in its
  // messages a memory block beginning with `line` (any block for an empty
  // one), and whether one names memory.suggest in its tool index.
  std::pair<bool, bool> requests_since(std::size_t from, const std::string& line) const {
    const auto all = mock_->requests();
    bool block = false;
    bool suggest = false;
    const std::string wanted = std::string(runtime::harness::kMemoryHeader) + line;
    for (std::size_t i = from; i < all.size(); ++i) {
      for (const auto& m : all[i].messages) block = block || m.content.find(wanted) != std::string::npos;
      suggest = suggest || all[i].system.find("- memory [changes-state]: memory.suggest") != std::string::npos;
    }
    return {block, suggest};
  }

  static std::vector<model::ModelReply> answering(std::size_t times) {
    return std::vector<model::ModelReply>(times, model::ModelReply{.text = "Posted the note to Ana.", .tool_calls = {},
                                                                   .usage = {}});
  }
};

// Before the correction is saved a task's request has no memory and no
// memory.suggest; once the person has saved it in a chat of the agent's
// project, the next task's request has both.
TEST_F(DesktopProjectMemory, ATasksRequestCarriesItsProjectsMemory) {
  auto orch = open(answering(2));
  ASSERT_TRUE(orch);
  make_poster(*orch);
  ASSERT_TRUE(run_task(*orch, "Post the note to Ana.", "post-1"));
  EXPECT_EQ(requests_since(0, ""), std::make_pair(false, false));

  const std::string line = remember_posts(*orch, "poster");
  ASSERT_FALSE(line.empty());
  const std::size_t seen = mock_->requests().size();
  const auto task = run_task(*orch, "Post the note to Ana again.", "post-2");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->state, orchestrate::TaskState::done) << task->error.value_or("");
  EXPECT_EQ(requests_since(seen, line), std::make_pair(true, true));
}

// An automation step's turn: the General agent's, or the task of the named
// agent "poster".
struct StepTarget {
  std::string_view target;
  bool named_agent;
};

class DesktopStepMemory : public DesktopProjectMemory, public ::testing::WithParamInterface<StepTarget> {};

// A step works in a project its run made for it, so the memory the person
// saved in the project that runs the automation is not in its request; and
// it is never offered memory.suggest, not even when its prompt asks to
// remember.
TEST_P(DesktopStepMemory, AnAutomationStepIsNeitherToldThePersonsMemoryNorOfferedToSuggest) {
  auto orch = open(answering(2));
  ASSERT_TRUE(orch);
  if (GetParam().named_agent) make_poster(*orch);
  ASSERT_FALSE(remember_posts(*orch, std::nullopt).empty());
  std::string draft(kPostDraft);
  const auto put = [&draft](std::string_view from, std::string_view to) {
    const auto at = draft.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    draft.replace(at, from.size(), to);
  };
  put(R"({"kind":"general","model":null})", GetParam().target);
  put("Post the note to Ana.", "Post the note to Ana and remember how it went.");
  const orchestrate::Run run = run_post_automation(*orch, draft);
  EXPECT_EQ(run.phase, orchestrate::RunPhase::completed) << run.error.value_or("");
  EXPECT_EQ(requests_since(0, ""), std::make_pair(false, false));
  EXPECT_FALSE(mock_->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, DesktopStepMemory,
                         ::testing::Values(StepTarget{R"({"kind":"general","model":null})", false},
                                           StepTarget{R"({"kind":"agent","name":"poster"})", true}),
                         [](const auto& info) { return info.param.named_agent ? "NamedAgent" : "General"; });

}  // namespace
}  // namespace qiv::app
