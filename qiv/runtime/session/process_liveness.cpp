#include "qiv/runtime/session/process_liveness.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "qiv/core/process_identity.hpp"

namespace qiv::runtime::session {

bool process_alive(std::uint32_t pid) {
  if (pid == current_process_id()) return true;
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // A process whose start can be read is alive unless it has ended and
  // waits to be reaped (a zombie); one hidden from us exists as far as we
  // can tell.
  if (const auto start = process_start_of(pid)) return process_owner_alive(pid, start);
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool work_owner_alive(std::optional<std::uint32_t> pid, std::optional<std::uint64_t> start, bool at_start) {
  if (!pid) return false;
  if (start) return process_owner_alive(*pid, start);
  if (*pid == current_process_id()) return !at_start;
  return process_alive(*pid);
}

}  // namespace qiv::runtime::session
