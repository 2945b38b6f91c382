// A process is told by its id and its start time together.
#include "qiv/core/process_identity.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/child_process.hpp"

namespace qiv {
namespace {

using Child = qiv::testing::WaitingChild;

TEST(ProcessIdentity, IdAndStartTimeMustBothMatch) {
  const auto self = current_process_id();
  const auto own_start = current_process_start();
  ASSERT_TRUE(own_start) << "/proc does not show this process's start time";
  // For its own id process_start_of hands over to current_process_start, so this pins that
  // shortcut.
  EXPECT_EQ(process_start_of(self), own_start);

  Child child;
  ASSERT_GT(child.pid(), 0u);
  const auto child_start = process_start_of(child.pid());
  // The table below dereferences child_start, so an empty one has to stop the test here.
  ASSERT_TRUE(child_start);

  struct Case {
    const char* what;
    std::uint32_t pid;
    std::optional<std::uint64_t> start;
    bool alive;
  };
  // A real start plus 1 leaves the id right and the start wrong, which is what a reused id looks
  // like.
  const Case cases[] = {
      {"this process", self, own_start, true},
      {"this process's id with another start: an earlier process", self, *own_start + 1, false},
      {"this process's id without a start", self, std::nullopt, false},
      {"another running process", child.pid(), child_start, true},
      {"another process's id with another start", child.pid(), *child_start + 1, false},
      {"another process's id without a start", child.pid(), std::nullopt, false},
      {"no process", 0, own_start, false},
  };
  for (const auto& c : cases) EXPECT_EQ(process_owner_alive(c.pid, c.start), c.alive) << c.what;

  // Copied first, so the check after end() does not depend on what pid() gives by then.
  const auto gone = child.pid();
  child.end();
  EXPECT_FALSE(process_owner_alive(gone, child_start));
}

TEST(ProcessIdentity, AZombieHasEnded) {
  Child child;
  ASSERT_GT(child.pid(), 0u);
  const auto start = process_start_of(child.pid());
  ASSERT_TRUE(start);
  // The entry stays in /proc with an unchanged start, so the false expected below has to come from
  // the state letter.
  child.end_unreaped();
  EXPECT_EQ(process_start_of(child.pid()), start) << "the zombie's entry still shows its start";
  EXPECT_FALSE(process_owner_alive(child.pid(), start));
}

}  // namespace
}  // namespace qiv
