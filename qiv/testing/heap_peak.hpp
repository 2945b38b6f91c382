// The most heap a test's code held at once: how a test shows that memory
// stays within a bound as input arrives, whatever the input's size.
//
//   qiv::testing::HeapPeak peak;            // counts from here
//   feed_a_gigabyte();
//   EXPECT_LE(peak.bytes(), 8u << 20);      // the most held at once, over the start
//
// The count is the AddressSanitizer allocator's (the build the tests run
// in): every allocation and release of every thread, in the bytes asked
// for. Without it nothing is counted and available() says so; a test then
// skips its check.
#pragma once

#include <cstddef>

namespace qiv::testing {

class HeapPeak {
 public:
  // Starts a new count: the bytes held now are its zero.
  HeapPeak();
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  static bool available();

  // The most bytes held at once since the start, over those held then.
  std::size_t bytes() const;
  // The bytes held now, over those held at the start (0 when fewer).
  std::size_t now() const;

 private:
  long long start_ = 0;
};

}  // namespace qiv::testing
