/*
 * Decides whether recorded work still has its owner, using the start time where there is one, else
 * the id alone.
 */
#include "qiv/runtime/session/process_liveness.hpp"

namespace qiv::runtime::session {

bool work_owner_alive(std::optional<std::uint32_t> pid, std::optional<std::uint64_t> start, bool at_start) {
  if (!pid) return false;
  if (start) return process_owner_alive(*pid, start);
  if (*pid == current_process_id()) return !at_start;
  return process_alive(*pid);
}

}  // namespace qiv::runtime::session
