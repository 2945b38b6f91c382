/*
 * Checks how setting up a webhook connection writes the endpoint, the definition and the receipt.
 * The fixture saves an automation with a webhook trigger as revision 1, and request() builds setup
 * requests whose ids and digest agree with it. Tests pass small fixed times such as 100 and 200,
 * so a stored timestamp shows which call wrote it. They cover a repeated request, a second setup
 * over an active connection, and requests for a revision that cannot be configured.
 */
#include "qiv/orchestrate/records/webhook_setup.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qiv/orchestrate/automation/saving.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

// The doubled braces are literal ones for the formatter; the single pair takes the trigger kind.
// Only that kind varies, so "webhook" and "manual" drafts are otherwise the same.
Draft started_by(std::string_view trigger) {
  return testing::parse_and_read<Draft>(fmt::format(
      R"({{"name":"Hook","trigger":{{"kind":"{}"}},"inputs":[],
      "steps":[{{"id":"s1","name":"Write","action":{{"kind":"agent","target":{{"kind":"general","model":null}},"prompt":"go","inputs":[]}}}}],
      "authority":{{"actions":[],"max_calls":10,"max_mutations":1}}}})",
      trigger));
}

class WebhookSetup : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    orch_ = open();
    automation_ = save("save-1", "webhook");
  }

  std::string save(std::string request, std::string_view trigger, std::optional<std::string> automation = {},
                   std::optional<std::uint64_t> expected = {}) {
    auto saved = save_automation(*orch_, {std::move(request), std::move(automation), expected, started_by(trigger)});
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed save is recorded
    // here and an empty id is returned.
    EXPECT_TRUE(saved) << saved.error().full_text();
    return saved ? saved->automation : std::string();
  }

  // The endpoint id depends on the project and automation only, while the setup id also depends on
  // the key. Two keys therefore give two connections on one endpoint.
  WebhookSetupRequest request(std::string key, std::string url = "https://example.test/webhooks/v1/x",
                              std::uint64_t expected = 1) const {
    WebhookSetupRequest r;
    r.project = "p1";
    r.automation = automation_;
    r.request = key;
    r.setup = webhook_connection_id("p1", automation_, key);
    r.endpoint = webhook_endpoint_id("p1", automation_);
    r.expected_revision = expected;
    r.url = std::move(url);
    r.max_per_hour = 60;
    // The digest is computed from the URL already moved into the request, as the parameter is
    // empty or unspecified by then. Changing a field of the finished request does not update it.
    r.digest = webhook_setup_digest(automation_, expected, r.url, r.max_per_hour);
    return r;
  }

  template <typename T>
  std::optional<T> stored(std::string_view kind, std::string_view id) {
    auto value = store::store_record_get(*store_, kind, id);
    if (!value || !*value) return std::nullopt;
    return read_record_as<T>(**value).value();
  }

  // Uses the fixture's clock, for tests that look at the answer and not at the stored times.
  std::string outcome(const WebhookSetupRequest& r) {
    auto done = store_setup_webhook_tx(*store_, r, clock_.now->load());
    return done ? "ok" : done.error().full_text();
  }

  std::shared_ptr<Orchestrator> orch_;
  std::string automation_;
};

TEST_F(WebhookSetup, TheFirstSetUpMakesTheEndpointAndARepeatWritesNothing) {
  const auto first = request("setup-1");
  auto receipt = store_setup_webhook_tx(*store_, first, 100);
  ASSERT_TRUE(receipt) << receipt.error().full_text();
  EXPECT_EQ(receipt->endpoint, first.endpoint);
  EXPECT_EQ(receipt->connection.id, first.setup);
  EXPECT_EQ(receipt->created_ms, 100u);
  auto endpoint = stored<WebhookEndpoint>(kWebhookKind, first.endpoint);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->account, first.endpoint);
  // A first setup leaves only a pending draft: nothing is active or enabled until an activation
  // promotes it.
  EXPECT_FALSE(endpoint->enabled);
  EXPECT_FALSE(endpoint->active);
  EXPECT_EQ(endpoint->draft.url, first.url);
  EXPECT_EQ(endpoint->draft.availability, WebhookAvailability::pending);
  EXPECT_EQ(stored<Definition>(kDefinitionKind, automation_)->webhook, first.endpoint);

  // Later, the same request: the kept receipt, and nothing stamped again.
  auto again = store_setup_webhook_tx(*store_, first, 900);
  ASSERT_TRUE(again);
  EXPECT_EQ(rec::write_text(*again), rec::write_text(*receipt));
  EXPECT_EQ(stored<WebhookEndpoint>(kWebhookKind, first.endpoint)->updated_ms, 100u);
  EXPECT_EQ(stored<Definition>(kDefinitionKind, automation_)->updated_ms, 100u);

  // Same key and setup id with another digest. Only the digest is changed, since it is what tells
  // a true repeat from a reused key.
  auto other = first;
  other.digest = webhook_setup_digest(automation_, 1, "https://example.test/other", 60);
  EXPECT_EQ(outcome(other), "this setup request already names another connection");
}

TEST_F(WebhookSetup, ALaterSetUpKeepsTheActiveConnectionAndItsEnabling) {
  ASSERT_TRUE(store_setup_webhook_tx(*store_, request("setup-1"), 100));
  auto endpoint = *stored<WebhookEndpoint>(kWebhookKind, request("setup-1").endpoint);
  // Puts the endpoint in the state an activation would leave, written straight to the store so
  // that no verification is needed.
  endpoint.active = endpoint.draft;
  endpoint.active_since_ms = 150;
  endpoint.enabled = true;
  ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
    return store_record(tx, kWebhookKind, endpoint.id, endpoint, false);
  }));
  const auto second = request("setup-2", "https://example.test/webhooks/v1/y");
  ASSERT_TRUE(store_setup_webhook_tx(*store_, second, 200));
  const auto after = *stored<WebhookEndpoint>(kWebhookKind, second.endpoint);
  // The new setup replaces the draft alone. The active connection, its start time of 150 and the
  // enabling stay, so deliveries continue on the old connection until the new one is promoted.
  EXPECT_EQ(after.draft.id, second.setup);
  EXPECT_EQ(after.draft.url, "https://example.test/webhooks/v1/y");
  EXPECT_EQ(after.active->id, request("setup-1").setup);
  EXPECT_EQ(after.active_since_ms, 150u);
  EXPECT_TRUE(after.enabled);
  EXPECT_EQ(after.created_ms, 100u);
  EXPECT_EQ(after.updated_ms, 200u);
}

TEST_F(WebhookSetup, OnlyTheCurrentWebhookRevisionIsConfigured) {
  const std::string refused = "save the current webhook revision before configuring its connection";
  // Revision 1 is the current one here, so expecting revision 2 is refused although the trigger is
  // a webhook.
  EXPECT_EQ(outcome(request("setup-1", "https://example.test/a", 2)), refused);
  save("save-2", "manual", automation_, 1);  // revision 2 is started by hand
  // Revision 2 is now current, but its trigger is manual, so matching the number is not enough.
  EXPECT_EQ(outcome(request("setup-2", "https://example.test/a", 2)), refused);
  EXPECT_EQ(outcome(request("setup-3", "https://example.test/a", 1)), refused);  // saved, not current
  auto unknown = request("setup-4");
  // Only the automation is replaced; the other ids still belong to the fixture's automation. The
  // refusal differs from the one above because no such automation is stored.
  unknown.automation = "a-none";
  EXPECT_EQ(outcome(unknown), "the webhook is unavailable");
  // After all the refusals no endpoint exists, so a refused setup leaves nothing half made. The
  // key given here does not matter, as the endpoint id does not depend on it.
  EXPECT_FALSE(stored<WebhookEndpoint>(kWebhookKind, request("setup-1").endpoint));
}

}  // namespace
}  // namespace qiv::orchestrate
