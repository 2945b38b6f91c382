#include "qiv/runtime/session/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiv/model/mock.hpp"
#include "qiv/runtime/harness/records.hpp"
#include "qiv/runtime/session/results.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/session_txns.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/runtime/session/session_test_support.hpp"

namespace qiv::runtime::session {
namespace {

using store::testing::RawDb;
using ::testing::ElementsAre;

class SessionTest : public testing::SessionStoreTest {
 protected:

  OpenSession fresh(const std::string& id) {
    auto session = session_record_insert(*store_, id, "p1", CarryPolicy{}, "mock");
    EXPECT_TRUE(session) << session.error().message();
    return *session;
  }

  // A turn answered by the model: one call, counted as the turn loop counts.
  Turn answered(const OpenSession& session, std::string input, const model::ModelClient& client) {
    Turn turn = Turn::make(session.record.turn_count, std::move(input));
    turn.metrics = Metrics::start();
    const std::vector<model::ChatMessage> messages = {harness::user_message(turn.input)};
    auto reply = client.ask("system", messages, {}, {});
    EXPECT_TRUE(reply);
    turn.metrics.count_model_call("reason", client.spec(),
                                  {reply->usage.prompt_tokens, reply->usage.completion_tokens, 0, 0,
                                   reply->usage.measured});
    turn.metrics.finish();
    turn.answer = reply->text;
    turn.incomplete = false;
    turn.pid.reset();
    return turn;
  }

};

model::MockSetup replies(std::vector<std::string> texts, bool measured = true) {
  model::MockSetup setup;
  for (auto& text : texts) setup.replies.push_back({std::move(text), {}, {10, 3, measured, 0, 0}});
  return setup;
}

TEST_F(SessionTest, CommitsTurnsOnTheMockModel) {
  model::MockClient client(replies({"one", "two", "three"}));
  OpenSession session = fresh("c1");
  const std::string long_input = std::string(59, 'a') + "bc" + std::string(39, 'z');
  for (const std::string& input : {long_input, std::string("second"), std::string("third")}) {
    ASSERT_TRUE(session_turn_record_append(*store_, session, answered(session, input, client)));
  }
  EXPECT_EQ(session.record.title, std::string(59, 'a') + "b\u2026");
  EXPECT_EQ(session.record.turn_count, 3u);
  EXPECT_EQ(session.record.usage.turns, 3u);
  EXPECT_EQ(session.record.usage.prompt_tokens, 30u);
  EXPECT_EQ(session.record.usage.completion_tokens, 9u);
  EXPECT_EQ(session.record.usage.model_calls, 3u);
  EXPECT_EQ(session.record.usage.peak_prompt_tokens, 10u);
  EXPECT_TRUE(session.record.usage.measured);

  // What a second connection sees: three turns and the counted record.
  RawDb db = raw();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM session_turns WHERE session_id='c1'"), "3");
  EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.usage.turns') FROM sessions WHERE id='c1'"), "3");
  EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.title') FROM sessions WHERE id='c1'"),
            std::string(59, 'a') + "b\u2026");

  // Reopened: the same record, the recent turns, no waiting posts.
  auto stored = store::store_session_get(*store_, "c1");
  ASSERT_TRUE(stored && *stored);
  auto reopened = session_open(*store_, *SessionRecord::from_json(**stored));
  ASSERT_TRUE(reopened) << reopened.error().message();
  ASSERT_EQ(reopened->recent.size(), 3u);
  EXPECT_EQ(reopened->recent.back().answer, "three");
}

// The title a first message gives is tidied, never refused: what would
// break its line or turn its order in a list becomes a blank, the rest of
// the message stays, cut as before.
TEST_F(SessionTest, ATitleMadeFromTheFirstMessageIsKeptOnOneLine) {
  struct Case {
    const char* what;
    std::string input;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"escape, NUL and DEL", std::string("Fix\x1b[2J the\x7f") + '\0' + "build", "Fix [2J the build"},
      {"direction controls", "Pay \u202Eeno\u202C bill", "Pay eno bill"},
      {"separators and a byte order mark", "\uFEFFone\u2028two\u2029three", "one two three"},
      {"lines", "Plan the trip\n\nto the coast", "Plan the trip to the coast"},
      {"a joined emoji", "\U0001F469\u200D\U0001F4BB review", "\U0001F469\u200D\U0001F4BB review"},
      // Cut right after a tidied character or a word's end: no blank before the mark.
      {"a long message", std::string(59, 'a') + "\u202E" + std::string(9, 'z'), std::string(59, 'a') + "\u2026"},
      {"a long message cut at a blank", std::string(59, 'a') + " " + std::string(9, 'z'), std::string(59, 'a') + "\u2026"},
  };
  int n = 0;
  for (const auto& c : cases) {
    OpenSession session = fresh("t" + std::to_string(++n));
    Turn turn = Turn::make(0, c.input);
    turn.incomplete = false;
    turn.pid.reset();
    ASSERT_TRUE(session_turn_record_append(*store_, session, turn)) << c.what;
    EXPECT_EQ(session.record.title, c.title) << c.what;
  }
}

TEST_F(SessionTest, MeasuredStaysTrueOnlyWhileEveryTurnWasMeasuredOrAskedNothing) {
  OpenSession session = fresh("c1");
  auto commit = [&](bool called, bool measured, std::uint32_t peak) {
    Turn turn = Turn::make(session.record.turn_count, "q");
    turn.incomplete = false;
    turn.pid.reset();
    turn.metrics = Metrics::start();
    if (called) turn.metrics.count_model_call("reason", "m", {5, 1, 0, 0, measured});
    turn.metrics.peak_prompt_tokens = peak;
    ASSERT_TRUE(session_turn_record_append(*store_, session, turn));
  };
  commit(false, false, 50);
  EXPECT_TRUE(session.record.usage.measured) << "a first turn without model calls";
  commit(true, false, 20);
  EXPECT_FALSE(session.record.usage.measured);
  commit(true, true, 5);
  EXPECT_FALSE(session.record.usage.measured) << "false for good";
  EXPECT_EQ(session.record.usage.peak_prompt_tokens, 50u);
}

TEST_F(SessionTest, AFailedCommitLeavesTheOpenSessionAsItWas) {
  OpenSession session = fresh("c1");
  OpenSession stale = session;
  Turn first = Turn::make(0, "a title that stays");
  first.incomplete = false;
  first.pid.reset();
  ASSERT_TRUE(session_turn_record_append(*store_, session, first));

  Turn other = Turn::make(0, "another first turn");
  other.incomplete = false;
  other.pid.reset();
  other.answer = "different";
  const OpenSession before = stale;
  auto refused = session_turn_record_append(*store_, stale, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "io: the conversation changed while its answer was being saved");
  EXPECT_EQ(stale.record.turn_count, before.record.turn_count);
  EXPECT_EQ(stale.record.title, before.record.title);
  EXPECT_TRUE(stale.recent.empty());
}

TEST_F(SessionTest, TakesInThePostsHandedToTheTurnAndFoldsOldTurns) {
  fresh("c1");
  ASSERT_TRUE(session_result_publish(*store_, "c1", {"task", "Build", "built", "w1", true}));
  auto stored = store::store_session_get(*store_, "c1");
  auto opened = session_open(*store_, *SessionRecord::from_json(**stored));
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->posts.size(), 1u);
  opened->record.policy.recent_turns = 2;
  const std::int64_t seq = opened->posts.front().seq;
  for (int i = 0; i < 3; ++i) {
    Turn turn = Turn::make(opened->record.turn_count, "turn " + std::to_string(i));
    turn.answer = "Answer " + std::to_string(i) + ". More.";
    turn.incomplete = false;
    turn.pid.reset();
    ASSERT_TRUE(session_turn_record_append(*store_, *opened, turn));
  }
  EXPECT_TRUE(opened->posts.empty());
  EXPECT_EQ(opened->record.posts_read, static_cast<std::uint64_t>(seq));
  EXPECT_THAT(opened->record.gists, ElementsAre("turn 0 \u2192 Answer 0."));
  EXPECT_EQ(opened->recent.size(), 2u);
}

TEST_F(SessionTest, OpeningFinishesARetainedResultAndMarksAnAbandonedTurn) {
  // A work item's conversation whose finished turn was retained, but whose
  // save did not complete.
  OpenSession work = fresh("c-work");
  work.record.work_item = "w1";
  ASSERT_TRUE(store::store_session_put(*store_, "c-work", "p1", *work.record.write_json()));
  Turn finished = Turn::make(0, "do the work");
  finished.answer = "done";
  finished.incomplete = false;
  finished.pid.reset();
  ASSERT_TRUE(store::store_session_result_retain(*store_, "p1", "c-work/0", *finished.write_json()));
  auto opened = session_open(*store_, work.record);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->record.turn_count, 1u);
  EXPECT_EQ(opened->recent.back().answer, "done");
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM records WHERE kind='session_result_pending'"), "0");

  // A turn stored while running in a process that has gone.
  OpenSession plain = fresh("c-plain");
  Turn running = Turn::make(0, "long job");
  running.pid = 0;
  ASSERT_TRUE(store::testing::put_turn(*store_, "c-plain", 0, *running.write_json()));
  auto settled = session_open(*store_, plain.record);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->record.turn_count, 1u);
  ASSERT_EQ(settled->recent.size(), 1u);
  EXPECT_EQ(settled->recent[0].error, std::optional<std::string>(std::string(kInterruptedTurnError)));
  EXPECT_TRUE(settled->recent[0].incomplete);
  EXPECT_FALSE(settled->recent[0].cancelled);
  EXPECT_EQ(settled->recent[0].pid, std::nullopt);

  // A turn this process runs right now is left alone, also at start-up.
  OpenSession mine = fresh("c-mine");
  ASSERT_TRUE(store::testing::put_turn(*store_, "c-mine", 0, *Turn::make(0, "now").write_json()));
  for (bool at_start : {false, true}) {
    auto live = session_open(*store_, mine.record, {.at_start = at_start});
    ASSERT_TRUE(live);
    EXPECT_EQ(live->record.turn_count, 0u) << at_start;
  }

  // A turn under this process's id without a start time: ours while we run,
  // a predecessor's (the id reused) when the runtime is being opened.
  OpenSession unstamped = fresh("c-unstamped");
  Turn old = Turn::make(0, "before the restart");
  old.pid_start.reset();
  ASSERT_TRUE(store::testing::put_turn(*store_, "c-unstamped", 0, *old.write_json()));
  auto running_now = session_open(*store_, unstamped.record);
  ASSERT_TRUE(running_now);
  EXPECT_EQ(running_now->record.turn_count, 0u);
  auto at_start = session_open(*store_, unstamped.record, {.at_start = true});
  ASSERT_TRUE(at_start);
  EXPECT_EQ(at_start->record.turn_count, 1u);
}

TEST_F(SessionTest, AStoredTurnThatDoesNotReadNeitherKeepsTheConversationShutNorIsRewritten) {
  model::MockClient client(replies({"the next answer"}));
  OpenSession session = fresh("c-damaged");
  Turn second = Turn::make(1, "the second question");
  second.answer = "the second answer";
  second.incomplete = false;
  second.pid.reset();
  const Json damaged_counted = Json{{"index", 0}, {"input", "an old question"}, {"answer", 7}};
  ASSERT_TRUE(store::testing::put_turn(*store_, "c-damaged", 0, damaged_counted));
  ASSERT_TRUE(store::testing::put_turn(*store_, "c-damaged", 1, *second.write_json()));
  // Stored at the turn count, not counted, and unreadable too.
  const Json uncounted = Json{{"index", 2}, {"input", "cut off"}, {"at", "never"}};
  ASSERT_TRUE(store::testing::put_turn(*store_, "c-damaged", 2, uncounted));
  session.record.turn_count = 2;
  ASSERT_TRUE(store::store_session_put(*store_, "c-damaged", "p1", *session.record.write_json()));

  // Opening counts the uncounted one as it stands, carried as its
  // placeholder, so the next turn goes after it.
  auto opened = session_open(*store_, session.record, {.at_start = true});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->record.turn_count, 3u);
  ASSERT_EQ(opened->recent.size(), 3u);
  EXPECT_EQ(opened->recent[0].index, 0u);
  EXPECT_EQ(opened->recent[0].input, "an old question");
  EXPECT_THAT(opened->recent[0].error.value_or(""), ::testing::StartsWith("this turn's record could not be read ("));
  EXPECT_EQ(opened->recent[1].answer, "the second answer");
  EXPECT_EQ(opened->recent[2].index, 2u);
  EXPECT_EQ(opened->recent[2].input, "cut off");
  EXPECT_THAT(opened->recent[2].error.value_or(""), ::testing::StartsWith("this turn's record could not be read ("));
  // Not a turn of this process's, so nothing calls it interrupted.
  EXPECT_NE(opened->recent[2].error, std::optional<std::string>(kInterruptedTurnError));
  auto pending = store::store_sessions_with_interrupted_turns(*store_);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());

  // A second opening of what it held before finds the count moved on and
  // counts nothing more.
  auto stale = session_open(*store_, session.record);
  ASSERT_TRUE(stale) << stale.error().message();
  auto latest = session_open_latest(*store_, "p1");
  ASSERT_TRUE(latest && *latest) << (latest ? "" : latest.error().message());
  EXPECT_EQ((*latest)->record.id, "c-damaged");
  EXPECT_EQ((*latest)->record.turn_count, 3u);
  ASSERT_EQ((*latest)->recent.size(), 3u);
  EXPECT_EQ((*latest)->recent[2].input, "cut off");

  OpenSession next = std::move(**latest);
  ASSERT_TRUE(session_turn_record_append(*store_, next, answered(next, "the next question", client)));
  EXPECT_EQ(next.record.turn_count, 4u);
  auto kept = store::store_session_turns_recent(*store_, "c-damaged");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 4u);
  EXPECT_EQ((*kept)[0], damaged_counted);
  EXPECT_EQ((*kept)[2], uncounted);
  EXPECT_EQ((*kept)[3]["index"], 3);
  EXPECT_EQ((*kept)[3]["answer"], "the next answer");
}

// A damaged turn that is already counted is the conversation's own: opening
// leaves it to the lenient reader and needs no write, so it opens while
// another connection holds the database's write lock.
TEST_F(SessionTest, ADamagedCountedTurnOpensWithoutTakingTheWriter) {
  OpenSession session = fresh("c-counted");
  const Json damaged = Json{{"index", 0}, {"input", "an old question"}, {"answer", 7}};
  ASSERT_TRUE(store::testing::put_turn(*store_, "c-counted", 0, damaged));
  session.record.turn_count = 1;
  ASSERT_TRUE(store::store_session_put(*store_, "c-counted", "p1", *session.record.write_json()));

  // Another process's write transaction, which an opening that wrote would
  // wait for until the store's busy timeout and then fail on.
  RawDb other = raw();
  other.exec("BEGIN IMMEDIATE");
  auto reopened = session_open(*store_, session.record, {.at_start = true});
  other.exec("COMMIT");
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened->record.turn_count, 1u);
  ASSERT_EQ(reopened->recent.size(), 1u);
  EXPECT_THAT(reopened->recent[0].error.value_or(""), ::testing::StartsWith("this turn's record could not be read ("));
}

TEST_F(SessionTest, AKeptOpeningAnswersAsOpeningUntilTheStoreOrTheRecordChanges) {
  OpenSession session = fresh("c1");
  Turn turn = Turn::make(0, "first");
  turn.answer = "the first answer";
  turn.incomplete = false;
  turn.pid.reset();
  ASSERT_TRUE(session_turn_record_append(*store_, session, turn));
  const SessionRecord record = session.record;

  SessionOpenings openings;
  // Each opening answers what opening it afresh answers.
  auto same_as_fresh = [&](const SessionRecord& from, const std::string& label) {
    auto kept = openings.open(*store_, from);
    auto fresh_open = session_open(*store_, from);
    ASSERT_TRUE(kept && fresh_open) << label;
    ASSERT_EQ(kept->recent.size(), fresh_open->recent.size()) << label;
    for (std::size_t i = 0; i < kept->recent.size(); ++i) {
      EXPECT_EQ(*kept->recent[i].write_json(), *fresh_open->recent[i].write_json()) << label;
    }
    ASSERT_EQ(kept->posts.size(), fresh_open->posts.size()) << label;
    for (std::size_t i = 0; i < kept->posts.size(); ++i) EXPECT_EQ(kept->posts[i].seq, fresh_open->posts[i].seq) << label;
    EXPECT_EQ(*kept->record.write_json(), *from.write_json()) << label;
  };
  same_as_fresh(record, "first opening");
  same_as_fresh(record, "nothing changed");

  // A post arriving in between reaches the next opening.
  ASSERT_TRUE(session_result_publish(*store_, "c1", {"task", "Build", "built", "w1", true}));
  same_as_fresh(record, "a post came");
  ASSERT_EQ(openings.open(*store_, record)->posts.size(), 1u);

  // So does another connection's change of a stored turn.
  raw().exec("UPDATE session_turns SET json=json_set(json, '$.answer', 'changed elsewhere') WHERE session_id='c1'");
  same_as_fresh(record, "changed elsewhere");
  EXPECT_EQ(openings.open(*store_, record)->recent.back().answer, "changed elsewhere");

  // And a record that reads other rows with the store unchanged: the post
  // already taken in, or no turns carried whole.
  SessionRecord read_on = record;
  read_on.posts_read = static_cast<std::uint64_t>(openings.open(*store_, record)->posts.back().seq);
  same_as_fresh(read_on, "posts taken in");
  EXPECT_TRUE(openings.open(*store_, read_on)->posts.empty());
  SessionRecord none_carried = record;
  none_carried.policy.recent_turns = 0;
  none_carried.title = "another title";
  EXPECT_EQ(openings.open(*store_, record)->recent.size(), 1u);
  same_as_fresh(none_carried, "no turns carried");
  EXPECT_TRUE(openings.open(*store_, none_carried)->recent.empty());
}

// After each turn this process saves, an opening reads only the turns counted
// since the last one and takes the others from it: it must still answer what
// opening afresh answers, as the carried turns move on and fold into gists,
// when a turn of ours comes between two and when another connection edits a
// counted turn meanwhile.
TEST_F(SessionTest, AnOpeningAfterTheTurnsOfThisProcessAnswersAsOpeningAfresh) {
  OpenSession session = fresh("c1");
  session.record.policy.recent_turns = 3;
  ASSERT_TRUE(store::store_session_put(*store_, "c1", "p1", *session.record.write_json()));
  SessionOpenings openings;
  auto same_as_fresh = [&](const std::string& label) {
    auto kept = openings.open(*store_, session.record);
    auto fresh_open = session_open(*store_, session.record);
    ASSERT_TRUE(kept && fresh_open) << label;
    std::vector<std::uint32_t> kept_indices;
    std::vector<std::uint32_t> fresh_indices;
    for (const Turn& turn : kept->recent) kept_indices.push_back(turn.index);
    for (const Turn& turn : fresh_open->recent) fresh_indices.push_back(turn.index);
    EXPECT_EQ(kept_indices, fresh_indices) << label;
    ASSERT_EQ(kept->recent.size(), fresh_open->recent.size()) << label;
    for (std::size_t i = 0; i < kept->recent.size(); ++i)
      EXPECT_EQ(*kept->recent[i].write_json(), *fresh_open->recent[i].write_json()) << label;
  };
  auto append = [&](const std::string& input) {
    Turn turn = Turn::make(session.record.turn_count, input);
    turn.answer = "answer to " + input;
    turn.incomplete = false;
    turn.pid.reset();
    ASSERT_TRUE(session_turn_record_append(*store_, session, std::move(turn)));
  };
  same_as_fresh("no turns yet");
  for (int i = 0; i < 6; ++i) {
    append("turn " + std::to_string(i));
    same_as_fresh("after turn " + std::to_string(i));
  }
  // Two turns between openings.
  append("turn 6");
  append("turn 7");
  same_as_fresh("after two turns");
  ASSERT_FALSE(session.record.gists.empty());

  // A counted turn edited by another connection, with a turn of ours after.
  raw().exec("UPDATE session_turns SET json=json_set(json, '$.answer', 'changed elsewhere') "
             "WHERE session_id='c1' AND idx=" + std::to_string(session.record.turn_count - 1));
  append("turn 8");
  same_as_fresh("edited elsewhere");
  auto opened = openings.open(*store_, session.record);
  ASSERT_TRUE(opened);
  ASSERT_GE(opened->recent.size(), 2u);
  EXPECT_EQ(opened->recent[opened->recent.size() - 2].answer, "changed elsewhere");
}

TEST_F(SessionTest, AnOpeningThatFindsItsStopSettledAlreadyIsNotKeptForTheRecordBehindIt) {
  // A turn left by a process that has gone, settled by one opening; a
  // holder whose record is still from before opens it next. Its settling
  // finds the turn saved already and writes nothing, and the store stays as
  // it was: what it answers (the record moved on) is not the answer to that
  // record with the store unchanged.
  OpenSession plain = fresh("c-behind");
  Turn running = Turn::make(0, "long job");
  running.pid = 0;
  ASSERT_TRUE(store::testing::put_turn(*store_, "c-behind", 0, *running.write_json()));
  const SessionRecord behind = plain.record;
  auto settled = session_open(*store_, behind);
  ASSERT_TRUE(settled) << settled.error().message();
  ASSERT_EQ(settled->record.turn_count, 1u);

  SessionOpenings openings;
  for (const char* label : {"first opening", "second opening"}) {
    auto kept = openings.open(*store_, behind);
    auto fresh_open = session_open(*store_, behind);
    ASSERT_TRUE(kept && fresh_open) << label;
    EXPECT_EQ(kept->record.turn_count, fresh_open->record.turn_count) << label;
    EXPECT_EQ(kept->recent.size(), fresh_open->recent.size()) << label;
  }
}

TEST_F(SessionTest, AKeptRecordReadAnswersAsTheStoreUntilItChanges) {
  OpenSession session = fresh("c1");
  fresh("c2");
  SessionOpenings openings;
  auto title = [&] {
    auto stored = openings.stored(*store_, "c1");
    EXPECT_TRUE(stored) << stored.error().message();
    return stored && *stored ? (*stored)->title : std::string("(none)");
  };
  EXPECT_EQ(title(), "");
  EXPECT_EQ(title(), "");
  session.record.title = "renamed";
  ASSERT_TRUE(store::store_session_put(*store_, "c1", "p1", *session.record.write_json()));
  EXPECT_EQ(title(), "renamed");
  raw().exec("UPDATE sessions SET json=json_set(json, '$.title', 'renamed elsewhere') WHERE id='c1'");
  EXPECT_EQ(title(), "renamed elsewhere");
  raw().exec("DELETE FROM sessions WHERE id='c1'");
  EXPECT_EQ(title(), "(none)");
  // Another conversation's record is read, not the one kept.
  auto other = openings.stored(*store_, "c2");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->id, "c2");
}

// Every reader of a stored record shares one keeper: what one read answers
// another while the store stays, and a change or another store shows to it.
TEST_F(SessionTest, AKeptRecordOfOneReaderAnswersAnotherOnlyWhileTheStoreStays) {
  OpenSession session = fresh("c1");
  SessionOpenings chat;
  ASSERT_TRUE(chat.stored(*store_, "c1"));
  int loads = 0;
  auto title_read_elsewhere = [&](store::Store& store) {
    auto stored = kept_session_record(store, "c1", [&] {
      ++loads;
      return session_record_get(store, "c1");
    });
    EXPECT_TRUE(stored) << stored.error().message();
    return stored && *stored ? (*stored)->title : std::string("(none)");
  };
  EXPECT_EQ(title_read_elsewhere(*store_), "");
  EXPECT_EQ(loads, 0) << "the chat's read answers the other reader";
  raw().exec("UPDATE sessions SET json=json_set(json, '$.title', 'renamed elsewhere') WHERE id='c1'");
  EXPECT_EQ(title_read_elsewhere(*store_), "renamed elsewhere");
  EXPECT_EQ(loads, 1);
  auto chat_read = chat.stored(*store_, "c1");
  ASSERT_TRUE(chat_read && *chat_read);
  EXPECT_EQ((*chat_read)->title, "renamed elsewhere");

  // Another store holding no such conversation is read, not answered from
  // the one kept.
  auto other = store::store_open(tmp_ / "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(title_read_elsewhere(**other), "(none)");
  EXPECT_EQ(loads, 2);
}

TEST_F(SessionTest, LatestAndPrefix) {
  EXPECT_EQ(session_open_latest(*store_, "p1")->has_value(), false);
  fresh("first-1");
  fresh("first-2");
  auto latest = session_open_latest(*store_, "p1");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->record.id, "first-2");
  auto ambiguous = store_find_session_by_prefix(*store_, "first");
  ASSERT_TRUE(ambiguous);
  EXPECT_FALSE(*ambiguous);
  auto one = store_find_session_by_prefix(*store_, "first-1");
  ASSERT_TRUE(one && *one);
}

TEST_F(SessionTest, DeliversAResultOnce) {
  fresh("c1");
  const ResultToDeliver result{"task", "Build", "built it", "w1", true};
  auto once = session_result_publish(*store_, "c1", result);
  ASSERT_TRUE(once) << once.error().message();
  ResultToDeliver retitled = result;
  retitled.title = "Another title";
  retitled.from = "someone else";
  auto twice = session_result_publish(*store_, "c1", retitled);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->seq, once->seq);
  EXPECT_FALSE(twice->appended);
  ResultToDeliver failed = result;
  failed.ok = false;
  auto other = session_result_publish(*store_, "c1", failed);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->appended);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM events WHERE stream='session-posts/c1'"), "2");

  EXPECT_NE(session_post_id("c1", std::nullopt, "t", true), session_post_id("c1", "null", "t", true));
  EXPECT_EQ(session_post_id("c1", std::nullopt, "t", true).size(), 5u + 64u);

  auto missing = session_result_publish(*store_, "never", result);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "io: the result's destination conversation is unavailable");
}

}  // namespace
}  // namespace qiv::runtime::session
