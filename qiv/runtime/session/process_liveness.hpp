// Whether the process that recorded a piece of work (a call or a turn, by its
// process id and, where known, that process's start time) still works on it.
// An id alone is reused once its process ends, so a recorded start time is
// always compared when there is one.
#pragma once

#include <cstdint>
#include <optional>

#include "qiv/core/process_identity.hpp"

namespace qiv::runtime::session {

using qiv::process_alive;

// The owner of work recorded as (pid, start):
//   no pid                          gone
//   a start time                    process_owner_alive(pid, start): the same
//                                   process still runs (this one included)
//   this process's id, no start     gone at start-up (a predecessor's), else alive
//   another id, no start            process_alive(pid)
bool work_owner_alive(std::optional<std::uint32_t> pid, std::optional<std::uint64_t> start, bool at_start);

}  // namespace qiv::runtime::session
