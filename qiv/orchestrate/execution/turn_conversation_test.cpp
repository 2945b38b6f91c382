// Which conversation may carry an agent's turn, a fresh one, and whether
// other conversations are worth recalling; on a real store.
#include "qiv/orchestrate/execution/turn_conversation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qiv/core/records/turn_failure.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/orchestrate/execution/step_turn_save.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/turn_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::agent_of;

// The base fixture supplies `store_`. Each test stores its own conversations in one of the two
// projects, so that scope and count checks run against real rows.
class TurnConversation : public testing::OrchFixture {
 protected:
  // The base runs first because the two puts dereference `store_`.
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p2")));
  }

  // Stores a conversation under `id`, after `shape` has changed its record. The store's key comes
  // from the arguments, so a `shape` that altered the id or project would change only the JSON. A
  // failed ASSERT leaves this helper alone and does not end the calling test.
  void put(const std::string& id, const std::string& project, const std::function<void(SessionRecord&)>& shape = {}) {
    auto session = SessionRecord::make(id, project, CarryPolicy{}, std::nullopt);
    if (shape) shape(session);
    auto json = session.write_json();
    ASSERT_TRUE(json);
    ASSERT_TRUE(store::store_session_put(*store_, id, project, *json));
  }
};

// Each refused conversation differs from "own" in a single respect, so an accepted one points at
// the rule that was lost.
TEST_F(TurnConversation, OnlyAPlainConversationOfTheAgentsScopeCarriesItsTurn) {
  put("own", "p1");
  put("elsewhere", "p2");
  put("item", "p1", [](SessionRecord& s) { s.work_item = "w-1"; });
  put("scoped", "p1", [](SessionRecord& s) { s.execution_scope = "x-1"; });
  put("managed", "p1", [](SessionRecord& s) { s.execution_managed = true; });
  auto agent = agent_of("writer");  // scope p1

  EXPECT_TRUE(session_of_agent_conversation(*store_, agent, "own"));
  // "never-stored" has no row at all and must get the same refusal as a conversation of the wrong
  // kind, not a store error.
  for (const char* id : {"elsewhere", "item", "scoped", "managed", "never-stored"}) {
    SCOPED_TRACE(id);
    auto refused = session_of_agent_conversation(*store_, agent, id);
    // This has to be an ASSERT: calling `error()` on an expected that holds a value is undefined.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "that conversation is not one of writer's");
  }

  // "own" was accepted above and has not changed, so this refusal can come only from the agent's
  // model.
  agent.spec.model = "agent:scout";
  auto program = session_of_agent_conversation(*store_, agent, "own");
  ASSERT_FALSE(program);
  EXPECT_EQ(program.error().message, "writer runs on an agent program, one conversation");
}

TEST_F(TurnConversation, AFreshConversationIsStoredWithTheDefaultCarryPolicy) {
  auto made = session_insert_new(*store_, "p1");
  ASSERT_TRUE(made) << made.error().full_text();
  EXPECT_EQ(made->project, "p1");
  EXPECT_EQ(made->id.size(), 36u);
  EXPECT_FALSE(made->model);
  EXPECT_EQ(made->policy, CarryPolicy{});
  auto stored = store::store_session_get(*store_, made->id);
  // The first test covers the store call, the second whether a row was found.
  ASSERT_TRUE(stored && *stored);
  // The fresh conversation must pass the same check as any other before it can carry a turn, which
  // ties the two functions together.
  EXPECT_TRUE(session_of_agent_conversation(*store_, agent_of("writer"), made->id));
  auto again = session_insert_new(*store_, "p1");
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, made->id);
}

TEST_F(TurnConversation, RecallCountsOtherPlainConversationsWithTurns) {
  // The current conversation has turns of its own, so the `false` below shows that it is not
  // counted as another one.
  put("current", "p1", [](SessionRecord& s) { s.turn_count = 4; });
  put("empty", "p1");
  // The comma joins two assignments in one statement. The two turns would count if the
  // conversation did not belong to a work item.
  put("item", "p1", [](SessionRecord& s) { s.work_item = "w-1", s.turn_count = 2; });
  put("other-project", "p2", [](SessionRecord& s) { s.turn_count = 2; });
  // An expected equals `false` only when it holds a value and that value is false, so a store
  // error fails this line instead of passing as "none".
  EXPECT_EQ(recall_has_other_conversations(*store_, "p1", "current"), false);

  // The id is a number, so this row does not read as a session. It lies in p1, where the count
  // must pass over it and still find "talked".
  ASSERT_TRUE(store::store_session_put(*store_, "broken", "p1", Json::object({{"id", 3}})));
  put("talked", "p1", [](SessionRecord& s) { s.turn_count = 1; });
  EXPECT_EQ(recall_has_other_conversations(*store_, "p1", "current"), true);
}

// The conversation a task or step turn holds can lag behind the store: its
// opening is then refused and the turn stored at its count stays.
TEST_F(TurnConversation, ATurnsOpeningIsNotStoredOverAnotherTurnAtTheHeldCount) {
  // With `there` empty, no row is put at index 0 and the opening must succeed; with a row there it
  // must be refused.
  struct Case {
    const char* id;
    std::optional<Json> there;  // stored at the held count behind the turn's back
    bool counted = false;       // and counted there
  };
  const Json theirs = Json{{"index", 0}, {"input", "their question"}, {"answer", "theirs"}};
  // `at` holds a word where a time belongs. A row like this still blocks the opening, so a damaged
  // turn is not overwritten.
  const Json damaged = Json{{"index", 0}, {"input", "cut off"}, {"at", "never"}};
  // "damaged" has a row at index 0 while the stored count stays 0; "counted" has the row and a
  // stored count of 1. The held conversation says 0 in both.
  for (const Case& c : {Case{"fresh", std::nullopt}, Case{"damaged", damaged}, Case{"counted", theirs, true}}) {
    SCOPED_TRACE(c.id);
    // `held` is not read again after this, so the later puts make the store run ahead of it.
    auto held = runtime::session::session_record_insert(*store_, c.id, "p1", CarryPolicy{}, std::nullopt);
    ASSERT_TRUE(held) << held.error().message();
    if (c.there) {
      ASSERT_TRUE(store::testing::put_turn(*store_, c.id, 0, *c.there));
    }
    if (c.counted) {
      // A copy is changed so that `held->record` keeps its count of 0 while the stored record
      // moves to 1.
      SessionRecord moved = held->record;
      moved.turn_count = 1;
      ASSERT_TRUE(store::store_session_put(*store_, c.id, "p1", *moved.write_json()));
    }

    auto opening = session_turn_record_build(*store_, *held, "write the report", {});
    auto stored = store::store_session_turn_get(*store_, c.id, 0);
    ASSERT_TRUE(stored && *stored);
    if (!c.there) {
      ASSERT_TRUE(opening) << opening.error().message();
      EXPECT_EQ(opening->turn.index, 0u);
      EXPECT_EQ((**stored)["input"], "write the report");
      EXPECT_TRUE((**stored).contains("pid"));
    } else {
      ASSERT_FALSE(opening);
      EXPECT_EQ(opening.error().message(), "io: the conversation changed before its turn could start");
      // The whole row is compared, so a refused opening may not change even one field of it.
      EXPECT_EQ(**stored, *c.there);
    }
  }
}

// The finished turn is stamped when it finished, and its end flags come
// from the outcome's: an interruption is no cancellation, a stop outweighs
// running out. The kept result holds the outcome's flags as they are.
TEST_F(TurnConversation, AFinishedTurnIsStampedWhenItEndsWithItsEndFlags) {
  // The cases are filled by position: three flags going into the outcome, then the three expected
  // in the saved turn. Reordering the fields would silently change what each row means.
  struct Case {
    const char* id;
    bool stopped, interrupted, forced;  // the outcome's
    bool cancelled, incomplete, ran_out;  // the saved turn's
  };
  // Where two flags meet, one wins: stopped with interrupted is saved as incomplete only, and
  // stopped with forced as cancelled only.
  const Case cases[] = {
      {"answered", false, false, false, false, false, false},
      {"cancelled", true, false, false, true, false, false},
      {"cancelled-and-interrupted", true, true, false, false, true, false},
      {"ran-out", false, false, true, false, false, true},
      {"ran-out-and-cancelled", true, false, true, true, false, false},
  };
  // This is 1,700,000,000 seconds after the epoch, written in nanoseconds: a fixed past moment, so
  // a save that kept the opening's time would fail the check on `at`.
  const Timestamp opened = Timestamp::from_unix_nanos(1'700'000'000'000'000'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto held = runtime::session::session_record_insert(*store_, c.id, "p1", CarryPolicy{}, std::nullopt);
    ASSERT_TRUE(held) << held.error().message();
    auto opening = session_turn_record_build(*store_, *held, "write the report", {});
    ASSERT_TRUE(opening) << opening.error().message();
    opening->turn.at = opened;  // opened long before it finishes
    runtime::harness::TurnOutcome outcome;
    outcome.answer = "the report";
    outcome.stopped = c.stopped;
    outcome.interrupted = c.interrupted;
    outcome.forced = c.forced;

    const Timestamp before = Timestamp::now();
    // The turn is passed as a copy, so `opening` and the running mark inside it live on until the
    // end of this pass.
    auto saved = session_save_turn_result(*store_, *held, opening->turn, outcome);
    ASSERT_TRUE(saved) << saved.error().message();
    auto stored = store::store_session_turn_get(*store_, c.id, 0);
    ASSERT_TRUE(stored && *stored);
    // The turn is read back from its stored JSON, so the flags must survive being written as well
    // as being set.
    auto turn = Turn::from_json(**stored);
    ASSERT_TRUE(turn) << turn.error().message;
    // Equality is allowed because two readings of the clock can give the same value.
    EXPECT_GE(turn->at.unix_nanos(), before.unix_nanos());
    EXPECT_EQ(turn->cancelled, c.cancelled);
    EXPECT_EQ(turn->incomplete, c.incomplete);
    EXPECT_EQ(turn->ran_out, c.ran_out);
    // Only an interruption leaves an error text; a turn that was cancelled or ran out has none.
    const std::optional<std::string> error =
        c.interrupted ? std::optional<std::string>(kInterruptedTurnError) : std::nullopt;
    EXPECT_EQ(turn->error, error);

    // Here the flags are not weighed against each other: for "cancelled-and-interrupted" both
    // `cancelled` and `interrupted` are true, although the saved turn is not cancelled.
    const SavedResult kept = saved_result_from_turn(c.id, 0, "write the report", outcome);
    EXPECT_EQ(kept.cancelled, c.stopped);
    EXPECT_EQ(kept.interrupted, c.interrupted);
    EXPECT_EQ(kept.ran_out, c.forced);
  }
}

// Two turns of one conversation can run at once in this process (two tasks
// of an agent on its own conversation): the second's opening is refused
// while the first runs, and taken once the first ended unsaved.
TEST_F(TurnConversation, AnOpeningWaitsOutAnotherTurnOfThisProcessOnItsConversation) {
  // Both openings use this one held conversation, so both aim at index 0.
  auto held = runtime::session::session_record_insert(*store_, "shared", "p1", CarryPolicy{}, std::nullopt);
  ASSERT_TRUE(held) << held.error().message();
  // A failed read or an absent row gives a null Json, which makes the comparison fail instead of
  // dereferencing nothing.
  auto stored_input = [&] {
    auto row = store::store_session_turn_get(*store_, "shared", 0);
    return row && *row ? (**row)["input"] : Json();
  };
  auto first = session_turn_record_build(*store_, *held, "write the report", {});
  ASSERT_TRUE(first) << first.error().message();

  auto second = session_turn_record_build(*store_, *held, "check the report", {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "io: another turn of this conversation is still running");
  EXPECT_EQ(stored_input(), "write the report");

  // Assigning an error destroys the StartedTurn and the running mark it holds. No end was saved,
  // so the first opening is still the row at index 0.
  first = std::unexpected(RuntimeError::io("the turn threw"));
  // An opening whose turn has ended unsaved may be replaced, unlike the stored turns in the test
  // above: row 0 goes from "write the report" to "check the report".
  second = session_turn_record_build(*store_, *held, "check the report", {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(stored_input(), "check the report");
}

}  // namespace
}  // namespace qiv::orchestrate
