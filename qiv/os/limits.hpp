// The platform layer's limits, in one table: each name, its value and why
// it is what it is.
#pragma once

#include <cstddef>

namespace qiv::os {

// Descriptors a child is handed beyond its standard streams: they are
// copied into a fixed array before the fork, since nothing may allocate
// after it.
inline constexpr std::size_t kMaxPassedDescriptors = 8;
// The longest line of a child's output handed on whole; a longer one is
// handed on in pieces of this size, so a child that never writes a line
// feed cannot grow a buffer without end.
inline constexpr std::size_t kMaxOutputLineBytes = 64 * 1024;
// How often ending a tree of processes looks again for what was started
// meanwhile (each look stops what it finds): a tree that keeps forking
// faster than it is stopped cannot hold the caller for ever.
inline constexpr int kMaxEndRounds = 64;
// What is read of a process's environment to find its group mark: more
// than any environment a program of ours starts.
inline constexpr std::size_t kMaxEnvironmentBytes = 1 << 20;

}  // namespace qiv::os
