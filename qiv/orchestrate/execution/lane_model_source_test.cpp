// The model source over the lane table: bindings, probes and limits.
#include "qiv/orchestrate/execution/lane_model_source.hpp"

#include <gtest/gtest.h>

#include "qiv/model/lanes/lane_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using namespace qiv::model;
using namespace qiv::model::lanes_test;

class LaneSource : public ::testing::Test {
 protected:
  void SetUp() override {
    auto vendors = std::make_shared<FakeVendors>();
    vendors->backends["claude"] = backend_;
    table_ = make_table(clock_, store_, {}, {{"claude~work", CapacityConfig{3, 0, 2}}}, vendors);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<MemoryLaneStore> store_ = std::make_shared<MemoryLaneStore>();
  std::shared_ptr<FakeBackend> backend_ =
      std::make_shared<FakeBackend>(Identity{.spec = "claude:opus", .account = "claude~work"});
  SharedLaneTable table_;
};

TEST_F(LaneSource, BindsAgentsToLanesAndProbesWorkConversations) {
  LaneModelSource source(table_, "claude:opus");
  EXPECT_EQ(source.capacity_limit("claude~work"), 3u);

  const auto token = source.token();
  auto binding = source.open_binding("p1/scout", std::nullopt, {});
  ASSERT_TRUE(binding) << binding.error().full_text();
  EXPECT_EQ(binding->model, "claude:opus");
  EXPECT_EQ(binding->account, "claude~work");
  ASSERT_TRUE(binding->session);
  EXPECT_EQ(binding->session->key(), "p1/scout");
  EXPECT_EQ(source.model_of_token(token), "claude:opus");
  EXPECT_FALSE(source.model_of_token(token + 1));
  source.release("p1/scout");
  EXPECT_TRUE(table_->snapshots().empty()) << "the released lane is closed";

  auto probed = source.lane_open("p1/work/wr-1", "claude:opus", {});
  ASSERT_TRUE(probed) << probed.error().full_text();
  EXPECT_EQ(probed->spec, "claude:opus");
  EXPECT_TRUE(probed->models.fast && probed->models.fast == probed->models.strong);
  EXPECT_EQ(table_->snapshots().size(), 1u);
  source.lane_close("p1/work/wr-1");
  EXPECT_EQ(table_->snapshots().size(), 0u);

  auto unserved = source.lane_open("p1/work/wr-2", "nobody:model", {});
  ASSERT_FALSE(unserved);
  EXPECT_EQ(unserved.error().full_text(), "no model account serves `nobody:model`");
}

}  // namespace
}  // namespace qiv::orchestrate
