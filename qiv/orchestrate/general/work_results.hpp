// How an admitted message that General answered for a work item ended: its
// GeneralWorkResult, stored once (kind "orch_work_general_result", id the
// submission's), and the change it brings to the work item, announced with a
// `work` event by "user".
//
//   retain_general_result  keeps the result of a turn that has ended; none
//                          while it has not. Kept once: a second call
//                          recomputes it and writes nothing.
//   cancel_work            cancels a message whose turn has not started:
//                          true when cancelled, false when its turn had
//                          already started (a stored turn, or a slot claimed
//                          by a live process).
//
// Both hold the orchestrator's state lock from before their transaction
// until their events are sent; on success the orchestrator's boards and work
// items are replaced by those the transaction saw and changed. A failure
// leaves store, memory and events untouched.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

class Orchestrator;
struct OpeningHooks;

[[nodiscard]] std::expected<std::optional<GeneralWorkResult>, OrchError> retain_general_result(
    Orchestrator& orch, std::string_view submission);

[[nodiscard]] std::expected<bool, OrchError> cancel_work(Orchestrator& orch, std::string_view submission);

// The hooks with retain_general_result as their resync_work_submission: the
// loading at opening keeps the result of every General turn that ended, so
// that a turn cut off by a stop settles its work item too. A submission that
// cannot be retained fails the opening.
//
//   OpeningHooks hooks = with_general_results(std::move(hooks));
OpeningHooks with_general_results(OpeningHooks hooks);

}  // namespace qiv::orchestrate
