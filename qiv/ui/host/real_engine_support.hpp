// The real interaction engine of tests: a runtime in a temporary folder
// whose model is a mock client answering nothing, served to the host through
// the InteractionAdapter. With an opener, each project's chats reach the
// orchestrator it opens.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "qiv/model/mock.hpp"
#include "qiv/ui/host/interaction_adapter.hpp"

namespace qiv::ui::testing {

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
