/*
 * Exercises how lanes are opened, replaced, retired, closed and expired, with a hand-moved clock
 * and mostly fake back ends and stores. Most tests open a lane through a table, make one call so
 * that it holds a vendor session, attach an event log, then trigger the transition. They check it
 * from several sides: the lane's own record, the stored copy, the emitted events and what the back
 * end was asked to close. Two tests stand apart: one forces two opens to overlap, the other
 * reopens an on-disk store to imitate a restart.
 */
#include "qiv/model/lanes/lane_open.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "qiv/model/lanes/lane_test_support.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::model {
namespace {

using namespace lanes_test;
using namespace std::chrono_literals;

class LaneOpenTest : public ::testing::Test {
 protected:
  // A new table over a new store.
  SharedLaneTable table(LaneSettings settings = {}) {
    // A new store for each table sets the load and save counters back to their start and keeps a
    // record saved by one loop case from reaching the next.
    store_ = std::make_shared<CountingStore>();
    return make_table(clock_, store_, settings);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
};

TEST_F(LaneOpenTest, SameBackEndFindsTheSameLaneWithoutTouchingTheStore) {
  auto t = table();
  auto lane = t->find_or_open("session/c1", std::make_shared<FakeBackend>(), {});
  EXPECT_EQ(store_->loads, 1);
  // Another back-end object with the same spec, account and revision.
  auto again = t->find_or_open("session/c1", std::make_shared<FakeBackend>(), {});
  EXPECT_EQ(again, lane);
  // The second open returns from the lookup in the table, before the stored record would be read,
  // so the load count stays at one.
  EXPECT_EQ(store_->loads, 1);
  EXPECT_EQ(store_->saves, 0);
}

TEST_F(LaneOpenTest, AnotherBackEndRetiresTheOldLane) {
  const Identity old_identity{"claude:opus", "claude~work", 1};
  struct Case {
    const char* name;
    Identity next;
  };
  // Each case changes one part of the identity and keeps the other two, so a comparison that
  // skipped a part would fail under that case's name.
  const Case cases[] = {
      {"another spec", {"claude:sonnet", "claude~work", 1}},
      {"another account", {"claude:opus", "claude~home", 1}},
      {"another revision", {"claude:opus", "claude~work", 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = table();
    auto old_backend = std::make_shared<FakeBackend>(old_identity);
    auto old_lane = t->find_or_open("session/c1", old_backend, {});
    // The call gives the lane a vendor session. Without one, retirement returns early and there
    // would be no event or close to check.
    ASSERT_TRUE(old_lane->ask("sys", std::vector{user("hi")}, {}, {}));
    EventLog log;
    // Attached after the first call, so the log holds what the move emits and not the events of
    // the opening.
    old_lane->set_observer(log.observer());

    auto next_backend = std::make_shared<FakeBackend>(c.next);
    auto lane = t->find_or_open("session/c1", next_backend, {});
    EXPECT_NE(lane, old_lane);
    EXPECT_EQ(lane->backend(), next_backend);
    EXPECT_EQ(log.kinds(), (std::vector<std::string>{"released the lane moved to another model"}));
    EXPECT_EQ(old_backend->closes(), (std::vector<std::string>{"v1"}));
    // The old record was saved retired; it does not fit the new back end.
    EXPECT_FALSE(lane->record().vendor);
    // Retirement leaves the call counter alone, so zero shows that the lane began from a fresh
    // record. A missing vendor would be just as true of the old, retired one.
    EXPECT_EQ(lane->record().calls, 0U);
    EXPECT_EQ(t->snapshot("session/c1")->model, c.next.spec);
  }
}

// Neither lane has made a call, so retiring the old one stops at the missing vendor session,
// before the save and the event.
TEST_F(LaneOpenTest, MovingALaneWithoutASessionEmitsNothing) {
  auto t = table();
  auto old_lane = t->find_or_open("session/c1", std::make_shared<FakeBackend>(), {});
  EventLog log;
  old_lane->set_observer(log.observer());
  auto lane = t->find_or_open("session/c1", std::make_shared<FakeBackend>(Identity{.spec = "claude:haiku"}), {});
  EXPECT_NE(lane, old_lane);
  EXPECT_TRUE(log.all().empty());
  EXPECT_EQ(store_->saves, 0);
}

TEST_F(LaneOpenTest, StoredRecordIsKeptOnlyForItsBackEnd) {
  // The back end: claude:opus on account "claude", revision 0.
  struct Case {
    const char* name;
    std::string model;
    std::string account;
    std::uint64_t revision;
    bool kept;
  };
  // An empty model is accepted before account and revision are compared, so "codex~x" with
  // revision 9 still fits. An empty account matches any account, but model and revision must still
  // be equal.
  const Case cases[] = {
      {"no model fits anything", "", "codex~x", 9, true},
      {"matching, account unknown", "claude:opus", "", 0, true},
      {"matching all three", "claude:opus", "claude", 0, true},
      {"another model", "codex:gpt-5", "claude", 0, false},
      {"another account", "claude:opus", "claude~other", 0, false},
      {"another revision", "claude:opus", "claude", 2, false},
  };
  for (const auto& c : cases) {
    auto t = table();
    LaneRecord stored;
    stored.model = c.model;
    stored.account = c.account;
    stored.account_revision = c.revision;
    // The vendor and the call count make the stored record differ from a default one, so the
    // comparison below can tell kept from replaced.
    stored.vendor = "v7";
    stored.calls = 7;
    store_->save("session/c1", stored);
    auto lane = t->find_or_open("session/c1", std::make_shared<FakeBackend>(), {});
    EXPECT_EQ(lane->record(), c.kept ? stored : LaneRecord{}) << c.name;
  }
}

TEST_F(LaneOpenTest, RetirementEndsTheVendorSession) {
  for (bool keep_files : {false, true}) {
    SCOPED_TRACE(keep_files ? "keep files" : "close files");
    LaneSettings settings;
    settings.keep_files = keep_files;
    auto t = table(settings);
    auto backend = std::make_shared<FakeBackend>();
    auto lane = t->find_or_open("session/c1", backend, {});
    ASSERT_TRUE(lane->ask("sys", std::vector{user("hi")}, {}, {}));
    EventLog log;
    lane->set_observer(log.observer());

    retire_lane(*lane, "because", {});
    const LaneRecord record = lane->record();
    EXPECT_FALSE(record.vendor);
    EXPECT_EQ(record.reopen, OpenReason::released);
    EXPECT_EQ(record.context_tokens, 0U);
    EXPECT_EQ(record.turns, 0U);
    EXPECT_TRUE(record.seen.empty());
    EXPECT_EQ(record.calls, 1U);  // counters stay
    // The save happens under the lane's lock together with the reset, so the stored copy matches
    // the lane's record.
    EXPECT_EQ(store_->load("session/c1"), record);
    auto events = log.all();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, SessionEventKind(SessionReleased{"because"}));
    // The event goes out after the record was reset, so it carries neither the ended session nor
    // its context size.
    EXPECT_FALSE(events[0].vendor);
    EXPECT_EQ(events[0].context_tokens, 0U);
    EXPECT_EQ(backend->closes(), keep_files ? std::vector<std::string>{} : std::vector<std::string>{"v1"});

    // Nothing left to retire: no event, no save, nothing asked.
    const int saves = store_->saves;
    retire_lane(*lane, "again", {});
    EXPECT_EQ(store_->saves, saves);
    EXPECT_EQ(log.all().size(), 1U);

    // Still usable: the next call opens afresh and says why.
    ASSERT_TRUE(lane->ask("sys", std::vector{user("hi"), user("again")}, {}, {}));
    EXPECT_EQ(log.kinds().back(), "opened released");
  }
}

TEST_F(LaneOpenTest, ClosingForgetsTheLaneAndItsRecord) {
  auto t = table();
  auto backend = std::make_shared<FakeBackend>();
  auto lane = t->find_or_open("session/c1", backend, {});
  ASSERT_TRUE(lane->ask("sys", std::vector{user("hi")}, {}, {}));
  EventLog log;
  lane->set_observer(log.observer());
  t->close_lane("session/c1", {});
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"released closed"}));
  EXPECT_EQ(backend->closes(), (std::vector<std::string>{"v1"}));
  EXPECT_FALSE(store_->load("session/c1"));
  EXPECT_FALSE(t->snapshot("session/c1"));
  // The test still holds the old lane, so its address can't be reused and a different pointer
  // proves that a new lane was built.
  EXPECT_NE(t->find_or_open("session/c1", backend, {}), lane);

  // A key with only a stored record.
  LaneRecord stored;
  stored.model = "claude:opus";
  store_->save("session/old", stored);
  // The table has no lane for this key, so nothing is retired, but the stored record is removed
  // all the same.
  t->close_lane("session/old", {});
  EXPECT_FALSE(store_->load("session/old"));
}

TEST_F(LaneOpenTest, IdleExpiryStartsJustAfterTheIdleTime) {
  LaneSettings settings;
  settings.idle_seconds = 1800;
  auto t = table(settings);
  auto lane = t->find_or_open("session/a", std::make_shared<FakeBackend>(), {});
  ASSERT_TRUE(lane->ask("sys", std::vector{user("hi")}, {}, {}));
  EventLog log;
  lane->set_observer(log.observer());

  // The limit is 1800 * 1000 = 1'800'000 ms and the comparison is strict: 1'800'000 is not yet
  // idle, 1'800'001 is.
  clock_->advance(1'800'000ms);
  EXPECT_EQ(t->expire_idle({}), 0U);
  EXPECT_EQ(lane->record().vendor, "v1");
  clock_->advance(1ms);
  EXPECT_EQ(t->expire_idle({}), 1U);
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"released idle"}));
  EXPECT_FALSE(lane->record().vendor);
  EXPECT_EQ(lane->record().reopen, OpenReason::idle);
  EXPECT_EQ(store_->load("session/a")->reopen, OpenReason::idle);
  EXPECT_TRUE(t->snapshot("session/a"));  // still in the table
  // The lane is still scanned, but it has no vendor session left, so it isn't counted twice.
  EXPECT_EQ(t->expire_idle({}), 0U);

  ASSERT_TRUE(lane->ask("sys", std::vector{user("hi"), user("later")}, {}, {}));
  EXPECT_EQ(log.kinds().back(), "opened idle");
}

TEST_F(LaneOpenTest, IdleExpirySkipsBusyLanesAndLanesWithoutASession) {
  auto t = table();
  auto idle_backend = std::make_shared<FakeBackend>();
  auto busy_backend = std::make_shared<FakeBackend>();
  auto idle = t->find_or_open("session/idle", idle_backend, {});
  auto busy = t->find_or_open("session/busy", busy_backend, {});
  // Never called, so it has no vendor session to expire however long it waits.
  auto empty = t->find_or_open("session/empty", std::make_shared<FakeBackend>(), {});
  ASSERT_TRUE(idle->ask("sys", std::vector{user("hi")}, {}, {}));
  ASSERT_TRUE(busy->ask("sys", std::vector{user("hi")}, {}, {}));
  clock_->advance(24h);

  busy_backend->hold();
  // If the assertion below ends the test early, the thread's destructor requests a stop, which
  // reaches the call through this token, and then joins.
  std::jthread caller([&](std::stop_token stop) {
    (void)busy->ask("sys", std::vector{user("hi"), user("more")}, {}, stop);
  });
  // The opening call was the first, so the second is the held one. Without this wait, expiry could
  // run before that call marks the lane busy and retire it too.
  ASSERT_TRUE(busy_backend->wait_calls(2));
  EXPECT_EQ(t->expire_idle({}), 1U);
  EXPECT_FALSE(idle->record().vendor);
  EXPECT_EQ(busy->record().vendor, "v1");
  // Still unset, because retirement returns before writing a reopen reason when there is no
  // session.
  EXPECT_EQ(empty->record().reopen, std::nullopt);
  busy_backend->release();
  caller.join();
  EXPECT_EQ(busy->record().vendor, "v1");
  EXPECT_TRUE(busy_backend->closes().empty());
}

// Two callers open the same missing key at once: both loads have happened
// before either caller inserts its lane.
class RendezvousStore final : public LaneStore {
 public:
  // The first caller sleeps with the mutex released until the second load raises the count to two.
  // The timeout keeps a missing second caller from hanging the test. This relies on the table
  // loading outside its own lock.
  std::optional<LaneRecord> load(std::string_view) override {
    std::unique_lock lock(mutex_);
    ++loads_;
    cv_.notify_all();
    cv_.wait_for(lock, kPatience, [&] { return loads_ >= 2; });
    return std::nullopt;
  }
  // Nothing is stored, so the resume expected in the race test must come from the lane's own
  // record.
  void save(std::string_view, const LaneRecord&) override {}
  void remove(std::string_view) override {}

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int loads_ = 0;
};

// Both callers miss the lookup and build a lane. Whichever inserts second finds the slot filled
// with a fitting lane, returns that one and drops its own.
TEST(LaneOpenRace, ConcurrentOpensOfAMissingKeyShareOneLane) {
  auto t = make_table(std::make_shared<ManualClock>(), std::make_shared<RendezvousStore>());
  auto backend = std::make_shared<FakeBackend>();
  // Written by the two threads and read only after the inner scope, whose end joins both.
  SharedLane first, second;
  {
    std::jthread a([&] { first = t->find_or_open("session/c1", backend, {}); });
    std::jthread b([&] { second = t->find_or_open("session/c1", backend, {}); });
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(t->snapshots().size(), 1U);
  // One vendor session serves both callers.
  ASSERT_TRUE(first->ask("sys", std::vector{user("a")}, {}, {}));
  ASSERT_TRUE(second->ask("sys", std::vector{user("a"), user("b")}, {}, {}));
  // Two separate lanes would each have opened a session, giving "open" twice.
  EXPECT_EQ(backend->ops(), (std::vector<std::string>{"open", "resume"}));
}

TEST(LaneRecovery, InFlightRecordComesBackWithoutItsSessionAfterARestart) {
  // Declared first, so it is destroyed after the stores opened inside it.
  testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  LaneRecord left;
  left.model = "claude:opus";
  left.account = "claude";
  left.vendor = "v9";
  left.base_system = "sys";
  left.base_tools = {tool("a")};
  left.tools_known = {"a"};
  left.seen = {1, 2};
  left.context_tokens = 5000;
  left.turns = 4;
  // This flag alone triggers the recovery. Model and account match the default fake back end, so
  // the rest of the record is kept.
  left.in_flight = true;
  left.calls = 10;
  left.opens = 2;
  left.sent_tokens = 700;
  {
    // The inner scope lets go of this store before the same directory is opened again, as a
    // restart would.
    auto db = store::store_open(dir.path() / "store");
    ASSERT_TRUE(db);
    StoreLaneStore(*db).save("agent/a1", left);
  }
  auto db = store::store_open(dir.path() / "store");
  ASSERT_TRUE(db);
  auto lanes = std::make_shared<StoreLaneStore>(*db);
  auto t = make_table(clock, lanes);
  auto backend = std::make_shared<FakeBackend>();
  auto lane = t->find_or_open("agent/a1", backend, {});

  // Starts as a full copy, so fields not reset below, such as the base and the counters, must come
  // back unchanged.
  LaneRecord expected = left;
  expected.vendor.reset();
  expected.seen.clear();
  expected.context_tokens = 0;
  expected.turns = 0;
  expected.in_flight = false;
  expected.reopen = OpenReason::recovered;
  EXPECT_EQ(lane->record(), expected);

  EventLog log;
  lane->set_observer(log.observer());
  const std::vector<ToolDef> tools = {tool("a")};
  // Sends the same system text and tool as the recovered base, and the back end is then expected
  // to open on that base.
  ASSERT_TRUE(lane->ask("sys", std::vector{user("go on")}, tools, {}));
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"opened recovered"}));
  EXPECT_EQ(backend->ops(), (std::vector<std::string>{"open_on_base"}));
  auto saved = lanes->load("agent/a1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->vendor, "v1");
  EXPECT_FALSE(saved->in_flight);
  // The counters go on from the stored values: 10 calls become 11 and 2 opens become 3.
  EXPECT_EQ(saved->calls, 11U);
  EXPECT_EQ(saved->opens, 3U);
}

}  // namespace
}  // namespace qiv::model
