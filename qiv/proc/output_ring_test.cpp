/*
 * Feeds a byte ring reads of many sizes and compares it with a plain string of everything
 * appended. After the last read the ring must equal the tail of that string, and asking it for its
 * last bytes must give the tail of what it kept.
 */
#include "qiv/proc/output_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiv::proc {
namespace {

std::string numbered(std::size_t from, std::size_t count) {
  std::string out;
  // The letter follows from the place in the whole stream, so bytes kept from a wrong place show:
  // from 25, three bytes are "zab".
  for (std::size_t i = from; i < from + count; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

// Appends of every size against the plain rule: the ring is the last
// `capacity` bytes of everything appended, and holds no more than that.
TEST(OutputRing, HoldsTheLastBytesOfWhatWasAppendedAndNoMore) {
  struct Case {
    std::string name;
    std::vector<std::size_t> reads;
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"less than full", {3, 4}},
      {"exactly full", {10, 6}},
      {"wraps once", {10, 6, 5}},
      {"wraps past its start", {16, 7, 7, 7, 1}},
      {"one read larger than the ring", {5, 40}},
      {"many small reads", std::vector<std::size_t>(50, 3)},
  };
  constexpr std::size_t kCapacity = 16;
  for (const auto& c : cases) {
    OutputRing ring(kCapacity);
    std::string all;
    for (const std::size_t n : c.reads) {
      const std::string read = numbered(all.size(), n);
      ring.append(read);
      all += read;
      ASSERT_LE(ring.size(), kCapacity) << c.name;
    }
    const std::string kept = all.substr(all.size() - std::min(all.size(), kCapacity));
    EXPECT_EQ(ring.bytes(), kept) << c.name;
    // Zero must give an empty string, and 19 from a ring of 16 just what is held.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, kCapacity, kCapacity + 3}) {
      EXPECT_EQ(ring.last(n), kept.substr(kept.size() - std::min(n, kept.size()))) << c.name << " last " << n;
    }
  }
}

}  // namespace
}  // namespace qiv::proc
