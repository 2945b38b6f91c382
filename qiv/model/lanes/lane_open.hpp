// When a lane exists and when its vendor session ends: opening (find or
// open), retirement, closing and idle expiry.
//
//   LaneTable::find_or_open(key, backend, stop)
//       The lane of the key when its back end has the same spec, account key
//       and account revision (nothing else happens). Otherwise the old lane
//       is retired ("the lane moved to another model") and a new lane is
//       built from the stored record: a record left in flight by a stopped
//       program comes back without its vendor session (reopen "recovered");
//       a record of another spec, account or revision is set aside for a
//       fresh one (a record without a model fits any back end). Two callers
//       opening the same key at once get the same lane.
//   retire_lane(lane, reason, stop)
//       Ends the lane's vendor session, if it has one: reopen "released",
//       context, turns and seen reset, record saved, a "released" event with
//       the reason, and (unless the lane keeps files) the back end asked to
//       close it. The lane stays usable; its next call opens afresh.
//   LaneTable::close_lane(key, stop)
//       Forgets the lane ("closed") and its stored record.
//   LaneTable::expire_idle(stop) -> count
//       Retires ("idle", then reopen "idle") every lane that holds a vendor
//       session, runs no call, and was last used more than the idle setting
//       ago (exactly the setting is not yet idle). Lanes stay in the table.
//
// The waits for the back end's close take the caller's stop token; none of
// these reports an error.
#pragma once

#include <stop_token>
#include <string_view>

#include "qiv/model/lanes/lane_table.hpp"

namespace qiv::model {

// The reason texts of retirement.
inline constexpr std::string_view kMovedReason = "the lane moved to another model";
inline constexpr std::string_view kClosedReason = "closed";
inline constexpr std::string_view kIdleReason = "idle";

void retire_lane(const ModelSession& lane, std::string_view reason, std::stop_token stop);

}  // namespace qiv::model
