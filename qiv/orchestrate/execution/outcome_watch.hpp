// Holding back the automatic post of a task's outcome while a caller waits
// for the task itself and hands its result back in its own reply.
//
//   auto watch = watch_task_outcome(orch, task, report_to);
//   auto ended = wait_task_end(orch, task, stop);   // execution/task_wait.hpp
//   if (ended) watch.deliver(*ended);   // the caller reported it
//   // dropped undelivered: an ended task's outcome is posted after all
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/records/post.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::size_t kOutcomeTitleChars = 80;
inline constexpr std::string_view kNoAnswerText = "It finished without an answer.";

// The post of a task's outcome into the conversation it reports to: from its
// agent, titled by its objective (trimmed, cut to 80 characters and "…"), the
// result of a done task or the error of any other, secrets scrubbed; ok only
// for done. A reply task done with a blank result posts "It finished without
// an answer." and is not ok. Kind `message` for a reply task, else `result`;
// `work` names the task; `after` is left to the store.
Post task_outcome_post(const TaskRecord& task, std::uint64_t now_ms);

class OutcomeWatch {
 public:
  OutcomeWatch(std::shared_ptr<Orchestrator> orch, std::string task, std::string target);
  OutcomeWatch(OutcomeWatch&&) = delete;
  OutcomeWatch& operator=(OutcomeWatch&&) = delete;
  OutcomeWatch(const OutcomeWatch&) = delete;
  OutcomeWatch& operator=(const OutcomeWatch&) = delete;
  ~OutcomeWatch();

  // The caller handed the ended task's result on: a task done with a result,
  // or failed with an error, counts as reported to its report target when
  // that is the watched one. Then the watch is released.
  void deliver(const TaskRecord& ended);
  // Unlists the watch; unless delivered, posts the outcome of a task that
  // has ended meanwhile. Runs once; the destructor calls it.
  void release();

  const std::string& task() const { return task_; }
  const std::string& target() const { return target_; }

 private:
  std::shared_ptr<Orchestrator> orch_;  // none once released or moved from
  std::string task_;
  std::string target_;
  bool delivered_ = false;
};

// The conversation the task's results are posted into: its report_to; none
// for an unknown task or one that reports nowhere.
std::optional<std::string> task_result_conversation(Orchestrator& orch, std::string_view task);
// Lists (task, report target) until the watch is released; meanwhile the
// task's outcome is not posted to that target.
OutcomeWatch watch_task_outcome(Orchestrator& orch, std::string_view task, std::string_view target);
// Posts a task that ended done or failed into the conversation it reports
// to, once: not when it is reported already or its (task, conversation) pair
// is watched. The post added now is announced with `posted`; a post that was
// there already only marks the task reported. A failure to post is logged
// and leaves the task unreported. Never fails.
void post_task_outcome(Orchestrator& orch, const TaskRecord& task);
// The same for the task's record as the table holds it now; a task not in
// the table: nothing.
void post_task_outcome_by_id(Orchestrator& orch, std::string_view task);
// wait_task_end on behalf of the chat `report_key`: meanwhile the task's
// outcome is not posted into that chat, and an outcome received here marks
// the task reported there. Without a key, a plain wait.
[[nodiscard]] std::expected<TaskRecord, OrchError> await_task_for(Orchestrator& orch,
                                                                  const std::optional<std::string>& report_key,
                                                                  std::string_view task, std::stop_token stop = {});

}  // namespace qiv::orchestrate
