#include "qiv/orchestrate/execution/outcome_watch.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/records/text_cut.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/runtime/session/results.hpp"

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
  if (reported) orch_->tasks().mark_reported(target_, ended);
  release();
}

void OutcomeWatch::release() {
  auto orch = std::move(orch_);
  if (!orch) return;
  orch->outcome_unwatch(task_, target_);
  if (delivered_) return;
  orch->post_task_outcome_by_id(task_);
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

Post task_outcome_post(const TaskRecord& task, std::uint64_t now_ms) {
  Post post;
  post.from = task.owner;
  post.title = trim_and_cut(task.objective, kOutcomeTitleChars);
  const auto& text = task.state == TaskState::done ? task.result : task.error;
  post.text = scrub_secrets(text.value_or(""));
  post.ok = task.state == TaskState::done;
  if (task.state == TaskState::done && task.reply && trim_unicode_whitespace(post.text).empty()) {
    post.text = std::string(kNoAnswerText);
    post.ok = false;
  }
  post.at = Timestamp::from_unix_nanos(static_cast<std::int64_t>(now_ms) * 1'000'000);
  post.work = task.id;
  post.kind = task.reply ? PostKind::message : PostKind::result;
  return post;
}

void Orchestrator::post_task_outcome(const TaskRecord& task) {
  if (!task.report_to) return;
  if (task.state != TaskState::done && task.state != TaskState::failed) return;
  if (task.reported) return;
  // A caller that waits for the task hands its result on itself.
  if (outcome_watched(task.id, *task.report_to)) return;

  Post post = task_outcome_post(task, now_ms());
  // The store keeps one post per (conversation, work, text, ok): a repeated
  // or concurrent posting finds the first one.
  auto published = runtime::session::session_post_publish(store(), *task.report_to, post);
  if (!published) {
    log::warn(kOrchestratorLog, "could not post into the chat: " + published.error().message(), {{"task", task.id}});
    return;
  }
  tasks().mark_reported(*task.report_to, task);
  if (published->appended) events().emit(ev::Posted{*task.report_to, task.id, std::move(post)});
}

void Orchestrator::post_task_outcome_by_id(std::string_view id) {
  if (auto copy = tasks().get(id)) post_task_outcome(*copy);
}

}  // namespace qiv::orchestrate
