#include "qiv/orchestrate/execution/outcome_watch.hpp"

#include <algorithm>
#include <utility>

#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

OutcomeWatch::OutcomeWatch(std::shared_ptr<Orchestrator> orch, std::string task, std::string target)
    : orch_(std::move(orch)), task_(std::move(task)), target_(std::move(target)) {}

OutcomeWatch::OutcomeWatch(OutcomeWatch&& other) noexcept
    : orch_(std::move(other.orch_)),
      task_(std::move(other.task_)),
      target_(std::move(other.target_)),
      delivered_(other.delivered_) {}

OutcomeWatch::~OutcomeWatch() { release(); }

void OutcomeWatch::deliver(const TaskRecord& ended) {
  if (!orch_) return;
  delivered_ = true;
  const bool reported = (ended.state == TaskState::done && ended.result) ||
                        (ended.state == TaskState::failed && ended.error);
  if (reported) orch_->task_mark_reported(target_, ended);
  release();
}

void OutcomeWatch::release() {
  auto orch = std::move(orch_);
  if (!orch) return;
  orch->outcome_unwatch(task_, target_);
  if (delivered_) return;
  std::optional<TaskRecord> copy;
  {
    auto s = orch->state();
    if (auto it = s->tasks.find(task_); it != s->tasks.end()) copy = it->second.record;
  }
  if (copy && !is_unfinished(copy->state)) orch->post_task_outcome(*copy);
}

OutcomeWatch Orchestrator::watch_task_outcome(std::string_view task, std::string_view target) {
  outcome_watches_.lock()->emplace_back(std::string(task), std::string(target));
  return OutcomeWatch(shared_from_this(), std::string(task), std::string(target));
}

bool Orchestrator::outcome_watched(std::string_view task, std::string_view target) {
  auto watches = outcome_watches_.lock();
  return std::ranges::any_of(*watches, [&](const auto& w) { return w.first == task && w.second == target; });
}

void Orchestrator::outcome_unwatch(std::string_view task, std::string_view target) {
  auto watches = outcome_watches_.lock();
  auto it = std::ranges::find_if(*watches, [&](const auto& w) { return w.first == task && w.second == target; });
  if (it != watches->end()) watches->erase(it);
}

void Orchestrator::post_task_outcome(const TaskRecord& task) {
  // The outcome posts into conversations are made by the task runner's
  // delivery, which is not in this program yet; a watched target is skipped.
  if (!task.report_to || outcome_watched(task.id, *task.report_to)) return;
}

}  // namespace qiv::orchestrate
