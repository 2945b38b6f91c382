// The reach module's limits, in one table: each name, its value and why it
// is what it is. A refusal that states a limit builds its words from the
// constant here, so the text and the check cannot drift apart.
#pragma once

#include <chrono>
#include <cstddef>

namespace qiv::reach {

// ---- Sockets ----

// A socket path on another computer, which must leave room in the 108
// bytes of a sockaddr_un; and the longest control path ssh can bind, since
// ssh adds a suffix of its own while it sets the master up.
inline constexpr std::size_t kMaxSocketBytes = 103;
inline constexpr std::size_t kMaxControlPathBytes = 86;

// ---- ssh settings ----

// Includes nested deeper than this below the first file are not read.
inline constexpr int kMaxIncludeDepth = 16;
// The time one `ssh -G` may take.
inline constexpr std::chrono::seconds kSettingsLimit{10};

}  // namespace qiv::reach
