/*
 * Checks that event times count from the making of the handles, on a manual clock, and that two
 * turns share neither cancel scope nor steering queue.
 */
#include "qiv/interact/turn/turn_control.hpp"

#include <gtest/gtest.h>

namespace qiv::interact {
namespace {

TEST(TurnControl, EventsAreStampedWithTheTimeSinceTheHandlesWereMade) {
  auto clock = std::make_shared<ManualClock>();
  auto control = TurnControl::make(clock);
  EXPECT_TRUE(control->share_state);
  EXPECT_FALSE(control->mode->get());
  EXPECT_TRUE(control->steer->take().empty());

  clock->advance(std::chrono::milliseconds(12));
  auto first = control->note_event(runtime::event::Step{1});
  // 12 ms plus 30.9 ms is 42.9 ms, and the stamp drops the fraction, giving 42.
  clock->advance(std::chrono::microseconds(30'900));
  auto second = control->note_event(runtime::event::Step{2});
  EXPECT_EQ(first.at_ms, 12u);
  EXPECT_EQ(second.at_ms, 42u);

  auto live = control->live();
  ASSERT_EQ(live->events.size(), 2u);
  // Adding an event also moves the record's own elapsed time to that event's stamp.
  EXPECT_EQ(live->elapsed_ms, 42u);
}

TEST(TurnControl, EachTurnGetsItsOwnHandles) {
  auto a = TurnControl::make();
  auto b = TurnControl::make();
  a->cancel->cancel();
  EXPECT_TRUE(a->cancel->is_cancelled());
  EXPECT_FALSE(b->cancel->is_cancelled());
  a->steer->push("also this");
  EXPECT_TRUE(b->steer->take().empty());
}

}  // namespace
}  // namespace qiv::interact
