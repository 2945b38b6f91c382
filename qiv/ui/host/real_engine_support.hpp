// The real interaction engine of tests: a runtime in a temporary folder
// whose model is a mock client answering nothing, served to the host through
// the InteractionAdapter. With an opener, each project's chats reach the
// orchestrator it opens.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/ui/host/interaction_adapter.hpp"

namespace qiv::ui::testing {

// Opens each project's orchestrator over the store alone, with the given
// opening hooks (none: an orchestrator that loads nothing stored).
class StoreOrchestratorOpener final : public interact::OrchestratorOpener {
 public:
  explicit StoreOrchestratorOpener(std::shared_ptr<const orchestrate::OpeningHooks> hooks = nullptr)
      : hooks_(std::move(hooks)) {}
  std::expected<std::shared_ptr<orchestrate::Orchestrator>, interact::InteractError> open(
      const sdk::AgentRuntime& runtime, const Project& project, std::shared_ptr<runtime::Approvals>) override {
    orchestrate::OrchestratorConfig config;
    config.project = project;
    config.store = runtime.store();
    config.hooks = hooks_;
    auto opened = orchestrate::Orchestrator::open(std::move(config));
    if (!opened) {
      return std::unexpected(interact::InteractError(interact::InteractErrorKind::Orchestrator, opened.error().message));
    }
    return std::move(*opened);
  }

 private:
  std::shared_ptr<const orchestrate::OpeningHooks> hooks_;
};

inline std::shared_ptr<InteractionAdapter> real_engine(
    const std::filesystem::path& workspace, std::shared_ptr<interact::OrchestratorOpener> opener = nullptr) {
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
