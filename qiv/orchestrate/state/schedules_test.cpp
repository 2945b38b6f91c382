// The schedule face: what memory takes from a committed change and what it
// keeps.
#include "qiv/orchestrate/state/schedules.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::OrchFixture;

ScheduleRecord schedule_at(std::string id, std::uint64_t version, std::string says) {
  ScheduleRecord schedule;
  schedule.id = std::move(id);
  schedule.version = version;
  schedule.says = std::move(says);
  return schedule;
}

using ScheduleFace = OrchFixture;

// Two changes of one schedule may reach memory in either order once the store
// has them: the newer version stays, whichever came last.
TEST_F(ScheduleFace, AScheduleKeepsItsNewerVersion) {
  auto orch = open();
  auto schedules = orch->schedules();
  schedules.put(schedule_at("s-1", 3, "every hour"));
  schedules.put(schedule_at("s-1", 2, "every day"));
  EXPECT_EQ(schedules.get("s-1").value().says, "every hour");
  schedules.put(schedule_at("s-1", 4, "every week"));
  EXPECT_EQ(schedules.get("s-1").value().says, "every week");

  schedules.erase("s-1");
  EXPECT_FALSE(schedules.get("s-1"));
  schedules.put(schedule_at("s-1", 1, "again"));
  EXPECT_EQ(schedules.get("s-1").value().says, "again") << "a schedule taken out comes back at any version";
}

TEST_F(ScheduleFace, AReloadHoldsExactlyWhatTheStoreGave) {
  auto orch = open();
  auto schedules = orch->schedules();
  schedules.put(schedule_at("s-1", 9, "gone"));
  schedules.reload({schedule_at("s-2", 1, "b"), schedule_at("s-3", 1, "c")});
  std::vector<std::string> ids;
  for (const auto& s : schedules.list()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s-2", "s-3"}));
}

}  // namespace
}  // namespace qiv::orchestrate
