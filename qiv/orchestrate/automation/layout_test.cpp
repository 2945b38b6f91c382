/*
 * Exercises saving and reading step positions against a real saved automation with the single step
 * s1. The fixture saves that automation first, because both layout calls refuse an id without a
 * definition. The one test then walks a single layout from unsaved through two accepted saves,
 * with refused ones in between.
 */
#include "qiv/orchestrate/automation/layout.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/automation/saving.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

class Canvas : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
    auto saved = save_automation(*orch_, {"save-1", std::nullopt, std::nullopt, testing::parse_and_read<Draft>(R"(
        {"name":"n","trigger":{"kind":"manual"},"inputs":[],
         "steps":[{"id":"s1","name":"Ask","action":{"kind":"approval","title":"Go?","inputs":[]}}]})")});
    ASSERT_TRUE(saved) << saved.error().message;
    automation_ = saved->automation;
  }

  static Layout at(std::string step, double x) {
    Layout layout;
    layout.positions[std::move(step)] = Position{x, 0};
    return layout;
  }

  // Folds both outcomes into one string, so a test line can compare either the new version or the
  // refusal message.
  std::string save(std::uint64_t expected, const Layout& layout) {
    auto saved = save_automation_layout(*store_, "p1", automation_, expected, layout);
    return saved ? "version " + std::to_string(saved->version) : saved.error().message;
  }

  std::shared_ptr<Orchestrator> orch_;
  std::string automation_;
};

TEST_F(Canvas, VersionedSavesOfStepPositions) {
  auto none = read_automation_layout(*store_, "p1", automation_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->version, 0u);
  EXPECT_TRUE(none->positions.empty());
  EXPECT_EQ(save(0, at("s1", -100000)), "version 1");
  // The stored version is now 1, so a second save that still expects 0 is stale.
  EXPECT_EQ(save(0, at("s1", 5)), "the canvas changed; reload before moving its steps");
  const std::string outside = "canvas positions must name existing steps and stay within the canvas";
  // Half a unit past 100000 is refused, while -100000 was accepted above.
  EXPECT_EQ(save(1, at("s1", 100000.5)), outside);
  EXPECT_EQ(save(1, at("s9", 0)), outside);
  // The refused saves left version 1 in place, so expecting 1 still works.
  EXPECT_EQ(save(1, at("s1", 7)), "version 2");
  EXPECT_EQ(read_automation_layout(*store_, "p1", automation_)->positions.at("s1").x, 7);
  EXPECT_EQ(read_automation_layout(*store_, "p1", "a-none").error().message, "the automation is unavailable");
  EXPECT_EQ(save_automation_layout(*store_, "p1", "a-none", 0, Layout{}).error().message, "the automation is unavailable");
}

}  // namespace
}  // namespace qiv::orchestrate
