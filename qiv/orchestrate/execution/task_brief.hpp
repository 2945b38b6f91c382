// The brief a model reads as its task: which task it is and who asked,
// whether it was interrupted and what it already did, the objective, the
// context, its inputs and the results it works from, its pictures, its board
// item, the messages for it and its limits. A pure function of its inputs.
//
//   std::string brief = task_brief(BriefInputs{.task = task, .mail = mail, ...});
//
// Long texts are cut where they enter (characters, never bytes): results to
// 1200, notes and messages to 600, board log steps to 200; only the last
// three board log steps of other work are shown.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "qiv/orchestrate/records/mail.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/work_item.hpp"

namespace qiv::orchestrate {

struct BriefInputs {
  const TaskRecord& task;
  bool resumed = false;                      // this turn continues an interrupted run
  std::span<const TaskRecord> delegated = {};    // the task's children, in order
  std::span<const std::string> calls_done = {};  // summaries of calls the interrupted run made
  std::span<const TaskRecord> earlier = {};      // the tasks it runs after
  std::span<const Mail> mail = {};               // messages for this turn
  const WorkItem* item = nullptr;            // the board item it works on
};

std::string task_brief(const BriefInputs& in);

// The calls of an interrupted run that must not be made again: each one that
// finished well, as its action and, when it has one, its summary.
std::vector<std::string> task_calls_done(const TaskRecord& task);

}  // namespace qiv::orchestrate
