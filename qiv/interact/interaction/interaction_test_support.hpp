// Shared pieces of the interaction core's tests: a runtime over a store in a
// temporary folder, an orchestrator opener that counts its openings, and
// stored work.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qiv/core/oneshot.hpp"
#include "qiv/interact/interaction/registry.hpp"
#include "qiv/interact/interaction/runtime_test_support.hpp"
#include "qiv/orchestrate/records/task_state.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact::testing {

// Opens real orchestrators (no background threads) and counts the openings
// per project; `hold` makes an opening wait until released.
class CountingOpener final : public OrchestratorOpener {
 public:
  [[nodiscard]] std::expected<std::shared_ptr<orchestrate::Orchestrator>, InteractError> open(
      const sdk::AgentRuntime& runtime, const Project& project, std::shared_ptr<runtime::Approvals>) override;

  int opened(const std::string& project);
  std::map<std::string, int> all();

  std::shared_ptr<Completion> hold;
  std::optional<std::string> fail_with;

 private:
  std::mutex mutex_;
  std::map<std::string, int> opened_;
};

Project stored_project(const sdk::AgentRuntime& runtime, std::string name);

void store_schedule(store::Store& store, const std::string& project, const std::string& id);

void store_task(store::Store& store, const std::string& project, const std::string& id, orchestrate::TaskState state);

}  // namespace qiv::interact::testing
