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
#include "qiv/core/digest.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/orchestrate/automation/authority_services.hpp"
#include "qiv/orchestrate/automation/run_admission.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/resources/product_automation_ops.hpp"
#include "qiv/ui/resources/product_work_ops.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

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
  explicit BriefedModel(bool routes) : routes_(routes) {}

  struct Ask {
    std::string turn;  // "writer", "general", "child" or "other"
    std::size_t free_slots = 0;
    std::string roles;  // the request's messages, one letter each
  };

  bool enforces_permissions() const override {
    ++routing_checks_;
    return routes_;
  }
  model::ReplyResult ask(std::string_view, model::Messages messages, model::Tools,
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
    for (const auto& m : messages) roles += model::ChatRole::user == m.role ? 'u' : model::ChatRole::tool == m.role ? 't' : 'a';
    asks_.lock()->push_back({turn, slots ? slots->available() : 0, roles});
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
  std::string label() const override { return "briefed model"; }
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
  std::shared_ptr<Orchestrator> open(std::shared_ptr<BriefedModel> model) {
    model_ = std::move(model);
    sdk::QivBuilder builder;
    builder.workspace(dir_.path()).provider(model_).files(true).critic(false);
    auto built = std::move(builder).build();
    EXPECT_TRUE(built) << built.error().text();
    if (!built) return nullptr;
    runtime_.emplace(std::make_shared<const sdk::QivRuntime>(std::move(*built)));
    auto project = PersonalProjectChooser().open(*runtime_);
    EXPECT_TRUE(project);
    if (!project) return nullptr;
    auto opened = opener_.open(*runtime_, *project, nullptr);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    if (!opened) return nullptr;
    auto orch = *opened;
    model_->watch(orch->task_slots());
    auto held = orch->agent_tool_lock().acquire({});
    EXPECT_TRUE(held);
    orchestrate::AgentSpec writer;
    writer.name = "writer";
    writer.role = "writes short notes";
    auto made = orchestrate::spawn_agent(*orch, std::move(writer));
    EXPECT_TRUE(made) << (made ? "" : made.error().full_text());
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
  // General step, and leaves no preflight lane behind.
  auto prepared = ops_.activation(*orch, K::automation_prepare, Json{{"automation", automation}, {"expected", 1}}, {});
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(model_->routing_checks(), 2u);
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
