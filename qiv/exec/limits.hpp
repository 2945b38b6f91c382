// The code runner's limits, in one table: each name, its value and why it
// is what it is. A refusal or a description that states a limit builds its
// words from the constant here, so the text and the check cannot drift
// apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiv::exec {

// ---- A run's answer ----

// How long a run may take, when the call names no time, and at most.
inline constexpr std::int64_t kDefaultTimeoutSeconds = 120;
inline constexpr std::int64_t kMaxTimeoutSeconds = 600;
// The characters of a run's output handed back to the model.
inline constexpr std::size_t kRunOutputCap = 16'000;
// The files a run wrote that its answer lists, those it keeps as
// artifacts, and the largest file kept.
inline constexpr std::size_t kListedFiles = 50;
inline constexpr std::size_t kKeptFiles = 20;
inline constexpr std::uint64_t kKeptFileBytes = 26'214'400;

// ---- What a run may use ----

// The limits of every run. The memory and the process count bind the whole
// run in a cgroup of its own where the machine lets the program make one
// (os::RunCgroup), and each process alone through its rlimits, which are set
// inside the sandbox on the program before it starts, so that everything it
// starts inherits them.
//
// Memory: 2 GiB, several times what pandas needs for a file of the largest
// size a snapshot copies, and with two runs at once still within a desktop.
// Of one process, its private writable memory (heap, anonymous maps, thread
// stacks); of the cgroup, all the run's memory together.
inline constexpr std::uint64_t kRunMemoryBytes = 2ULL << 30;
// Processes and threads together: the thread pools of the analysis
// libraries on a many-core machine fit, a fork bomb does not. The rlimit is
// counted in the sandbox's own user namespace, so that only the run's own
// count, but binds no run whose identity outside is root; the cgroup's
// count binds every run.
inline constexpr std::uint64_t kRunTasks = 512;
// The largest file a run may write: four times the largest file a snapshot
// copies, so a runaway writer cannot fill the disk.
inline constexpr std::uint64_t kRunFileBytes = 1ULL << 30;
// Processor seconds of one process: twice the longest time limit, so only a
// process that keeps two cores busy for the longest run meets it (SIGXCPU,
// then SIGKILL a few seconds later).
inline constexpr std::uint64_t kRunCpuSeconds = 2 * kMaxTimeoutSeconds;

}  // namespace qiv::exec
