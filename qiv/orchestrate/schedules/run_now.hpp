// Run now: one run of a schedule at once, outside its timing. With a request
// text it is idempotent: the same request answers the execution it started.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule_run_receipt.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// The receipt of an earlier run under the same request; "the manual trigger
// key names another execution" when the key holds another schedule's or
// request's receipt.
[[nodiscard]] std::expected<std::optional<ScheduleRunReceipt>, OrchError> find_schedule_manual_receipt(
    Orchestrator& orch, std::string_view schedule, std::string_view request);

// Starts a run of the schedule now; the id of the task or automation run, or
// of the one an earlier identical request started. A paused schedule runs
// and stays paused; an agent schedule with an open run (two, or one without
// `overlap`) is refused. Takes neither orchestrator lock across its steps;
// run-nows of one agent schedule go one at a time from the count of its
// open runs to the admission that stores the new run, so two at once never
// both pass the count. `stop` ends the wait for that turn.
[[nodiscard]] std::expected<std::string, OrchError> schedule_run(Orchestrator& orch,
                                                               const ScheduleDispatchServices& services,
                                                               std::string_view id,
                                                               std::optional<std::string> request = std::nullopt,
                                                               std::stop_token stop = {});

}  // namespace qiv::orchestrate
