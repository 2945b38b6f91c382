/*
 * Builds engines, hosts and orchestrators for tests through the real runtime builder, with a mock
 * model client wherever the caller gives none. The helpers that make an engine fill a builder and
 * pass it to engine_of, which builds the runtime and hands it to engine_on; the host helpers then
 * put that engine in the host options and open the host. An orchestrator reaches the engine either
 * through an opener or ready made in the configuration. A runtime, host or demo orchestrator that
 * cannot be made is a test failure and an empty result.
 */
#include "qiv/ui/dispatch/real_engine_support.hpp"

#include <gtest/gtest.h>

#include "qiv/interact/interaction/registry.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/task_worker.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/turns/approvals.hpp"

namespace qiv::ui::testing {
namespace {

using Opened = std::expected<std::shared_ptr<orchestrate::Orchestrator>, interact::InteractError>;

// Opens the orchestrator and turns a failure into the error type the openers must return: the kind
// becomes Orchestrator and only the message is carried over.
Opened open_orchestrator(orchestrate::OrchestratorConfig config) {
  auto opened = orchestrate::Orchestrator::open(std::move(config));
  if (!opened) {
    return std::unexpected(interact::InteractError(interact::InteractErrorKind::Orchestrator, opened.error().message));
  }
  return std::move(*opened);
}

// Opens each orchestrator on the runtime's own store, so it works on the same records as the
// engine. The hooks and models are shared by pointer and copied at each open, so one opener can
// serve several projects; the approvals argument is not used.
class StoreOrchestratorOpener final : public interact::OrchestratorOpener {
 public:
  StoreOrchestratorOpener(std::shared_ptr<const orchestrate::OpeningHooks> hooks,
                          std::shared_ptr<orchestrate::CapacitySource> models)
      : hooks_(std::move(hooks)), models_(std::move(models)) {}

  Opened open(const sdk::AgentRuntime& runtime, const Project& project, std::shared_ptr<runtime::Approvals>) override {
    orchestrate::OrchestratorConfig config;
    config.project = project;
    config.store = runtime.store();
    config.schedule_tools = orchestrate::testing::agent_schedule_tools();
    config.hooks = hooks_;
    if (models_) config.models = models_;
    return open_orchestrator(std::move(config));
  }

 private:
  std::shared_ptr<const orchestrate::OpeningHooks> hooks_;
  std::shared_ptr<orchestrate::CapacitySource> models_;
};

// Opens each orchestrator with a task worker of its own, while the threads belong to the caller:
// the set is held by reference and has to outlive this opener and what runs on it.
class TaskWorkerOpener final : public interact::OrchestratorOpener {
 public:
  TaskWorkerOpener(ThreadSet& threads, orchestrate::TurnRunner turn) : threads_(threads), turn_(std::move(turn)) {}

  Opened open(const sdk::AgentRuntime& runtime, const Project& project, std::shared_ptr<runtime::Approvals>) override {
    orchestrate::TaskRunServices run;
    // Copied, not moved, because open can be called again for another project and needs the runner
    // then too.
    run.turn = turn_;
    orchestrate::OpeningHooks hooks;
    hooks.load = orchestrate::load_records;
    // The load hook is set before this call, since the hooks are moved in and only the returned
    // ones go into the configuration.
    hooks = orchestrate::with_task_worker(std::move(hooks), std::make_shared<orchestrate::TaskWorker>(threads_, run));
    orchestrate::OrchestratorConfig config;
    config.project = project;
    config.store = runtime.store();
    config.schedule_tools = orchestrate::testing::agent_schedule_tools();
    config.threads = &threads_;
    config.hooks = std::make_shared<const orchestrate::OpeningHooks>(std::move(hooks));
    config.models = std::make_shared<orchestrate::testing::ClientModels>();
    return open_orchestrator(std::move(config));
  }

 private:
  ThreadSet& threads_;
  const orchestrate::TurnRunner turn_;
};

// The engine on the runtime `builder` builds, once `adjust` has added to its
// configuration; null, with a failure, when it cannot be built.
std::shared_ptr<InteractionEngine> engine_of(
    sdk::QivBuilder& builder, std::shared_ptr<interact::OrchestratorOpener> opener,
    const std::function<void(interact::InteractionConfig&)>& adjust = {}, interact::OpenOptions options = {}) {
  auto runtime = built_runtime(builder);
  if (!runtime) return nullptr;
  return engine_on(std::move(*runtime), std::move(options), [&](interact::InteractionConfig& config) {
    // The opener goes in before adjust runs, so adjust can still replace it. Moving out of the
    // captured opener works because engine_on calls this once, before it returns.
    config.orchestrator_opener = std::move(opener);
    if (adjust) adjust(config);
  });
}

}  // namespace

std::optional<sdk::AgentRuntime> built_runtime(sdk::QivBuilder& builder) {
  // build is called on an rvalue, so the builder is spent afterwards and must not be built from
  // again.
  auto built = std::move(builder).build();
  // The text after the check is evaluated only when the check fails, so error() is not reached for
  // a built runtime. EXPECT does not leave the function, hence the return below.
  EXPECT_TRUE(built.has_value()) << built.error().text();
  if (!built) return std::nullopt;
  return sdk::AgentRuntime(std::make_shared<const sdk::QivRuntime>(std::move(*built)));
}

std::shared_ptr<InteractionEngine> engine_on(sdk::AgentRuntime runtime, interact::OpenOptions options,
                                              const std::function<void(interact::InteractionConfig&)>& adjust) {
  interact::InteractionConfig config;
  config.name = "QIV";
  config.with_runtime(std::move(runtime));
  // Runs after the name and runtime are set, so adjust can read config.runtime, as
  // demo_orchestrator does, or override either.
  if (adjust) adjust(config);
  return std::make_shared<InteractionEngine>(std::move(config), std::move(options));
}

std::shared_ptr<interact::OrchestratorOpener> store_orchestrator_opener(
    std::shared_ptr<const orchestrate::OpeningHooks> hooks, std::shared_ptr<orchestrate::CapacitySource> models) {
  return std::make_shared<StoreOrchestratorOpener>(std::move(hooks), std::move(models));
}

std::shared_ptr<interact::OrchestratorOpener> task_worker_opener(ThreadSet& threads, orchestrate::TurnRunner turn) {
  return std::make_shared<TaskWorkerOpener>(threads, std::move(turn));
}

std::shared_ptr<InteractionEngine> real_engine(const std::filesystem::path& workspace,
                                                std::shared_ptr<interact::OrchestratorOpener> opener) {
  // static, so the environment stays alive after the function returns, as the engine does.
  static const model::MapEnvironment env;
  sdk::QivBuilder builder(env);
  builder.workspace(workspace).provider(std::make_shared<model::MockClient>(model::MockSetup{}));
  return engine_of(builder, std::move(opener));
}

std::shared_ptr<InteractionEngine> stored_session_engine(const std::filesystem::path& home, const std::string& session,
                                                          std::shared_ptr<orchestrate::Orchestrator> orchestrator) {
  static const model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"}};
  sdk::QivBuilder builder(env);
  builder.workspace(home).provider(std::make_shared<model::MockClient>(model::MockSetup{}));
  interact::OpenOptions options;
  options.session = session;
  // There is no opener here: the lambda puts the given orchestrator, null or not, straight into
  // the configuration, after engine_of has set the null opener.
  return engine_of(
      builder, nullptr, [&](interact::InteractionConfig& config) { config.orchestrator = std::move(orchestrator); },
      std::move(options));
}

std::shared_ptr<Host> open_real_host(const std::filesystem::path& workspace, RealHostSetup setup) {
  static const model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"}};
  if (!setup.model) setup.model = std::make_shared<model::MockClient>(model::MockSetup{});
  sdk::QivBuilder builder(env);
  builder.workspace(workspace).provider(std::move(setup.model));
  if (setup.adapter) builder.adapter(std::move(setup.adapter));
  if (setup.lanes) builder.lane_table(std::move(setup.lanes));
  builder.critic(false).planner(false);
  auto engine = engine_of(builder, std::move(setup.opener));
  if (!engine) return nullptr;

  HostOptions options;
  options.engine = std::move(engine);
  options.chat_opened = forward_chat_approvals();
  options.turn_services = std::move(setup.services);
  auto opened = Host::open(with_host_defaults(std::move(options)), {});
  EXPECT_TRUE(opened.has_value()) << opened.error();
  return opened ? opened->host : nullptr;
}

std::shared_ptr<Host> open_engine_host(const std::filesystem::path& workspace, const EngineAdjust& adjust,
                                       model::SharedClient model) {
  static const model::MapEnvironment env;
  sdk::QivBuilder builder(env);
  if (!model) model = std::make_shared<model::MockClient>(model::MockSetup{});
  builder.workspace(workspace).provider(std::move(model));
  HostOptions options;
  options.dispatcher = method_dispatcher();
  // adjust sees the options with the dispatcher already set and may replace it, but the engine is
  // still missing: it is put in after engine_of returns, over whatever adjust left there.
  auto engine = engine_of(builder, nullptr, [&](interact::InteractionConfig& config) {
    if (adjust) adjust(config, options);
  });
  if (!engine) return nullptr;
  options.engine = std::move(engine);
  auto opened = Host::open(with_host_defaults(std::move(options)), {});
  EXPECT_TRUE(opened.has_value()) << opened.error();
  return opened ? opened->host : nullptr;
}

// Needs config.runtime to be set, so it belongs in an adjust callback. It makes the project "demo"
// on that runtime and gives the same orchestrator to the configuration and to the caller.
std::shared_ptr<orchestrate::Orchestrator> demo_orchestrator(interact::InteractionConfig& config) {
  const sdk::AgentRuntime& runtime = *config.runtime;
  auto made = runtime.create_project("demo", "");
  EXPECT_TRUE(made) << made.error().message();
  if (!made) return nullptr;
  orchestrate::OrchestratorConfig orch;
  orch.project = *made;
  orch.store = runtime.store();
  orch.schedule_tools = orchestrate::testing::agent_schedule_tools();
  orch.models = std::make_shared<orchestrate::testing::ScriptedModels>();
  auto opened = orchestrate::Orchestrator::open(std::move(orch));
  EXPECT_TRUE(opened) << opened.error().message;
  if (!opened) return nullptr;
  // The configuration takes its copy of the pointer first; after the move below opened holds null.
  config.orchestrator = *opened;
  return std::move(*opened);
}

std::shared_ptr<model::LaneTable> engine_lanes(ChatSession& session) {
  return session.engine().runtime().runtime().lanes;
}

void add_engine_turn(ChatSession& session) {
  session.engine().keep_turn({});
}

void set_engine_last_request(ChatSession& session, const runtime::ContextReport& report) {
  session.engine().last_request() = report;
}

std::vector<KeyHint> engine_key_hints(ChatSession& session) {
  return session.key_hints();
}

std::optional<std::string> engine_time_zone(ChatSession& session) {
  return session.engine().time_zone();
}

SessionRecord& engine_session_record(ChatSession& session) {
  return session.engine().session_mut();
}

}  // namespace qiv::ui::testing
