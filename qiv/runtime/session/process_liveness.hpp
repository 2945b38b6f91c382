// Whether the process that recorded a piece of work (a call or a turn, by its
// process id and, where known, that process's start time) still works on it.
// An id alone is reused once its process ends, so a recorded start time is
// always compared when there is one.
#pragma once

#include <cstdint>
#include <optional>


namespace qiv::runtime::session {

// Whether a process with that id runs (this process's id included): one
// that has ended but is not yet reaped does not; one this process may not
// look at or signal does, as nothing shows it ended.
bool process_alive(std::uint32_t pid);

// The owner of work recorded as (pid, start):
//   no pid                          gone
//   a start time                    process_owner_alive(pid, start): the same
//                                   process still runs (this one included)
//   this process's id, no start     gone at start-up (a predecessor's), else alive
//   another id, no start            process_alive(pid)
bool work_owner_alive(std::optional<std::uint32_t> pid, std::optional<std::uint64_t> start, bool at_start);

}  // namespace qiv::runtime::session
