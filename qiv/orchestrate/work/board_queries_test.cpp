// The order in which boards and work items are listed everywhere, read from
// the orchestrator's maps.
#include "qiv/orchestrate/work/board_queries.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "qiv/orchestrate/state/work.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

class BoardQueries : public testing::OrchFixture {
 protected:
  // The base set-up runs before open(), and a fatal failure here keeps the test body from running
  // on a null `orch_`.
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
    ASSERT_TRUE(orch_);
  }

  // A table row may leave off its trailing fields: `{"w-d", S::done}` has rank 0, creation 0 and
  // no finish time.
  struct Item {
    const char* id;
    WorkState state;
    double rank = 0;
    std::uint64_t created_ms = 0;
    std::optional<std::uint64_t> done_ms = {};
  };

  // The ids work_items_list gives for these items.
  std::vector<std::string> listed(const std::vector<Item>& items) {
    {
      std::vector<WorkItem> loaded;
      for (const auto& i : items) {
        WorkItem item;
        item.id = i.id;
        item.board = "b-1";
        item.state = i.state;
        item.rank = i.rank;
        item.created_ms = i.created_ms;
        item.done_ms = i.done_ms;
        loaded.push_back(std::move(item));
      }
      // Replaces what memory held, so no case sees the items of the one before.
      orch_->work().reload({}, std::move(loaded));
    }
    std::vector<std::string> ids;
    for (const auto& item : work_items_list(*orch_)) ids.push_back(item.id);
    return ids;
  }

  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(BoardQueries, WorkItemsComeByColumnThenPlanThenFinish) {
  using S = WorkState;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Ten and eleven hours in milliseconds (10 × 3,600,000 and 11 × 3,600,000); the order of the two
  // is what matters.
  constexpr std::uint64_t h10 = 36'000'000, h11 = 39'600'000;
  // In the first NaN case neither rank is less than the other, so creation decides: 20 comes
  // before 30 and `w-b` leads. In the done case with ranks 5 and 1 the finish times are equal, and
  // the stable sort leaves `w-a` first.
  const struct {
    const char* name;
    std::vector<Item> items;  // in id order, the map's order
    std::vector<std::string> order;
  } cases[] = {
      {"columns, then rank",
       {{"w-a", S::todo, 2}, {"w-b", S::doing, 1}, {"w-c", S::todo, 1}, {"w-d", S::done}},
       {"w-c", "w-a", "w-b", "w-d"}},
      {"equal ranks in the order they were made",
       {{"w-a", S::todo, 1, 20}, {"w-b", S::todo, 1, 10}, {"w-c", S::doing, 0, 5}, {"w-d", S::doing, 0, 3}},
       {"w-b", "w-a", "w-d", "w-c"}},
      {"done newest first, unfinished-time last in map order",
       {{"w-a", S::done, 0, 0, std::nullopt}, {"w-b", S::done, 0, 0, h10}, {"w-c", S::done, 0, 0, std::nullopt},
        {"w-d", S::done, 0, 0, h11}},
       {"w-d", "w-b", "w-a", "w-c"}},
      {"done items ignore rank and creation",
       {{"w-a", S::done, 5, 1, h10}, {"w-b", S::done, 1, 9, h10}},
       {"w-a", "w-b"}},
      {"a NaN rank counts as equal, so creation decides",
       {{"w-a", S::todo, nan, 30}, {"w-b", S::todo, 1, 20}},
       {"w-b", "w-a"}},
      {"a NaN rank before an older item",
       {{"w-a", S::todo, nan, 10}, {"w-b", S::todo, 1, 20}},
       {"w-a", "w-b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.items), c.order) << c.name;
}

// A board's time is the later of its creation and its newest item's update. `b-yesterday` was
// created 24 hours back, but its item changed a minute ago, so it passes `b-hour`.
TEST_F(BoardQueries, BoardsComeByLatestActivityThenGreaterId) {
  constexpr std::uint64_t now = 1'000'000'000;
  {
    auto board = [&](std::string id, std::uint64_t created_ms) {
      Board b;
      b.id = id;
      b.goal = id;
      b.created_ms = created_ms;
      orch_->work().put(std::move(b));
    };
    board("b-yesterday", now - 86'400'000);
    board("b-hour", now - 3'600'000);
    board("b-tie1", now - 7'200'000);
    board("b-tie2", now - 7'200'000);
    board("b-tie", now - 7'200'000);  // a prefix of the other two: the smaller id
    WorkItem recent;
    recent.id = "w-1";
    recent.board = "b-yesterday";
    recent.updated_ms = now - 60'000;
    orch_->work().put(recent);
    // Updated 25 hours back, before its board was even created, and listed after `w-1`. If the
    // last item seen won instead of the newest, `b-yesterday` would fall back to its creation time
    // and come last.
    WorkItem old = recent;
    old.id = "w-2";
    old.updated_ms = now - 90'000'000;
    orch_->work().put(old);
  }
  std::vector<std::string> ids;
  for (const auto& board : board_list(*orch_)) ids.push_back(board.id);
  // The three tied boards come by greater id, and a prefix is the smaller string, so `b-tie` ends
  // the list.
  EXPECT_EQ(ids, (std::vector<std::string>{"b-yesterday", "b-hour", "b-tie2", "b-tie1", "b-tie"}));
}

TEST_F(BoardQueries, OneItemIsACopyOrNone) {
  {
    WorkItem item;
    item.id = "w-1";
    item.title = "Plan";
    orch_->work().put(item);
  }
  auto found = work_item_get(*orch_, "w-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->title, "Plan");
  // Changing the returned item must not reach memory, which the next line reads afresh.
  found->title = "changed";
  EXPECT_EQ(orch_->work().item("w-1").value().title, "Plan");
  EXPECT_FALSE(work_item_get(*orch_, "w-9"));
  EXPECT_TRUE(work_items_list(*orch_).size() == 1u);
}

}  // namespace
}  // namespace qiv::orchestrate
