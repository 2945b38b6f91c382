/*
 * Runs the conversation transactions against a store in a temporary directory and checks what they
 * commit, refuse or leave untouched. The usual pattern is to keep a record in memory as the held
 * conversation, change the stored row behind it to play another writer, call the operation, then
 * read back through the store or through a second database connection. A base fixture supplies the
 * projects, record helpers and finished turns; a derived one adds an execution project whose
 * artifacts a save carries over. Tables of cases use a fresh conversation per case where a row
 * left by one case would disturb the next.
 */
#include "qiv/store/session_txns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using qiv::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RawDb;

// Scrubbing keeps the name and replaces the value, so this text is expected back as
// "TOKEN=[redacted]". Tests put it in a turn's input to make the given turn differ from the stored
// one.
const std::string kSecret = "TOKEN=abcdefgh123";

// Helpers that insert or overwrite use ASSERT inside void methods, so a failure there ends the
// helper and marks the test failed but does not by itself stop the test body.
class SessionTxnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(tmp_ / "root");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    RawDb db = raw();
    // The projects are written as plain rows before any conversation. p1 owns the conversations,
    // p2 is unrelated and serves the refusals across projects, and p1-run names p1 as its parent,
    // which makes it usable as an execution project of p1.
    db.exec(R"(INSERT INTO projects VALUES('p1','2025-01-01T00:00:00Z','{"id":"p1","name":"one"}'))");
    db.exec(R"(INSERT INTO projects VALUES('p2','2025-01-01T00:00:00Z','{"id":"p2","name":"two"}'))");
    db.exec(
        R"(INSERT INTO projects VALUES('p1-run','2025-01-01T00:00:00Z','{"id":"p1-run","name":"r","parent":"p1"}'))");
  }

  // A second connection to the store's file, to see what was committed.
  RawDb raw() { return RawDb(tmp_ / "root/meta.db"); }

  SessionRecord conversation(const std::string& id, const std::string& project = "p1") {
    SessionRecord record = SessionRecord::make(id, project, CarryPolicy{}, std::nullopt);
    // With revision 0 a stored execution mode is read as auto, whatever the mode says. Starting at
    // 1 lets a test's stored mode count, and a case that wants the other behaviour sets 0 itself.
    record.execution_mode_revision = 1;
    return record;
  }

  void insert(const SessionRecord& record) {
    auto json = record.write_json();
    ASSERT_TRUE(json);
    ASSERT_TRUE(store_session_insert(*store_, record.id, record.project, *json));
  }

  // Plays the other writer: the row is replaced while the caller's own copy keeps the old values.
  // That gap between held and stored is what the guards compare.
  void overwrite(const SessionRecord& record) {
    auto json = record.write_json();
    ASSERT_TRUE(json);
    ASSERT_TRUE(store_session_put(*store_, record.id, record.project, *json));
  }

  // Reads the conversation back through the store's own parser, so defaults applied on reading
  // show up in the result. The id must belong to an inserted conversation, because the value is
  // dereferenced after checks that do not stop the test.
  SessionRecord stored(const std::string& id) {
    auto value = store_session_get(*store_, id);
    EXPECT_TRUE(value && *value);
    auto record = SessionRecord::from_json(**value);
    EXPECT_TRUE(record);
    return *record;
  }

  // A turn fresh from Turn::make is a started one that carries this process's mark. Clearing
  // `incomplete` and `pid` turns it into a finished turn, which neither start nor steer may take
  // for a running one.
  static Json turn_json(std::uint32_t index, const std::string& input, const std::string& answer) {
    Turn turn = Turn::make(index, input);
    turn.answer = answer;
    turn.incomplete = false;
    turn.pid.reset();
    auto json = turn.write_json();
    EXPECT_TRUE(json);
    return *json;
  }

  // Saves turn `index` of the held conversation as the session layer does:
  // the record to write counts the turn.
  std::expected<void, RuntimeError> save(const SessionRecord& held, std::uint32_t index, const Json& turn,
                                         SessionRecord& to_write, bool has_pid = false,
                                         std::string work_project = "") {
    // An empty argument stands for a conversation without an execution scope, whose work context
    // is its own project. Tests with a scope pass the checked one instead.
    if (work_project.empty()) work_project = held.project;
    // TurnSave holds references and string views, not copies, so this string and the arguments
    // must stay alive until the save returns.
    const std::string result_id = session_result_id(held.id, index);
    return store_session_turn_save(*store_,
                                   TurnSave{.held = held,
                                            .index = index,
                                            .has_pid = has_pid,
                                            .turn = turn,
                                            .result_id = result_id,
                                            .work_project = work_project},
                                   to_write);
  }

  // Takes the record by value, so the caller's held copy keeps the old count. A save needs both:
  // held at 0 to compare with the store, and the copy at 1 to write.
  SessionRecord counted(SessionRecord record) {
    record.turn_count += 1;
    return record;
  }

  // Members are destroyed in reverse order, so this fixture lets go of the store before the
  // directory object that holds its files.
  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

// The repeated save passes the same held record, still at count 0, while the stored count is
// already 1. The save can then succeed only by finding an equal turn at index 0, not by the
// ordinary count check.
TEST_F(SessionTxnsTest, SavesTurnAndRecordTogetherAndRecognisesARepeatedSave) {
  SessionRecord held = conversation("c1");
  insert(held);
  const Json turn = turn_json(0, "hello " + kSecret, "hi");
  SessionRecord to_write = counted(held);
  to_write.title = "hello";
  ASSERT_TRUE(save(held, 0, turn, to_write));

  RawDb db = raw();
  EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.turn_count') FROM sessions WHERE id='c1'"), "1");
  EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.input') FROM session_turns WHERE session_id='c1' AND idx=0"),
            "hello TOKEN=[redacted]");

  // The same turn saved again (a retry after a crash): recognised, although
  // its input still holds the secret the stored turn no longer does.
  SessionRecord retry = counted(held);
  // A title that differs from the stored one shows that a recognised save replaces the whole
  // record: the caller gets "hello" back and this text is dropped.
  retry.title = "something else";
  ASSERT_TRUE(save(held, 0, turn, retry)) << "a turn with a secret must be recognised as saved";
  EXPECT_EQ(retry.title, "hello");
  EXPECT_EQ(retry.turn_count, 1u);

  // Another turn at the same index is not this one.
  SessionRecord other = counted(held);
  // The stored conversation counts index 0 here too, but input and answer both differ from the
  // stored turn, so the count alone does not pass for a repeated save.
  auto refused = save(held, 0, turn_json(0, "hello", "another answer"), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "io: the conversation changed while its answer was being saved");
}

TEST_F(SessionTxnsTest, StaleAndDeletedConversationsWriteNothing) {
  SessionRecord held = conversation("c1");
  // A count of 5 leaves room on both sides: index 3 is already counted but has no stored turn to
  // match, and index 7 would leave a gap after the next free index, 5.
  held.turn_count = 5;
  insert(held);
  struct Case {
    const char* name;
    std::string id;
    std::uint32_t index;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"index behind the stored count", "c1", 3, "io: the conversation changed while its answer was being saved"},
      {"index past the stored count", "c1", 7, "io: the conversation changed while its answer was being saved"},
      {"deleted conversation", "gone", 0, "io: conversation was deleted"},
  };
  for (const auto& c : cases) {
    // Only the id changes, so the "gone" case names a conversation that was never inserted while
    // the rest of the record stays valid.
    SessionRecord with_id = held;
    with_id.id = c.id;
    SessionRecord to_write = counted(with_id);
    auto result = save(with_id, c.index, turn_json(c.index, "q", "a"), to_write);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
  }
  // The records to write had a count of 6, so a stored 5 together with an empty turn table shows
  // that neither half of a refused save was kept.
  RawDb db = raw();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM session_turns"), "0");
  EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.turn_count') FROM sessions WHERE id='c1'"), "5");
}

// A conversation held in memory starts its turn at its own count; what the
// store holds there by now belongs to someone else and stays as it is,
// unless it is a started turn this very process left.
TEST_F(SessionTxnsTest, AStartedTurnIsWrittenOnlyWhereNoOtherTurnStandsAtTheHeldCount) {
  // The `at` value is no timestamp, so this row does not read as a Turn. Such a row must still
  // block a start, since writing over it would destroy its bytes.
  const Json damaged = Json{{"index", 2}, {"input", "cut off"}, {"at", "never"}};
  const Json theirs = turn_json(2, "their question", "their answer");
  const Json started = *Turn::make(2, "my question").write_json();
  // Both marks are needed to tell this process's turns from others. Without them the cases below
  // would be refused for the wrong reason or prove nothing.
  ASSERT_TRUE(started.contains("pid") && started.contains("pid_start"));
  // Started by this process before: a turn of it that threw left it.
  Json own_left = *Turn::make(2, "a question that threw").write_json();
  // The same process id with another start mark is another process.
  Json reused_pid = own_left;
  // Process ids are reused, so an equal `pid` alone does not prove ownership. One added to the
  // start mark makes the row foreign while everything else stays equal.
  reused_pid["pid_start"] = started["pid_start"].get<std::uint64_t>() + 1;
  struct Case {
    const char* name;
    std::uint32_t stored_count;
    std::optional<Json> stored_turn;  // at index 2, stored behind the held conversation's back
    std::string error;                // "" when the started turn is written
  };
  // The first five cases keep the stored count at the held 2 and vary the row at index 2. The last
  // two raise the count to 3, which must refuse the start even when no row stands at index 2.
  const std::vector<Case> cases = {
      {"nothing there yet", 2, std::nullopt, ""},
      {"a turn that does not read", 2, damaged, "io: the conversation changed before its turn could start"},
      {"another writer's turn", 2, theirs, "io: the conversation changed before its turn could start"},
      {"a started turn this process left", 2, own_left, ""},
      {"a started turn of a process with the same id", 2, reused_pid,
       "io: the conversation changed before its turn could start"},
      {"the count moved on", 3, theirs, "io: the conversation changed before its turn could start"},
      {"the count moved on past an empty row", 3, std::nullopt,
       "io: the conversation changed before its turn could start"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SessionRecord held = conversation("s" + std::to_string(n++));
    held.turn_count = 2;
    insert(held);
    SessionRecord elsewhere = held;
    elsewhere.turn_count = c.stored_count;
    overwrite(elsewhere);
    if (c.stored_turn) {
      // Writing the row directly takes no running mark. To the start, `own_left` therefore looks
      // like a turn of this process that has already ended, and its row may be taken.
      ASSERT_TRUE(testing::put_turn(*store_, held.id, 2, *c.stored_turn)) << c.name;
    }

    auto result = store_session_turn_start(*store_, held, started);
    auto at_count = store_session_turn_get(*store_, held.id, 2);
    ASSERT_TRUE(at_count) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      ASSERT_TRUE(*at_count) << c.name;
      EXPECT_EQ((**at_count)["input"], "my question") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
      // Both sides are optional, so this also covers the case with no stored turn: a refused start
      // must leave the index empty, not just leave an existing row unchanged.
      EXPECT_EQ(*at_count, c.stored_turn) << c.name;
    }
    // Starting a turn never counts it.
    EXPECT_EQ(stored(held.id).turn_count, c.stored_count) << c.name;
  }

  // Never inserted, so there is no stored count to compare. The start must fail and must not leave
  // a turn row without a conversation.
  SessionRecord gone = conversation("gone");
  auto deleted = store_session_turn_start(*store_, gone, turn_json(0, "q", ""));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "io: conversation was deleted");
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM session_turns WHERE session_id='gone'"), "0");
}

// The row a turn of this process stored stays its own while the turn runs
// (a second turn of the conversation in this process is refused), and is
// free again once the turn ended without saving it, as one that threw.
TEST_F(SessionTxnsTest, AStartedTurnStillRunningHereKeepsItsRowUntilItEnds) {
  SessionRecord held = conversation("c1");
  held.turn_count = 2;
  insert(held);
  // Same index, other conversation: a mark keyed by index alone would wrongly refuse this one
  // while the first turn runs.
  SessionRecord beside = conversation("c2");
  beside.turn_count = 2;
  insert(beside);
  // Gives a null value when the row is missing or cannot be read, so a comparison with the
  // expected text fails plainly instead of dereferencing nothing.
  auto input_at_2 = [&](const std::string& id) {
    auto row = store_session_turn_get(*store_, id, 2);
    return row && *row ? (**row)["input"] : Json();
  };

  auto first = store_session_turn_start(*store_, held, *Turn::make(2, "first").write_json());
  ASSERT_TRUE(first) << first.error().message();
  // Both turns carry the same `pid` and `pid_start`, so the stored row cannot tell a running turn
  // from an abandoned one. Only the mark still held in `first` causes this refusal.
  auto second = store_session_turn_start(*store_, held, *Turn::make(2, "second").write_json());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "io: another turn of this conversation is still running");
  EXPECT_EQ(input_at_2("c1"), "first");
  // Only that conversation's row is held.
  ASSERT_TRUE(store_session_turn_start(*store_, beside, *Turn::make(2, "beside").write_json()));

  // A mark moved along still holds the row; dropped, it frees it.
  RunningTurnMark kept = std::move(*first);
  // Replacing the moved-from result with an error leaves `kept` as the only possible holder, so
  // the refusal that follows must come from the moved mark.
  first = std::unexpected(RuntimeError::io("moved"));
  ASSERT_FALSE(store_session_turn_start(*store_, held, *Turn::make(2, "second").write_json()));
  // Assigning an empty mark releases the held one. The row at index 2 is still stored, and the
  // next start may now write over it.
  kept = RunningTurnMark();
  second = store_session_turn_start(*store_, held, *Turn::make(2, "second").write_json());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(input_at_2("c1"), "second");
}

// A message steered into a running turn is kept only in this process's
// own running turn, the latest stored; every other turn stays as it is.
TEST_F(SessionTxnsTest, ASteeredMessageIsKeptOnlyInThisProcesssRunningTurn) {
  Json own = *Turn::make(2, "write the report").write_json();
  // One message is there beforehand, so the kept case can tell appending from replacing: the list
  // must end as "first", "also the tests".
  own["steered"] = Json::array({"first"});
  ASSERT_TRUE(own.contains("pid") && own.contains("pid_start"));
  Json other_pid = own;
  other_pid["pid"] = own["pid"].get<std::uint32_t>() + 1;
  Json other_start = own;
  other_start["pid_start"] = own["pid_start"].get<std::uint64_t>() + 1;
  Json without_start = own;
  without_start.erase("pid_start");
  Json other_index = own;
  // The row is stored under index 2 while its JSON says 5. Its process marks are right, so only
  // the check of the index inside the turn can refuse it.
  other_index["index"] = 5;
  Json unreadable = own;
  // A number where text is expected makes the turn unreadable although its process marks still
  // match.
  unreadable["answer"] = 5;
  // A chat's failed turn is saved with this process's mark on it.
  Json saved_own = own;
  // The row still carries this process's marks, as a running turn does. What gives it away is the
  // conversation's count: at 3 it already covers index 2, so the steer must refuse.
  saved_own["error"] = "the model is not answering";
  struct Case {
    const char* name;
    std::optional<Json> at_index;  // the row at index 2
    std::optional<Json> later;     // a row at index 3
    bool kept;
    std::uint32_t stored_count = 2;  // the conversation's count
  };
  const std::vector<Case> cases = {
      {"this process's running turn", own, std::nullopt, true},
      {"nothing stored", std::nullopt, std::nullopt, false},
      {"a finished turn", turn_json(2, "write the report", "done"), std::nullopt, false},
      {"another process's running turn", other_pid, std::nullopt, false},
      {"a process with the same id started after this one", other_start, std::nullopt, false},
      {"a turn without a start mark", without_start, std::nullopt, false},
      {"a later turn stored after it", own, turn_json(3, "next", "answer"), false},
      {"a row reading as another index", other_index, std::nullopt, false},
      {"a turn that does not read", unreadable, std::nullopt, false},
      {"this process's turn, saved", saved_own, std::nullopt, false, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRecord held = conversation("s" + std::to_string(n++));
    held.turn_count = c.stored_count;
    insert(held);
    if (c.at_index) {
      ASSERT_TRUE(testing::put_turn(*store_, held.id, 2, *c.at_index));
    }
    if (c.later) {
      ASSERT_TRUE(testing::put_turn(*store_, held.id, 3, *c.later));
    }
    // Taken before the call, so a refused steer can be checked against all the stored turns,
    // including a later one, and not just the row at index 2.
    const auto before = store_session_turns_recent(*store_, held.id, std::nullopt).value();

    auto kept = store_session_turn_steer(*store_, held.project, held.id, 2, "also the tests");
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, c.kept);
    const auto after = store_session_turns_recent(*store_, held.id, std::nullopt).value();
    if (c.kept) {
      ASSERT_EQ(after.size(), 1U);
      EXPECT_EQ(after[0]["steered"], Json::array({"first", "also the tests"}));
      Json rest = after[0];
      // Putting the old list back must give exactly the earlier turn, which shows that the steer
      // changed nothing but `steered`.
      rest["steered"] = own["steered"];
      EXPECT_EQ(rest, before[0]);
    } else {
      EXPECT_EQ(after, before);
    }
  }

  // A missing conversation is an ordinary false here, whereas starting or saving a turn fails with
  // an error in the same situation.
  auto gone = store_session_turn_steer(*store_, "p1", "gone", 0, "also the tests");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(*gone);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM session_turns WHERE session_id='gone'"), "0");
}

// The turn may be saved by another writer while the steer waits for the
// store: the steer then finds the saved turn and leaves it whole, rather
// than writing back the running turn it would have read before.
TEST_F(SessionTxnsTest, ASteerWaitingOnAnotherWriterLeavesTheTurnItSaved) {
  SessionRecord held = conversation("c1");
  held.turn_count = 2;
  insert(held);
  ASSERT_TRUE(testing::put_turn(*store_, held.id, 2, *Turn::make(2, "write the report").write_json()));
  const Json saved = turn_json(2, "write the report", "the report");

  RawDb writer = raw();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, before any change, so the steer cannot
  // write its transaction until this one commits.
  writer.exec("BEGIN IMMEDIATE");
  // The outer optional is filled by the thread and read only after join, which makes the access
  // ordered and lets the test tell "never ran" from a returned error.
  std::optional<std::expected<bool, RuntimeError>> kept;
  std::thread steer([&] { kept = store_session_turn_steer(*store_, held.project, held.id, 2, "also the tests"); });
  // Time for the steer to reach the held lock and wait on it; one that starts
  // later reads the committed turn and must keep it all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Only the turn changes; the conversation's count stays 2. The steer must therefore refuse
  // because of the turn it reads, which no longer has a `pid`. The JSON goes into a quoted SQL
  // literal, so its texts must not contain a single quote.
  writer.exec("UPDATE session_turns SET json='" + saved.dump() + "' WHERE session_id='c1' AND idx=2");
  writer.exec("COMMIT");
  steer.join();

  ASSERT_TRUE(kept);
  ASSERT_TRUE(*kept) << kept->error().message();
  EXPECT_FALSE(**kept);
  auto stored_turn = store_session_turn_get(*store_, held.id, 2);
  ASSERT_TRUE(stored_turn && *stored_turn);
  EXPECT_EQ(**stored_turn, saved);
}

TEST_F(SessionTxnsTest, ChangesMadeElsewhereDuringTheTurnStand) {
  struct Case {
    const char* name;
    std::string stored_title;   // the title set elsewhere ("" when unchanged)
    std::uint64_t stored_revision;
    std::string want_title;
    ExecutionMode want_mode;
  };
  // The stored title wins only if it differs from the held one; otherwise the turn's title is
  // kept. Model and mode come from the store in all three cases. In the last one the stored mode
  // is plan, but revision 0 makes it read as auto.
  const std::vector<Case> cases = {
      {"title set elsewhere wins", "Renamed", 1, "Renamed", ExecutionMode::plan},
      {"the turn's own title survives", "", 1, "from the turn", ExecutionMode::plan},
      {"a record without revisions counts as auto", "", 0, "from the turn", ExecutionMode::auto_},
  };
  int n = 0;
  for (const auto& c : cases) {
    SessionRecord held = conversation("c" + std::to_string(n++));
    insert(held);
    SessionRecord elsewhere = held;
    if (!c.stored_title.empty()) elsewhere.title = c.stored_title;
    elsewhere.model = "mock:other";
    elsewhere.execution_mode = ExecutionMode::plan;
    elsewhere.execution_mode_revision = c.stored_revision;
    overwrite(elsewhere);

    SessionRecord to_write = counted(held);
    to_write.title = "from the turn";
    // No case expects manual, so a save that wrote the caller's mode instead of the stored one
    // would fail in all of them.
    to_write.execution_mode = ExecutionMode::manual;
    ASSERT_TRUE(save(held, 0, turn_json(0, "q", "a"), to_write)) << c.name;
    const SessionRecord after = stored(held.id);
    EXPECT_EQ(after.title, c.want_title) << c.name;
    EXPECT_EQ(after.model, std::optional<std::string>("mock:other")) << c.name;
    EXPECT_EQ(after.execution_mode, c.want_mode) << c.name;
    EXPECT_EQ(after.execution_mode_revision, c.stored_revision) << c.name;
    EXPECT_EQ(after.turn_count, 1u) << c.name;
  }
}

// Adds a conversation of p1 that works in p1-run. The calls and artifacts are stored in p1-run, so
// p1 has no artifacts until a save carries some over.
class CarryOverTest : public SessionTxnsTest {
 protected:
  void SetUp() override {
    SessionTxnsTest::SetUp();
    held_ = conversation("c1");
    held_.work_item = "w1";
    held_.execution_scope = "p1-run";
    insert(held_);
    // The registration is kept under the scope's id and belongs to p1. Its `session` and `work`
    // must both match the conversation before the scope may be used.
    ASSERT_TRUE(store_record_put(*store_, std::string(kSessionExecutionScopeKind), "p1-run", "p1",
                                 Json{{"session", "c1"}, {"work", "w1"}}));
  }

  void artifact(const std::string& id, Json meta) {
    Artifact a = Artifact::make(id, id + ".txt", artifact_kind::Text{}, 1, provenance::Produced{"call"});
    a.meta = std::move(meta);
    ASSERT_TRUE(store_artifact_put(*store_, "p1-run", a));
  }

  // The work tag "session:c1/0" is the link from a turn to its calls, and `produced` leads on to
  // the artifacts. The helper is fixed to index 0, so calls of a later turn must be built by hand.
  void call(std::vector<std::string> produced) {
    Invocation inv = Invocation::make("files.write", RiskTier::read, Json::object());
    inv.work = session_work_tag("c1", 0);
    inv.produced = std::move(produced);
    ASSERT_TRUE(store_invocation_put(*store_, "p1-run", inv));
  }

  std::vector<std::string> own_artifacts() { return raw().rows("SELECT id FROM artifacts WHERE project_id='p1' ORDER BY id"); }

  SessionRecord held_;
};

// a1 has no meta and a2 is marked before = true. a3 holds the string "true", which is not the
// boolean and so does not exclude it: a1 and a3 are carried, a2 is not.
TEST_F(CarryOverTest, CarriesProducedArtifactsExceptSnapshotsTakenBefore) {
  artifact("a1", nullptr);
  artifact("a2", Json{{"before", true}});
  artifact("a3", Json{{"before", "true"}});
  call({"a1", "a2"});
  call({"a3"});
  auto scope = store_session_execution_scope(*store_, held_);
  ASSERT_TRUE(scope) << scope.error().message();
  EXPECT_EQ(*scope, "p1-run");

  SessionRecord with_pid = counted(held_);
  // The turn's JSON has no pid here, so it is the `has_pid` flag that holds the artifacts back.
  // The turn itself is still saved and counted.
  ASSERT_TRUE(save(held_, 0, turn_json(0, "q", "a"), with_pid, /*has_pid=*/true, *scope));
  EXPECT_THAT(own_artifacts(), IsEmpty()) << "a turn still in progress carries nothing";

  // The next turn of the same conversation, finished this time.
  SessionRecord after_first = stored("c1");
  SessionRecord to_write = counted(after_first);
  Invocation inv = Invocation::make("files.write", RiskTier::read, Json::object());
  // The save looks up calls by the tag of its own index. The calls tagged for index 0 do not count
  // for this turn, so the artifacts are listed again under index 1.
  inv.work = session_work_tag("c1", 1);
  inv.produced = {"a1", "a2", "a3"};
  ASSERT_TRUE(store_invocation_put(*store_, "p1-run", inv));
  ASSERT_TRUE(save(after_first, 1, turn_json(1, "q2", "a2"), to_write, false, *scope));
  EXPECT_THAT(own_artifacts(), ElementsAre("a1", "a3"));
}

TEST_F(CarryOverTest, AMissingArtifactRollsTheWholeSaveBack) {
  artifact("a1", nullptr);
  artifact("a2", nullptr);
  artifact("a3", nullptr);
  // The missing a4 comes last, after three artifacts that exist. Any copies made before the
  // failure must disappear with the rollback.
  call({"a1", "a2", "a3", "a4"});
  const Json turn = turn_json(0, "q", "a");
  // Follows the commit order of a conversation with a work item: the result is retained first, so
  // a save that fails leaves something to repeat from.
  ASSERT_TRUE(store_session_result_retain(*store_, "p1", session_result_id("c1", 0), turn));

  SessionRecord to_write = counted(held_);
  auto result = save(held_, 0, turn, to_write, false, "p1-run");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RuntimeErrorKind::ArtifactNotFound);
  EXPECT_EQ(result.error().message(), "artifact not found: a4");
  RawDb db = raw();
  EXPECT_THAT(own_artifacts(), IsEmpty());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM session_turns"), "0");
  EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.turn_count') FROM sessions WHERE id='c1'"), "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM records WHERE kind='session_result_pending'"), "1")
      << "a failed save keeps the retained result";

  // Once the missing artifact exists, the same turn and record save without further repair, and
  // the retained result is deleted along with the success.
  artifact("a4", nullptr);
  ASSERT_TRUE(save(held_, 0, turn, to_write, false, "p1-run"));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM records WHERE kind='session_result_pending'"), "0");
}

TEST_F(CarryOverTest, TheWorkContextMustBeRegisteredForThisConversationAndItem) {
  struct Case {
    const char* name;
    std::optional<Json> registration;
    std::optional<std::string> work_item;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"registered", Json{{"session", "c1"}, {"work", "w1"}}, "w1", ""},
      {"no registration", std::nullopt, "w1", "the conversation's work context is unavailable"},
      {"another work item", Json{{"session", "c1"}, {"work", "w2"}}, "w1",
       "the conversation's work context belongs to another work item"},
      {"another conversation", Json{{"session", "c9"}, {"work", "w1"}}, "w1",
       "the conversation's work context belongs to another work item"},
      {"no work item", Json{{"session", "c1"}, {"work", "w1"}}, std::nullopt,
       "the conversation's work context belongs to another work item"},
  };
  for (const auto& c : cases) {
    // The fixture already registered p1-run, so the registration is removed for each case.
    // Otherwise the "no registration" case would find the fixture's record, or that of the case
    // before.
    ASSERT_TRUE(store_record_delete(*store_, std::string(kSessionExecutionScopeKind), "p1-run"));
    if (c.registration) {
      ASSERT_TRUE(store_record_put(*store_, std::string(kSessionExecutionScopeKind), "p1-run", "p1", *c.registration));
    }
    SessionRecord record = held_;
    record.work_item = c.work_item;
    auto scope = store_session_execution_scope(*store_, record);
    if (c.error.empty()) {
      EXPECT_TRUE(scope) << c.name;
      continue;
    }
    ASSERT_FALSE(scope) << c.name;
    EXPECT_EQ(scope.error().kind, RuntimeErrorKind::NotAllowed) << c.name;
    EXPECT_EQ(scope.error().message(), c.error) << c.name;
  }
  // p2 has no registration either, yet the answer is the store's ownership error and not
  // "unavailable": a scope outside the conversation's project is reported as such.
  SessionRecord unrelated = held_;
  unrelated.execution_scope = "p2";
  auto refused = store_session_execution_scope(*store_, unrelated);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "store: io: execution belongs to another project");
}

TEST_F(SessionTxnsTest, RetainsOneResultPerTurnScrubbed) {
  SessionRecord held = conversation("c1");
  insert(held);
  // The conversation counts no turns, yet a result for index 2 can be retained: the retained copy
  // is kept by its id and not checked against the count.
  const Json turn = turn_json(2, "use " + kSecret, "done");
  const std::string id = session_result_id("c1", 2);
  ASSERT_TRUE(store_session_result_retain(*store_, "p1", id, turn));
  // The argument still holds the secret while the kept copy does not, so the two are equal only
  // when compared after scrubbing.
  ASSERT_TRUE(store_session_result_retain(*store_, "p1", id, turn)) << "retaining the same turn twice";
  RawDb db = raw();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM records WHERE kind='session_result_pending'"), "1");
  EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.input') FROM records WHERE id='c1/2'"), "use TOKEN=[redacted]");

  auto different = store_session_result_retain(*store_, "p1", id, turn_json(2, "use", "other"));
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().message(), "io: this conversation already has a different retained result");

  auto pending = store_session_result_pending_get(*store_, "p1", "c1", 2);
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->answer, "done");
  // Nothing retained is a success with an empty value. The lookup through p2 below is an error
  // instead, because the record exists but belongs to p1.
  auto none = store_session_result_pending_get(*store_, "p1", "c1", 3);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto foreign = store_session_result_pending_get(*store_, "p2", "c1", 2);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "store: io: record belongs to another project");
}

TEST_F(SessionTxnsTest, PublishesAResultOnce) {
  SessionRecord empty = conversation("c0");
  insert(empty);
  SessionRecord four = conversation("c4");
  four.turn_count = 4;
  insert(four);

  // Each call stamps the current time, so two posts built with the same text can still differ in
  // `at`. A test that needs an identical post must reuse the same object.
  auto post = [](std::optional<std::string> work, std::string text) {
    Post p;
    p.from = "task";
    p.title = "Result";
    p.text = std::move(text);
    p.at = Timestamp::now();
    p.work = std::move(work);
    return p;
  };

  Post first = post("w1", "all done");
  auto once = store_session_post_publish(*store_, "p1", "c4", first, "post-1");
  ASSERT_TRUE(once) << once.error().message();
  EXPECT_TRUE(once->appended);
  // `after` is an index, not a count: with 4 counted turns the last one is index 3.
  EXPECT_EQ(first.after, std::optional<std::uint32_t>(3));
  // Built anew with its own time, so it need not be identical to the first. The kept receipt alone
  // is enough to return the earlier seq.
  Post again = post("w1", "all done");
  auto twice = store_session_post_publish(*store_, "p1", "c4", again, "post-1");
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->appended);
  EXPECT_EQ(twice->seq, once->seq);

  // An identical post appended without a receipt: the first publish writes
  // the receipt for the earliest such event and appends nothing.
  Post unreceipted = post("w2", "same");
  ASSERT_TRUE(store_event_append(*store_, session_posts_stream("c0"), *unreceipted.write_json()));
  // No receipt "post-2" exists yet, so the match must come from the stream itself. c0 has no
  // turns, so `after` stays unset and the post still equals the stored event.
  auto adopted = store_session_post_publish(*store_, "p1", "c0", unreceipted, "post-2");
  ASSERT_TRUE(adopted);
  EXPECT_FALSE(adopted->appended);

  Post plain = post(std::nullopt, "note");
  // Both calls name the same receipt, but a post without `work` is not guarded by one, so two
  // events with different seq values are written.
  auto a = store_session_post_publish(*store_, "p1", "c0", plain, "post-3");
  auto b = store_session_post_publish(*store_, "p1", "c0", plain, "post-3");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->appended && b->appended);
  EXPECT_NE(a->seq, b->seq);
  EXPECT_EQ(plain.after, std::nullopt) << "a conversation without turns gives no after";

  RawDb db = raw();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM events WHERE stream='session-posts/c4'"), "1");
  // One event was appended directly and two came from the plain post. A fourth would mean that the
  // adopted post had been appended again.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM events WHERE stream='session-posts/c0'"), "3");
  EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.sequence') FROM records WHERE id='post-1'"),
            std::to_string(once->seq));

  // A negative sequence cannot name an event. The publication must fail on it instead of treating
  // the receipt as absent and appending the post.
  ASSERT_TRUE(store_record_put(*store_, std::string(kSessionPostReceiptKind), "post-bad", "p1",
                               Json{{"sequence", -1}}));
  Post bad = post("w3", "x");
  auto invalid = store_session_post_publish(*store_, "p1", "c4", bad, "post-bad");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "io: the result publication receipt is invalid");
  auto gone = store_session_post_publish(*store_, "p1", "nobody", bad, "post-x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "io: the result's destination conversation was deleted");
}

}  // namespace
}  // namespace qiv::store
