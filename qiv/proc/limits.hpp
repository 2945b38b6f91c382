// The process module's limits, in one table: each name, its value and why
// it is what it is. A refusal or a description that states a limit builds
// its words from the constant here, so the text and the check cannot drift
// apart.
#pragma once

#include <chrono>
#include <cstddef>

namespace qiv::proc {

// ---- Processes ----

// The output a process keeps (older bytes are dropped), and what one read
// of its output takes.
inline constexpr std::size_t kOutputRingBytes = 262'144;
inline constexpr std::size_t kReadBytes = 8'192;
// Processes that run at once ("... processes run already; stop one first"),
// and ended ones still listed.
inline constexpr std::size_t kMaxLive = 8;
inline constexpr std::size_t kKeptEnded = 8;

// ---- The process tools ----

// How long process.start waits for a process to be ready, when the call
// names no time, and at most.
inline constexpr int kDefaultWaitSeconds = 30;
inline constexpr int kMaxWaitSeconds = 300;
// The tail of a process's output process.start answers, and process.list
// for the process it names.
inline constexpr std::size_t kStartTail = 2'000;
inline constexpr std::size_t kListTail = 6'000;

// ---- Installing programs ----

// How long one install may run, and the tail of its output a failed one
// quotes.
inline constexpr std::chrono::seconds kInstallDeadline{1'200};
inline constexpr std::size_t kFailureTail = 1'500;

}  // namespace qiv::proc
