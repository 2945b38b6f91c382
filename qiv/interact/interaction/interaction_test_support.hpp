// Shared pieces of the interaction core's tests: a runtime over a store in a
// temporary folder, an orchestrator opener that counts its openings, and
// stored work.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qiv/core/oneshot.hpp"
#include "qiv/interact/interaction/registry.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/sdk/agent_runtime.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact::testing {

inline std::shared_ptr<const sdk::QivRuntime> runtime_in(const std::filesystem::path& folder) {
  static const model::MapEnvironment env;
  sdk::QivBuilder builder(env);
  builder.workspace(folder).provider(std::make_shared<model::MockClient>(model::MockSetup{}));
  auto built = std::move(builder).build();
  EXPECT_TRUE(built.has_value()) << built.error().text();
  return std::make_shared<const sdk::QivRuntime>(std::move(*built));
}

// Opens real orchestrators (no background threads) and counts the openings
// per project; `hold` makes an opening wait until released.
class CountingOpener final : public OrchestratorOpener {
 public:
  std::expected<std::shared_ptr<orchestrate::Orchestrator>, InteractError> open(
      const sdk::AgentRuntime& runtime, const Project& project, std::shared_ptr<runtime::Approvals>) override {
    {
      std::lock_guard lock(mutex_);
      ++opened_[project.id];
    }
    if (hold) hold->wait({});
    if (fail_with) return std::unexpected(interact_refusal(*fail_with));
    orchestrate::OrchestratorConfig config;
    config.project = project;
    config.store = runtime.store();
    auto orch = orchestrate::Orchestrator::open(std::move(config));
    if (!orch) return std::unexpected(InteractError(InteractErrorKind::Orchestrator, orch.error().message));
    return *orch;
  }

  int opened(const std::string& project) {
    std::lock_guard lock(mutex_);
    return opened_[project];
  }
  std::map<std::string, int> all() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  std::shared_ptr<Completion> hold;
  std::optional<std::string> fail_with;

 private:
  std::mutex mutex_;
  std::map<std::string, int> opened_;
};

inline Project stored_project(const sdk::AgentRuntime& runtime, std::string name) {
  auto project = runtime.create_project(std::move(name), "");
  EXPECT_TRUE(project.has_value());
  return *project;
}

inline void store_schedule(store::Store& store, const std::string& project, const std::string& id) {
  orchestrate::When when;
  when.at = "10:00";
  when.tz = "UTC";
  auto schedule = orchestrate::ScheduleRecord::create(project, "writer", {}, when, 1'700'000'000'000);
  schedule.id = id;
  ASSERT_TRUE(store::store_record_put(store, orchestrate::kScheduleKind, id, project, rec::write_value(schedule)));
}

inline void store_task(store::Store& store, const std::string& project, const std::string& id,
                       orchestrate::TaskState state) {
  orchestrate::TaskRecord task;
  task.id = id;
  task.project = project;
  task.owner = "writer";
  task.objective = "do " + id;
  task.state = state;
  task.created_ms = 1000;
  ASSERT_TRUE(store::store_record_put(store, orchestrate::kTaskRecordKind, id, project, task.write_json()));
}

}  // namespace qiv::interact::testing
