// The Computer's limits, in one table: each name, its value and why it is
// what it is. A refusal that states a limit builds its words from the
// constant here, so the text and the check cannot drift apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qiv::computer {

// ---- What a look shows ----

// The elements of the screen one look lists and the characters of its
// text; a step's answer shows fewer of each.
inline constexpr std::size_t kLookElements = 150;
inline constexpr std::size_t kLookTextChars = 8000;
inline constexpr std::size_t kRenderedElements = 40;
inline constexpr std::size_t kRenderedTextChars = 800;
// The apps whose latest picture is kept (one each); the oldest goes first.
inline constexpr std::size_t kPicturesKept = 8;

// ---- Waiting on the person ----

// How long a step waits for the person to grant access, for the Computer
// to be free, and for a pause to end, before it gives up.
inline constexpr std::chrono::seconds kPermissionLimit{120};
inline constexpr std::chrono::seconds kLeaseLimit{600};
inline constexpr std::chrono::seconds kPauseLimit{60};

// ---- Stored files ----

// A hazard file stays tiny; anything larger is not ours.
inline constexpr std::uint64_t kSafetyFileMaxBytes = 64 * 1024;

}  // namespace qiv::computer
