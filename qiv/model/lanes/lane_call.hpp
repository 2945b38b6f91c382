// Asking a model through a lane: ModelSession::ask and ask_streamed.
//
// One call, in order:
//   1. the turn gate: one call at a time per lane, in arrival order;
//   2. the reuse check (lane_reuse.hpp): resume with a delta, or reopen;
//   3. a reopen first makes room: when the account's other lanes hold at
//      least max_sessions vendor sessions (0 counts as 1), idle ones are
//      retired, least recently used first (ties in opening order), with the
//      reason "evicted: the account's session limit was reached"; a lane
//      running a call is never retired, even when it became busy after the
//      scan;
//   4. a permit of the account's limiter;
//   5. the record is marked in flight and saved, and a TurnGuard armed;
//   6. the back end: resume (streamed with a sink), or, for a reopen, the old
//      vendor session closed (unless the lane keeps files) and then
//      open_on_base when reuse is on and the lane has a base, else open
//      (open_streamed with a sink);
//   7. bookkeeping: counters, tokens sent and saved, what the vendor session
//      has seen, the context estimate (the reply's measured usage when it
//      has prompt tokens), the back-off of the limiter after a failure; the
//      record saved; after a failed resume the old vendor session closed
//      (unless the lane keeps files); then one event: "opened", "resumed" or
//      "failed".
// The back end's reply or error is returned unchanged. A call stopped while
// it waits for the gate or the permit returns cancelled_error() and leaves the
// record as it was; a call stopped while the back end runs (the back end
// returns an error once stop is requested) returns cancelled_error() and the
// TurnGuard releases the lane (reopen "cancelled").
#pragma once

#include <string_view>

#include "qiv/model/lanes/lane_table.hpp"

namespace qiv::model {

// The reason text of a retirement that makes room for a fresh vendor session.
inline constexpr std::string_view kEvictedReason = "evicted: the account's session limit was reached";

}  // namespace qiv::model
