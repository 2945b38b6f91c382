// Holding back the automatic post of a task's outcome while a caller waits
// for the task itself and hands its result back in its own reply.
//
//   auto watch = orch->watch_task_outcome(task, report_to);
//   auto ended = orch->wait_task_end(task, stop);
//   if (ended) watch.deliver(*ended);   // the caller reported it
//   // dropped undelivered: an ended task's outcome is posted after all
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qiv/core/records/post.hpp"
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
  OutcomeWatch(OutcomeWatch&& other) noexcept;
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

}  // namespace qiv::orchestrate
