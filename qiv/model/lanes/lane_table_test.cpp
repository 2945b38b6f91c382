/*
 * Checks the table through its public calls, with a manual clock, an in-memory store and fake back
 * ends in place of real vendors. Tests of stored views save records straight into the store the
 * table reads, while tests of live views open lanes with find_or_open. The stateless client tests
 * swap in their own client maker, so they can see what the factory was asked and whether the back
 * end was touched.
 */
#include "qiv/model/lanes/lane_table.hpp"

#include <gtest/gtest.h>

#include "qiv/model/lanes/lane_test_support.hpp"
#include "qiv/model/mock.hpp"

namespace qiv::model {
namespace {

using namespace lanes_test;

// The test and its table share this store, so a record saved by the test is what the table loads.
// Each test gets a new fixture, and with it an empty store.
class LaneTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<MemoryLaneStore> store_ = std::make_shared<MemoryLaneStore>();
};

TEST_F(LaneTableTest, CapacityRegistrationStopsOnceTheGroupExists) {
  auto table = make_table(clock_, store_);
  const CapacityConfig first{3, 0, 2};
  const CapacityConfig second{5, 100, 4};
  EXPECT_TRUE(table->register_capacity("claude~work", first));
  // The second registration wins because nothing has asked for the group yet; the limiter made
  // below must carry it.
  EXPECT_TRUE(table->register_capacity("claude~work", second));  // replaces, no group yet
  auto group = table->lane_group("claude~work");
  EXPECT_EQ(group->limiter->config(), second);
  // With the group in place, the return value only tells whether the config matches the limiter's:
  // the equal one gives true, the different one false, and the last check shows that neither call
  // changed the limiter.
  EXPECT_TRUE(table->register_capacity("claude~work", second));
  EXPECT_FALSE(table->register_capacity("claude~work", first));
  EXPECT_EQ(table->lane_group("claude~work")->limiter->config(), second);
}

TEST_F(LaneTableTest, GroupsAreMadeOnceFromTheRegisteredOrDefaultCapacity) {
  // Only "codex" has a registered capacity, so the other key below must fall back to
  // provider_capacity.
  auto table = make_table(clock_, store_, {}, {{"codex", CapacityConfig{5, 0, 3}}});
  EXPECT_EQ(table->lane_group("codex")->limiter->config(), (CapacityConfig{5, 0, 3}));
  auto group = table->lane_group("someprovider~x");
  EXPECT_EQ(group->limiter->config(), provider_capacity("someprovider~x"));
  EXPECT_EQ(group->limiter->key(), "someprovider~x");
  // Compares pointers: a second lookup must return the same group, not an equal new one.
  EXPECT_EQ(table->lane_group("someprovider~x"), group);
}

// Adds a table whose only vendor entry is "claude", and a client maker chosen by each test.
class LaneStatelessClientTest : public LaneTableTest {
 protected:
  SharedLaneTable table(ClientMaker maker) {
    auto vendors = std::make_shared<FakeVendors>();
    vendors->backends["claude"] = backend_;
    LaneTableOptions options;
    options.store = store_;
    options.vendors = vendors;
    options.clock = clock_;
    options.make_client = std::move(maker);
    return LaneTable::create(std::move(options));
  }

  // The account differs from the spec's provider on purpose. A table that took the limiter by
  // provider would use the group "claude" and fail the limiter check.
  std::shared_ptr<FakeBackend> backend_ =
      std::make_shared<FakeBackend>(Identity{.spec = "claude:opus", .account = "claude~work"});
  std::vector<std::string> made_;
  // Notes each request as "provider|model" and then fails, which forces the fallback to the back
  // end. It writes to the fixture's made_, so the table must not call it after the fixture is
  // gone.
  ClientMaker failing_ = [this](std::string_view provider, const std::optional<std::string>& model) -> ClientResult {
    made_.push_back(std::string(provider) + "|" + model.value_or("(none)"));
    return std::unexpected(provider_error(std::string(provider), "not built"));
  };
};

TEST_F(LaneStatelessClientTest, ServesOnlySpecsWithASessionBackEnd) {
  auto t = table(failing_);
  EXPECT_TRUE(t->serves("claude:opus"));
  // Spaces around the provider and the model do not keep a spec from being served.
  EXPECT_TRUE(t->serves(" claude : opus "));
  EXPECT_TRUE(t->serves("claude"));
  EXPECT_FALSE(t->serves("openai:gpt-4o"));
  EXPECT_FALSE(t->stateless_client("openai:gpt-4o"));
  // Neither the serves calls nor the refused stateless_client reached the factory.
  EXPECT_TRUE(made_.empty());
}

TEST_F(LaneStatelessClientTest, FallsBackToAOneShotClientOnTheAccountsLimiter) {
  auto t = table(failing_);
  auto client = t->stateless_client("claude:opus");
  ASSERT_TRUE(client);
  // The cast gives access to the limiter, which must be the very object the account's lanes use;
  // an equal but separate one would let the account exceed its capacity.
  auto limited = std::dynamic_pointer_cast<const LimitedClient>(client);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->limiter(), t->lane_group("claude~work")->limiter);
  auto reply = client->ask("sys", std::vector{user("hi")}, {}, {});
  ASSERT_TRUE(reply);
  // One ask opens a vendor session and closes it again, so a one-shot client leaves no session
  // behind.
  EXPECT_EQ(backend_->log(), (std::vector<std::string>{"open", "close v1"}));
  EXPECT_EQ(made_, (std::vector<std::string>{"claude|opus"}));

  // Without a model in the spec, the maker must receive an empty optional, which failing_ records
  // as "(none)".
  EXPECT_TRUE(t->stateless_client("claude"));
  EXPECT_EQ(made_.back(), "claude|(none)");
}

// When the factory succeeds, the back end supplies only the account key: its log stays empty, and
// the factory's client is still wrapped by the limiter.
TEST_F(LaneStatelessClientTest, PrefersTheFactorysClient) {
  auto t = table([](std::string_view, const std::optional<std::string>&) -> ClientResult {
    MockSetup setup;
    setup.replies = {ModelReply{"from the factory", {}, {}}};
    return std::make_unique<MockClient>(std::move(setup));
  });
  auto client = t->stateless_client("claude:opus");
  ASSERT_TRUE(client);
  auto reply = client->ask("sys", std::vector{user("hi")}, {}, {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "from the factory");
  EXPECT_TRUE(backend_->log().empty());
  EXPECT_TRUE(std::dynamic_pointer_cast<const LimitedClient>(client));
}

TEST_F(LaneTableTest, SnapshotOfAStoredRecord) {
  LaneSettings settings;
  settings.max_context_tokens = 32000;
  auto table = make_table(clock_, store_, settings);
  struct Case {
    const char* name;
    std::optional<std::string> vendor;
    bool in_flight;
    std::string model;
    SessionState state;
    std::string account;
  };
  // The cases cover the two conditions for idle, a vendor session and no call in flight, and the
  // account taken from the model. In the last one " codex " is trimmed to "codex" for the account,
  // while the model keeps its spaces.
  const Case cases[] = {
      {"open session", "v1", false, "claude~work:opus", SessionState::idle, "claude~work"},
      {"in flight", "v1", true, "claude:opus", SessionState::closed, "claude"},
      {"no session", std::nullopt, false, " codex ", SessionState::closed, "codex"},
  };
  // Each pass overwrites the same key. No lane is opened, so the table reads the store again each
  // time.
  for (const auto& c : cases) {
    LaneRecord record;
    record.model = c.model;
    record.vendor = c.vendor;
    record.in_flight = c.in_flight;
    record.calls = 4;
    record.context_tokens = 900;
    store_->save("session/x", record);
    auto snap = table->snapshot("session/x");
    ASSERT_TRUE(snap) << c.name;
    EXPECT_EQ(snap->state, c.state) << c.name;
    EXPECT_EQ(snap->account, c.account) << c.name;
    EXPECT_EQ(snap->model, c.model) << c.name;
    EXPECT_EQ(snap->vendor, c.vendor) << c.name;
    EXPECT_EQ(snap->calls, 4U) << c.name;
    EXPECT_EQ(snap->context_tokens, 900U) << c.name;
    // The limit comes from the table's settings, as the saved record sets none.
    EXPECT_EQ(snap->max_context_tokens, 32000U) << c.name;
    EXPECT_FALSE(snap->last_event) << c.name;
  }
  EXPECT_FALSE(table->snapshot("session/none"));
}

TEST_F(LaneTableTest, SnapshotJsonForm) {
  auto table = make_table(clock_, store_);
  LaneRecord record;
  record.model = "claude:opus";
  record.vendor = "v1";
  store_->save("agent/a1", record);
  auto snap = table->snapshot("agent/a1");
  ASSERT_TRUE(snap);
  // Compares the whole text, so a renamed, reordered or dropped field fails. The absent last event
  // must appear as null instead of being left out.
  EXPECT_EQ(rec::write_text(*snap),
            R"({"lane":"agent/a1","model":"claude:opus","account":"claude","vendor":"v1","state":"idle",)"
            R"("context_tokens":0,"max_context_tokens":64000,"turns":0,"calls":0,"opens":0,"rotations":0,)"
            R"("sent_tokens":0,"saved_tokens":0,"last_used_ms":0,"last_event":null})");
}

TEST_F(LaneTableTest, LiveLanesWinOverStoredRecords) {
  auto table = make_table(clock_, store_);
  auto backend = std::make_shared<FakeBackend>(Identity{.spec = "claude:opus", .account = "claude~home"});
  // Opening a lane does not open a vendor session; that waits for the first ask. The first view is
  // therefore closed and the one after the ask idle, with vendor "v1".
  auto lane = table->find_or_open("session/c1", backend, {});
  auto snap = table->snapshot("session/c1");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->state, SessionState::closed);
  // A live lane reports its group's key, "claude~home"; a view made from the record would give
  // only "claude".
  EXPECT_EQ(snap->account, "claude~home");
  ASSERT_TRUE(lane->ask("sys", std::vector{user("hi")}, {}, {}));
  snap = table->snapshot("session/c1");
  EXPECT_EQ(snap->state, SessionState::idle);
  EXPECT_EQ(snap->vendor, "v1");
  EXPECT_TRUE(snap->last_event);
}

TEST_F(LaneTableTest, ListingsAreInByteOrderOfTheirKeys) {
  auto table = make_table(clock_, store_);
  auto backend = std::make_shared<FakeBackend>();
  // The keys are chosen for byte order: capital "S" sorts before lowercase "a", and "session"
  // before the longer keys that begin with it. The returned lanes are not kept, because the table
  // holds them itself.
  for (const char* key : {"session/b", "session", "agent/z", "session/a", "Session"}) {
    table->find_or_open(key, backend, {});
  }
  std::vector<std::string> keys;
  for (const auto& snap : table->snapshots()) keys.push_back(snap.lane);
  EXPECT_EQ(keys, (std::vector<std::string>{"Session", "agent/z", "session", "session/a", "session/b"}));

  // Asking for a group is enough to create it, so the limiters can be listed without any lane.
  for (const char* key : {"codex", "claude~work", "claude"}) table->lane_group(key);
  std::vector<std::string> groups;
  for (const auto& snap : table->capacity_snapshots()) groups.push_back(snap.key);
  EXPECT_EQ(groups, (std::vector<std::string>{"claude", "claude~work", "codex"}));
}

TEST_F(LaneTableTest, FromEnvReadsTheLaneSettings) {
  // The spaces around 60 check that the number is trimmed before it is read, and "0" must turn
  // reuse off.
  MapEnvironment env{{"QIV_SESSION_IDLE_S", " 60 "}, {"QIV_SESSION_REUSE", "0"}};
  auto options = LaneTableOptions::from_env(env);
  EXPECT_EQ(options.settings.idle_seconds, 60U);
  EXPECT_FALSE(options.settings.reuse);
  EXPECT_TRUE(options.capacities.empty());
  EXPECT_TRUE(std::dynamic_pointer_cast<MemoryLaneStore>(options.store));
  auto replacement = std::make_shared<MemoryLaneStore>();
  // The options are passed as a copy, and the result must hold the very store given, not a new
  // one.
  EXPECT_EQ(LaneTableOptions::with_store(options, replacement).store, replacement);
}

}  // namespace
}  // namespace qiv::model
