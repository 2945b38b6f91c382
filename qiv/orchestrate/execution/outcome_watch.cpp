/*
 * Gets a task's outcome into its conversation by one of two ways: posted automatically, or handed
 * on by a caller that waits for the task. Both meet in the orchestrator's task table, where a
 * listed watch holds the post back and a reported mark ends the matter. A waiting caller lists its
 * watch first, waits, then delivers; a watch dropped undelivered falls back to the automatic post.
 */
#include "qiv/orchestrate/execution/outcome_watch.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/runtime/session/results.hpp"

namespace qiv::orchestrate {

OutcomeWatch::OutcomeWatch(std::shared_ptr<Orchestrator> orch, std::string task, std::string target)
    : orch_(std::move(orch)), task_(std::move(task)), target_(std::move(target)) {}

OutcomeWatch::~OutcomeWatch() { release(); }

void OutcomeWatch::deliver(const TaskRecord& ended) {
  if (!orch_) return;
  delivered_ = true;
  // Marking precedes release, so the pair stays watched until the mark is made. An ended task
  // without its result or error is not marked, but delivered_ still keeps release from posting it.
  const bool reported = (ended.state == TaskState::done && ended.result) ||
                        (ended.state == TaskState::failed && ended.error);
  if (reported) orch_->tasks().mark_reported(target_, ended);
  release();
}

void OutcomeWatch::release() {
  // Taking the pointer out makes a second call, such as the destructor's after deliver, return at
  // once.
  auto orch = std::move(orch_);
  if (!orch) return;
  // Must come before the post below, which does nothing while the pair is still watched.
  orch->tasks().unwatch_outcome(task_, target_);
  if (delivered_) return;
  post_task_outcome_by_id(*orch, task_);
}

std::optional<std::string> task_result_conversation(Orchestrator& orch, std::string_view task) {
  auto found = orch.tasks().get(task);
  if (!found) return std::nullopt;
  return std::move(found->report_to);
}

OutcomeWatch watch_task_outcome(Orchestrator& orch, std::string_view task, std::string_view target) {
  orch.tasks().watch_outcome(task, target);
  // The orchestrator must already be owned by a shared_ptr, or shared_from_this throws; the watch
  // then keeps it alive until release.
  return OutcomeWatch(orch.shared_from_this(), std::string(task), std::string(target));
}

Post task_outcome_post(const TaskRecord& task, std::uint64_t now_ms) {
  Post post;
  post.from = task.owner;
  post.title = clip_trimmed(task.objective, kOutcomeTitleChars);
  const auto& text = task.state == TaskState::done ? task.result : task.error;
  post.text = scrub_secrets(text.value_or(""));
  post.ok = task.state == TaskState::done;
  // Tested after scrubbing and for reply tasks only: a done task of the other kind with a blank
  // result keeps its empty text and stays ok.
  if (task.state == TaskState::done && task.reply && trim_unicode_whitespace(post.text).empty()) {
    post.text = std::string(kNoAnswerText);
    post.ok = false;
  }
  // Milliseconds to nanoseconds: 1'700'000'000'000 becomes 1.7e18, within the signed 64-bit limit
  // of about 9.2e18.
  post.at = Timestamp::from_unix_nanos(static_cast<std::int64_t>(now_ms) * 1'000'000);
  post.work = task.id;
  post.kind = task.reply ? PostKind::message : PostKind::result;
  return post;
}

void post_task_outcome(Orchestrator& orch, const TaskRecord& task) {
  if (!task.report_to) return;
  if (task.state != TaskState::done && task.state != TaskState::failed) return;
  if (task.reported) return;
  // A caller that waits for the task hands its result on itself.
  if (orch.tasks().outcome_watched(task.id, *task.report_to)) return;

  Post post = task_outcome_post(task, orch.now_ms());
  // The store keeps one post per (conversation, work, text, ok): a repeated
  // or concurrent posting finds the first one.
  auto published = runtime::session::session_post_publish(orch.store(), *task.report_to, post);
  if (!published) {
    log::warn(kOrchestratorLog, "could not post into the chat: " + published.error().message(), {{"task", task.id}});
    return;
  }
  // Marked even when the store already held the post, so a posting that was stored but never
  // marked is settled here without a second event.
  orch.tasks().mark_reported(*task.report_to, task);
  if (published->appended) orch.events().emit(ev::Posted{*task.report_to, task.id, std::move(post)});
}

void post_task_outcome_by_id(Orchestrator& orch, std::string_view id) {
  if (auto copy = orch.tasks().get(id)) post_task_outcome(orch, *copy);
}

std::expected<TaskRecord, OrchError> await_task_for(Orchestrator& orch, const std::optional<std::string>& report_key,
                                                    std::string_view task, std::stop_token stop) {
  if (!report_key) return wait_task_end(orch, task, std::move(stop));
  // The watch holds back the outcome's post while this wait runs; dropped
  // without a delivery (a failure, a stop) it posts an outcome that arrived.
  auto watch = watch_task_outcome(orch, task, *report_key);
  auto ended = QIV_TRY(wait_task_end(orch, task, std::move(stop)));
  watch.deliver(ended);
  return ended;
}

}  // namespace qiv::orchestrate
