// The trace of one chat turn, built from its record: the turn's steps,
// model calls and their token sums, the context report of each request, one
// line per event and one view per tool call asked, which the call's later
// events (its result, a reuse, a refusal, an approval) update. A call still
// running when a finished turn's record ends was not run.
//
//   orchestrate::Trace trace = turn_trace(record);
#pragma once

#include "qiv/interact/interaction/turn_record.hpp"
#include "qiv/orchestrate/records/trace.hpp"

namespace qiv::interact {

orchestrate::Trace turn_trace(const TurnRecord& record);

}  // namespace qiv::interact
