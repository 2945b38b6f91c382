// Waiting in a test for a state another thread reaches, always with a deadline:
// a fault that keeps the state from coming fails the test with a message in
// seconds instead of hanging it until the runner's limit.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qiv::testing {

// Whether `done` holds within `limit`. The first millisecond spins (yielding),
// so hand-offs between threads cost no sleep; after that it asks every
// `every` (a millisecond), so a slow wait under the sanitizers takes no core
// from the tests running beside it.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= limit) return false;
    if (waited < std::chrono::milliseconds(1)) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(every);
    }
  }
  return true;
}

// Waits until `done` holds; a state that never comes ends the test program
// with `what`, since the threads still waiting would hang any later test.
template <typename F>
void until(F&& done, const char* what = "a state the test waits for",
           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if (eventually(done, limit)) return;
  std::fprintf(stderr, "gave up after %lld ms waiting for %s\n", static_cast<long long>(limit.count()), what);
  std::abort();
}

}  // namespace qiv::testing
