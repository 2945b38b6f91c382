// The agent connectors' limits, in one table: each name, its value and why
// it is what it is. A refusal that states a limit builds its words from the
// constant here, so the text and the check cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiv::acp {

// ---- A connector's messages ----

// One message a connector writes is one line; past this it "sent a message
// too large to read", so a connector that never ends one cannot grow the
// buffer without end.
inline constexpr std::size_t kLineMaxBytes = 16'777'216;
// JSON nested deeper than this is skipped like any line that does not parse.
inline constexpr std::size_t kMessageMaxDepth = 128;
// A connector's standard error is kept to its last kStderrKeptBytes once it
// holds more than kStderrKeepOver, and a failed run quotes its last
// kTailChars characters.
inline constexpr std::size_t kStderrKeepOver = 4'000;
inline constexpr std::size_t kStderrKeptBytes = 2'000;
inline constexpr std::size_t kTailChars = 400;

// ---- What the page is shown ----

// A diff in a question shows this many lines and says how many it left out.
inline constexpr std::size_t kDiffLinesShown = 12;

// ---- Connector programs ----

// Big enough for any config.toml worth comparing with ours.
inline constexpr std::uint64_t kGrokConfigReadBytes = 65'536;

}  // namespace qiv::acp
