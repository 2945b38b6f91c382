// What one person marks on a work item for themselves, each a change of the
// board frame (state lock, one guarded transaction, maps swapped and the
// `work` event sent after the commit):
//
//   archive_work_item     takes the item out of the person's list (true) or
//                         puts it back (false); others still see it. Archiving
//                         twice lists the person once; both always write.
//   resolve_work_failure  marks the present failure of one of the item's runs
//                         settled (true) or takes the mark back (false); the
//                         mark holds only while the run's failure keeps the
//                         digest the person saw.
//
// Refusals, in this order: "a user identity is required" (empty or over 256
// bytes, before any lock); archive: "no board item `<id>`"; resolve: "the
// work item is unavailable", "this execution belongs to another work item",
// "this execution no longer has that failure", "the failure changed; review
// its current result".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/records/work_item.hpp"

namespace qiv::orchestrate {

class Orchestrator;

[[nodiscard]] std::expected<WorkItem, OrchError> archive_work_item(Orchestrator& orch, std::string_view user,
                                                                   std::string_view id, bool archived);

[[nodiscard]] std::expected<void, OrchError> resolve_work_failure(Orchestrator& orch, std::string_view user,
                                                                  std::string_view id, const WorkRunRef& run,
                                                                  std::string_view digest, bool resolved);

}  // namespace qiv::orchestrate
