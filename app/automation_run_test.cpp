// An automation through the desktop's own wiring: the opener's orchestrator
// on a real store, the scripted model behind its lane source, and the
// product's automation operations. A run's General step hands work to the
// automation's agent and gets the agent's file back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ranges>
#include <thread>

#include "app/builder.hpp"
#include "app/orchestrator_test_support.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/orchestrate/automation/authority_services.hpp"
#include "qiv/orchestrate/automation/run_admission.hpp"
#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/resources/product_automation_ops.hpp"
#include "qiv/ui/resources/product_work_ops.hpp"

namespace qiv::app {
namespace {

using orchestrate::Orchestrator;

using orchestrate::RunPhase;
using K = ui::ResourceOperationKind;

// A model that answers by the brief it is given rather than by the order of
// the asks: the writer's own step, the General step (which delegates and
// then reports) and the delegated task (which writes a file). While it
// answers it notes how many turn slots of the orchestrator are free.
class BriefedModel final : public model::ModelClient {
 public:
  // `paints`: the model says it makes pictures, as a model whose turns may
  // be given image.generate does.
  explicit BriefedModel(bool routes, bool paints = false) : routes_(routes), paints_(paints) {}

  struct Ask {
    std::string turn;  // "writer", "general", "child" or "other"
    std::size_t free_slots = 0;
    std::string roles;  // the request's messages, one letter each
    std::string said;   // the person's side of the request, message after message
    std::string system;
    std::vector<std::string> tools;  // the names of the tools offered
  };

  bool generates_images() const override { return paints_; }

  bool enforces_permissions() const override {
    ++routing_checks_;
    return routes_;
  }
  model::ReplyResult ask(std::string_view system, model::Messages messages, model::Tools tools,
                         std::stop_token) const override {
    // The latest message of the person's side that names a brief gives the
    // turn; a tool result after the brief's first telling means the turn's
    // call was answered.
    std::string turn = "other";
    for (const auto& m : messages | std::views::reverse) {
      if (m.role == model::ChatRole::user) turn = turn_of(m.content);
      if (turn != "other") break;
    }
    const auto told = std::ranges::find_if(messages, [&](const model::ChatMessage& m) {
      return m.role == model::ChatRole::user && turn_of(m.content) == turn;
    });
    const bool answered = turn != "other" && std::any_of(told, messages.end(), [](const model::ChatMessage& m) {
      return m.role == model::ChatRole::tool;
    });
    Semaphore* slots = slots_.load();
    std::string roles;
    std::string said;
    for (const auto& m : messages) {
      roles += model::ChatRole::user == m.role ? 'u' : model::ChatRole::tool == m.role ? 't' : 'a';
      if (m.role == model::ChatRole::user) said += m.content + "\n";
    }
    std::vector<std::string> offered;
    for (const auto& tool : tools) offered.push_back(tool.name);
    asks_.lock()->push_back(
        {turn, slots ? slots->available() : 0, roles, std::move(said), std::string(system), std::move(offered)});
    model::ModelReply reply;
    if (turn == "general" && !answered) {
      reply.tool_calls.push_back(
          {"d1", "agents.delegate", Json{{"to", "writer"}, {"objective", "[child] Save the notes as notes.md."}}});
    } else if (turn == "general") {
      reply.text = "The writer saved notes.md.";
    } else if (turn == "child" && !answered) {
      reply.tool_calls.push_back({"w1", "files.write", Json{{"path", "notes.md"}, {"text", "# Notes\n"}}});
    } else if (turn == "child") {
      reply.text = "Saved notes.md.";
    } else {
      reply.text = "Summary ready.";
    }
    return reply;
  }
  // A label is the provider, one blank, and the model.
  std::string label() const override { return "mock briefed"; }
  std::string spec() const override { return "mock:briefed"; }

  void watch(Semaphore& slots) { slots_.store(&slots); }
  std::vector<Ask> asks() const { return *asks_.lock(); }
  std::size_t routing_checks() const { return routing_checks_.load(); }

 private:
  static std::string turn_of(std::string_view brief) {
    for (std::string_view mark : {"[child]", "[general]", "[writer]"}) {
      if (brief.find(mark) != std::string_view::npos) return std::string(mark.substr(1, mark.size() - 2));
    }
    return "other";
  }

  const bool routes_;
  const bool paints_;
  mutable std::atomic<std::size_t> routing_checks_ = 0;
  std::atomic<Semaphore*> slots_ = nullptr;
  mutable Guarded<std::vector<Ask>> asks_{"briefed model asks"};
};

// A named agent's step, then a General step, with delegation and writes
// granted (live approval each time: the run is started by hand).
constexpr std::string_view kDraft = R"({"name":"Notes","trigger":{"kind":"manual"},"inputs":[],
  "steps":[{"id":"s1","name":"Summary","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"[writer] Summarise the week.","inputs":[]}},
           {"id":"s2","name":"Notes","action":{"kind":"agent","target":{"kind":"general","model":null},"prompt":"[general] Have the writer save the notes.","inputs":[]}}],
  "authority":{"actions":[
    {"action":"agents.delegate","inputs":{"to":{"kind":"free"},"objective":{"kind":"free"}},"unattended":false,"per_run":1,"quota":{"count":5,"window_ms":60000}},
    {"action":"files.write","inputs":{"path":{"kind":"free"},"text":{"kind":"free"}},"unattended":false,"per_run":1,"quota":{"count":5,"window_ms":60000}}],
   "max_calls":20,"max_mutations":4}})";

class DesktopAutomations : public ::testing::Test {
 protected:
  DesktopAutomations() {
    watchdog_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any cv;
      if (!cv.wait_for(lock, stop, std::chrono::seconds(90), [] { return false; })) give_up_.request_stop();
    });
  }

  // The desktop's orchestrator of the person's project over a runtime that
  // thinks with `model`, with the agent "writer" made.
  std::shared_ptr<Orchestrator> open(std::shared_ptr<BriefedModel> model, bool writer_draws = false) {
    model_ = std::move(model);
    sdk::QivBuilder builder;
    builder.workspace(dir_.path()).provider(model_).files(true).critic(false);
    runtime_ = ui::testing::built_runtime(builder);
    if (!runtime_) return nullptr;
    auto orch = open_personal(opener_, *runtime_, nullptr);
    if (!orch) return nullptr;
    model_->watch(orch->task_slots());
    make_note_writer(*orch, "writer", writer_draws);
    return orch;
  }

  // The automation saved as the page saves it: its id.
  std::string save(Orchestrator& orch) {
    auto draft = rec::read<orchestrate::Draft>(*parse_json(kDraft));
    EXPECT_TRUE(draft) << (draft ? "" : draft.error().message);
    if (!draft) return "";
    auto saved = ops_.save(orch, std::move(*draft), std::nullopt, Json{{"request", "save-notes"}});
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().full_text());
    return saved ? (*saved)["automation"].get<std::string>() : "";
  }

  // Live preflight lanes of the model layer.
  std::vector<std::string> preflight_lanes() const {
    std::vector<std::string> keys;
    for (const auto& lane : runtime_->runtime().lanes->snapshots()) {
      if (lane.lane.find("/automation/preflight/") != std::string::npos) keys.push_back(lane.lane);
    }
    return keys;
  }

  // Waits for the run to end, answering each question it asks with one
  // approval, as the person does from its work view; the actions approved.
  std::vector<std::string> approve_until_ended(Orchestrator& orch, const std::string& id, orchestrate::Run& ended) {
    std::vector<std::string> approved;
    ui::WorkItemOperations work;
    while (!give_up_.stop_requested()) {
      auto run = orchestrate::load_run(orch.store(), orch.project_id(), id);
      if (!run) {
        ADD_FAILURE() << run.error().full_text();
        break;
      }
      if (run->phase == RunPhase::completed || run->phase == RunPhase::failed ||
          run->phase == RunPhase::cancelled || run->phase == RunPhase::interrupted) {
        ended = std::move(*run);
        return approved;
      }
      for (const auto& [key, question] : run->questions) {
        if (question.decision) continue;
        auto answered = work.answer_run_question(orch, id, question.id, question.digest,
                                                 runtime::ApprovalDecision::allow_once);
        if (!answered) {
          ADD_FAILURE() << answered.error();
          return approved;
        }
        approved.push_back(question.action ? question.action->action : question.title);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the run did not end";
    return approved;
  }

  qiv::testing::TempDir dir_;
  std::shared_ptr<BriefedModel> model_;
  std::optional<sdk::AgentRuntime> runtime_;
  DevirirOrchestratorOpener opener_;
  ui::AutomationOperations ops_;
  std::stop_source give_up_;
  std::jthread watchdog_;
};

TEST_F(DesktopAutomations, AGeneralStepDelegatesToTheAgentAndNamesItsFiles) {
  auto orch = open(std::make_shared<BriefedModel>(true));
  ASSERT_TRUE(orch);
  const std::size_t idle_slots = orch->task_slots().available();
  const std::string automation = save(*orch);
  ASSERT_FALSE(automation.empty());

  // Preparing leases each step's model once, for the writer and for the
  // General step, asks both clients of each lease whether they route their
  // actions, and leaves no preflight lane behind.
  auto prepared = ops_.activation(*orch, K::automation_prepare, Json{{"automation", automation}, {"expected", 1}}, {});
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(model_->routing_checks(), 4u);
  EXPECT_EQ(print_json((*prepared)["selections"]["s1"]["model"]), "\"mock:briefed\"") << print_json(*prepared);
  EXPECT_EQ(print_json((*prepared)["selections"]["s2"]["model"]), "\"mock:briefed\"") << print_json(*prepared);
  EXPECT_TRUE(preflight_lanes().empty());

  orchestrate::ManualStart start{.previous = std::nullopt, .automation = automation, .expected = 1,
                                 .request = "start-notes", .inputs = {}};
  auto begun = ops_.start(*orch, K::automation_begin_start, start, {});
  ASSERT_TRUE(begun) << begun.error();
  auto started = ops_.start(*orch, K::automation_run, start, {});
  ASSERT_TRUE(started) << started.error();
  const std::string id = (*started)["id"].get<std::string>();
  orchestrate::Run run;
  const auto approved = approve_until_ended(*orch, id, run);
  std::string seen;
  for (const auto& ask : model_->asks()) seen += ask.turn + ":" + ask.roles + " ";
  ASSERT_EQ(run.phase, RunPhase::completed) << run.error.value_or("") << " asks " << seen;
  // Delegating only reads; the child's write waited for the person once.
  EXPECT_EQ(approved, (std::vector<std::string>{"files.write"}));
  EXPECT_TRUE(preflight_lanes().empty());

  // The child is the task of the delegating call, named by the run and the
  // call, and ran once.
  const std::string scope = run.steps.at(1).scope;
  auto calls = store::store_invocation_list(orch->store(), scope);
  ASSERT_TRUE(calls) << calls.error().full_text();
  std::vector<std::string> delegations;
  for (const auto& call : *calls) {
    if (call.action == "agents.delegate") delegations.push_back(call.id);
  }
  ASSERT_EQ(delegations.size(), 1u);
  const std::string child = "t-" + blake3_hex(id + "/" + delegations[0]);
  auto stored = store::store_record_get(orch->store(), orchestrate::kTaskRecordKind, child);
  ASSERT_TRUE(stored && *stored) << child;
  auto task = orchestrate::TaskRecord::read_json(**stored);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->state, orchestrate::TaskState::done) << task->error.value_or("");
  EXPECT_EQ(task->result, "Saved notes.md.");
  EXPECT_EQ(task->run, id);

  const auto asks = model_->asks();
  const auto of = [&](std::string_view turn) {
    std::vector<std::size_t> free;
    for (const auto& ask : asks) {
      if (ask.turn == turn) free.push_back(ask.free_slots);
    }
    return free;
  };
  // The writer's own step asked too (its short answer is asked once more).
  EXPECT_FALSE(of("writer").empty());
  EXPECT_EQ(of("general").size(), 2u);
  EXPECT_EQ(of("other").size(), 0u);
  // One turn of the child: its write, then its answer. The General step's
  // turn holds a slot while it thinks and gives it back while its child
  // runs: the child's turn is the only one holding a slot then.
  const auto general = of("general");
  const auto delegated = of("child");
  ASSERT_EQ(delegated.size(), 2u);
  EXPECT_LE(general[0], idle_slots - 1);
  for (std::size_t free : delegated) EXPECT_EQ(free, idle_slots - 1);

  // The step's output is its answer and the child's file.
  const auto& output = run.steps.at(1).output;
  ASSERT_TRUE(output);
  EXPECT_EQ(output->text, "The writer saved notes.md.");
  std::string seen_calls;
  for (const auto& call : *calls)
    seen_calls += call.action + " " + std::to_string(static_cast<int>(call.status)) + " " + print_json(call.output) + " " + call.error.value_or("") + "\n";
  ASSERT_EQ(output->files.size(), 1u) << print_json(rec::write_value(*output)) << "\nchild outputs "
                                      << print_json(rec::write_value(task->outputs)) << "\ncalls\n" << seen_calls;
  EXPECT_EQ(output->files[0].name, "notes.md");
}

// Each kind of an agent's turn through the desktop's wiring, on a model
// that makes pictures: a person's chat with the agent, a task given to it,
// its automation step and the task delegated from a General step, and the
// General step itself. The diagram tools follow the agent's own setting in
// every kind; the picture tool and the goal boards belong to the person's
// chat with the project, so none of these turns is offered them.
TEST_F(DesktopAutomations, EachKindOfAgentTurnIsOfferedTheDiagramToolsByTheAgentsSettingAlone) {
  auto orch = open(std::make_shared<BriefedModel>(true, true), true);
  ASSERT_TRUE(orch);
  make_note_writer(*orch, "plain", false);
  for (const auto* agent : {"writer", "plain"}) {
    for (const bool person : {true, false}) {
      orchestrate::TaskSpec spec;
      spec.objective = std::string(person ? "#chat-" : "#task-") + agent + " Say hello.";
      spec.person = person;
      auto id = orchestrate::create_task_for_agent(*orch, agent, std::move(spec),
                                                   orchestrate::Origin{orchestrate::ExternalOrigin{}}, std::nullopt,
                                                   std::nullopt);
      ASSERT_TRUE(id) << id.error().full_text();
      ASSERT_TRUE(orch->hooks()->dispatch_ready(*orch, *id));
      auto end = orchestrate::wait_task_end(*orch, *id, give_up_.get_token());
      ASSERT_TRUE(end) << end.error().full_text();
      EXPECT_EQ(end->state, orchestrate::TaskState::done) << end->error.value_or("");
    }
  }
  const std::string automation = save(*orch);
  ASSERT_FALSE(automation.empty());
  ASSERT_TRUE(ops_.activation(*orch, K::automation_prepare, Json{{"automation", automation}, {"expected", 1}}, {}));
  orchestrate::ManualStart start{.previous = std::nullopt, .automation = automation, .expected = 1,
                                 .request = "start-notes", .inputs = {}};
  ASSERT_TRUE(ops_.start(*orch, K::automation_begin_start, start, {}));
  auto started = ops_.start(*orch, K::automation_run, start, {});
  ASSERT_TRUE(started) << started.error();
  orchestrate::Run run;
  approve_until_ended(*orch, (*started)["id"].get<std::string>(), run);
  ASSERT_EQ(run.phase, RunPhase::completed) << run.error.value_or("");

  const auto asks = model_->asks();
  struct Kind {
    std::string_view mark;  // in the person's side of the turn's first request
    bool diagrams;
  };
  for (const Kind& kind : {Kind{"#chat-writer", true}, Kind{"#task-writer", true}, Kind{"[writer]", true},
                           Kind{"[child]", true}, Kind{"#chat-plain", false}, Kind{"#task-plain", false},
                           Kind{"[general]", false}}) {
    const auto first = std::ranges::find_if(asks, [&](const auto& ask) { return ask.said.find(kind.mark) != std::string::npos; });
    ASSERT_NE(first, asks.end()) << kind.mark << " never reached the model";
    const auto& ask = *first;
    std::string names;
    for (const auto& name : ask.tools) names += name + " ";
    // Offered up front, or named in the turn's index of actions to load.
    const auto reaches = [&](std::string_view name) {
      return std::ranges::find(ask.tools, name) != ask.tools.end() || ask.system.find(name) != std::string::npos;
    };
    EXPECT_EQ(std::ranges::find(ask.tools, "diagram.create") != ask.tools.end(), kind.diagrams) << kind.mark << ": " << names;
    EXPECT_EQ(reaches("diagram.read"), kind.diagrams) << kind.mark << ": " << names;
    EXPECT_FALSE(reaches("image.generate")) << kind.mark << ": " << names;
    for (std::string_view board : {"board.list", "board.add", "board.update"}) {
      EXPECT_FALSE(reaches(board)) << kind.mark << ": " << names;
    }
    // The turn does reach its other tools: the files the runtime gives.
    EXPECT_TRUE(reaches("files.write")) << kind.mark << ": " << names;
  }
}

TEST_F(DesktopAutomations, AModelThatActsOnItsOwnIsRefusedAndItsLeaseReleased) {
  auto orch = open(std::make_shared<BriefedModel>(false));
  ASSERT_TRUE(orch);
  const std::string automation = save(*orch);
  ASSERT_FALSE(automation.empty());
  auto prepared = ops_.activation(*orch, K::automation_prepare, Json{{"automation", automation}, {"expected", 1}}, {});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), orchestrate::kUnroutedModel);
  // The first lease was refused and given back; no other was taken.
  EXPECT_EQ(model_->routing_checks(), 1u);
  EXPECT_TRUE(preflight_lanes().empty());
  EXPECT_TRUE(model_->asks().empty());
}

}  // namespace
}  // namespace qiv::app
