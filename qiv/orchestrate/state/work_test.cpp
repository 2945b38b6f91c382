// The work face: the merge of a committed change and the writing lock.
#include "qiv/orchestrate/state/work.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::OrchFixture;

using WorkFace = OrchFixture;

// A merge replaces what the change read or wrote, drops what it found gone and
// leaves every other record alone.
TEST_F(WorkFace, AMergeTouchesOnlyWhatTheChangeSaw) {
  auto orch = open();
  auto work = orch->work();
  WorkItem kept;
  kept.id = "w-kept";
  kept.title = "untouched";
  WorkItem changed = kept;
  changed.id = "w-changed";
  changed.title = "before";
  WorkItem gone = kept;
  gone.id = "w-gone";
  work.reload({}, {kept, changed, gone});

  changed.title = "after";
  const std::vector<std::string> gone_items{"w-gone", "w-never-held"};
  work.merge({}, {}, {changed}, gone_items);

  EXPECT_EQ(work.item("w-kept").value().title, "untouched");
  EXPECT_EQ(work.item("w-changed").value().title, "after");
  EXPECT_FALSE(work.item("w-gone"));
  EXPECT_EQ(work.items().size(), 2u);
}

// While a change of boards or items holds the writing lock, memory stays
// readable: readers take only the state lock.
TEST_F(WorkFace, ReadersDoNotWaitForAChangeInProgress) {
  auto orch = open();
  auto work = orch->work();
  WorkItem item;
  item.id = "w-1";
  work.put(item);
  auto writing = work.writing();
  auto read = std::async(std::launch::async, [&] { return orch->work().item("w-1").has_value(); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(read.get());
}

}  // namespace
}  // namespace qiv::orchestrate
