// The state and result of work the General agent does for a work submission
// in one turn of a conversation. Nothing updates such a submission while its
// turn runs: both are worked out, when asked, from what the store holds (a
// stored result, the turn's slot, the conversation and its stored turn, the
// calls made in the turn and the files they produced). Both run inside the
// caller's guarded transaction and only read.
//
//   general_work_result_record   the state now: pending (admitted, not taken
//                                up), starting (claimed by a live process, not
//                                yet in the conversation), running (in the
//                                conversation, its process alive), completed,
//                                failed, cancelled, interrupted (its process
//                                stopped first, or the turn cannot be
//                                accounted for), deleted (the conversation
//                                is gone). A stored cancelled result is final.
//   general_work_result_settle   the stored result; else, once the turn has
//                                finished, the result derived from it; else
//                                none.
//
// A process counts as alive only when its id and start time both match a
// running process (process_owner_alive): a claimant or turn process whose id
// was given to a new process has ended.
//
// Errors: the store's errors (Store), reading errors of stored records and
// turns (Json), and the refusals "this is not a General turn", "the admitted
// General turn is missing", "the conversation's work context is unavailable"
// and "the conversation's work context belongs to another work item".
#pragma once

#include <expected>
#include <optional>

#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

// The turn error that marks a turn the app stopped before it finished.
inline constexpr std::string_view kTurnInterruptedError = "interrupted: the app stopped before this turn finished";

inline constexpr std::string_view kMissingOutputNote =
    "A file produced by this turn is no longer available. The answer is retained.";

[[nodiscard]] std::expected<GeneralWorkState, OrchError> general_work_result_record(store::StoreTxn& tx,
                                                                                    const WorkReceipt& receipt);

[[nodiscard]] std::expected<std::optional<GeneralWorkResult>, OrchError> general_work_result_settle(
    store::StoreTxn& tx, const WorkReceipt& receipt);

}  // namespace qiv::orchestrate
