// The speech module's limits, in one table: each name, its value and why it
// is what it is. A refusal that states a limit builds its words from the
// constant here, so the text and the check cannot drift apart.
#pragma once

#include <chrono>
#include <cstddef>

namespace qiv::transcribe {

// ---- Recordings ----

// The samples of one recording: eight minutes at 16 kHz, one channel. The
// whole recording is held and transcribed at once.
inline constexpr std::size_t kMaxRecordingSamples = 7'680'000;

// ---- The model's download ----

// How long connecting may take, how long the whole download may take, and
// how many redirects it follows before it gives up.
inline constexpr std::chrono::seconds kConnectLimit{15};
inline constexpr std::chrono::seconds kDownloadLimit{300};
inline constexpr int kMaxRedirects = 5;

}  // namespace qiv::transcribe
