// The due slot of a schedule owned by an automation, decided in one guarded
// transaction: cleared to run (with the automation's activation), or let go
// (skipped or missed, and the schedule advanced), or left due while the
// automation is disabled.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

struct AutomationOccurrence {
  ScheduleRecord schedule;               // as the transaction left it
  std::optional<PreparedActivation> activation;  // present when the slot is cleared to run
};

[[nodiscard]] std::expected<AutomationOccurrence, OrchError> schedule_automation_occurrence_txn(
    store::Store& store, std::string_view project, std::string_view id, std::uint64_t now_ms);

}  // namespace qiv::orchestrate
