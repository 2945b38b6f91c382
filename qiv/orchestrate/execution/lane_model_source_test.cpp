// The model source over the lane table: bindings, probes and limits.
#include "qiv/orchestrate/execution/lane_model_source.hpp"

#include <gtest/gtest.h>

#include "qiv/model/lanes/lane_test_support.hpp"
#include "qiv/model/mock.hpp"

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
  EXPECT_EQ(source.model_of_key("p1/scout"), "claude:opus") << "the lane kept under the agent's key";
  EXPECT_FALSE(source.model_of_key("p1/nobody"));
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

TEST_F(LaneSource, ModelsTheTableDoesNotServeAreAskedWithoutALane) {
  LaneModelSource source(table_, "mock:demo");
  auto direct = std::make_shared<MockClient>(MockSetup{});
  std::vector<std::string> asked;
  source.serve_unlaned([&](const std::string& spec) -> std::expected<SharedClient, OrchError> {
    asked.push_back(spec);
    if (spec == "broken:x") return std::unexpected(orch_provider_error("missing credential: BROKEN_KEY"));
    return direct;
  });

  const auto token = source.token();
  auto binding = source.open_binding("p1/scout", std::nullopt, {});
  ASSERT_TRUE(binding) << binding.error().full_text();
  EXPECT_EQ(binding->model, "mock:demo");
  EXPECT_EQ(binding->account, "mock:demo");
  EXPECT_EQ(binding->client, direct);
  EXPECT_FALSE(binding->session);
  EXPECT_EQ(source.model_of_token(token), "mock:demo");

  // A model the table serves still gets its lane.
  auto laned = source.open_binding("p1/writer", "claude:opus", {});
  ASSERT_TRUE(laned) << laned.error().full_text();
  EXPECT_TRUE(laned->session);
  EXPECT_EQ(laned->account, "claude~work");

  auto probed = source.lane_open("p1/work/wr-1", "mock:demo", {});
  ASSERT_TRUE(probed) << probed.error().full_text();
  EXPECT_EQ(probed->spec, "mock:demo");
  EXPECT_EQ(probed->models.strong, direct);

  auto broken = source.open_binding("p1/other", "broken:x", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().full_text(), "missing credential: BROKEN_KEY");
  EXPECT_EQ(asked, (std::vector<std::string>{"mock:demo", "mock:demo", "broken:x"}));
}

}  // namespace
}  // namespace qiv::orchestrate
