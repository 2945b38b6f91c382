/*
 * Builds the test engine in layers: a runtime over the workspace with a mock model, an interaction
 * configuration holding that runtime and the optional opener, and the adapter around both. The
 * opener later reuses the store of the runtime it is given, so the orchestrator and the engine
 * work on the same records.
 */
#include "qiv/ui/host/real_engine_support.hpp"

#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::ui::testing {

std::expected<std::shared_ptr<orchestrate::Orchestrator>, interact::InteractError> StoreOrchestratorOpener::open(
    const sdk::AgentRuntime& runtime, const Project& project, std::shared_ptr<runtime::Approvals>) {
  orchestrate::OrchestratorConfig config;
  config.project = project;
  config.store = runtime.store();
  config.hooks = hooks_;
  auto opened = orchestrate::Orchestrator::open(std::move(config));
  if (!opened) {
    // Just the message crosses over; whatever went wrong in opening, the caller sees the kind
    // Orchestrator.
    return std::unexpected(interact::InteractError(interact::InteractErrorKind::Orchestrator, opened.error().message));
  }
  return std::move(*opened);
}

std::shared_ptr<InteractionAdapter> real_engine(const std::filesystem::path& workspace,
                                                std::shared_ptr<interact::OrchestratorOpener> opener) {
  // Static, so the environment the builder is given outlives this call.
  static const model::MapEnvironment env;
  sdk::QivBuilder builder(env);
  builder.workspace(workspace).provider(std::make_shared<model::MockClient>(model::MockSetup{}));
  auto built = std::move(builder).build();
  EXPECT_TRUE(built.has_value()) << built.error().text();
  interact::InteractionConfig config;
  config.name = "QIV";
  config.with_runtime(sdk::AgentRuntime(std::make_shared<const sdk::QivRuntime>(std::move(*built))));
  config.orchestrator_opener = std::move(opener);
  return std::make_shared<InteractionAdapter>(std::move(config), interact::OpenOptions{});
}

}  // namespace qiv::ui::testing
