// The core module's limits, in one table: each name, its value and why it
// is what it is.
//
// Characters are Unicode scalar values; bytes are bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qiv {

// ---- The secret scrubber ----

// Values shorter than this (after trimming white space) are not held: a
// word that short ("ollama", "none") replaced everywhere would mangle plain
// text, while a short key of a person's own server (14 bytes and the like)
// must still never be shown or stored.
inline constexpr std::size_t kMinHeldSecretBytes = 8;
// A streamed text is held back until white space: a run without any longer
// than kScrubHeldRunBytes is given out all but its last kScrubKeptRunBytes,
// and a line is scrubbed anew from there once it passes kScrubLineBytes,
// so a text without breaks costs no more than its length.
inline constexpr std::size_t kScrubHeldRunBytes = 4096;
inline constexpr std::size_t kScrubKeptRunBytes = 512;
inline constexpr std::size_t kScrubLineBytes = 16 * 1024;

// ---- Files of ours ----

// Settings and state files hold a few values; anything past this is not one.
inline constexpr std::uint64_t kSettingsFileMaxBytes = 1 << 20;
// How long a writer waits for another holder of a file's lock.
inline constexpr std::chrono::milliseconds kFileLockWait{5000};
// A temporary file older than this beside a file written whole was left by
// a writer that died.
inline constexpr std::chrono::minutes kStaleTemporaryAge{60};

// ---- Texts of records ----

// What a focus's selected text quotes into a turn.
inline constexpr std::size_t kSelectedTextChars = 120;

// ---- Threads ----

// Linux keeps 15 bytes of a thread's name.
inline constexpr std::size_t kThreadNameBytes = 15;
// A thread of a set that has finished its body waits this long for the next
// before it ends: long enough to carry turns sent one after another, short
// enough that an idle program soon holds none.
inline constexpr std::chrono::seconds kIdleThreadWait{2};
// Threads a set keeps waiting at once; those a burst leaves over end as they
// finish.
inline constexpr std::size_t kIdleThreadsKept = 4;

}  // namespace qiv
