// Stored schedules as automations meet them, inside the caller's guarded
// transaction (neither writes):
//
//   schedule_record_load_checked   when an automation revision made from a
//                                  schedule is activated: the schedule still
//                                  does what the person reviewed. A schedule
//                                  bound to an automation (it has a target)
//                                  passes when it is bound to this one; an
//                                  unbound one when its definition digest is
//                                  the one recorded with the revision.
//   schedule_load_for_execution    the schedule an automation execution drives.
//
// Refusals: "the original schedule is unavailable", "the original schedule
// changed; review it before activation", "the automation execution is
// unavailable". Store errors (a schedule of another project among them) and
// reading errors pass unchanged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

// What an automation revision keeps of the schedule it was made from.
struct SourceSchedule {
  std::string id;
  std::string digest;  // schedule_definition_digest when the revision was made
};

// `source` none: the revision was not made from a schedule; nothing is read.
[[nodiscard]] std::expected<void, OrchError> schedule_record_load_checked(store::StoreTxn& tx,
                                                                          std::string_view automation_id,
                                                                          const std::optional<SourceSchedule>& source);

[[nodiscard]] std::expected<ScheduleRecord, OrchError> schedule_load_for_execution(store::StoreTxn& tx,
                                                                                   std::string_view schedule_id);

}  // namespace qiv::orchestrate
