/*
 * Exercises webhook runs through a real orchestrator and store, with a clock the tests set by
 * hand. The fixture saves an automation with a webhook trigger, and each test first calls
 * activate, which fills in the endpoint and connection ids that deliver needs. The tests then send
 * events and compare the answers as text. They cover repeats against the hourly quota, the limit
 * on open runs, and the refusals made before admission.
 */
#include "qiv/orchestrate/automation/webhook_runs.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/automation/activations.hpp"
#include "qiv/orchestrate/automation/authority_services.hpp"
#include "qiv/orchestrate/automation/saving.hpp"
#include "qiv/orchestrate/automation/webhook_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/webhook_setup.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

// The input list is empty and the one step targets the agent "writer", which SetUp must add under
// that same name.
constexpr std::string_view kWebhookDraft = R"({"name":"On order","trigger":{"kind":"webhook"},"inputs":[],
  "steps":[{"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"go","inputs":[]}}],
  "authority":{"actions":[],"max_calls":10,"max_mutations":1}})";

constexpr std::uint64_t kHour = 3'600'000;

// Reduces any result to "ok" or its refusal sentence, so one comparison checks both success and
// the exact reason.
template <typename T>
std::string webhook_answer(const std::expected<T, OrchError>& result) {
  return result ? "ok" : result.error().message;
}

// An active webhook automation whose endpoint's connection is "hc-…" of
// request "setup-1", with the hourly limit each test chooses.
class WebhookRuns : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    // The start of a clock hour, so that a test can stay inside it.
    clock_.now->store(1'700'002'800'000);
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    auto c = config();
    c.models = models_;
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
    auto writer = testing::agent_of("writer");
    writer.spec.model = "mock:writer";
    testing::add_agent(*orch_, writer);
    auto saved = save_automation(*orch_, {"save-1", std::nullopt, std::nullopt, testing::parse_and_read<Draft>(kWebhookDraft)});
    ASSERT_TRUE(saved) << saved.error().message;
    automation_ = saved->automation;
  }

  // A failed assertion here returns from this helper only, and the ids stay empty; the test body
  // itself goes on.
  void activate(std::uint32_t max_per_hour) {
    auto webhook = testing::activate_local_webhook(*orch_, automation_, max_per_hour, now());
    ASSERT_TRUE(webhook) << webhook.error().message;
    endpoint_ = webhook->endpoint;
    connection_ = webhook->connection;
  }

  std::uint64_t now() const { return clock_.now->load(); }

  // The default time is one millisecond after now, because an event stamped at the activation time
  // itself is refused. An empty input text sends no "note" at all, which gives a different input
  // digest from sending one.
  std::expected<WebhookRunStart, OrchError> deliver(std::string event, std::string input = "",
                                                    std::optional<std::uint64_t> at = std::nullopt) {
    WebhookRunRequest request{endpoint_, connection_, std::move(event), at.value_or(now() + 1), {}};
    if (!input.empty()) request.inputs["note"] = TextInput{std::move(input)};
    return start_webhook_run(*orch_, request);
  }

  template <typename T>
  std::optional<T> stored(std::string_view kind, std::string_view id) {
    auto value = store::store_record_get(*store_, kind, id);
    // Two layers are tested: the read may fail, and a successful read may find nothing. A record
    // that does not parse throws from value() and so fails the test.
    if (!value || !*value) return std::nullopt;
    return read_record_as<T>(**value).value();
  }
  template <typename T>
  void put(std::string_view kind, std::string_view id, const T& record) {
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return store_record(tx, kind, id, record, false);
    }));
  }

  std::shared_ptr<testing::ClientModels> models_ = std::make_shared<testing::ClientModels>();
  std::shared_ptr<Orchestrator> orch_;
  std::string automation_, endpoint_, connection_;
};

TEST_F(WebhookRuns, AnEventNamesOneRunAndARepeatFindsItWithoutSpendingTheQuota) {
  // The quota of two is used up by order.1 and order.2. Had any of the three repeats been counted,
  // order.2 would already be refused.
  activate(2);
  auto first = deliver("order.1");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->duplicate);
  const auto& origin = std::get<WebhookOrigin>(first->run.origin);
  EXPECT_EQ(origin.endpoint, endpoint_);
  EXPECT_EQ(origin.source, "webhook");
  EXPECT_EQ(origin.event, "order.1");
  // The sender's timestamp is not part of the identity; repeats cost nothing.
  for (int i = 0; i < 3; ++i) {
    auto again = deliver("order.1", "", now() + 50 + i);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->duplicate);
    EXPECT_EQ(again->run.id, first->run.id);
  }
  // Only the input differs from the first delivery, so the id matches and the input digest does
  // not.
  EXPECT_EQ(webhook_answer(deliver("order.1", "other")), "this event identity already names another input");
  ASSERT_TRUE(deliver("order.2"));
  EXPECT_EQ(webhook_answer(deliver("order.3")), "the webhook admission limit was reached");
  // Moving the clock by a full hour opens a new quota, and the event refused a moment ago is now
  // admitted under the same name.
  clock_.now->store(now() + kHour);
  EXPECT_EQ(webhook_answer(deliver("order.3")), "ok");
}

TEST_F(WebhookRuns, TheTwentyFirstOpenRunIsRefused) {
  // The hourly limit of 100 is far above the 21 deliveries, so the refusal can come only from the
  // limit on open runs: e0 to e19 are admitted and e20 is not.
  activate(100);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(webhook_answer(deliver("e" + std::to_string(i))), "ok") << i;
  EXPECT_EQ(webhook_answer(deliver("e20")), "the webhook pending-run limit was reached");
}

TEST_F(WebhookRuns, RefusalsOfTheRunTransaction) {
  activate(10);
  const auto active_since = stored<WebhookEndpoint>(kWebhookKind, endpoint_)->active_since_ms;
  // Stamped exactly at the activation time, this checks the equal case of the bound.
  EXPECT_EQ(webhook_answer(deliver("early", "", active_since)), "this event predates the current activation");
  // This run is made while the automation is active, so that the repeat after the pause has
  // something to find.
  ASSERT_TRUE(deliver("kept"));

  WebhookRunRequest stale{endpoint_, "hc-other", "e", now() + 1, {}};
  EXPECT_EQ(webhook_answer(start_webhook_run(*orch_, stale)), "the verified webhook credential is no longer active");
  // The id is derived for an automation that was never set up, so it is well formed but names no
  // stored endpoint.
  WebhookRunRequest unknown{webhook_endpoint_id("p1", "nobody"), connection_, "e", now() + 1, {}};
  EXPECT_EQ(webhook_answer(start_webhook_run(*orch_, unknown)), "the webhook is unavailable");
  // An event name of 300 characters is refused by the identity check, ahead of the run lookup.
  EXPECT_EQ(webhook_answer(deliver(std::string(300, 'e'))), "an execution needs a bounded trigger identity");

  // A paused automation takes no new event, while a repeat still finds its run.
  ASSERT_TRUE(pause_automation(*orch_, automation_));
  EXPECT_EQ(webhook_answer(deliver("new")), "this webhook is paused");
  // The run lookup comes before the pause check, so the earlier event is still answered although a
  // new one is not.
  auto repeat = deliver("kept");
  ASSERT_TRUE(repeat) << repeat.error().message;
  EXPECT_TRUE(repeat->duplicate);
}

}  // namespace
}  // namespace qiv::orchestrate
