// The platform layer's limits, in one table: each name, its value and why
// it is what it is.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>

namespace qiv::os {

// A Unix socket path's room (sockaddr_un's sun_path), its final NUL
// included: a longer path cannot be bound or reached.
inline constexpr std::size_t kMaxUnixSocketPath = sizeof(sockaddr_un::sun_path);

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

// The desktop access layer (desktop_access.hpp). A bus call to an app waits
// this long for its answer: a hung app costs a failure text, and the one
// thread that owns the bus is held no longer than this by it.
inline constexpr std::chrono::milliseconds kDesktopCallTimeout{1500};
// The first call to an app that is still starting may take longer.
inline constexpr std::chrono::milliseconds kDesktopStartupTimeout{5000};
// A window read stops after this many nodes or this long (and says so): a
// look at 2,000 widgets takes about a second under the sanitizers, so
// either bound leaves room for the biggest windows people keep open.
inline constexpr std::size_t kDesktopMaxNodes = 10000;
inline constexpr std::chrono::milliseconds kDesktopMaxWalkTime{4000};
// How often the thread asks the bus whether it answers (the access problem).
inline constexpr std::chrono::milliseconds kDesktopAccessCheckEvery{2000};
// How long opening an app waits for its window to come to the front.
inline constexpr std::chrono::milliseconds kDesktopOpenWait{10000};

}  // namespace qiv::os
