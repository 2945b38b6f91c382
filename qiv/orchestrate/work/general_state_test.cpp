// The state and result of General work, worked out from a real store.
#include "qiv/orchestrate/work/general_state.hpp"

#include <gtest/gtest.h>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/child_process.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/store/test_support.hpp"

namespace qiv::orchestrate {
namespace {

// The slot key "c1/2" and the work key "session:c1/2" used below contain this index, so they have
// to change together with it.
constexpr std::uint32_t kTurn = 2;

// Who ran a turn or claimed its slot.
struct Proc {
  std::uint32_t pid = 0;
  // None stands for a process recorded without a start time, which is not enough to count it as
  // alive.
  std::optional<std::uint64_t> start;
};

// The test process itself, handy as an owner that is certain to be alive.
Proc self() { return {current_process_id(), current_process_start()}; }

// Holds one submission, wr-1, for turn 2 of conversation c1 in a real store on disk. The helpers
// write single parts (slot, turn, conversation, result, calls, files), and state() and settle()
// then derive the answer from whatever is stored at that moment.
class GeneralState : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(dir_ / "store");
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = std::move(*opened);
    receipt_.id = "wr-1";
    receipt_.project = "p1";
    receipt_.conversation = "c1";
    receipt_.work = "w-1";
    receipt_.turn = kTurn;
    // The starting point of each test is a count of 2 with no stored turn and an unclaimed slot,
    // which reads as pending.
    conversation(kTurn);
    slot(std::nullopt);
  }

  template <typename F>
  void in_txn(F&& body, std::string_view scope = "p1") {
    // The scope names the project the transaction is guarded by; files of an execution scope have
    // to be written under that scope.
    auto done =
        store::store_guarded_txn(*store_, scope, [&](store::StoreTxn& tx) -> std::expected<void, store::StoreError> {
          body(tx);
          return {};
        });
    ASSERT_TRUE(done) << done.error().full_text();
  }

  void record(std::string_view kind, std::string_view id, const Json& value) {
    in_txn([&](store::StoreTxn& tx) { ASSERT_TRUE(store::store_tx_record_upsert(tx, kind, id, value)); });
  }

  // The conversation c1 with that many finished turns; more keys may be given.
  void conversation(std::uint64_t turn_count, Json extra = Json::object()) {
    // The value is built afresh on each call, without extra keys given earlier. Extra keys are
    // applied last and can replace the three defaults.
    Json value = {{"id", "c1"}, {"project", "p1"}, {"turn_count", turn_count}};
    for (auto& [k, v] : extra.items()) value[k] = v;
    in_txn([&](store::StoreTxn& tx) {
      auto stored = store::store_tx_session_get_scoped(tx, "c1");
      ASSERT_TRUE(stored);
      // The first call, from SetUp, inserts the row; later ones update it.
      if (*stored)
        ASSERT_TRUE(store::store_tx_session_update(tx, "c1", value));
      else
        ASSERT_TRUE(store::store_tx_session_insert(tx, "c1", value));
    });
  }

  void slot(std::optional<Proc> owner) {
    // No owner means an admitted turn that no process has claimed.
    GeneralSlot s{.receipt = "wr-1", .owner = std::nullopt};
    if (owner) s.owner = GeneralOwner{.token = "k", .pid = owner->pid, .pid_start = owner->start};
    record(kGeneralSlotKind, "c1/2", s.write_json());
  }

  // The stored turn of index kTurn, as this process writes it, changed by `edit`.
  template <typename F>
  void turn(F&& edit) {
    Turn t = Turn::make(kTurn, "question");
    t.answer = "the answer";
    t.at = Timestamp::from_civil(2025, 3, 1, 12, 0, 0, 5'000'000);
    // The edit runs last, so it can override the answer, the time and the process fields set
    // before it.
    edit(t);
    auto value = t.write_json();
    ASSERT_TRUE(value);
    turn_json(*value);
  }
  void turn_json(const Json& value) {
    in_txn([&](store::StoreTxn& tx) { ASSERT_TRUE(store::store_tx_session_turn_put(tx, "c1", kTurn, value)); });
  }
  // An open turn run by `by` (turn_count still kTurn).
  void open_turn(Proc by) {
    turn([&](Turn& t) {
      t.pid = by.pid;
      t.pid_start = by.start;
    });
  }
  // A finished turn: the conversation counts it.
  template <typename F>
  void finished_turn(F&& edit) {
    turn([&](Turn& t) {
      // This is set before the edit so that a case can still make the turn incomplete.
      t.incomplete = false;
      edit(t);
    });
    // Raising the count to 3 is what finishes turn 2; storing the turn alone leaves it open. It
    // also rewrites the conversation, so extra keys must be set after this helper.
    conversation(kTurn + 1);
  }

  void artifact(std::string id, Json meta = nullptr, std::string_view scope = "p1") {
    auto a = Artifact::make(std::move(id), "notes.md", artifact_kind::Text{}, 3, provenance::Produced{"inv"});
    a.meta = std::move(meta);
    in_txn([&](store::StoreTxn& tx) { ASSERT_TRUE(store::store_tx_artifact_put(tx, a)); }, scope);
  }
  void call_producing(std::vector<std::string> produced, std::string_view scope = "p1") {
    auto call = Invocation::make("files.write", RiskTier::read, Json::object());
    call.produced = std::move(produced);
    // The lookup of outputs finds calls by this key, so it has to equal what general_turn_work_key
    // gives for c1 and turn 2.
    call.work = "session:c1/2";
    ASSERT_TRUE(store::store_invocation_insert(*store_, scope, call));
  }

  std::expected<GeneralWorkState, OrchError> state() {
    // The transaction is guarded by the receipt's project, even in the tests where the files are
    // in another scope.
    return store::store_guarded_txn(*store_, "p1",
                                    [&](store::StoreTxn& tx) { return general_work_result_record(tx, receipt_); });
  }
  std::expected<std::optional<GeneralWorkResult>, OrchError> settle() {
    return store::store_guarded_txn(*store_, "p1",
                                    [&](store::StoreTxn& tx) { return general_work_result_settle(tx, receipt_); });
  }
  // For tests that expect a result. A failure is recorded and an empty result returned, so the
  // caller's checks go on without reading an absent value.
  GeneralWorkResult settled() {
    auto r = settle();
    EXPECT_TRUE(r) << r.error().full_text();
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : GeneralWorkResult{};
  }
  void stored_result(GeneralWorkState s) {
    GeneralWorkResult r;
    r.receipt = "wr-1";
    r.conversation = "c1";
    r.turn = kTurn;
    r.state = s;
    // Results are stored under the receipt's id, the key by which both functions look them up.
    record(kGeneralResultKind, "wr-1", r.write_json());
  }
  void remove_conversation() {
    // The row is deleted directly in the database, leaving the slot, the turn and the stored
    // result in place.
    store::testing::RawDb(dir_ / "store" / "meta.db").exec("DELETE FROM sessions WHERE id='c1'");
  }

  // Declared before the store so that it is destroyed after it: members are destroyed in reverse
  // order, and the directory must outlast the open store.
  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  WorkReceipt receipt_;
};

// A macro keeps failures at the line of the caller and lets ASSERT_TRUE leave the test itself. The
// argument is the bare name of an enumerator.
#define EXPECT_STATE(expected)                  \
  do {                                          \
    auto s_ = state();                          \
    ASSERT_TRUE(s_) << s_.error().full_text();  \
    EXPECT_EQ(*s_, GeneralWorkState::expected); \
  } while (false)

TEST_F(GeneralState, UnclaimedAndClaimedSlots) {
  EXPECT_STATE(pending);
  slot(self());
  EXPECT_STATE(starting);
  slot(Proc{self().pid, std::nullopt});  // no start identity: cannot be told from a later process
  EXPECT_STATE(pending);
  // The id belongs to a live process, but the start time is off by one, as when an id was given to
  // a new process. The claim is void and the turn is pending again.
  slot(Proc{self().pid, *self().start + 1});
  EXPECT_STATE(pending);
  // The count alone decides here: even with the live claimant set next, a counted turn that is not
  // stored is interrupted.
  conversation(kTurn + 1);  // counted, yet no turn stored
  slot(self());
  EXPECT_STATE(interrupted);
}

TEST_F(GeneralState, OpenTurnRunsWhileClaimantAndTurnProcessLive) {
  // A second real process is needed to show that claimant and turn process are checked separately,
  // and to have one that can be ended on demand.
  qiv::testing::WaitingChild child;
  ASSERT_GT(child.pid(), 0u);
  const Proc live{child.pid(), process_start_of(child.pid())};
  ASSERT_TRUE(live.start);

  slot(self());
  open_turn(self());
  EXPECT_STATE(running);
  // The claimant is this process and the turn runs in the child; they may differ as long as both
  // are alive.
  open_turn(live);
  EXPECT_STATE(running);
  // A live process under the recorded id, but not the one that ran the turn.
  open_turn(Proc{live.pid, *live.start + 1});
  EXPECT_STATE(interrupted);
  // The reverse of the case before: the turn's process is alive, but the claimant's identity no
  // longer matches.
  slot(Proc{live.pid, *live.start + 1});
  open_turn(self());
  EXPECT_STATE(interrupted);

  // Both roles go to the child, so ending it takes away claimant and turn process at once.
  slot(live);
  open_turn(live);
  EXPECT_STATE(running);
  child.end_unreaped();  // a zombie has ended
  EXPECT_STATE(interrupted);
  child.end();  // reaped
  EXPECT_STATE(interrupted);
}

TEST_F(GeneralState, OpenTurnWithoutAUsablePidIsInterrupted) {
  slot(self());
  auto made = Turn::make(kTurn, "q").write_json();
  ASSERT_TRUE(made);
  // In order: one above the largest 32-bit value, a negative number, a string, null, and a number
  // with a fraction part. None of them is read as a process id, and none causes an error.
  for (const char* pid : {"4294967296", "-1", R"("12")", "null", "1.0"}) {
    Json value = *made;
    value["pid"] = Json::parse(pid);
    turn_json(value);
    auto s = state();
    ASSERT_TRUE(s) << s.error().full_text();
    EXPECT_EQ(*s, GeneralWorkState::interrupted) << pid;
  }
  Json value = *made;
  value.erase("pid");
  turn_json(value);
  EXPECT_STATE(interrupted);
  // The control case: since this value runs unchanged, the results above are due to the pid alone.
  turn_json(*made);  // the same turn with its pid: it runs
  EXPECT_STATE(running);
}

TEST_F(GeneralState, FinishedTurns) {
  struct Case {
    const char* what;
    std::optional<std::string> error;
    bool cancelled;
    bool incomplete;
    GeneralWorkState state;
  };
  // The cases follow the order of precedence: the app's interruption error, then cancelled, then
  // incomplete, then other errors. The first and third set several marks at once to show which one
  // wins.
  const Case cases[] = {
      {"stopped by the app, also cancelled", std::string(kTurnInterruptedError), true, false,
       GeneralWorkState::interrupted},
      {"cancelled", std::nullopt, true, false, GeneralWorkState::cancelled},
      {"cancelled with an error", std::string("boom"), true, true, GeneralWorkState::cancelled},
      {"incomplete", std::nullopt, false, true, GeneralWorkState::failed},
      {"clean", std::nullopt, false, false, GeneralWorkState::completed},
      {"an error", std::string("boom"), false, false, GeneralWorkState::failed},
  };
  for (const auto& c : cases) {
    // Each pass overwrites the same stored turn 2, so no case depends on the one before.
    finished_turn([&](Turn& t) {
      t.error = c.error;
      t.cancelled = c.cancelled;
      t.incomplete = c.incomplete;
    });
    auto s = state();
    ASSERT_TRUE(s) << s.error().full_text();
    EXPECT_EQ(*s, c.state) << c.what;
  }
}

TEST_F(GeneralState, StoredResultsAndRemovedConversations) {
  // A completed result is stored next to an open turn to show where the two functions differ: one
  // looks at the processes, the other returns what is stored.
  stored_result(GeneralWorkState::completed);
  slot(self());
  open_turn(self());
  EXPECT_STATE(running);  // the stored result decides nothing while the turn runs
  auto r = settle();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->state, GeneralWorkState::completed);  // settle answers what is stored

  // Without the conversation the completed result no longer matters to the state, yet a cancelled
  // one still outranks the deletion.
  remove_conversation();
  EXPECT_STATE(deleted);
  stored_result(GeneralWorkState::cancelled);
  EXPECT_STATE(cancelled);
}

TEST_F(GeneralState, Refusals) {
  auto missing_slot = [&] {
    store::testing::RawDb(dir_ / "store" / "meta.db").exec("DELETE FROM records WHERE kind='orch_work_general_turn'");
  };
  // The conversation exists, so the check gets as far as the receipt's turn, which is now empty.
  receipt_.turn.reset();
  auto s = state();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "this is not a General turn");
  receipt_.turn = kTurn;
  // The turn index is back, so the next thing found lacking is the slot.
  missing_slot();
  s = state();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "the admitted General turn is missing");
  // A slot that is present but does not decode is a reading error, kept apart from the refusal for
  // a missing one.
  record(kGeneralSlotKind, "c1/2", Json::parse(R"({"owner":null})"));
  s = state();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, OrchErrorKind::Json);
  EXPECT_EQ(s.error().message, "missing field `receipt`");
}

TEST_F(GeneralState, SettleListsEachOutputOnceAndSkipsBeforeCopies) {
  // a1 is produced by both calls and must appear once. a2 is flagged as a copy from before a
  // change and is left out. a3 has the flag as a string, which does not count, so it is listed.
  artifact("a1");
  artifact("a2", Json::parse(R"({"before":true})"));
  artifact("a3", Json::parse(R"({"before":"yes"})"));
  call_producing({"a1", "a2"});
  call_producing({"a1", "a3"});
  finished_turn([](Turn&) {});
  const auto r = settled();
  EXPECT_EQ(r.state, GeneralWorkState::completed);
  // The time is 2025-03-01 12:00:00 plus 5,000,000 ns, so at_ms ends in 005. The outputs appear in
  // the order the calls first named them.
  EXPECT_EQ(print_json(r.write_json()),
            R"({"receipt":"wr-1","conversation":"c1","turn":2,"state":"completed","answer":"the answer","error":null,)"
            R"("outputs":[{"id":"a1","name":"notes.md","kind":"text"},{"id":"a3","name":"notes.md","kind":"text"}],)"
            R"("at_ms":1740830400005})");
}

TEST_F(GeneralState, SettleWithAMissingFileFailsAndKeepsTheAnswer) {
  artifact("a1");
  // The missing file comes first, so finding a1 in the outputs shows that the search carried on
  // past it.
  call_producing({"gone", "a1"});
  finished_turn([](Turn&) {});
  auto r = settled();
  EXPECT_EQ(r.state, GeneralWorkState::failed);
  EXPECT_EQ(r.answer, "the answer");
  EXPECT_EQ(r.error, std::string(kMissingOutputNote));
  ASSERT_EQ(r.outputs.size(), 1u);

  // The file is still missing, but now the turn has an error of its own, which is kept instead of
  // the note.
  finished_turn([](Turn& t) { t.error = "boom"; });
  r = settled();
  EXPECT_EQ(r.state, GeneralWorkState::failed);
  EXPECT_EQ(r.error, "boom");
}

TEST_F(GeneralState, SettleEmptyAnswerAndTimesBeforeTheEpoch) {
  struct Case {
    Timestamp at;
    std::optional<std::uint64_t> at_ms;
  };
  // The first two rows lie on either side of the limit: 0.5 ms before the epoch truncates to 0, a
  // full millisecond before gives none. The last row has 1,999,999 ns and truncates to 1.
  const Case cases[] = {
      {Timestamp::from_civil(1969, 12, 31, 23, 59, 59, 999'500'000), 0},  // half a millisecond before
      {Timestamp::from_civil(1969, 12, 31, 23, 59, 59, 999'000'000), std::nullopt},
      {Timestamp::from_civil(1960, 1, 1), std::nullopt},
      {Timestamp::from_civil(1970, 1, 1, 0, 0, 0, 1'999'999), 1},
  };
  for (const auto& c : cases) {
    finished_turn([&](Turn& t) {
      // An empty answer is reported as no answer, not as an empty string.
      t.answer = "";
      t.at = c.at;
    });
    const auto r = settled();
    EXPECT_FALSE(r.answer);
    EXPECT_EQ(r.at_ms, c.at_ms);
  }
}

TEST_F(GeneralState, SettleAnswersNothingBeforeTheTurnEnds) {
  // First the turn is pending, then running; in both cases the outcome is an empty success, not an
  // error.
  auto r = settle();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  slot(self());
  open_turn(self());
  r = settle();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(GeneralState, SettleInAnExecutionScope) {
  Project child;
  child.id = "p1-x";
  child.name = "x";
  child.parent = "p1";
  // The scope must exist as a child of p1, or the project check would fail before the context
  // record is looked at.
  in_txn([&](store::StoreTxn& tx) { ASSERT_TRUE(store::store_tx_execution_project_insert(tx, child)); });
  artifact("a1", nullptr, "p1-x");
  call_producing({"a1"}, "p1-x");
  finished_turn([](Turn&) {});
  // This follows finished_turn because that helper rewrites the conversation without the scope.
  conversation(kTurn + 1, {{"execution_scope", "p1-x"}});

  auto r = settle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the conversation's work context is unavailable");

  // The session matches but the work is w-2, while the receipt is for w-1; one mismatch is enough
  // to refuse.
  record("session_execution_scope", "p1-x", {{"session", "c1"}, {"work", "w-2"}});
  r = settle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the conversation's work context belongs to another work item");

  record("session_execution_scope", "p1-x", {{"session", "c1"}, {"work", "w-1"}});
  const auto done = settled();
  // The file and the call exist only under p1-x, so finding them shows that the outputs were read
  // in the conversation's scope.
  ASSERT_EQ(done.outputs.size(), 1u);
  EXPECT_EQ(done.outputs[0].id, "a1");

  // No project of that name was added under p1. The error comes from the store's project check,
  // ahead of the refusal for a missing context.
  conversation(kTurn + 1, {{"execution_scope", "elsewhere"}});
  r = settle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OrchErrorKind::Store);
  EXPECT_EQ(r.error().message, "io: execution belongs to another project");
}

TEST_F(GeneralState, SettleNeedsNoWorkContextInTheReceiptsProject) {
  finished_turn([](Turn&) {});
  // The scope is named explicitly but equals the receipt's project, so the missing context record
  // does not matter.
  conversation(kTurn + 1, {{"execution_scope", "p1"}});
  EXPECT_EQ(settled().state, GeneralWorkState::completed);
}

}  // namespace
}  // namespace qiv::orchestrate
