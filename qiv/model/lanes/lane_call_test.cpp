/*
 * Checks what asking through a lane does to the back end, the record, its saved copy and the
 * emitted events. LaneCallTest opens one lane over a new table and store; LaneMakeRoomTest puts
 * several lanes of one account in one table to drive eviction; MockSessionBackend carries a whole
 * conversation on the mock client. The token figures are worked out by hand, so a change to the
 * estimator changes expectations in many cases. The concurrent cases hold a fake back end and wait
 * until a call has reached it before they act, so they need no sleeps.
 */
#include "qiv/model/lanes/lane_call.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "qiv/model/lanes/lane_open.hpp"
#include "qiv/model/lanes/lane_test_support.hpp"
#include "qiv/model/mock.hpp"

namespace qiv::model {
namespace {

using namespace lanes_test;
using namespace std::chrono_literals;

class LaneCallTest : public ::testing::Test {
 protected:
  // A new table over a new store: each call starts from nothing stored.
  SharedLane open(LaneSettings settings = {}, std::string key = "session/c1") {
    // The loops below reuse one key, so both the store and the table are replaced: no record,
    // vendor session or limiter back-off carries over from the case before. backend_ and
    // capacities_ are read here and must be set before the call.
    store_ = std::make_shared<CountingStore>();
    table_ = make_table(clock_, store_, settings, capacities_);
    return table_->find_or_open(key, backend_, {});
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::map<std::string, CapacityConfig> capacities_;
  SharedLaneTable table_;
  EventLog log_;
  const std::vector<ToolDef> tools_ = {tool("a")};
};

// est_full of ("sys", [hello], [a]): 1 + (1 + 2 + 1) + (2 + 4) = 11.
TEST_F(LaneCallTest, FirstAskOpensAndBooks) {
  auto lane = open();
  lane->set_observer(log_.observer());
  auto reply = lane->ask("sys", std::vector{user("hello")}, tools_, {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "answer 1");
  EXPECT_EQ(backend_->ops(), (std::vector<std::string>{"open"}));

  // The whole record is compared, so fields not set here are checked too: they must hold their
  // defaults, such as no rotations, no saved tokens, no reopen reason and not in flight.
  LaneRecord expected;
  expected.model = "claude:opus";
  expected.account = "claude";
  expected.vendor = "v1";
  expected.base_system = "sys";
  expected.base_tools = tools_;
  expected.system_digest = system_text_digest("sys");
  expected.tools_known = {"a"};
  expected.tools_active = {"a"};
  expected.seen = {message_fingerprint(user("hello"))};
  expected.context_tokens = 11 + 2;  // the estimate and the reply text "answer 1"
  expected.turns = 1;
  expected.last_used_ms = clock_->unix_ms();
  expected.calls = 1;
  expected.opens = 1;
  expected.sent_tokens = 11;
  EXPECT_EQ(lane->record(), expected);
  // The saved copy must match the one in memory, which shows that the last save came after the
  // bookkeeping was finished.
  EXPECT_EQ(store_->load("session/c1"), expected);
  EXPECT_EQ(store_->saves, 2);  // in flight, then booked

  auto events = log_.all();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].kind, SessionEventKind(SessionOpened{OpenReason::first, 11}));
  EXPECT_EQ(events[0].vendor, "v1");
  EXPECT_EQ(events[0].context_tokens, 13U);
}

// est_full of the second request: 1 + 4 + (2 + 4) + (2 + 4) + (1 + 4) = 22;
// the delta is the one new message "more": 1 + 4 = 5.
TEST_F(LaneCallTest, SecondAskResumesWithTheDelta) {
  auto lane = open();
  ASSERT_TRUE(lane->ask("sys", std::vector{user("hello")}, tools_, {}));
  // Attached after the first ask, so the log starts with the resume.
  lane->set_observer(log_.observer());
  // The history holds three messages, but "hello" was already sent and "answer 1" is the
  // assistant's, which leaves "more" as the whole delta.
  auto reply = lane->ask("sys", std::vector{user("hello"), assistant("answer 1"), user("more")}, tools_, {});
  ASSERT_TRUE(reply);

  auto calls = backend_->calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[1].op, "resume");
  EXPECT_EQ(calls[1].vendor, "v1");
  EXPECT_EQ(calls[1].system, "sys");  // the base
  ASSERT_EQ(calls[1].delta.messages.size(), 1U);
  EXPECT_EQ(calls[1].delta.messages[0].content, "more");

  const LaneRecord record = lane->record();
  EXPECT_EQ(record.turns, 2U);
  EXPECT_EQ(record.calls, 2U);
  EXPECT_EQ(record.opens, 1U);
  EXPECT_EQ(record.sent_tokens, 11U + 5U);
  EXPECT_EQ(record.saved_tokens, 22U - 5U);
  // The 13 left by the first ask, the delta of 5 and 2 for the reply text "answer 2" make 20.
  EXPECT_EQ(record.context_tokens, 13U + 5U + 2U);
  EXPECT_EQ(record.seen.size(), 2U);
  EXPECT_EQ(log_.all().at(0).kind, SessionEventKind(SessionResumed{5, 17}));
}

// The two "x" messages share a fingerprint, so the second adds nothing, and the assistant's "y" is
// skipped: three messages leave one entry.
TEST_F(LaneCallTest, SeenHoldsEachNonAssistantMessageOnce) {
  auto lane = open();
  ASSERT_TRUE(lane->ask("sys", std::vector{user("x"), assistant("y"), user("x")}, {}, {}));
  EXPECT_EQ(lane->record().seen, (std::vector<std::uint64_t>{message_fingerprint(user("x"))}));
}

// The first ask stores a base even here, so the second "open" shows that the reuse setting alone
// keeps the lane away from open_on_base. The old vendor session is replaced either way; keep_files
// decides just whether it is also closed.
TEST_F(LaneCallTest, WithReuseOffEveryAskOpensAfresh) {
  for (bool keep_files : {false, true}) {
    SCOPED_TRACE(keep_files ? "keep files" : "close files");
    backend_ = std::make_shared<FakeBackend>();
    LaneSettings settings;
    settings.reuse = false;
    settings.keep_files = keep_files;
    auto lane = open(settings);
    lane->set_observer(log_.observer());
    ASSERT_TRUE(lane->ask("sys", std::vector{user("one")}, tools_, {}));
    ASSERT_TRUE(lane->ask("sys", std::vector{user("one"), user("two")}, tools_, {}));
    const std::vector<std::string> expected =
        keep_files ? std::vector<std::string>{"open", "open"} : std::vector<std::string>{"open", "close v1", "open"};
    // log() lists the closes among the calls, so this also checks that v1 is closed before its
    // successor is opened.
    EXPECT_EQ(backend_->log(), expected);
    EXPECT_EQ(lane->record().vendor, "v2");
    EXPECT_EQ(lane->record().rotations, 0U);
    // The observer was taken from this log, so it is emptied for the next round.
    log_ = EventLog{};
  }
}

TEST_F(LaneCallTest, FullContextRotatesOntoTheBase) {
  LaneSettings settings;
  // The sum 13 + 5 = 18 is above 15, so the second ask cannot resume and reopens with
  // context_full.
  settings.max_context_tokens = 15;  // 13 after the first ask; the next delta adds 5
  auto lane = open(settings);
  ASSERT_TRUE(lane->ask("sys", std::vector{user("hello")}, tools_, {}));
  lane->set_observer(log_.observer());
  ASSERT_TRUE(lane->ask("sys", std::vector{user("hello"), user("more")}, tools_, {}));
  EXPECT_EQ(backend_->log(), (std::vector<std::string>{"open", "close v1", "open_on_base"}));
  EXPECT_EQ(log_.kinds(), (std::vector<std::string>{"opened context_full"}));
  const LaneRecord record = lane->record();
  EXPECT_EQ(record.rotations, 1U);
  EXPECT_EQ(record.opens, 2U);
  EXPECT_EQ(record.vendor, "v2");
  // Turns count within one vendor session: the reopen sets them to 0 and its own call makes 1,
  // while opens goes on to 2.
  EXPECT_EQ(record.turns, 1U);
}

// Three asks: an open, a resume that fails and forgets v1, and a reopen. The base survives the
// failure, so the last one uses open_on_base, and its reason after_failure keeps rotations at 0
// although a second session was opened.
TEST_F(LaneCallTest, OpeningAfterAFailureIsNoRotation) {
  auto lane = open();
  ASSERT_TRUE(lane->ask("sys", std::vector{user("hello")}, tools_, {}));
  // A pushed result is what the next back end call returns, so it must be queued after the first
  // ask has succeeded.
  backend_->push(std::unexpected(provider_error("claude", "boom")));
  ASSERT_FALSE(lane->ask("sys", std::vector{user("hello"), user("more")}, tools_, {}));
  lane->set_observer(log_.observer());
  ASSERT_TRUE(lane->ask("sys", std::vector{user("hello"), user("more")}, tools_, {}));
  EXPECT_EQ(log_.kinds(), (std::vector<std::string>{"opened after_failure"}));
  EXPECT_EQ(lane->record().rotations, 0U);
  EXPECT_EQ(backend_->calls().back().op, "open_on_base");
}

// Walks through the ways a sink can travel: a first opening, a resume, and a reopen on the base.
// The last ask is unstreamed and must reach open_on_base with an empty sink, since that method has
// no separate streamed form.
TEST_F(LaneCallTest, StreamedAsksPassTheSink) {
  auto lane = open();
  std::string streamed;
  TextSink sink = [&](std::string_view piece) { streamed += piece; };
  ASSERT_TRUE(lane->ask_streamed("sys", std::vector{user("one")}, tools_, sink, {}));
  ASSERT_TRUE(lane->ask_streamed("sys", std::vector{user("one"), user("two")}, tools_, sink, {}));
  // Retiring drops the vendor session but leaves the base in the record, which is what sends the
  // next ask to open_on_base.
  retire_lane(*lane, "test", {});
  ASSERT_TRUE(lane->ask_streamed("sys", std::vector{user("three")}, tools_, sink, {}));
  retire_lane(*lane, "test", {});
  ASSERT_TRUE(lane->ask("sys", std::vector{user("four")}, tools_, {}));

  std::vector<std::string> seen;
  for (const auto& call : backend_->calls()) seen.push_back(call.op + (call.sink ? " +sink" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"open_streamed +sink", "resume_streamed +sink", "open_on_base +sink",
                                            "open_on_base"}));
  // The third answer is absent: for open_on_base the case checks that the sink was handed over,
  // not that text came through it.
  EXPECT_EQ(streamed, "answer 1answer 2");
}

// Each case opens a lane, makes its resume fail and checks both sides of the failure: the lane
// forgets its vendor session, and the account's limiter backs off by an amount that depends on the
// error.
TEST_F(LaneCallTest, FailureResetsTheLaneAndBacksTheAccountOff) {
  struct Case {
    const char* name;
    ModelError error;
    std::uint64_t backoff_ms;
  };
  // A retry-after of 30s becomes 30000 ms. A 429 without one falls back to 10000, an overloaded
  // error to 5000, and a plain 500 sets no back-off at all.
  const Case cases[] = {
      {"overloaded", overloaded_error("claude", "busy"), 5000},
      {"429 with retry-after", returned_error("claude", 429, "slow down", 30s), 30000},
      {"429 without", returned_error("claude", 429, "slow down"), 10000},
      {"500", returned_error("claude", 500, "oops"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_ = std::make_shared<FakeBackend>();
    auto lane = open();
    ASSERT_TRUE(lane->ask("sys", std::vector{user("hello")}, tools_, {}));
    // Emptied before the observer is taken, so the one event expected below is the failure and not
    // one from an earlier case.
    log_ = EventLog{};
    lane->set_observer(log_.observer());
    backend_->push(std::unexpected(c.error));
    auto reply = lane->ask("sys", std::vector{user("hello"), user("more")}, tools_, {});
    ASSERT_FALSE(reply);
    // The caller gets the back end's error unchanged, whatever the lane did with it.
    EXPECT_EQ(reply.error(), c.error);

    const LaneRecord record = lane->record();
    EXPECT_FALSE(record.vendor);
    EXPECT_EQ(record.reopen, OpenReason::after_failure);
    EXPECT_EQ(record.turns, 0U);
    EXPECT_EQ(record.context_tokens, 0U);
    EXPECT_TRUE(record.seen.empty());
    EXPECT_FALSE(record.in_flight);
    // A failed call is not counted: the 1 comes from the opening ask.
    EXPECT_EQ(record.calls, 1U);
    EXPECT_EQ(store_->load("session/c1"), record);
    EXPECT_EQ(lane->group()->limiter->snapshot().backoff_ms, c.backoff_ms);
    auto events = log_.all();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, SessionEventKind(SessionFailed{c.error.message}));
  }
}

// The close comes after the failed resume, since the session was still in use until then. With
// keep_files the record forgets v1 all the same, but the back end is not told to close it.
TEST_F(LaneCallTest, FailedResumeClosesTheOldSessionUnlessFilesAreKept) {
  for (bool keep_files : {false, true}) {
    SCOPED_TRACE(keep_files ? "keep files" : "close files");
    backend_ = std::make_shared<FakeBackend>();
    LaneSettings settings;
    settings.keep_files = keep_files;
    auto lane = open(settings);
    ASSERT_TRUE(lane->ask("sys", std::vector{user("hello")}, tools_, {}));
    backend_->push(std::unexpected(provider_error("claude", "lost")));
    ASSERT_FALSE(lane->ask("sys", std::vector{user("hello"), user("more")}, tools_, {}));
    const std::vector<std::string> expected = keep_files ? std::vector<std::string>{"open", "resume"}
                                                         : std::vector<std::string>{"open", "resume", "close v1"};
    EXPECT_EQ(backend_->log(), expected);
  }
}

TEST_F(LaneCallTest, ContextFollowsMeasuredUsage) {
  struct Case {
    const char* name;
    Usage usage;
    std::uint32_t context;
  };
  // The estimate path: est_full 11 plus "done" (1).
  const Case cases[] = {
      {"measured", Usage{900, 100, true, 0, 0}, 1000},
      {"not measured", Usage{900, 100, false, 0, 0}, 12},
      {"no prompt tokens", Usage{0, 100, true, 0, 0}, 12},
  };
  for (const auto& c : cases) {
    backend_ = std::make_shared<FakeBackend>();
    auto lane = open();
    backend_->push(ModelReply{"done", {}, c.usage});
    ASSERT_TRUE(lane->ask("sys", std::vector{user("hello")}, tools_, {}));
    EXPECT_EQ(lane->record().context_tokens, c.context) << c.name;
  }
}

// The default limit of 64000 caps a window of 200000 but not one of 1000, and an unknown window
// stays unknown. With reuse off the back end's figure passes through uncapped.
TEST_F(LaneCallTest, ContextWindowIsCappedWhileReusing) {
  struct Case {
    bool reuse;
    std::optional<std::uint32_t> backend;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {{true, 200000, 64000}, {true, 1000, 1000}, {true, std::nullopt, std::nullopt},
                        {false, 200000, 200000}};
  for (const auto& c : cases) {
    backend_ = std::make_shared<FakeBackend>(Identity{}, c.backend);
    LaneSettings settings;
    settings.reuse = c.reuse;
    EXPECT_EQ(open(settings)->context_window(), c.expected);
  }
}

TEST_F(LaneCallTest, PlainAnswersAreTheBackEnds) {
  auto lane = open();
  EXPECT_EQ(lane->spec(), "claude:opus");
  EXPECT_EQ(lane->label(), "claude opus");
  EXPECT_TRUE(lane->keeps_conversation());
  EXPECT_TRUE(lane->accepts_pictures());
  EXPECT_FALSE(lane->generates_images());
  auto bound = lane->bind("other");
  // Two separate checks: bind reports no error, and the value inside the result is false or empty.
  ASSERT_TRUE(bound);
  EXPECT_FALSE(*bound);
}

TEST_F(LaneCallTest, OneCallAtATimeAndWebSearchBesideIt) {
  auto lane = open();
  backend_->hold();
  std::jthread first([&](std::stop_token stop) { EXPECT_TRUE(lane->ask("sys", std::vector{user("one")}, {}, stop)); });
  // Once the call has arrived at the held back end, the lane's turn gate is taken, so what follows
  // really runs beside an unfinished ask.
  ASSERT_TRUE(backend_->wait_calls(1));

  // Searching does not wait for the running call.
  EXPECT_TRUE(lane->web_search("q", 3, {}));
  // A second call waits its turn; stopped while waiting, it leaves nothing.
  std::stop_source stop;
  // A default-constructed result counts as a success, so the failure asserted below can only have
  // been written by the waiting thread.
  ReplyResult second;
  std::jthread waiting([&] { second = lane->ask("sys", std::vector{user("two")}, {}, stop.get_token()); });
  // The stop may come before the thread reaches the gate or while it waits there. Both end the
  // same way, because the first call keeps the gate until release().
  stop.request_stop();
  // Joined before second is read, as the other thread writes it.
  waiting.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_cancelled(second.error()));
  backend_->release();
  first.join();
  // No second "open" appears: the stopped ask never reached the back end.
  EXPECT_EQ(backend_->log(), (std::vector<std::string>{"open", "web_search q"}));
  EXPECT_EQ(lane->record().vendor, "v1");
  EXPECT_EQ(lane->record().calls, 1U);
}

// ---- Making room among the account's vendor sessions ----

class LaneMakeRoomTest : public LaneCallTest {
 protected:
  // A lane of the account whose stored record holds an open vendor session.
  SharedLane idle_lane(const std::string& name, std::uint64_t last_used_ms) {
    // The record is put in the store before the lane is opened, so the lane starts out holding a
    // vendor session without having made a call. The account name must match that of the asking
    // lane, or the two would not share a limit.
    LaneRecord record;
    record.model = "claude:opus";
    record.account = "claude";
    record.vendor = "v-" + name;
    record.last_used_ms = last_used_ms;
    store_->save("session/" + name, record);
    // A back end of its own for each lane shows whose session was closed and lets a case hold one
    // lane without the others.
    backends_[name] = std::make_shared<FakeBackend>();
    auto lane = table_->find_or_open("session/" + name, backends_[name], {});
    lane->set_observer(events_.observer());
    return lane;
  }
  void make_table_with(std::uint64_t max_sessions) {
    // The third value is the session limit. This replaces table_, so it has to run before
    // idle_lane and ask_fresh, which open their lanes there; the store stays the same.
    capacities_ = {{"claude", CapacityConfig{8, 0, max_sessions}}};
    table_ = make_table(clock_, store_, {}, capacities_);
  }
  // The lane that needs a fresh vendor session.
  ReplyResult ask_fresh() {
    // Nothing is stored under this key, so the ask has no session to resume and must make room
    // first. No observer is set, which keeps its own "opened" event out of events_.
    auto lane = table_->find_or_open("session/new", backend_, {});
    return lane->ask("sys", std::vector{user("hi")}, {}, {});
  }
  // "<lane> <kind>" of every event of the idle lanes, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    // The log is read twice and paired by index, so call this when no lane is still running a
    // call.
    auto all = events_.all();
    auto kinds = events_.kinds();
    for (std::size_t i = 0; i < all.size(); ++i) out.push_back(all[i].lane + " " + kinds[i]);
    return out;
  }

  std::map<std::string, std::shared_ptr<FakeBackend>> backends_;
  EventLog events_;
};

// Three other lanes hold sessions and the limit is 2. "b" and "c" tie at 50 and "b" was opened
// first, so it goes first and leaves 2, which is not yet below the limit; "c" follows and leaves
// 1. "a", used last, keeps its session.
TEST_F(LaneMakeRoomTest, RetiresLeastRecentlyUsedFirstInOpeningOrderOnTies) {
  make_table_with(2);
  auto a = idle_lane("a", 100);
  auto b = idle_lane("b", 50);
  auto c = idle_lane("c", 50);
  ASSERT_TRUE(ask_fresh());
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "session/b released evicted: the account's session limit was reached",
                          "session/c released evicted: the account's session limit was reached"}));
  EXPECT_EQ(a->record().vendor, "v-a");
  EXPECT_EQ(b->record().reopen, OpenReason::released);
  EXPECT_EQ(backends_["b"]->closes(), (std::vector<std::string>{"v-b"}));
  EXPECT_EQ(backends_["c"]->closes(), (std::vector<std::string>{"v-c"}));
  EXPECT_TRUE(backends_["a"]->closes().empty());
}

// Two holders are below the limit of 3, so the new session becomes the third and nobody is
// retired.
TEST_F(LaneMakeRoomTest, NoRoomIsMadeBelowTheLimit) {
  make_table_with(3);
  auto a = idle_lane("a", 100);
  auto b = idle_lane("b", 200);
  ASSERT_TRUE(ask_fresh());
  EXPECT_TRUE(events().empty());
}

// A limit of 0 is raised to 1, so the count must fall to 0 before the new session opens, and both
// idle lanes lose theirs.
TEST_F(LaneMakeRoomTest, NoMaximumActsAsOne) {
  make_table_with(0);
  auto a = idle_lane("a", 100);
  auto b = idle_lane("b", 200);
  ASSERT_TRUE(ask_fresh());
  EXPECT_FALSE(a->record().vendor);
  EXPECT_FALSE(b->record().vendor);
}

TEST_F(LaneMakeRoomTest, BusyLanesCountButAreNeverRetired) {
  make_table_with(1);
  auto a = idle_lane("a", 100);
  auto b = idle_lane("b", 200);
  backends_["a"]->hold();
  backends_["b"]->hold();
  std::jthread ta([&](std::stop_token stop) { EXPECT_TRUE(a->ask("sys", std::vector{user("x")}, {}, stop)); });
  std::jthread tb([&](std::stop_token stop) { EXPECT_TRUE(b->ask("sys", std::vector{user("x")}, {}, stop)); });
  // Both calls must have reached their back ends before the fresh ask, or its scan could find an
  // idle lane and retire it.
  ASSERT_TRUE(backends_["a"]->wait_calls(1));
  ASSERT_TRUE(backends_["b"]->wait_calls(1));
  // The two busy lanes exceed the limit of 1 but offer no candidate, so the ask goes ahead instead
  // of waiting for them.
  ASSERT_TRUE(ask_fresh());  // opened all the same
  backends_["a"]->release();
  backends_["b"]->release();
  ta.join();
  tb.join();
  EXPECT_EQ(a->record().vendor, "v-a");
  EXPECT_EQ(b->record().vendor, "v-b");
  auto seen = events();  // the two calls end in either order
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"session/a resumed", "session/b resumed"}));
}

// A candidate that starts a call between the scan and its turn to be retired
// keeps its vendor session.
TEST_F(LaneMakeRoomTest, ALaneThatBecameBusyAfterTheScanKeepsItsSession) {
  make_table_with(1);
  auto x = idle_lane("x", 10);
  auto y = idle_lane("y", 20);
  backends_["y"]->hold();
  // Declared outside the observer so that the thread outlives the callback that starts it; it is
  // joined below, after the back end is released.
  std::jthread y_call;
  // Retiring X (first in line) is the moment Y's call starts.
  x->set_observer(std::make_shared<SessionObserver>([&, log = events_.observer()](const SessionEvent& event) {
    (*log)(event);
    y_call = std::jthread(
        [&](std::stop_token stop) { EXPECT_TRUE(y->ask("sys", std::vector{user("y")}, {}, stop)); });
    // Blocks the retirement of "x" until the call on "y" is running. By then the scan has already
    // listed "y" as idle, so the second check at retirement is what has to save it.
    EXPECT_TRUE(backends_["y"]->wait_calls(1));
  }));
  ASSERT_TRUE(ask_fresh());
  backends_["y"]->release();
  y_call.join();
  EXPECT_FALSE(x->record().vendor);
  EXPECT_EQ(y->record().vendor, "v-y");
  EXPECT_EQ(y->record().turns, 1U);
  EXPECT_TRUE(backends_["y"]->closes().empty());
  // "x" alone is evicted: the count drops from 2 to 1, still not below the limit, but the turn of
  // "y" ends with its session kept.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "session/x released evicted: the account's session limit was reached",
                          "session/y resumed"}));
}

// ---- A conversation on the mock back end ----

// The mock model as a session back end: opening and resuming ask the mock;
// a resumed call sends only the delta.
class MockSessionBackend final : public SessionBackend {
 public:
  explicit MockSessionBackend(std::vector<ModelReply> replies) : mock_(setup(std::move(replies))) {}

  const MockClient& mock() const { return mock_; }
  std::vector<std::string> closes() const {
    // The interface's methods are const and may run on several threads, so the mutable list and
    // counter share this mutex.
    std::lock_guard lock(mutex_);
    return closes_;
  }

  bool streams_text() const override { return true; }
  std::string label() const override { return mock_.label(); }
  std::string spec() const override { return "mock:" + mock_.spec(); }
  bool accepts_pictures() const override { return false; }
  std::optional<std::uint32_t> context_window() const override { return std::nullopt; }
  bool keeps_conversation() const override { return true; }
  std::string account_key() const override { return "mock"; }
  std::uint64_t account_revision() const override { return 0; }

  OpenResult open(std::string_view system, Tools tools, Messages messages, std::stop_token stop) const override {
    // The mock takes messages before tools, the other way round from this interface.
    return opened(mock_.ask(system, messages, tools, stop));
  }
  ReplyResult resume(std::string_view, const LaneBase&, const LaneDelta& delta, std::stop_token stop) const override {
    // The vendor id and the base are ignored, so the mock's recorded request holds just what the
    // lane chose to send; missing instructions become an empty system text.
    return mock_.ask(delta.instructions.value_or(""), delta.messages, delta.added_tools, stop);
  }
  OpenResult open_streamed(std::string_view system, Tools tools, Messages messages, const TextSink& sink,
                           std::stop_token stop) const override {
    return opened(mock_.ask_streamed(system, messages, tools, sink, stop));
  }
  ReplyResult resume_streamed(std::string_view, const LaneBase&, const LaneDelta& delta, const TextSink& sink,
                              std::stop_token stop) const override {
    return mock_.ask_streamed(delta.instructions.value_or(""), delta.messages, delta.added_tools, sink, stop);
  }
  OpenResult open_on_base(const LaneBase& base, const LaneDelta&, Messages messages, const TextSink&,
                          std::stop_token stop) const override {
    // Sends the base's own system and tools with the full history. The delta and the sink are left
    // unused, so this reopen does not stream.
    return opened(mock_.ask(base.system, messages, base.tools, stop));
  }
  void close_vendor_session(std::string_view vendor, std::stop_token) const override {
    std::lock_guard lock(mutex_);
    closes_.emplace_back(vendor);
  }
  SearchResult web_search(std::string_view, std::size_t, std::stop_token) const override {
    // A success holding an empty optional, which is different from an empty list of hits and from
    // an error.
    return std::optional<std::vector<WebHit>>{};
  }

 private:
  static MockSetup setup(std::vector<ModelReply> replies) {
    MockSetup setup;
    setup.replies = std::move(replies);
    return setup;
  }
  OpenResult opened(ReplyResult reply) const {
    // A failed opening uses up no number, so the ids count the sessions really opened, starting at
    // "mock-1".
    if (!reply) return std::unexpected(reply.error());
    std::lock_guard lock(mutex_);
    return OpenedSession{"mock-" + std::to_string(++opens_), std::move(*reply)};
  }

  MockClient mock_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> closes_;
  mutable int opens_ = 0;
};

// With max_turns 2 the first ask opens, the second resumes and the third finds two turns used and
// reopens. The fourth scripted reply is for the second conversation at the end.
TEST(LaneOnTheMock, AConversationKeepsOneSessionWithinItsLimits) {
  auto backend = std::make_shared<MockSessionBackend>(std::vector<ModelReply>{
      {"one", {}, {}}, {"two", {}, {}}, {"three", {}, {}}, {"four", {}, {}}});
  LaneSettings settings;
  settings.max_turns = 2;
  auto clock = std::make_shared<ManualClock>();
  // One session at a time for the account, which the last part relies on to evict the first lane.
  auto table = make_table(clock, std::make_shared<MemoryLaneStore>(), settings,
                          {{"mock", CapacityConfig{2, 0, 1}}});
  auto lane = table->find_or_open("session/c1", backend, {});
  EventLog log;
  lane->set_observer(log.observer());

  std::vector<ChatMessage> history = {user("Plan the trip.")};
  std::vector<std::string> answers;
  // Each round adds the answer and a new question, so the three asks see histories of 1, 3 and 5
  // messages.
  for (const char* next : {"Add a museum.", "Now the budget."}) {
    auto reply = lane->ask("You plan trips.", history, {}, {});
    ASSERT_TRUE(reply);
    answers.push_back(reply->text);
    history.push_back(assistant(reply->text));
    history.push_back(user(next));
  }
  auto reply = lane->ask("You plan trips.", history, {}, {});
  ASSERT_TRUE(reply);
  answers.push_back(reply->text);
  EXPECT_EQ(answers, (std::vector<std::string>{"one", "two", "three"}));

  // The resumed call carried only the new message; the third reached the
  // turn limit and reopened on the base with the whole history.
  auto requests = backend->mock().requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].messages.size(), 1U);
  ASSERT_EQ(requests[1].messages.size(), 1U);
  EXPECT_EQ(requests[1].messages[0].content, "Add a museum.");
  EXPECT_EQ(requests[2].messages.size(), 5U);
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"opened first", "resumed", "opened turn_limit"}));
  // The session that reached its turn limit was closed when the third ask reopened.
  EXPECT_EQ(backend->closes(), (std::vector<std::string>{"mock-1"}));

  auto snap = table->snapshot("session/c1");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->vendor, "mock-2");
  EXPECT_EQ(snap->calls, 3U);
  EXPECT_EQ(snap->opens, 2U);
  EXPECT_EQ(snap->rotations, 1U);
  EXPECT_EQ(snap->turns, 1U);
  // The saving comes from the one resumed call; the two openings add nothing to it.
  EXPECT_GT(snap->saved_tokens, 0U);
  // The mock measures its usage: the context is its prompt (system and the
  // five messages of the reopening call, 63 characters) plus its completion
  // ("three").
  EXPECT_EQ(snap->context_tokens, tokens_for_chars(63) + tokens_for_chars(5));

  // A second conversation of the account: one vendor session is the limit.
  auto other = table->find_or_open("session/c2", backend, {});
  // The first lane is idle and holds "mock-2", which fills the limit of 1, so it is retired before
  // this ask opens. The back end is shared by both conversations, hence the id "mock-3".
  ASSERT_TRUE(other->ask("You plan trips.", std::vector{user("Another trip.")}, {}, {}));
  EXPECT_EQ(log.kinds().back(), "released evicted: the account's session limit was reached");
  EXPECT_FALSE(lane->record().vendor);
  EXPECT_EQ(other->record().vendor, "mock-3");
}

}  // namespace
}  // namespace qiv::model
