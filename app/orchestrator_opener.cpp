// The desktop's orchestrator of a project: the turns, runs, schedules and
// settling its tasks need, over the runtime the program built.
#include "app/builder.hpp"

#include <mutex>

#include "app/agent_programs.hpp"
#include "qiv/core/log.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/orchestrate/agent_tools/chat_tools.hpp"
#include "qiv/orchestrate/agent_tools/result_texts.hpp"
#include "qiv/orchestrate/automation/agent_steps.hpp"
#include "qiv/orchestrate/automation/result_delivery.hpp"
#include "qiv/orchestrate/automation/run_admission.hpp"
#include "qiv/orchestrate/automation/run_driver.hpp"
#include "qiv/orchestrate/automation/run_settlement.hpp"
#include "qiv/orchestrate/execution/outcome_watch.hpp"
#include "qiv/orchestrate/execution/program_work.hpp"
#include "qiv/orchestrate/execution/conversation_checks.hpp"
#include "qiv/orchestrate/execution/lane_model_source.hpp"
#include "qiv/orchestrate/execution/task_worker.hpp"
#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/orchestrate/general/work_results.hpp"
#include "qiv/orchestrate/ops/task_turn_parts.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/settling.hpp"
#include "qiv/runtime/harness/model_step.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/sdk/turn_preparation.hpp"
#include "qiv/tools/diagram/tools.hpp"
#include "qiv/orchestrate/admission/admit.hpp"

namespace qiv::app {

DevirirOrchestratorOpener::DevirirOrchestratorOpener(std::string default_model)
    : default_model_(std::move(default_model)) {}

DevirirOrchestratorOpener::~DevirirOrchestratorOpener() {
  // Runs see the runtime stopping and put their tasks back; only then are
  // their threads joined.
  stopping_->cancel();
  std::vector<std::shared_ptr<orchestrate::TaskWorker>> workers;
  {
    std::lock_guard lock(workers_mutex_);
    for (const auto& weak : workers_) {
      if (auto worker = weak.lock()) workers.push_back(std::move(worker));
    }
  }
  for (const auto& worker : workers) worker->interrupt_runs();
  threads_.shutdown();
}

std::expected<std::shared_ptr<orchestrate::Orchestrator>, interact::InteractError> DevirirOrchestratorOpener::open(
    const sdk::AgentRuntime& runtime, const Project& project, std::shared_ptr<runtime::Approvals> approvals) {
  const sdk::QivRuntime& qiv = runtime.runtime();
  std::string default_model = default_model_;
  if (default_model.empty() && runtime.model()) default_model = runtime.model()->spec();

  // A task's turn: the runtime's action engine, its model the agent's lane.
  auto turn = std::make_shared<orchestrate::TaskTurnConfig>();
  turn->engine = qiv.engine();
  // Task turns and General's step turns speak as the desktop.
  turn->prompts = desktop_agent_config().prompts;
  // A task's or a step's request carries the project's memories; an outside
  // effect its turn could not confirm is its answer, in the effect's own
  // words.
  turn->services = runtime::harness::store_turn_services(runtime.store());
  turn->runtime_stop = stopping_;
  // The agents tools' results read as short texts naming their tasks.
  turn->prompts.distill.handlers.push_back(orchestrate::agent_tool_result_presenter());
  // The runtime's harness configuration, and the presenters of the turn
  // tools its agents take (below).
  sdk::turn_prompts_apply(qiv.harness, turn->prompts);
  for (const auto& provider : qiv.turn_tools) {
    if (auto presenter = provider->turn_handler("")) turn->prompts.distill.handlers.push_back(std::move(presenter));
  }
  turn->approvals = approvals;
  turn->diagrams = std::make_shared<tools::DiagramTools>();
  turn->skill_folders = qiv.skill_folders;
  orchestrate::with_task_turn_parts(*turn);
  std::shared_ptr<orchestrate::AgentPrograms> program_registry;
  {
    // The runtime's agent programs (none without its workers): an agent
    // naming another one is refused with "`agent:<program>` names nothing
    // this app can run" when it is made, admitted or prepared for an
    // automation.
    std::lock_guard lock(workers_mutex_);
    if (!programs_) {
      const orchestrate::ProgramLookup lookup = agent_program_lookup(qiv.workers, qiv.changes_without_asking);
      programs_ = std::make_shared<orchestrate::ProgramWork>(qiv.engine(), lookup);
      program_registry_ = std::make_shared<orchestrate::LookupPrograms>(lookup);
    }
    turn->programs = programs_;
    program_registry = program_registry_;
  }

  orchestrate::TaskRunServices run;
  run.turn = orchestrate::harness_turn_runner(turn);
  run.runtime_stop = stopping_;
  auto schedules = std::make_shared<orchestrate::ScheduleDispatchServices>(orchestrate::schedule_dispatch_services());
  orchestrate::with_automation_admission(*schedules);
  // Admitted automation runs are claimed and driven on the opener's threads.
  orchestrate::RunDriverServices driving;
  // General's steps take their turns on the same engine, prompts and
  // services as tasks; finished runs report into their conversations.
  driving.agent_steps = std::make_shared<orchestrate::TaskAgentSteps>(
      system_clock(), std::chrono::milliseconds(50), std::make_shared<orchestrate::GeneralStepTurns>(
          turn, std::chrono::milliseconds(100), runtime::harness::client_enforces_permissions));
  driving.deliver_reports = orchestrate::automation_result_deliver;
  auto drivers = std::make_shared<orchestrate::RunDrivers>(threads_, std::move(driving));
  orchestrate::with_run_drivers(*schedules, drivers);
  run.schedules = schedules;
  orchestrate::ReadyTaskServices ready;
  ready.programs = turn->programs;
  ready.close_interrupted_calls = orchestrate::check_interrupted_task_calls;
  ready.record_outputs = [](orchestrate::Orchestrator& orch,
                            std::string_view task) -> std::expected<void, orchestrate::OrchError> {
    QIV_TRY(orchestrate::refresh_task_outputs(orch, task));
    return {};
  };
  auto worker = std::make_shared<orchestrate::TaskWorker>(threads_, run, std::move(ready));
  {
    std::lock_guard lock(workers_mutex_);
    std::erase_if(workers_, [](const auto& weak) { return weak.expired(); });
    workers_.push_back(worker);
  }

  orchestrate::OpeningHooks hooks;
  hooks.load = orchestrate::load_records;
  hooks.maintain = orchestrate::maintain_capacity;
  hooks = orchestrate::with_schedule_dispatch(std::move(hooks), schedules);
  hooks = orchestrate::with_task_worker(std::move(hooks), std::move(worker));
  hooks.settle_run = [drivers](orchestrate::Orchestrator& orch,
                               const std::string& run) -> std::expected<void, orchestrate::OrchError> {
    QIV_TRY(drivers->settle(orch, run));
    return {};
  };
  hooks = orchestrate::with_run_settlement(std::move(hooks), std::move(drivers));
  hooks = orchestrate::with_work_settling(std::move(hooks));
  // A General turn cut off by the last stop settles its work item now.
  hooks = orchestrate::with_general_results(std::move(hooks));
  // Outcomes of tasks that ended unreported before the last stop reach their
  // chats at the opening.
  hooks.post_task_outcome = [](orchestrate::Orchestrator& orch, const std::string& task) {
    orchestrate::post_task_outcome_by_id(orch, task);
  };

  orchestrate::OrchestratorConfig config;
  config.project = project;
  config.store = runtime.store();
  config.threads = &threads_;
  config.hooks = std::make_shared<const orchestrate::OpeningHooks>(std::move(hooks));
  // The lane table serves the command-line model accounts; every other
  // model of a work conversation is asked directly, the runtime's own
  // client for the default.
  auto models = std::make_shared<orchestrate::LaneModelSource>(qiv.lanes, default_model);
  models->serve_unlaned([client = runtime.model(), default_model](
                            const std::string& spec) -> std::expected<model::SharedClient, orchestrate::OrchError> {
    if (spec == default_model && client) return client;
    const auto parts = model::provider_factory().split(spec, "");
    auto made = model::provider_factory().create(parts.provider,
                                                 parts.model.empty() ? std::nullopt : std::optional(parts.model));
    if (!made) return std::unexpected(orchestrate::orch_provider_error(made.error().message));
    return model::SharedClient(std::move(*made));
  });
  // Agents that name no model, or name the runtime's own, think with the
  // runtime's fast and strong pair, which --model or the environment made;
  // where the chat that opened this orchestrator chose another model, that
  // model serves both roles, as any model an agent names does.
  orchestrate::ModelAccessConfig agent_models;
  agent_models.router = runtime.model() && runtime.model() != qiv.router->current().strong
                            ? runtime::ModelRouter::create({runtime.model(), runtime.model()})
                            : qiv.router;
  models->agent_models(std::move(agent_models));
  // A chosen model of a new agent is checked against the Models view's rows.
  models->read_backends(std::make_shared<orchestrate::ModelsViewRows>());
  config.schedule_tools = orchestrate::agents_schedule_services(*schedules);
  config.models = std::move(models);
  config.engine = qiv.engine();
  config.programs = std::move(program_registry);
  config.approvals = std::move(approvals);
  config.runtime_stop = stopping_;
  config.profiles.push_back(orchestrate::AgentProfile{std::string(orchestrate::kCoordinatorProfile), "",
                                                      coordinator_settings_build()});
  config.input_checks = std::make_shared<orchestrate::AgentConversationChecks>(runtime.store());
  // Agent turns take the runtime's step limit, context budget, planner and
  // critic where an agent names none, and its turn tools.
  auto& agents = config.agent_settings;
  agents.base_settings.instructions = turn->prompts.instructions;
  agents.planner_default = qiv.planner;
  agents.critic_default = qiv.critic;
  agents.turn_limit = qiv.context_budget;
  agents.turn_width = qiv.max_steps;
  for (const auto& provider : qiv.turn_tools) {
    agents.tool_providers.push_back([provider](std::string_view owner) { return provider->turn_adapter(owner); });
  }
  for (const auto& tools : qiv.engine()->per_agent_tools()) {
    agents.owner_releases.push_back([tools](std::string_view owner, std::stop_token stop) {
      if (auto released = tools->release(owner, std::move(stop)); !released) {
        log::warn("qiv_app", "a finished task's tools did not let go",
                  {{"owner", std::string(owner)}, {"error", released.error()}});
      }
    });
  }
  auto opened = orchestrate::Orchestrator::open(std::move(config));
  if (!opened) {
    return std::unexpected(interact::InteractError(interact::InteractErrorKind::Orchestrator, opened.error().message));
  }
  return std::move(*opened);
}

}  // namespace qiv::app
