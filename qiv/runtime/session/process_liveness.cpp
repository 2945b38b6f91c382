#include "qiv/runtime/session/process_liveness.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "qiv/runtime/engine/engine.hpp"

namespace qiv::runtime::session {

bool process_alive(std::uint32_t pid) {
  if (pid == static_cast<std::uint32_t>(::getpid())) return true;
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool work_owner_alive(std::optional<std::uint32_t> pid, std::optional<std::uint64_t> start, bool at_start,
                      const ProcessOwnerAlive& owner_alive) {
  if (!pid) return false;
  if (*pid == static_cast<std::uint32_t>(::getpid())) {
    if (start) return start == process_start_stamp();
    return !at_start;
  }
  if (start) return owner_alive && owner_alive(*pid, start);
  return process_alive(*pid);
}

}  // namespace qiv::runtime::session
