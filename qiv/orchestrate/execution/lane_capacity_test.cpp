// The lane table's capacity source as the orchestrator uses it: account
// capacities registered at construction, the limits of capacity keys, and
// maintenance retiring idle lanes.
#include <gtest/gtest.h>

#include <chrono>

#include "qiv/model/lanes/lane_test_support.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/lane_model_source.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/orchestrate/execution/capacity.hpp"

namespace qiv::orchestrate {
namespace {

using namespace std::chrono_literals;
using namespace qiv::model;
using namespace qiv::model::lanes_test;

// Each test gets a fresh lane table over a manual clock, an in-memory lane store and one fake
// backend, which answers for the vendor "claude". Time passes only when a test advances the clock,
// so idle periods need no waiting.
class LaneCapacity : public ::testing::Test {
 protected:
  void SetUp() override {
    auto vendors = std::make_shared<FakeVendors>();
    vendors->backends["claude"] = backend_;
    table_ = make_table(clock_, store_, {}, {}, vendors);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<MemoryLaneStore> store_ = std::make_shared<MemoryLaneStore>();
  std::shared_ptr<FakeBackend> backend_ =
      std::make_shared<FakeBackend>(Identity{.spec = "claude:opus", .account = "claude"});
  SharedLaneTable table_;
  qiv::testing::TempDir tmp_;
};

TEST_F(LaneCapacity, AccountCapacitiesAreRegisteredForKnownAccountsOnly) {
  // The account is in use (its group exists) with the provider's capacity.
  const auto in_use = table_->lane_group("claude")->limiter->config();
  // Capturing starts before the source is built, because the warning comes from its constructor.
  qiv::testing::LogCapture log("warn");
  LaneModelSource source(table_, "claude:opus",
                         {{"claude", CapacityConfig{7, 0, 1}}, {"nobody:model", CapacityConfig{3, 0, 1}}});
  EXPECT_EQ(table_->lane_group("claude")->limiter->config(), in_use) << "the account keeps its capacity";
  const std::string text = log.text();
  EXPECT_NE(text.find("the account is already in use; its capacity stays as it was"), std::string::npos) << text;
  EXPECT_NE(text.find("claude"), std::string::npos);
  EXPECT_EQ(text.find("nobody"), std::string::npos) << "an unknown account is skipped silently";
  // One newline means one warning: "claude" is reported, "nobody:model" is not.
  EXPECT_EQ(std::ranges::count(text, '\n'), 1) << text;

  // The configured capacity answers first, then the table's.
  EXPECT_EQ(source.capacity_limit("claude"), 7u);
  EXPECT_EQ(source.capacity_limit("nobody:model"), 3u);
  EXPECT_EQ(source.capacity_limit("other"), provider_capacity("other").limit);
}

TEST_F(LaneCapacity, AFreeAccountTakesItsConfiguredCapacity) {
  // Nothing has asked for the "claude" group yet, unlike in the test above, so the registration is
  // accepted and the group looked up below carries it.
  LaneModelSource source(table_, "claude:opus", {{"claude", CapacityConfig{5, 0, 2}}});
  EXPECT_EQ(table_->lane_group("claude")->limiter->config(), (CapacityConfig{5, 0, 2}));
}

TEST_F(LaneCapacity, ACapacityOfZeroGivesOnePermit) {
  OrchestratorConfig config;
  config.project.id = "p1";
  auto opened_store = store::store_open(tmp_.path() / "store");
  ASSERT_TRUE(opened_store);
  config.store = *opened_store;
  config.schedule_tools = testing::agent_schedule_tools();
  // The source itself reports the limit 0 for "zero"; the single permit seen below comes from how
  // capacity_permits_for treats that value.
  config.models = std::make_shared<LaneModelSource>(table_, "claude:opus",
                                                    std::map<std::string, CapacityConfig>{{"zero", {0, 0, 0}}});
  auto orch = Orchestrator::open(std::move(config));
  ASSERT_TRUE(orch) << orch.error().full_text();
  auto permits = capacity_permits_for(**orch, "zero");
  // Kept in a variable so the permit stays taken while the second attempt is made; as a dropped
  // temporary it would free the slot again.
  auto first = permits->try_acquire();
  EXPECT_TRUE(first);
  EXPECT_FALSE(permits->try_acquire());
}

TEST_F(LaneCapacity, MaintenanceRetiresIdleLanes) {
  LaneModelSource source(table_, "claude:opus");
  auto lane = source.lane_open("p1/work/wr-1", std::nullopt, {});
  ASSERT_TRUE(lane) << lane.error().full_text();
  // Uses the key of the lane just opened, so the test can talk to the lane directly; the question
  // is what gives its record a vendor session to retire.
  auto session = table_->find_or_open("p1/work/wr-1", backend_, {});
  ASSERT_TRUE(session->ask("sys", std::vector{user("hi")}, {}, {}));
  ASSERT_TRUE(session->record().vendor);
  source.maintain({});
  EXPECT_TRUE(session->record().vendor) << "not idle yet";
  // One millisecond past the idle limit. The maintain call before this shows that the same lane
  // survives while the limit has not been reached.
  clock_->advance(std::chrono::seconds(table_->settings().idle_seconds) + 1ms);
  source.maintain({});
  EXPECT_FALSE(session->record().vendor);
}

}  // namespace
}  // namespace qiv::orchestrate
