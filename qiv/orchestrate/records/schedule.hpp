// The schedule record: a schedule as the orchestrator keeps it. Kind
// "orch_schedule", stored under its id in its project's scope.
//
// Written (keys in this order; ! always, ? left out when none, + left out
// when false):
//   target! target_since_ms! version! admission_error? admission_slot_ms?
//   admission_failures! admission_retry_ms? id! project! agent! task! when!
//   says! next_ms! created_ms! last_ms! last_task! runs! skipped! missed!
//   paused+ if_missed! overlap+ retries! own_agent+ failures! counted?
// with target, next_ms, last_ms and last_task as null when none: 20 to 27
// keys. Read from an object (id, project, agent, task, when and created_ms
// required; retries defaults to 2, if_missed to once, every other counter to
// 0) or an array of 15 to 27 elements in the same order. Unknown keys are
// skipped; null is accepted only where the value may be none.
//
// The definition digest ("v1:" and the BLAKE3 of a fixed array of what the
// schedule does: agent, task, when, if_missed, overlap, retries, own_agent,
// paused) tells whether a schedule still does what a person reviewed; ids,
// texts for people, counters and times do not enter it.
//
//   auto schedule = ScheduleRecord::from_value(row);
//   std::string digest = schedule_definition_digest(*schedule);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/schedule_timing.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kScheduleKind = "orch_schedule";

struct ScheduleRecord {
  std::optional<std::string> target;  // the automation that drives this schedule
  std::uint64_t target_since_ms = 0;
  std::uint64_t version = 0;
  std::optional<std::string> admission_error;  // the last failed admission of a due slot
  std::optional<std::uint64_t> admission_slot_ms;
  std::uint32_t admission_failures = 0;
  std::optional<std::uint64_t> admission_retry_ms;
  std::string id;
  std::string project;
  std::string agent;
  TaskSpec task;
  When when;
  std::string says;  // the timing in words
  std::optional<std::uint64_t> next_ms;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> last_ms;
  std::optional<std::string> last_task;
  std::uint32_t runs = 0;
  std::uint32_t skipped = 0;
  std::uint32_t missed = 0;
  bool paused = false;
  IfMissed if_missed = IfMissed::once;
  bool overlap = false;  // a run starts even while the last one still goes
  std::uint32_t retries = 2;
  bool own_agent = false;  // the agent was made for this schedule
  std::uint32_t failures = 0;
  std::optional<std::string> counted;

  [[nodiscard]] static std::expected<ScheduleRecord, rec::ReadError> from_value(const Json& value);
  Json write_json() const;

  // Sets next_ms once the slot at `slot_ms` has been dealt with: none for a
  // one-time schedule, else the run after the slot when it is still to come,
  // else the first run after now (a stretch of missed slots runs at most the
  // one slot late).
  void advance_next(std::uint64_t slot_ms, std::uint64_t now_ms);

  // A new, unstored schedule for a checked timing: a fresh "s-" id, its words
  // and next run, every counter at its default. A calendar timing without a
  // zone takes the computer's zone's name, so it keeps running in the zone
  // it was made in.
  static ScheduleRecord create(std::string project, std::string agent, TaskSpec task, When when,
                               std::uint64_t now_ms);
};

// Reads every value in order; the first that does not read fails the whole
// list with its error.
[[nodiscard]] std::expected<std::vector<ScheduleRecord>, rec::ReadError> schedule_records_from_values(
    std::span<const Json> values);

// "v1:" and the 64 hex digits of the BLAKE3 of the compact text
// [agent,task,when,if_missed,overlap,retries,own_agent,paused].
std::string schedule_definition_digest(const ScheduleRecord& schedule);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::ScheduleRecord> {
  using T = qiv::orchestrate::ScheduleRecord;
  static constexpr std::string_view name = "ScheduleRecord";
  static constexpr auto fields = Table{defaulted("target", &T::target, always),
                                       defaulted("target_since_ms", &T::target_since_ms, always),
                                       defaulted("version", &T::version, always),
                                       defaulted("admission_error", &T::admission_error, omit_none),
                                       defaulted("admission_slot_ms", &T::admission_slot_ms, omit_none),
                                       defaulted("admission_failures", &T::admission_failures, always),
                                       defaulted("admission_retry_ms", &T::admission_retry_ms, omit_none),
                                       required("id", &T::id),
                                       required("project", &T::project),
                                       required("agent", &T::agent),
                                       required("task", &T::task),
                                       required("when", &T::when),
                                       defaulted("says", &T::says, always),
                                       defaulted("next_ms", &T::next_ms, always),
                                       required("created_ms", &T::created_ms),
                                       defaulted("last_ms", &T::last_ms, always),
                                       defaulted("last_task", &T::last_task, always),
                                       defaulted("runs", &T::runs, always),
                                       defaulted("skipped", &T::skipped, always),
                                       defaulted("missed", &T::missed, always),
                                       defaulted("paused", &T::paused, omit_false),
                                       defaulted("if_missed", &T::if_missed, always),
                                       defaulted("overlap", &T::overlap, omit_false),
                                       defaulted("retries", &T::retries, always),
                                       defaulted("own_agent", &T::own_agent, omit_false),
                                       defaulted("failures", &T::failures, always),
                                       defaulted("counted", &T::counted, omit_none)};
};

// Compiled once, in schedule.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::ScheduleRecord);
