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
// them. A group given a mark (see process_tree.hpp) also holds every process
// that carries it, so a member that calls setsid, or whose parent ended, is
// still ended with the group; ending a group ends everything below its
// members too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "qiv/os/process.hpp"

namespace qiv::os {

struct ProcessStat;

class ProcessGroup {
 public:
  ProcessGroup() = default;
  // The group led by `leader`, which made it before exec; no pid (or a
  // non-positive one) gives no group. `mark`: the QIV_PROCESS_GROUP value
  // the leader was started with, if any.
  static ProcessGroup attach(std::optional<pid_t> leader, std::string mark = {});

  ProcessGroup(ProcessGroup&& other) noexcept;
  ProcessGroup& operator=(ProcessGroup&& other) noexcept;
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  ~ProcessGroup();

  bool holds() const { return leader_ > 0; }
  pid_t leader() const { return leader_; }
  const std::string& mark() const { return mark_; }

  // Whether no member or marked process runs any more (zombies do not
  // count), by a scan of /proc; no group is empty. The scan's error when
  // /proc cannot be read.
  [[nodiscard]] std::expected<bool, ProcessError> is_empty() const;
  // Ends every member and marked process and everything below them
  // (end_process_trees); the group stays held.
  void terminate();
  // terminate, then reap the leader; the group is none after.
  void kill_and_close();
  // Lets the members live on: the leader is reaped once it exits (now when it
  // already has); the group is none after.
  void release();

 private:
  bool member(const ProcessStat& process) const;

  pid_t leader_ = -1;
  std::string mark_;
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
