/*
 * Builds what the interaction tests run on: a runtime with a mock model client over a given
 * folder, an opener that counts and then opens real orchestrators, and records written straight
 * into the store. Schedules and tasks are stored under ids the test chooses, so it can refer to
 * them later.
 */
#include "qiv/interact/interaction/interaction_test_support.hpp"

#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/sdk/agent_runtime.hpp"
#include "qiv/store/records.hpp"

namespace qiv::interact::testing {

std::shared_ptr<const sdk::QivRuntime> runtime_in(const std::filesystem::path& folder) {
  // Static, so the environment outlives this call, whatever the builder and the runtime keep of
  // it.
  static const model::MapEnvironment env;
  sdk::QivBuilder builder(env);
  builder.workspace(folder).provider(std::make_shared<model::MockClient>(model::MockSetup{}));
  auto built = std::move(builder).build();
  EXPECT_TRUE(built.has_value()) << built.error().text();
  return std::make_shared<const sdk::QivRuntime>(std::move(*built));
}

std::expected<std::shared_ptr<orchestrate::Orchestrator>, InteractError> CountingOpener::open(
    const sdk::AgentRuntime& runtime, const Project& project, std::shared_ptr<runtime::Approvals>) {
  {
    // The lock covers only the count. Waiting on `hold` with it taken would block `opened` and
    // `all` while a test looks at a held opening.
    std::lock_guard lock(mutex_);
    // Counted before the wait and the forced failure, so held and failed openings are included.
    ++opened_[project.id];
  }
  if (hold) hold->wait({});
  if (fail_with) return std::unexpected(interact_refusal(*fail_with));
  orchestrate::OrchestratorConfig config;
  config.project = project;
  config.store = runtime.store();
  config.schedule_tools = orchestrate::testing::agent_schedule_tools();
  auto orch = orchestrate::Orchestrator::open(std::move(config));
  if (!orch) return std::unexpected(InteractError(InteractErrorKind::Orchestrator, orch.error().message));
  return *orch;
}

int CountingOpener::opened(const std::string& project) {
  std::lock_guard lock(mutex_);
  // Asking about an unknown project gives 0 and also adds it to the map, so a later `all` lists it
  // with 0.
  return opened_[project];
}

std::map<std::string, int> CountingOpener::all() {
  std::lock_guard lock(mutex_);
  return opened_;
}

Project stored_project(const sdk::AgentRuntime& runtime, std::string name) {
  auto project = runtime.create_project(std::move(name), "");
  EXPECT_TRUE(project.has_value());
  return *project;
}

void store_schedule(store::Store& store, const std::string& project, const std::string& id) {
  orchestrate::When when;
  when.at = "10:00";
  when.tz = "UTC";
  auto schedule = orchestrate::ScheduleRecord::create(project, "writer", {}, when, 1'700'000'000'000);
  // Replaces the id that `create` gave, so that the record and its key in the store agree on the
  // one the test chose.
  schedule.id = id;
  // A failed assertion leaves only this helper; the calling test goes on.
  ASSERT_TRUE(store::store_record_put(store, orchestrate::kScheduleKind, id, project, rec::write_value(schedule)));
}

void store_task(store::Store& store, const std::string& project, const std::string& id, orchestrate::TaskState state) {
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
