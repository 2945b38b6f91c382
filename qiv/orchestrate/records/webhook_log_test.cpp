/*
 * Tests the written form of a webhook delivery and the log built from it. The store tests register
 * one endpoint for project p1, plant a log row directly and then append or read through the public
 * functions. Planting rows this way allows lengths and damaged contents that appending would not
 * produce.
 */
#include "qiv/orchestrate/records/webhook_log.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;

// Both optional fields may be absent from an object, yet they are written back as null, so the
// written form has four keys whichever are set.
TEST(WebhookDeliveryForm, ReasonAndRunAreWrittenAsNullAndStatesAreExact) {
  const auto bare = testing::parse_and_read<WebhookDelivery>(R"({"at_ms":5,"state":"received"})");
  EXPECT_FALSE(bare.reason);
  EXPECT_FALSE(bare.run);
  EXPECT_EQ(rec::write_text(bare), R"({"at_ms":5,"state":"received","reason":null,"run":null})");
  EXPECT_EQ(testing::parse_and_read<WebhookDelivery>(R"([7,"admitted",null,"ar-1"])"),
            (WebhookDelivery{7, DeliveryState::admitted, std::nullopt, "ar-1"}));
  // In order: a state with the wrong case, a negative time, no time, no state, and an array one
  // element short. Unlike an object, an array may not leave out its last optional field.
  for (std::string_view bad : {R"({"at_ms":5,"state":"Admitted"})", R"({"at_ms":-1,"state":"received"})",
                               R"({"state":"received"})", R"({"at_ms":5})", R"([7,"admitted",null])"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(testing::parse_and_read_error<WebhookDelivery>(bad), "(read)");
  }
}

// Stores the project and then its endpoint a-1, because the log functions refuse an endpoint that
// does not load.
class WebhookLog : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    endpoint_ = webhook_endpoint_id("p1", "a-1");
    WebhookEndpoint endpoint;
    endpoint.id = endpoint_;
    endpoint.project = "p1";
    endpoint.automation = "a-1";
    endpoint.account = endpoint_;
    put(kWebhookKind, endpoint_, rec::write_value(endpoint));
  }

  void put(std::string_view kind, std::string_view id, const Json& value) {
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
    // recorded.
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return orch_store(store::store_tx_record_upsert(tx, kind, id, value));
    }));
  }

  // Gives a null Json when there is no row, which differs from a stored empty array.
  Json row() const { return store::store_record_get(*store_, kWebhookLogKind, endpoint_).value().value_or(Json()); }

  // A log of `n` deliveries at 1..n.
  void log_of(std::uint64_t n) {
    // With n at 0 this still stores a row, holding an empty array.
    Json log = Json::array();
    for (std::uint64_t i = 1; i <= n; ++i) log.push_back(rec::write_value(WebhookDelivery{i, DeliveryState::received, {}, {}}));
    put(kWebhookLogKind, endpoint_, log);
  }

  std::string endpoint_;
};

TEST_F(WebhookLog, NoRowIsAnEmptyLogAndAnUnknownEndpointIsRefused) {
  auto log = webhook_log_read_tx(*store_, "p1", endpoint_);
  ASSERT_TRUE(log) << log.error().full_text();
  EXPECT_TRUE(log->empty());
  const auto other = webhook_endpoint_id("p1", "a-2");
  EXPECT_EQ(webhook_log_read_tx(*store_, "p1", other).error().full_text(), "the webhook is unavailable");
  EXPECT_EQ(webhook_log_append_tx(*store_, "p1", other, {1, DeliveryState::preview, {}, {}}).error().full_text(),
            "the webhook is unavailable");
  // The refused append must not leave a log row behind for the unknown endpoint.
  EXPECT_FALSE(store::store_record_get(*store_, kWebhookLogKind, other).value());
}

TEST_F(WebhookLog, TheNewestHundredAreKept) {
  struct Case {
    std::uint64_t before;
    std::uint64_t oldest_after;
  };
  // The planted deliveries are timed 1 to n and the new one 1000. With 99 before, the log reaches
  // exactly 100 and keeps 1; with 100 it drops 1; with 150 it drops 1 to 51, so 52 is the oldest.
  // With 0 the new delivery is also the oldest.
  for (const auto& c : {Case{0, 1000}, Case{99, 1}, Case{100, 2}, Case{150, 52}}) {
    SCOPED_TRACE(c.before);
    log_of(c.before);
    ASSERT_TRUE(webhook_log_append_tx(*store_, "p1", endpoint_, {1000, DeliveryState::rejected, "too many", {}}));
    const auto log = webhook_log_read_tx(*store_, "p1", endpoint_).value();
    EXPECT_EQ(log.size(), std::min<std::uint64_t>(c.before + 1, kWebhookLogLimit));
    EXPECT_EQ(log.front().at_ms, c.oldest_after);
    EXPECT_EQ(log.back(), (WebhookDelivery{1000, DeliveryState::rejected, "too many", std::nullopt}));
  }
}

TEST_F(WebhookLog, ALogThatDoesNotReadIsRefusedAndNothingIsWritten) {
  // The first row is a lone object where a list is expected; the second is a list whose only
  // delivery has an unknown state.
  for (std::string_view stored : {R"({"at_ms":1,"state":"received"})", R"([{"at_ms":1,"state":"Admitted"}])"}) {
    SCOPED_TRACE(stored);
    put(kWebhookLogKind, endpoint_, json(stored));
    EXPECT_FALSE(webhook_log_append_tx(*store_, "p1", endpoint_, {2, DeliveryState::received, {}, {}}));
    EXPECT_FALSE(webhook_log_read_tx(*store_, "p1", endpoint_));
    EXPECT_EQ(row(), json(stored));
  }
  // A stored delivery without reason and run comes back with both null.
  put(kWebhookLogKind, endpoint_, json(R"([{"at_ms":1,"state":"duplicate"}])"));
  // Appending rewrites the whole log, so the older delivery gains its two null keys although only
  // the new one was added.
  ASSERT_TRUE(webhook_log_append_tx(*store_, "p1", endpoint_, {2, DeliveryState::admitted, {}, "ar-1"}));
  EXPECT_EQ(row(), json(R"([{"at_ms":1,"state":"duplicate","reason":null,"run":null},
                             {"at_ms":2,"state":"admitted","reason":null,"run":"ar-1"}])"));
}

}  // namespace
}  // namespace qiv::orchestrate
