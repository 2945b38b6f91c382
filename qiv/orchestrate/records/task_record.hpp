// TaskRecord: one task as the orchestrator keeps it, stored as a record of
// kind "orch_task" with the task's id, in the orchestrator's project scope.
//
// Written with the 54 keys in declaration order. Always written (an absent
// optional as null, a list also when empty): id, project, owner, objective,
// context, origin, parent, children, after, inputs, state, waiting_on,
// attempts, max_attempts, budget, usage, result, error, outputs, tool_calls,
// rules, rules_held_back, brief_tokens, model, created_ms, started_ms,
// finished_ms, run_ms, pid, reported. Left out when absent: handoff_key,
// submission, run, execution_scope, execution_step, execution_owner,
// conversation, thread, pid_start, schedule, slot, retry_delay_ms,
// retry_at_ms, item, report_to, continues, work, question. Left out when
// false: person, group_turn, reply, later. Left out when empty: images,
// decisions.
//
// Read from an object (id, project, owner, objective, origin, state and
// created_ms required; unknown keys skipped) or an array of 36 to 54
// elements. Defaults that are not zero: max_attempts 1, reported true, and a
// usage of Usage::zero() (measured false).
//
//   Json value = task.write_json();
//   auto task = TaskRecord::read_json(value);   // expected<TaskRecord, ReadError>
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/approval.hpp"
#include "qiv/orchestrate/records/artifact_ref.hpp"
#include "qiv/orchestrate/records/budget.hpp"
#include "qiv/orchestrate/records/origin.hpp"
#include "qiv/orchestrate/records/rules.hpp"
#include "qiv/orchestrate/records/task_image.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/orchestrate/records/task_state.hpp"
#include "qiv/orchestrate/records/tool_call.hpp"
#include "qiv/orchestrate/records/usage.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kTaskRecordKind = "orch_task";

struct TaskRecord {
  std::string id;
  std::string project;
  std::string owner;  // the agent that carries out the task
  std::optional<std::string> handoff_key;
  std::optional<std::string> submission;
  std::optional<std::string> run;              // the automation run whose step started the task
  std::optional<std::string> execution_scope;  // carried by that step's actions
  std::optional<std::string> execution_step;
  std::optional<std::string> execution_owner;  // owner token of the runtime running that run
  std::optional<std::string> conversation;
  std::optional<std::string> thread;  // the agent conversation the task runs in
  std::string objective;
  std::string context;
  Origin origin;
  bool person = false;
  bool group_turn = false;
  std::vector<TaskImage> images;
  std::optional<std::string> parent;
  std::vector<std::string> children;
  std::vector<std::string> after;
  std::vector<ArtifactRef> inputs;
  TaskState state = TaskState::pending;
  std::optional<std::string> waiting_on;
  // In memory only, never written: waiting_on names a wait behind the
  // agent's other work or the model account's capacity, which people read
  // as the task's turn.
  bool waits_turn = false;
  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 1;
  Budget budget;
  Usage usage = Usage::zero();
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::vector<ArtifactRef> outputs;
  std::vector<ToolCallRecord> tool_calls;  // the newest 50
  std::vector<RuleRef> rules;
  std::uint64_t rules_held_back = 0;
  std::uint32_t brief_tokens = 0;
  std::string model;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> started_ms;
  std::optional<std::uint64_t> finished_ms;
  std::uint64_t run_ms = 0;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> pid_start;
  std::optional<std::string> schedule;
  std::optional<std::uint64_t> slot;
  std::optional<std::uint64_t> retry_delay_ms;
  std::optional<std::uint64_t> retry_at_ms;
  std::optional<std::string> item;
  std::optional<std::string> report_to;
  bool reply = false;
  bool later = false;
  std::optional<std::string> continues;
  std::optional<std::string> work;
  bool reported = true;  // a record without the key counts as already reported
  std::optional<Question> question;
  std::vector<Decision> decisions;

  Json write_json() const;
  [[nodiscard]] static std::expected<TaskRecord, rec::ReadError> read_json(const Json& value);

  // Stamps this process as the task's executor for the runtime `owner`; the
  // start time goes with the pid, which alone could name another process
  // by the time anyone asks.
  void stamp_execution(std::string owner);
  // Clears that stamp: owner token, pid and its start.
  void clear_execution();

  // A new task as asked for: queued when it waits on nothing, else pending;
  // at least one attempt; created now. No origin is the external one, so
  // that the record reads back.
  static TaskRecord make(std::string id, std::string project, std::string owner, const TaskSpec& spec,
                         std::optional<Origin> origin, Budget budget, std::vector<ArtifactRef> inputs,
                         std::uint64_t now_ms);
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::TaskRecord> {
  using T = qiv::orchestrate::TaskRecord;
  static constexpr std::string_view name = "TaskRecord";
  static constexpr auto fields = Table{
      required("id", &T::id),
      required("project", &T::project),
      required("owner", &T::owner),
      defaulted("handoff_key", &T::handoff_key, omit_none),
      defaulted("submission", &T::submission, omit_none),
      defaulted("run", &T::run, omit_none),
      defaulted("execution_scope", &T::execution_scope, omit_none),
      defaulted("execution_step", &T::execution_step, omit_none),
      defaulted("execution_owner", &T::execution_owner, omit_none),
      defaulted("conversation", &T::conversation, omit_none),
      defaulted("thread", &T::thread, omit_none),
      required("objective", &T::objective),
      defaulted("context", &T::context, always),
      required("origin", &T::origin),
      defaulted("person", &T::person, omit_false),
      defaulted("group_turn", &T::group_turn, omit_false),
      defaulted("images", &T::images, omit_empty),
      defaulted("parent", &T::parent, always),
      defaulted("children", &T::children, always),
      defaulted("after", &T::after, always),
      defaulted("inputs", &T::inputs, always),
      required("state", &T::state),
      defaulted("waiting_on", &T::waiting_on, always),
      defaulted("attempts", &T::attempts, always),
      defaulted("max_attempts", &T::max_attempts, always),
      defaulted("budget", &T::budget, always),
      defaulted("usage", &T::usage, always),
      defaulted("result", &T::result, always),
      defaulted("error", &T::error, always),
      defaulted("outputs", &T::outputs, always),
      defaulted("tool_calls", &T::tool_calls, always),
      defaulted("rules", &T::rules, always),
      defaulted<usize>("rules_held_back", &T::rules_held_back, always),
      defaulted("brief_tokens", &T::brief_tokens, always),
      defaulted("model", &T::model, always),
      required("created_ms", &T::created_ms),
      defaulted("started_ms", &T::started_ms, always),
      defaulted("finished_ms", &T::finished_ms, always),
      defaulted("run_ms", &T::run_ms, always),
      defaulted("pid", &T::pid, always),
      defaulted("pid_start", &T::pid_start, omit_none),
      defaulted("schedule", &T::schedule, omit_none),
      defaulted("slot", &T::slot, omit_none),
      defaulted("retry_delay_ms", &T::retry_delay_ms, omit_none),
      defaulted("retry_at_ms", &T::retry_at_ms, omit_none),
      defaulted("item", &T::item, omit_none),
      defaulted("report_to", &T::report_to, omit_none),
      defaulted("reply", &T::reply, omit_false),
      defaulted("later", &T::later, omit_false),
      defaulted("continues", &T::continues, omit_none),
      defaulted("work", &T::work, omit_none),
      defaulted("reported", &T::reported, always),
      defaulted("question", &T::question, omit_none),
      defaulted("decisions", &T::decisions, omit_empty)};
};

// Compiled once, in task_record.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::TaskRecord);
