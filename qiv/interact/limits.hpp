// The interaction core's limits, in one table: each name, its value and why
// it is what it is. A refusal that states a limit builds its words from the
// constant here, so the text and the check cannot drift apart.
//
// Characters are Unicode scalar values; bytes are bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiv::interact {

// ---- What a session keeps ----

// The records of the session's latest turns held in memory; the rest are
// read from the store when asked for.
inline constexpr std::size_t kKeptTurns = 4;
// The turns a General conversation carries into its next turn's context.
inline constexpr std::size_t kRecentTurnsKept = 16;
// How many turns older than the newest keep their traces.
inline constexpr std::uint32_t kKeptTraceTurns = 1000;

// ---- Event feeds ----

// The orchestrator events a registry holds for a listener that lags; past
// it the listener misses the oldest.
inline constexpr std::size_t kOrchEventsCapacity = 1024;
// Link change notices held for a listener; a notice carries nothing, so
// missing some costs nothing.
inline constexpr std::size_t kLinkNoticeCapacity = 16;
// The task event log is read this many events at a time.
inline constexpr std::uint64_t kTaskEventPage = 1'000;

// ---- What the views show ----

// A task's result in the task graph.
inline constexpr std::size_t kGraphResultChars = 600;
// The working state's digest: the newest items of each section, and what
// compacting keeps of each.
inline constexpr std::size_t kStateDigestWindow = 6;
inline constexpr std::size_t kCompactStateItems = 6;
// A process's command line in the process list, and the tail of its output
// the process view shows.
inline constexpr std::size_t kProcessCommandChars = 60;
inline constexpr std::size_t kProcessOutputChars = 4'000;
// The orchestration views' rows: a task's objective and what it waits on in
// a row, its objective in the task's own view, a blocked item's reason in
// the board line, and a board's item title and reason in its table.
inline constexpr std::size_t kRowObjectiveChars = 60;
inline constexpr std::size_t kWaitingOnChars = 40;
inline constexpr std::size_t kDetailObjectiveChars = 300;
inline constexpr std::size_t kBlockedLineChars = 120;
inline constexpr std::size_t kBoardTitleChars = 70;
inline constexpr std::size_t kBoardBlockedChars = 50;
// Done items a board's table still shows; older ones are counted only.
inline constexpr std::size_t kDoneRowsShown = 5;
// The rows of the session list, the history search and the held chats:
// what fits a view; the rest are counted.
inline constexpr std::size_t kSessionRows = 20;
inline constexpr std::size_t kHistoryRows = 30;
inline constexpr std::size_t kHeldRows = 20;

}  // namespace qiv::interact
