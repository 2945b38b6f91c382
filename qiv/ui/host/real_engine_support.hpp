// The real interaction engine of tests: a runtime in a temporary folder
// whose model is a mock client answering nothing, served to the host through
// the InteractionAdapter. With an opener, each project's chats reach the
// orchestrator it opens. The bodies are in real_engine_test_support.cpp.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/orchestrator_fwd.hpp"
#include "qiv/ui/host/interaction_adapter.hpp"

namespace qiv::ui::testing {

// Opens each project's orchestrator over the store alone, with the given
// opening hooks (none: an orchestrator that loads nothing stored).
class StoreOrchestratorOpener final : public interact::OrchestratorOpener {
 public:
  explicit StoreOrchestratorOpener(std::shared_ptr<const orchestrate::OpeningHooks> hooks = nullptr)
      : hooks_(std::move(hooks)) {}
  std::expected<std::shared_ptr<orchestrate::Orchestrator>, interact::InteractError> open(
      const sdk::AgentRuntime& runtime, const Project& project, std::shared_ptr<runtime::Approvals>) override;

 private:
  std::shared_ptr<const orchestrate::OpeningHooks> hooks_;
};

std::shared_ptr<InteractionAdapter> real_engine(const std::filesystem::path& workspace,
                                                std::shared_ptr<interact::OrchestratorOpener> opener = nullptr);

}  // namespace qiv::ui::testing
