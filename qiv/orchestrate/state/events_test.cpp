// The orchestrator's event log: stored in the store's `events` table under the
// project's stream, numbered by the store, and sent to live listeners.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::OrchFixture;

// Exercises the OrchEvents face, reached through orch->events(), against the fixture's store and a
// live feed. The usual path is to subscribe, emit, drain the feed and list the stream with
// orch_events_after, then compare the live and stored copies by seq or with rec::equal.
// one_of_every_stored_kind supplies the samples that tie the two forms together for the whole
// variant. Further tests break the path at the insert, the encoding or the reading, put several
// emitters or projects on it, or run emit_committing, where a record and its events share one
// transaction. A live event with a seq of 0 has no row.
class EventLog : public OrchFixture {};

TEST_F(EventLog, EventsAreStoredUnderTheProjectStreamInOrderAndSentLive) {
  auto orch = open("p1");
  ASSERT_TRUE(orch);
  EXPECT_EQ(orch->event_stream(), "orch:p1");
  auto feed = orch->events().subscribe();

  orch->events().emit(ev::TaskQueued{"t1", "first"});
  clock_.now->fetch_add(5);
  orch->events().emit(ev::TaskResumed{"t1"});
  orch->events().emit(ev::Group{"g1"});  // live only

  auto live = testing::drain(feed);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].at_ms + 5, live[1].at_ms);
  EXPECT_EQ(live[0].project, "p1");
  EXPECT_GT(live[0].seq, 0u);
  EXPECT_GT(live[1].seq, live[0].seq);
  EXPECT_EQ(live[2].seq, 0u);

  auto stored = orch_events_after(*store_, "orch:p1", 0, 100);
  ASSERT_TRUE(stored) << stored.error().full_text();
  ASSERT_EQ(stored->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*stored)[i].seq, live[i].seq);
    EXPECT_EQ((*stored)[i].at_ms, live[i].at_ms);
    EXPECT_EQ(testing::written_type((*stored)[i].kind), testing::written_type(live[i].kind));
  }

  // The stored text is written before its row exists: its seq is 0, and the
  // reader puts the row's number in its place.
  auto rows = store::store_events_after(*store_, "orch:p1", 0, 100);
  ASSERT_TRUE(rows);
  EXPECT_EQ(print_json((*rows)[0].value),
            R"({"seq":0,"at_ms":1700000000000,"project":"p1","type":"task_queued","task":"t1","reason":"first"})");

  // Paging by the last number received.
  auto after_first = orch_events_after(*store_, "orch:p1", live[0].seq, 100);
  ASSERT_TRUE(after_first);
  // The seq passed in is itself left out of the answer, so a listener can hand over the last
  // number it saw and get what follows.
  ASSERT_EQ(after_first->size(), 1u);
  EXPECT_EQ(after_first->front().seq, live[1].seq);
}

TEST_F(EventLog, WhatIsStoredOfEachKind) {
  auto orch = open();
  ASSERT_TRUE(orch);
  struct Case {
    const char* what;
    EventKind kind;
    bool stored;
  };
  // Of a turn's events TextDelta is the one kept out of the store; the withdrawal of text and a
  // tool call are carried by the same ev::Agent and are stored.
  const Case cases[] = {
      {"a group change", ev::Group{"g1"}, false},
      {"streamed text of a turn", ev::Agent{"t1", "scout", runtime::event::TextDelta{"he"}}, false},
      {"withdrawn text of a turn", ev::Agent{"t1", "scout", runtime::event::TextWithdrawn{"he"}}, true},
      {"a tool call of a turn", ev::Agent{"t1", "scout", runtime::event::ToolCall{"c1", "files.read", Json()}}, true},
      {"a task event", ev::TaskResumed{"t1"}, true},
  };
  for (const auto& c : cases) {
    auto feed = orch->events().subscribe();
    auto before = store::store_event_max_seq(*store_, "orch:p1");
    ASSERT_TRUE(before);
    orch->events().emit(c.kind);
    auto after = store::store_event_max_seq(*store_, "orch:p1");
    ASSERT_TRUE(after);
    auto live = testing::drain(feed);
    ASSERT_EQ(live.size(), 1u) << c.what;
    // Both sides are booleans: the stream's highest number must grow if the case is stored and
    // stay put if it is not.
    EXPECT_EQ(*after > *before, c.stored) << c.what;
    EXPECT_EQ(live[0].seq == 0, !c.stored) << c.what;
    if (c.stored) {
      EXPECT_EQ(static_cast<std::int64_t>(live[0].seq), *after) << c.what;
    }
  }
}

// One entry of every kind the log stores, each with its fields set away from
// their defaults.
std::vector<EventKind> one_of_every_stored_kind() {
  Usage usage;
  usage.prompt_tokens = 120;
  usage.model_calls = 2;
  usage.cost_micro_usd = 1500;
  Post post;
  post.from = "scout";
  post.title = "Done";
  post.text = "all good";
  post.at = Timestamp::from_civil(2025, 3, 1, 12);
  post.after = 4;
  runtime::event::ModelCall call;
  call.role = "reason";
  call.model = "acme:m1";
  call.usage.prompt_tokens = 90;
  call.elapsed_ms = 700;
  call.first_token_ms = 80;
  WorkItem item;
  item.id = "w1";
  item.project = "p1";
  item.board = "b1";
  item.title = "Inbox";
  item.state = WorkState::doing;
  item.owner = "scout";
  item.tasks = {"t1"};
  item.rank = 2.5;
  // A single step, since a longer log would be cut down when stored and the stored event would no
  // longer equal the emitted one.
  item.log = {WorkStep{1, "user", "added it"}};
  item.by = "user";
  item.created_ms = 1;
  item.updated_ms = 2;
  orchestrate::Board board{"b1", "p1", "Ship", "user", std::nullopt, 1};
  // A kind added to EventKind needs an entry here, or the count in the test below fails. Each
  // entry must be one that the log stores, as that test pairs events and rows by position.
  return {
      ev::Automation{"a1", "r1"},
      ev::AgentSpawned{"scout", "lead", "acme:m1"},
      ev::AgentState{"scout", AgentState::waiting},
      ev::TaskCreated{"t1", "scout", AgentOrigin{"lead", "t0"}, "t0", "find it", {"t-2", "t-3"}},
      ev::TaskQueued{"t1", "the agent is busy"},
      ev::TaskStarted{"t1", "scout", 2, "acme:m1", 300},
      ev::Delegated{"lead", "t0", "scout", "t1"},
      ev::TaskWaiting{"t1", {"t2"}},
      ev::TaskResumed{"t1"},
      ev::Asked{"t1", "scout", "q1", "Delete notes.md?"},
      ev::Answered{"t1", "q1", ApprovalDecision::allow_session},
      ev::Message{"lead", "scout", "t0", "look here", true, "th-2"},
      ev::RulesApplied{"t1", {RuleRef{"style", 3, "r2"}}, 1},
      ev::Agent{"t1", "scout", call},
      ev::Session{"scout", model::SessionEvent{"session/c1", "v-9", 4000, 1700000000123,
                                               model::SessionResumed{200, 3800}}},
      ev::ArtifactProduced{"t1", "scout", ArtifactRef{"art-1", "notes.md", "text"}},
      ev::TaskRetry{"t1", 3, "model timed out", 2000},
      ev::BudgetExceeded{"t1", "model calls: 20"},
      ev::TaskFinished{"t1", TaskState::done, "found it", std::nullopt, usage, 9000},
      ev::Scheduled{"s1", "scout", "check the inbox", "every day at 9:00"},
      ev::Work{item, "user"},
      ev::WorkRemoved{"w1", "Inbox"},
      ev::Board{board, "chat"},
      ev::BoardRemoved{"b1", "Ship"},
      ev::Posted{"c1", "t1", post},
      ev::ScheduleChanged{"s1", "scout", "every day at 9:00", true},
      ev::Unscheduled{"s1", "scout", "every day at 9:00"},
  };
}

TEST_F(EventLog, EveryStoredKindIsListedBackEqualToWhatWasEmitted) {
  auto orch = open();
  ASSERT_TRUE(orch);
  auto feed = orch->events().subscribe();
  const auto kinds = one_of_every_stored_kind();
  // Variant positions go into a set, so two samples of the same kind count once: 27 samples give
  // 27 positions, and with group that makes the variant's 28.
  std::set<std::size_t> covered;
  for (const auto& kind : kinds) {
    covered.insert(kind.index());
    orch->events().emit(kind);
  }
  // Every kind but group, the one kind that is never stored.
  EXPECT_EQ(covered.size() + 1, std::variant_size_v<EventKind::variant>);
  // The count alone would also hold for a list that had group and lacked another kind.
  EXPECT_FALSE(covered.contains(EventKind(ev::Group{}).index()));

  const auto live = testing::drain(feed);
  auto stored = orch_events_after(*store_, "orch:p1", 0, 100);
  ASSERT_TRUE(stored) << stored.error().full_text();
  ASSERT_EQ(stored->size(), kinds.size());
  ASSERT_EQ(live.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Compares the whole event, seq included, although the stored text was written with a seq of
    // 0; the reader has to fill in the row's number.
    EXPECT_TRUE(rec::equal((*stored)[i], live[i])) << testing::written_type(kinds[i]) << "\n"
                                                     << print_json(*write_orch_event((*stored)[i])) << "\n"
                                                     << print_json(*write_orch_event(live[i]));
    EXPECT_TRUE(rec::equal((*stored)[i].kind, kinds[i])) << testing::written_type(kinds[i]);
  }
}

TEST_F(EventLog, AFaultInsideACarriedRecordFailsTheListingWithThatRecordsText) {
  struct Case {
    const char* what;
    const char* content;  // after the envelope
    const char* error;
  };
  // The faults sit inside the record an event carries, not in its envelope, and the expected
  // messages are the ones of that record. The number in a length error is not always the count
  // given: seven board elements answer 7, but three answer 5.
  const Case cases[] = {
      {"a turn event of an unknown kind", R"("type":"agent","task":"t1","agent":"scout","event":{"type":"nope"})",
       "unknown variant `nope`, expected one of `classified`"},
      {"a turn event missing a field", R"("type":"agent","task":"t1","agent":"scout","event":{"type":"step"})",
       "missing field `index`"},
      {"a session event without its lane",
       R"("type":"session","agent":"scout","event":{"vendor":null,"context_tokens":1,"at_ms":2,"kind":"failed","error":"x"})",
       "missing field `lane`"},
      {"a session event of an unknown kind",
       R"("type":"session","agent":"scout","event":{"lane":"l","vendor":null,"context_tokens":1,"at_ms":2,"kind":"lost"})",
       "unknown variant `lost`, expected one of `opened`, `resumed`, `failed`, `released`"},
      {"a work item without its title", R"("type":"work","item":{"id":"w1","project":"p1","created_ms":1},"by":"user")",
       "missing field `title`"},
      {"a board of seven elements", R"("type":"board","board":["b1","p1","Ship","user",null,1,7],"by":"user")",
       "invalid length 7, expected 6 elements in sequence"},
      {"a board of three elements", R"("type":"board","board":["b1","p1","Ship"],"by":"user")",
       "invalid length 5, expected struct Board with 6 elements"},
  };
  for (const auto& c : cases) {
    // The listing starts at 0 and fails on a row it cannot read, so the row of the previous case
    // has to go first.
    exec("DELETE FROM events");
    ASSERT_TRUE(store::store_event_append(*store_, "orch:p1", json(std::string(R"({"seq":0,"at_ms":1,"project":"p1",)") + c.content + "}")));
    auto listed = orch_events_after(*store_, "orch:p1", 0, 10);
    ASSERT_FALSE(listed) << c.what;
    EXPECT_EQ(listed.error().kind, OrchErrorKind::Json) << c.what;
    // Just the start is compared, as the message for an unknown turn event goes on with further
    // kinds.
    EXPECT_TRUE(listed.error().message.starts_with(c.error)) << c.what << ": " << listed.error().message;
  }
}

TEST_F(EventLog, AStoredWorkEventKeepsOnlyTheNewestStepOfItsItem) {
  auto orch = open();
  ASSERT_TRUE(orch);
  for (const std::size_t steps : {0u, 1u, 5u}) {
    WorkItem item;
    item.id = "w1";
    item.project = "p1";
    item.board = "b1";
    item.title = "Inbox";
    for (std::size_t i = 1; i <= steps; ++i) item.log.push_back(WorkStep{i, "user", "step " + std::to_string(i)});
    auto feed = orch->events().subscribe();
    orch->events().emit(ev::Work{item, "user"});
    auto live = testing::drain(feed);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_TRUE(rec::equal(std::get<ev::Work>(live[0].kind).item, item)) << "listeners get the whole item";

    // Earlier rounds have left rows behind; starting one below this event's seq with a limit of 1
    // picks out its own row.
    auto stored = orch_events_after(*store_, "orch:p1", live[0].seq - 1, 1);
    ASSERT_TRUE(stored) << stored.error().full_text();
    ASSERT_EQ(stored->size(), 1u);
    WorkItem newest_only = item;
    // Of five steps the first four are erased and step 5 stays. The check guards the empty log,
    // where end() - 1 would point before the beginning.
    if (steps > 1) newest_only.log.erase(newest_only.log.begin(), newest_only.log.end() - 1);
    EXPECT_TRUE(rec::equal(std::get<ev::Work>(stored->front().kind).item, newest_only)) << steps << " steps";
  }
}

TEST_F(EventLog, AFailedStoreWriteIsLoggedAndTheEventStillSent) {
  testing::LogCapture log;
  auto orch = open();
  ASSERT_TRUE(orch);
  auto feed = orch->events().subscribe();

  orch->events().emit(ev::TaskResumed{"t0"});
  // The trigger aborts inserts into events and nothing else, so the append returns an error that
  // carries the text 'events refused'.
  exec("CREATE TRIGGER refuse_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'events refused'); END");
  orch->events().emit(ev::TaskResumed{"t1"});
  exec("DROP TRIGGER refuse_events");
  orch->events().emit(ev::TaskResumed{"t2"});

  auto live = testing::drain(feed);
  ASSERT_EQ(live.size(), 3u);
  // The event went out without a number, as number() logs the failure and leaves the seq at 0.
  EXPECT_EQ(live[1].seq, 0u);
  EXPECT_EQ(live[2].seq, live[0].seq + 1);

  const auto text = log.text();
  const auto first = text.find("could not store an orchestration event: ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("events refused", first), std::string::npos) << text;
  EXPECT_EQ(text.find("could not store an orchestration event: ", first + 1), std::string::npos) << text;
}

TEST_F(EventLog, AnEventThatCannotBeWrittenIsLoggedAndStillSent) {
  testing::LogCapture log;
  auto orch = open();
  ASSERT_TRUE(orch);
  auto feed = orch->events().subscribe();

  Post post;
  post.at = Timestamp::from_civil(12000, 1, 1);  // past what the text form holds
  orch->events().emit(ev::Posted{"s1", "t1", post});
  WorkItem item;
  // JSON has no form for infinity, which gives a second way for the encoding to fail besides the
  // date.
  item.rank = std::numeric_limits<double>::infinity();
  orch->events().emit(ev::Work{item, "user"});

  auto live = testing::drain(feed);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].seq, 0u);
  EXPECT_EQ(live[1].seq, 0u);
  auto max = store::store_event_max_seq(*store_, "orch:p1");
  ASSERT_TRUE(max);
  // A stream without rows has 0 as its highest number, which shows that neither event reached the
  // store.
  EXPECT_EQ(*max, 0);
  const auto text = log.text();
  const auto first = text.find("could not encode an orchestration event: ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("could not encode an orchestration event: ", first + 1), std::string::npos) << text;
}

TEST_F(EventLog, ALaggingListenerLearnsHowManyItMissedAndGoesOn) {
  auto orch = open();
  ASSERT_TRUE(orch);
  auto slow = orch->events().subscribe();
  // Six beyond the feed's capacity push out t0 to t5, which gives a lag of 6 and t6 as the next
  // event.
  constexpr std::size_t kSent = kEventFeedCapacity + 6;
  for (std::size_t i = 0; i < kSent; ++i) orch->events().emit(ev::TaskQueued{"t" + std::to_string(i), "busy"});

  // Its token is never stopped, so recv can return an event, a lag or the closing, but not a
  // cancelled wait.
  std::stop_source never;
  auto first = slow.recv(never.get_token());
  ASSERT_TRUE(std::holds_alternative<recv::Lagged>(first));
  EXPECT_EQ(std::get<recv::Lagged>(first).missed, 6u);
  auto next = slow.recv(never.get_token());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const OrchEvent>>(next));
  EXPECT_EQ(std::get<ev::TaskQueued>(std::get<std::shared_ptr<const OrchEvent>>(next)->kind).task, "t6");

  // The log itself lost nothing.
  auto stored = orch_events_after(*store_, "orch:p1", 0, 2 * kSent);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), kSent);
}

// Numbering in the store and sending to listeners are one step: a listener
// never sees a later number before an earlier one.
TEST_F(EventLog, ListenersSeeEventsOfConcurrentEmittersInSequenceOrder) {
  auto orch = open();
  ASSERT_TRUE(orch);
  constexpr std::size_t kPerEmitter = 1500;
  constexpr std::size_t kTotal = 2 * kPerEmitter;
  auto feed = orch->events().subscribe();
  // The listener thread alone adds to it, and the test reads it after the join, so no lock is
  // needed.
  std::vector<std::uint64_t> out_of_order;
  std::jthread listener([&] {
    std::uint64_t last = 0;
    std::size_t accounted = 0;
    std::stop_source never;
    while (accounted < kTotal) {
      auto got = feed.recv(never.get_token());
      if (auto* lag = std::get_if<recv::Lagged>(&got)) {
        // Without the missed events in the sum, a listener that fell behind would wait for good.
        accounted += lag->missed;
      } else if (auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&got)) {
        ++accounted;
        // Gaps are allowed, since a lag skips numbers, but a number that repeats or falls is a
        // break in the order. An unstored event would show here with its 0.
        if ((*event)->seq <= last) out_of_order.push_back((*event)->seq);
        last = (*event)->seq;
      } else {
        return;
      }
    }
  });
  {
    // The threads are joined at the end of this scope, so both have sent all their events before
    // the listener is waited for.
    std::vector<std::jthread> emitters;
    for (const char* who : {"a", "b"}) {
      // who is captured by value because the loop moves on while the thread still uses it.
      emitters.emplace_back([&, who] {
        for (std::size_t i = 0; i < kPerEmitter; ++i) orch->events().emit(ev::TaskResumed{who});
      });
    }
  }
  listener.join();
  EXPECT_TRUE(out_of_order.empty()) << out_of_order.size() << " events came after a higher seq";
}

TEST_F(EventLog, ProjectsSharingAStoreShareOneSequenceAndKeepTheirOwnStreams) {
  auto p1 = open("p1");
  auto p2 = open("p2");
  ASSERT_TRUE(p1 && p2);
  p1->events().emit(ev::TaskResumed{"a"});
  p2->events().emit(ev::TaskResumed{"b"});
  p1->events().emit(ev::TaskResumed{"c"});

  auto s1 = orch_events_after(*store_, "orch:p1", 0, 10);
  auto s2 = orch_events_after(*store_, "orch:p2", 0, 10);
  ASSERT_TRUE(s1 && s2);
  ASSERT_EQ(s1->size(), 2u);
  ASSERT_EQ(s2->size(), 1u);
  // The emits take turns and get numbers in a row, for example 1, 2 and 3: p1 then holds 1 and 3,
  // and p2 holds 2.
  EXPECT_EQ((*s1)[0].seq + 1, (*s2)[0].seq);
  EXPECT_EQ((*s2)[0].seq + 1, (*s1)[1].seq);
  EXPECT_EQ((*s2)[0].project, "p2");
}

TEST_F(EventLog, NumberingGoesOnAboveEverythingStoredAfterReopening) {
  std::uint64_t last = 0;
  {
    auto orch = open();
    ASSERT_TRUE(orch);
    auto feed = orch->events().subscribe();
    orch->events().emit(ev::TaskResumed{"a"});
    orch->events().emit(ev::TaskResumed{"b"});
    last = testing::drain(feed).back().seq;
  }
  // An empty table leaves no highest row to count on from, so the store has to remember the last
  // number in some other way.
  exec("DELETE FROM events");
  auto orch = open();
  ASSERT_TRUE(orch);
  auto feed = orch->events().subscribe();
  orch->events().emit(ev::TaskResumed{"c"});
  EXPECT_GT(testing::drain(feed).front().seq, last);
}

TEST_F(EventLog, TheFeedClosesWhenTheLastReferenceGoes) {
  auto orch = open();
  ASSERT_TRUE(orch);
  auto feed = orch->events().subscribe();
  orch->events().emit(ev::TaskResumed{"a"});
  // Gives up the test's one handle. The feed stays readable without it: first the event already
  // sent, then the closing.
  orch.reset();

  std::stop_source never;
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const OrchEvent>>(feed.recv(never.get_token())));
  EXPECT_TRUE(std::holds_alternative<recv::Closed>(feed.recv(never.get_token())));
}

// A change written with the events it announces: one commit for both, the
// change in memory before any listener hears of it, and nothing of either
// when the change fails.
TEST_F(EventLog, AChangeAndItsEventsCommitTogetherOrNotAtAll) {
  auto orch = open();
  ASSERT_TRUE(orch);
  auto feed = orch->events().subscribe();
  // Inserts a test record within the caller's transaction and turns a store error into an
  // OrchError, the error type that emit_committing expects from its write function.
  auto put = [](store::StoreTxn& tx, const char* id) -> std::expected<void, OrchError> {
    if (auto written = store::store_tx_record_insert(tx, "test_change", id, Json{{"id", id}}); !written) {
      return std::unexpected(from_store_error(std::type_identity<OrchError>{}, std::move(written).error()));
    }
    return {};
  };
  // Looks the record up after the transaction has ended. A failed read and a missing row both
  // count as not stored.
  auto stored_change = [&](const char* id) {
    auto row = store::store_record_get(*store_, "test_change", id);
    return row && row->has_value();
  };

  const auto commits = store_->commit_count();
  // Stays empty unless enter runs, so the later comparison with 0 checks both that it ran and that
  // no event had been sent by then.
  std::optional<std::size_t> heard_on_entering;
  auto done = orch->events().emit_committing(
      [&](store::StoreTxn& tx) -> std::expected<std::vector<EventKind>, OrchError> {
        QIV_TRY(put(tx, "c1"));
        // The unstored group change stands between two stored ones to show that sending keeps the
        // order of the list whether or not an event has a row.
        return std::vector<EventKind>{ev::TaskQueued{"t1", "first"}, ev::Group{"g1"}, ev::TaskResumed{"t1"}};
      },
      [&] { heard_on_entering = testing::drain(feed).size(); });
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_EQ(store_->commit_count(), commits + 1);
  EXPECT_EQ(heard_on_entering, 0u);
  EXPECT_TRUE(stored_change("c1"));
  auto live = testing::drain(feed);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ev::TaskQueued>(live[0].kind));
  EXPECT_EQ(live[1].seq, 0u);  // live only
  EXPECT_EQ(live[2].seq, live[0].seq + 1);
  auto stored = orch_events_after(*store_, "orch:p1", 0, 10);
  ASSERT_TRUE(stored) << stored.error().full_text();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].seq, live[0].seq);
  EXPECT_EQ((*stored)[1].seq, live[2].seq);

  bool entered = false;
  auto refused = orch->events().emit_committing(
      [&](store::StoreTxn& tx) -> std::expected<std::vector<EventKind>, OrchError> {
        // The insert itself succeeds and the refusal comes after it, so the record's absence below
        // shows that the transaction was rolled back.
        QIV_TRY(put(tx, "c2"));
        return std::unexpected(orch_refusal("not now"));
      },
      [&] { entered = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "not now");
  EXPECT_FALSE(entered);
  EXPECT_FALSE(stored_change("c2"));
  EXPECT_TRUE(testing::drain(feed).empty());
  // Reads on from the last number of the first change, so a row left by the refused one would
  // appear.
  auto after = orch_events_after(*store_, "orch:p1", live[2].seq, 10);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(EventLog, AStoredRowThatDoesNotReadFailsTheListing) {
  // Goes past the encoder, which could not produce the type x from an OrchEvent.
  ASSERT_TRUE(store::store_event_append(*store_, "orch:p1", json(R"({"seq":0,"at_ms":1,"project":"p1","type":"x"})")));
  auto stored = orch_events_after(*store_, "orch:p1", 0, 10);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, OrchErrorKind::Json);
  EXPECT_NE(stored.error().message.find("unknown variant `x`"), std::string::npos) << stored.error().message;
}

}  // namespace
}  // namespace qiv::orchestrate
