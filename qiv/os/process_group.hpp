// Process groups: a started program and everything it starts, ended together.
//
// The child makes its group before it runs the program (a new session led by
// it, so its group id is its pid), never attached after the start, so that
// nothing it starts can slip out before the group exists:
//
//   auto spawned = QIV_TRY(spawn_piped(command /* die_with_parent = false */, shell));
//   ProcessGroup group = ProcessGroup::attach(spawned.pid);
//   ...
//   auto stopped = stop_group(group);   // SIGKILL to the group, then waits until no member lives
//
// The group owns the reaping of its leader: the leader's zombie is kept until
// release or drop, so its id names no other group meanwhile. Dropping a group
// that still holds one ends every member (SIGKILL) and reaps the leader.
//
// There is no parent-death signal: processes outlive the thread that started
// them. Limits: a member that calls setsid leaves the group and is not ended
// with it; a crash of this program leaves the processes running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include "qiv/os/process.hpp"

namespace qiv::os {

class ProcessGroup {
 public:
  ProcessGroup() = default;
  // The group led by `leader`, which made it before exec; no pid (or a
  // non-positive one) gives no group.
  static ProcessGroup attach(std::optional<pid_t> leader);

  ProcessGroup(ProcessGroup&& other) noexcept;
  ProcessGroup& operator=(ProcessGroup&& other) noexcept;
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  ~ProcessGroup();

  bool holds() const { return leader_ > 0; }
  pid_t leader() const { return leader_; }

  // Whether no member runs any more (zombies do not count), by a scan of
  // /proc; no group is empty. The scan's error when /proc cannot be read.
  [[nodiscard]] std::expected<bool, ProcessError> is_empty() const;
  // SIGKILL to every member; the group stays held.
  void terminate();
  // terminate, then reap the leader; the group is none after.
  void kill_and_close();
  // Lets the members live on: the leader is reaped once it exits (now when it
  // already has); the group is none after.
  void release();

 private:
  pid_t leader_ = -1;
};

// Whether any process of the group `group` still runs; the injectable
// membership check of stop_group.
using GroupEmptyCheck = std::function<std::expected<bool, ProcessError>(const ProcessGroup&)>;

// Ends the group and waits for it: is_empty; when not empty terminate; then
// is_empty every 2 ms for at most 2 s, releasing the group once it is empty.
// A Deadline error "the process group did not stop" when members still run
// (the group is left held); the check's own error at once. `empty` replaces
// the /proc scan (tests).
[[nodiscard]] std::expected<void, ProcessError> stop_group(ProcessGroup& group, const GroupEmptyCheck& empty = {});

}  // namespace qiv::os
