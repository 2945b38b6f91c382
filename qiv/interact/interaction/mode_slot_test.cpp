/*
 * Checks that a fresh slot reads as empty and that the second of two modes set in a row is the one
 * read back.
 */
#include "qiv/interact/interaction/mode_slot.hpp"

#include <gtest/gtest.h>

namespace qiv::interact {
namespace {

TEST(ModeSlot, StartsEmptyAndKeepsTheLastModeSet) {
  ModeSlot slot;
  EXPECT_FALSE(slot.get().has_value());
  slot.set(ExecutionMode::auto_);
  slot.set(ExecutionMode::plan);
  EXPECT_EQ(slot.get(), ExecutionMode::plan);
}

}  // namespace
}  // namespace qiv::interact
