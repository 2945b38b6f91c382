// Which process did something: a process id together with the process's
// start time, because an id alone is reused by the system once its process
// ends (a restarted program often gets the very id its predecessor had).
// Records that name an owning process (tasks, turns, calls, claimed slots)
// keep both, and every liveness question goes through process_owner_alive.
//
// The start time is field 22 of /proc/<pid>/stat: clock ticks since boot,
// fixed for the life of the process and different for any later process that
// gets the same id.
//
//   record.pid = current_process_id();
//   record.pid_start = current_process_start();
//   ...
//   if (process_owner_alive(*record.pid, record.pid_start)) { /* still running */ }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qiv {

std::uint32_t current_process_id();

// This process's start time, read once; none where /proc cannot tell it.
std::optional<std::uint64_t> current_process_start();

// The start time of the process with that id; none when there is no such
// process (or /proc does not show it).
std::optional<std::uint64_t> process_start_of(std::uint32_t pid);

// True when the process that recorded (pid, start) still runs under that id:
// a process with the id exists, has not ended (a zombie, ended but not yet
// reaped, counts as ended) and its start time equals the recorded one. A
// record without a start time cannot be told from a later process with the
// same id, so it never counts as alive; the same rules hold for this
// process's own id. A process that exists but whose details may not be read
// counts as alive, as nothing shows it ended.
bool process_owner_alive(std::uint32_t pid, std::optional<std::uint64_t> start);

// Whether a process with that id runs (this process's id included), for
// what names its process by id alone: one that has ended but is not yet
// reaped does not; one this process may not look at or signal does, as
// nothing shows it ended.
bool process_alive(std::uint32_t pid);

// Up to about `limit` bytes of a small /proc file (stat, cmdline, environ);
// empty when it cannot be read. Plain reads, since a stream throws when a
// read fails, as it does for a process that ended after the file was opened.
std::string read_proc_file(const std::string& path, std::size_t limit);

}  // namespace qiv
