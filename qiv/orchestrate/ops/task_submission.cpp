// A client's task submission under a request id: one task per request, found
// again through the task's hand-off key.
#include <algorithm>
#include <utility>

#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/ops/task_submission.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {

namespace {

// Whether the stored task carries the same message as the new request.
bool same_request(const TaskRecord& task, std::string_view agent, const TaskSpec& spec) {
  return task.owner == agent && task.objective == spec.objective && task.context == spec.context &&
         task.thread == spec.thread &&
         std::ranges::equal(task.images, spec.images,
                            [](const TaskImage& stored, const std::string& asked) { return stored.path == asked; });
}

}  // namespace

std::string client_request_key(std::string_view project, std::string_view agent, std::string_view request) {
  std::string key = "client:";
  key.append(project).append("/").append(agent).append("/").append(request);
  return key;
}

std::expected<std::string, OrchError> submit_task(Orchestrator& orch, std::string_view agent, TaskSpec spec,
                                                  std::string_view request, std::stop_token stop) {
  // The creation lock makes the lookup and the creation one step: a second
  // copy of the request that arrives meanwhile finds the task made here.
  auto held = orch.agent_tool_lock().acquire(std::move(stop));
  if (!held) return std::unexpected(orch_runtime_error("the submission was stopped"));

  std::string key = client_request_key(orch.project_id(), agent, request);
  for (const auto& task : orch.tasks().list()) {
    if (task.handoff_key != key) continue;
    if (!same_request(task, agent, spec)) return std::unexpected(orch_refusal("the request already names another message"));
    return task.id;
  }
  auto id = QIV_TRY(
      create_task_for_agent(orch, agent, std::move(spec), Origin{ExternalOrigin{}}, std::nullopt, std::move(key)));
  if (orch.hooks() && orch.hooks()->dispatch_ready) QIV_TRY(orch.hooks()->dispatch_ready(orch, id));
  return id;
}

}  // namespace qiv::orchestrate
