/*
 * Exercises how a stopped conversation is picked up again: trailing unfinished turns and their
 * calls are gathered from a store, then turned into the note and the request text that a later
 * turn reads. The store tests write a session, turns and calls first, then set the turn count on a
 * session record held in memory, which is what the gathering call receives. The note and goal
 * tests need no store: they build their input by hand and check wording, order, limits and cuts. A
 * small adapter stands in for tools that report lines of their own.
 */
#include "qiv/runtime/harness/unfinished_work.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/core/ids.hpp"
#include "qiv/runtime/harness/harness_test_support.hpp"
#include "qiv/runtime/harness/turn_task_text.hpp"
#include "qiv/runtime/session/interrupted.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/session_txns.hpp"
#include "qiv/store/turn_test_support.hpp"

namespace qiv::runtime::harness {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The answer and the `incomplete` flag both follow from `finished`, so a turn made here never
// contradicts itself. Tests that need an unreadable record overwrite a field of the returned JSON.
Json stored_turn(std::uint32_t index, std::string input, bool finished) {
  return Json::object({{"index", index}, {"input", std::move(input)}, {"answer", finished ? "done" : ""},
                       {"cited", Json::array()}, {"cancelled", false}, {"steered", Json::array()},
                       {"at", "2025-01-01T00:00:00Z"}, {"incomplete", !finished}});
}

class UnfinishedWorkStore : public ::testing::Test {
 protected:
  // The session row must exist before a test adds its turns and calls. Only this first state of
  // the record is written; later changes to `record` stay in memory.
  void SetUp() override {
    ASSERT_TRUE(store::store_session_put(*fx.store, "c1", "p", *record.write_json()).has_value());
  }
  // The index is given twice, inside the JSON and as the storage position; callers keep the two
  // equal.
  void put_turn(const Json& turn, std::uint32_t index) {
    ASSERT_TRUE(store::testing::put_turn(*fx.store, "c1", index, turn).has_value());
  }
  // The call's id.
  std::string put_call(std::uint32_t turn, std::string path, InvocationStatus status, RiskTier risk = RiskTier::mutate,
                       std::optional<std::string> error = std::nullopt) {
    // The path is the call's key argument, which later shows up in its recalled line as
    // `path=...`.
    Invocation call = Invocation::make("fs.write", risk, Json::object({{"path", std::move(path)}}));
    call.status = status;
    call.error = std::move(error);
    // This key is what ties a call to its turn: turn 3 of this session gives "session:c1/3". The
    // same strings come back in `work_keys`.
    call.work = fmt::format("session:c1/{}", turn);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(store::store_invocation_insert(*fx.store, "p", call).has_value());
    return call.id;
  }
  // Turn 0 finished; 1, 2 and 3 did not, 2 cannot be read; 4 is still
  // being written (its index is the turn count).
  void three_unfinished_after_a_finished_one() {
    put_turn(stored_turn(0, "first", true), 0);
    put_turn(stored_turn(1, "second", false), 1);
    Json damaged = stored_turn(2, "third", false);
    // A number where the answer text belongs makes the turn unreadable as a whole, while its index
    // and input stay intact in the JSON.
    damaged["answer"] = 7;
    put_turn(damaged, 2);
    Json newest = stored_turn(3, "write the report", false);
    // The blanks around the message let a test see that follow-ups are trimmed.
    newest["steered"] = Json::array({"  use markdown  "});
    newest["error"] = "the model stopped answering";
    put_turn(newest, 3);
    // Marked finished on purpose: if the turn at the count were looked at, it would be the newest
    // one and nothing would be gathered.
    put_turn(stored_turn(4, "running now", true), 4);
    // Counted turns are 0 to 3, so turn 3 is the newest one that matters.
    record.turn_count = 4;
  }
  // Separates a store error from having nothing unfinished: both come back as an empty optional,
  // but an error also fails the test.
  std::optional<UnfinishedWork> gather() {
    auto work = unfinished_work(*fx.store, record);
    // The streamed part is evaluated only when the check fails, so `error()` is not called on a
    // successful result.
    EXPECT_TRUE(work.has_value()) << work.error().message();
    return work ? *work : std::nullopt;
  }

  testing::StoreFixture fx;
  // Passed straight to the gathering call, so a test steers it by setting the turn count, project,
  // execution scope or work item here without storing the record again.
  SessionRecord record = SessionRecord::make("c1", "p", CarryPolicy{}, std::nullopt);
};

// Turn 0 is finished and ends the trailing run, which leaves 1, 2 and 3. The goal and the reason
// come from turn 3, the newest of them, while the calls come from all three in turn order.
TEST_F(UnfinishedWorkStore, TakesTheTrailingUnfinishedTurnsOldestFirstWithTheNewestGoal) {
  three_unfinished_after_a_finished_one();
  const std::string a = put_call(1, "a.md", InvocationStatus::ok);
  const std::string c = put_call(2, "c.md", InvocationStatus::failed, RiskTier::mutate, "disk full");
  const std::string b = put_call(3, "b.md", InvocationStatus::running);
  // Its key, "session:c1/9", belongs to none of the gathered turns, so it must not show up among
  // the call lines.
  put_call(9, "elsewhere.md", InvocationStatus::ok);
  auto work = gather();
  ASSERT_TRUE(work.has_value());
  EXPECT_THAT(work->indexes, ElementsAre(1U, 2U, 3U));
  EXPECT_THAT(work->work_keys, ElementsAre("session:c1/1", "session:c1/2", "session:c1/3"));
  EXPECT_EQ(work->goal.request, "write the report");
  EXPECT_THAT(work->goal.follow_ups, ElementsAre("use markdown"));
  EXPECT_EQ(work->reason, "the model stopped answering");
  EXPECT_FALSE(work->person_stopped);
  // Each call as it is recalled: its action, key argument, result and id.
  EXPECT_THAT(work->call_lines, ElementsAre("fs.write path=a.md [inv:" + id_short8(a) + "]",
                                            "fs.write path=c.md \u2192 disk full [inv:" + id_short8(c) + "]",
                                            "fs.write path=b.md [inv:" + id_short8(b) + "]"));
  // Only the running call has an unknown outcome. The one that failed with "disk full" gave its
  // own result, so it is not in doubt.
  ASSERT_EQ(uncertain_calls(*work).size(), 1U);
  EXPECT_EQ(uncertain_calls(*work)[0].input["path"], "b.md");
}

// The goal is still taken from the damaged turn's input, although the turn as a whole cannot be
// read.
TEST_F(UnfinishedWorkStore, AStoredTurnThatDoesNotReadCountsAsUnfinishedAndSaysWhy) {
  put_turn(stored_turn(0, "first", true), 0);
  Json damaged = stored_turn(1, "tidy the notes", false);
  damaged["answer"] = 7;
  put_turn(damaged, 1);
  record.turn_count = 2;
  auto work = gather();
  ASSERT_TRUE(work.has_value());
  EXPECT_THAT(work->indexes, ElementsAre(1U));
  EXPECT_EQ(work->goal.request, "tidy the notes");
  // With no calls and no adapters to report anything, the note says outright that no calls were
  // made.
  const std::string note = interrupted_turn_note(*work, {}, 3000);
  EXPECT_THAT(note, HasSubstr("\nIt stopped because: this turn's record could not be read ("));
  EXPECT_THAT(note, HasSubstr("\n  (it made no calls)"));
}

// With a count of 2 the newest counted turn is 1, which finished. Turn 0 is unfinished but lies
// behind it, and turn 2 is not counted yet, so neither is picked up.
TEST_F(UnfinishedWorkStore, NothingWhenTheNewestCountedTurnFinished) {
  put_turn(stored_turn(0, "first", false), 0);
  put_turn(stored_turn(1, "second", true), 1);
  put_turn(stored_turn(2, "being written", false), 2);
  record.turn_count = 2;
  EXPECT_FALSE(gather().has_value());
}

// A conversation as opened answers as its stored turns do: its own newest
// turn is trusted only when it is the newest counted one.
TEST_F(UnfinishedWorkStore, TheOpenedConversationAnswersAsItsStoredTurns) {
  three_unfinished_after_a_finished_one();
  auto turn = [](std::uint32_t index, bool finished) {
    Turn t = Turn::make(index, "turn " + std::to_string(index));
    t.incomplete = !finished;
    return t;
  };
  // The stored newest counted turn is 3. The second case carries finished turn 0 as its newest,
  // which must not be taken as proof that the conversation finished, since 0 is not 3.
  const struct {
    const char* name;
    std::vector<Turn> recent;
  } cases[] = {
      {"no turn carried", {}},
      {"an older finished turn newest", {turn(0, true)}},
      {"the newest counted turn unfinished", {turn(2, false), turn(3, false)}},
  };
  for (const auto& c : cases) {
    auto work = unfinished_work(*fx.store, ConversationState{.record = record, .recent = c.recent, .posts = {}});
    ASSERT_TRUE(work.has_value()) << c.name;
    ASSERT_TRUE(work->has_value()) << c.name;
    EXPECT_THAT((*work)->indexes, ElementsAre(1U, 2U, 3U)) << c.name;
    // The carried turn 3 has the input "turn 3", so this text shows that the goal was read from
    // the stored turn.
    EXPECT_EQ((*work)->goal.request, "write the report") << c.name;
  }

  // Its newest counted turn finished: nothing, as the store says.
  put_turn(stored_turn(4, "running now", true), 4);
  // Turn 4 is now counted, and being finished it ends the search at once.
  record.turn_count = 5;
  auto finished = unfinished_work(*fx.store, ConversationState{.record = record, .recent = {turn(4, true)}, .posts = {}});
  ASSERT_TRUE(finished.has_value());
  EXPECT_FALSE(finished->has_value());
  EXPECT_FALSE(gather().has_value());
}

// Two calls share one work key and differ only in the project they are stored under. Only the one
// in the run project may be found, because the record names that project as its execution scope.
TEST_F(UnfinishedWorkStore, CallsAreLookedUpInTheConfirmedExecutionScope) {
  Project parent = Project::make("Site", "");
  Project run = Project::make("Run", "");
  run.parent = parent.id;
  ASSERT_TRUE(store::store_project_put(*fx.store, parent).has_value());
  ASSERT_TRUE(store::store_project_put(*fx.store, run).has_value());
  // Ties the run project to its parent, to session c1 and to work item w1. The record fields set
  // below name the same values; the next test shows a scope without such a tie being refused.
  ASSERT_TRUE(store::store_record_put(*fx.store, std::string(store::kSessionExecutionScopeKind), run.id, parent.id,
                                      Json{{"session", "c1"}, {"work", "w1"}})
                  .has_value());
  record.project = parent.id;
  record.execution_scope = run.id;
  record.work_item = "w1";
  put_turn(stored_turn(0, "first", false), 0);
  record.turn_count = 1;
  for (const auto& [project, path] : {std::pair{run.id, "in-run.md"}, std::pair{parent.id, "in-parent.md"}}) {
    Invocation call = Invocation::make("fs.write", RiskTier::mutate, Json::object({{"path", path}}));
    // The key is the same in both projects, so the project alone decides which call is found.
    call.work = "session:c1/0";
    ASSERT_TRUE(store::store_invocation_insert(*fx.store, project, call).has_value());
  }
  auto work = gather();
  ASSERT_TRUE(work.has_value());
  ASSERT_EQ(work->calls.size(), 1U);
  EXPECT_THAT(work->call_lines, ElementsAre("fs.write path=in-run.md [inv:" + id_short8(work->calls[0].id) + "]"));
}

// No tie is stored for the scope "elsewhere", so the lookup fails. The turn itself is unfinished,
// which shows that the failure is passed on instead of being turned into an empty result.
TEST_F(UnfinishedWorkStore, AnExecutionScopeTheStoreRefusesEndsItWithTheStoresError) {
  put_turn(stored_turn(0, "first", false), 0);
  record.turn_count = 1;
  record.execution_scope = "elsewhere";
  record.work_item = "w1";
  auto work = unfinished_work(*fx.store, record);
  ASSERT_FALSE(work.has_value());
  // Asks the store directly, so the test compares against its current message and not a copy of
  // the wording.
  auto confirmed = store::store_session_execution_scope(*fx.store, record);
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_EQ(work.error().message(), confirmed.error().message());
}

TEST_F(UnfinishedWorkStore, TheBudgetDecidesHowManyCallsTheNoteShows) {
  three_unfinished_after_a_finished_one();
  // Spreads the calls over the three turns: nine go to turn 1 and eight each to turns 2 and 3.
  for (int i = 0; i < 25; ++i) put_call(1 + i % 3, fmt::format("f{:02}.md", i), InvocationStatus::ok);
  auto work = gather();
  ASSERT_TRUE(work.has_value());
  ASSERT_EQ(work->calls.size(), 25U);
  struct Case {
    std::uint64_t budget;
    std::size_t shown;
  };
  // The counts fit one call per 600 of budget, held between 5 and 20: 7200 / 600 gives 12, while
  // 100 is raised to 5 and 90000 is held at 20.
  for (const Case& c : {Case{3000, 5}, Case{7200, 12}, Case{12000, 20}, Case{100, 5}, Case{90000, 20}}) {
    const std::string note = interrupted_turn_note(*work, {}, c.budget);
    std::size_t lines = 0;
    // Each shown call starts a line of its own, so counting the line starts counts the calls. The
    // search resumes one past the last hit to avoid finding it again.
    for (std::size_t at = note.find("\n  - done: "); at != std::string::npos; at = note.find("\n  - done: ", at + 1))
      ++lines;
    EXPECT_EQ(lines, c.shown) << c.budget;
    // Calls left out are counted, not dropped silently: a budget of 3000 shows 5 and reports 20
    // earlier ones.
    EXPECT_THAT(note, HasSubstr(fmt::format("\n  (+{} earlier calls)", 25 - c.shown))) << c.budget;
    // The last calls are the ones shown: turn 3's calls are stored last.
    EXPECT_THAT(note, HasSubstr(work->call_lines.back())) << c.budget;
  }
}

// An adapter that reports lines about unfinished work and keeps the work
// keys it was asked about.
class LinesAdapter final : public ToolAdapter {
 public:
  explicit LinesAdapter(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  std::string namespace_name() const override { return "procs"; }
  std::vector<ActionDescriptor> descriptors() const override { return {}; }
  // The tests use this adapter only for the lines it reports, so a call gets an error.
  ToolResult call(std::string_view, const Json&, const CallContext&) const override {
    return std::unexpected(ToolError::tool("not used"));
  }
  // Records the keys on every request, so a test can check both what was asked and how often.
  std::vector<std::string> extras(const std::vector<std::string>& work_keys) const override {
    asked.push_back(work_keys);
    return lines_;
  }
  // Mutable because `extras` is const in the adapter interface yet has to record its argument.
  mutable std::vector<std::vector<std::string>> asked;

 private:
  std::vector<std::string> lines_;
};

std::vector<std::shared_ptr<ToolAdapter>> reporting(std::vector<std::string> lines) {
  return {std::make_shared<LinesAdapter>(std::move(lines))};
}

// Adds one entry to `calls` and one to `call_lines`. The two lists run in parallel, and a test
// that adds a call must add its line too.
UnfinishedWork one_call(InvocationStatus status, RiskTier risk, std::optional<std::string> error) {
  UnfinishedWork work;
  Invocation call = Invocation::make("fs.write", risk, Json::object());
  call.status = status;
  call.error = std::move(error);
  work.calls.push_back(call);
  work.call_lines.push_back("fs.write()");
  return work;
}

TEST(InterruptedTurnNote, EachStateWord) {
  // A failed call carrying exactly this error was stopped from outside; any other error text in
  // the table means that the call itself failed.
  const std::string stop(session::kInterruptedCallError);
  struct Case {
    InvocationStatus status;
    RiskTier risk;
    std::optional<std::string> error;
    std::string word;
    bool uncertain;
  };
  // The table crosses status with risk. A call cut off midway is uncertain only if it could change
  // something: a running `mutate` call counts, a running `observe` call does not. Denied calls and
  // those awaiting approval are cut short without doubt.
  const std::vector<Case> cases = {
      {InvocationStatus::ok, RiskTier::mutate, std::nullopt, "done", false},
      {InvocationStatus::failed, RiskTier::mutate, stop, "cut short (it may or may not have happened)", true},
      {InvocationStatus::failed, RiskTier::read, stop, "cut short", false},
      {InvocationStatus::failed, RiskTier::mutate, "disk full", "failed", false},
      {InvocationStatus::denied, RiskTier::mutate, std::nullopt, "cut short", false},
      {InvocationStatus::pending_approval, RiskTier::mutate, std::nullopt, "cut short", false},
      {InvocationStatus::running, RiskTier::mutate, std::nullopt, "cut short", true},
      {InvocationStatus::running, RiskTier::observe, std::nullopt, "cut short", false},
  };
  for (const auto& c : cases) {
    const UnfinishedWork work = one_call(c.status, c.risk, c.error);
    // The colon after the word pins the whole label, so a plain "cut short" row fails if the "may
    // or may not" remark is added to it.
    EXPECT_THAT(interrupted_turn_note(work, {}, 3000), HasSubstr("\n  - " + c.word + ": fs.write()")) << c.word;
    EXPECT_EQ(uncertain_calls(work).size(), c.uncertain ? 1U : 0U) << c.word;
  }
}

// Covers the order of the note's parts as well: the instruction, who stopped it, the tools' lines,
// then the calls.
TEST(InterruptedTurnNote, ThePersonsStopHidesTheReasonAndTheNewestNoteIsQuoted) {
  UnfinishedWork work = one_call(InvocationStatus::ok, RiskTier::mutate, std::nullopt);
  work.person_stopped = true;
  work.reason = "interrupted";
  work.calls[0].narration = "writing the intro";
  work.calls.push_back(work.calls[0]);
  // The newer call has only blanks as its narration, so the quoted note has to come from the call
  // before it.
  work.calls[1].narration = "  ";
  work.call_lines.push_back("fs.write()");
  work.work_keys = {"session:c1/4", "session:c1/5"};
  auto server = std::make_shared<LinesAdapter>(std::vector<std::string>{"a server still runs on port 8080"});
  const std::string note =
      interrupted_turn_note(work, {std::make_shared<LinesAdapter>(std::vector<std::string>{}), server}, 3000);
  // One inner list means that the adapter was asked once, with both keys together and in order.
  EXPECT_THAT(server->asked, ElementsAre(ElementsAre("session:c1/4", "session:c1/5")));
  EXPECT_THAT(note, StartsWith("Your last turn stopped before it finished. The calls it made are below: do not make "
                               "a change marked done again; continue from where it stopped, unless the person's "
                               "newest message asks for something else.\nThe person stopped it.\n  - a server still "
                               "runs on port 8080\n  - done: fs.write()\n  - done: fs.write()"));
  // A reason is set, but the sentence about the person's stop takes its place.
  EXPECT_THAT(note, Not(HasSubstr("It stopped because")));
  EXPECT_THAT(note, HasSubstr("\nYour last note before it stopped: \"writing the intro\""));
  EXPECT_THAT(note, Not(HasSubstr("(it made no calls)")));
}

TEST(InterruptedTurnNote, ToolLinesAndTheReasonAreCutToTheirLimits) {
  UnfinishedWork work;
  work.reason = std::string(400, 'r');
  std::vector<std::string> lines;
  // Each line is 301 characters and starts with its own number, which shows later which lines were
  // kept.
  for (int i = 0; i < 7; ++i) lines.push_back(fmt::format("{}{}", i, std::string(300, 'x')));
  const std::string note = interrupted_turn_note(work, reporting(lines), 3000);
  // 299 letters and the cut mark make 300 characters, so the mark counts towards the limit.
  EXPECT_THAT(note, HasSubstr("\nIt stopped because: " + std::string(299, 'r') + "…"));
  EXPECT_THAT(note, Not(HasSubstr(std::string(300, 'r'))));
  EXPECT_THAT(note, HasSubstr("\n  - 4" + std::string(238, 'x') + "…"));
  EXPECT_THAT(note, Not(HasSubstr("\n  - 5")));
  // Lines reported by a tool are enough to leave this remark out, even though there are no calls.
  EXPECT_THAT(note, Not(HasSubstr("(it made no calls)")));
}

TEST(TurnGoal, TenSteeredMessagesKeepTheLastEight) {
  Turn turn = Turn::make(0, "build it");
  for (int i = 0; i < 10; ++i) turn.steered.push_back(fmt::format("message {}", i));
  // A blank message is neither kept nor counted: otherwise the first one kept would be "message 3"
  // and three would count as earlier.
  turn.steered.push_back("   ");
  const Goal goal = turn_goal(turn);
  EXPECT_EQ(goal.request, "build it");
  ASSERT_EQ(goal.follow_ups.size(), 8U);
  EXPECT_EQ(goal.follow_ups.front(), "message 2");
  EXPECT_EQ(goal.earlier, 2U);
  Goal kept{.request = "from the goal", .follow_ups = {"x"}, .earlier = 3};
  // A goal already carried by the turn wins over the turn's own input. New steered messages are
  // added after its follow-ups, and its earlier count stays 3 because two follow-ups fit within
  // eight.
  turn.goal = kept;
  turn.steered = {std::string(600, 'y')};
  const Goal resumed = turn_goal(turn);
  EXPECT_EQ(resumed.request, "from the goal");
  ASSERT_EQ(resumed.follow_ups.size(), 2U);
  // 600 characters are cut to 500, the mark included.
  EXPECT_EQ(resumed.follow_ups[1], std::string(499, 'y') + "…");
  EXPECT_EQ(resumed.earlier, 3U);
}

TEST(UnfinishedRequestText, TheAllowanceDecidesFollowUpsAndTheirLength) {
  Goal goal{.request = "  write the report  ", .follow_ups = {}, .earlier = 0};
  for (int i = 0; i < 8; ++i) goal.follow_ups.push_back(fmt::format("{}{}", i, std::string(599, 'z')));
  struct Case {
    std::size_t allowance;
    std::size_t shown;
    std::size_t cut;
  };
  // The cut lengths fit an eighth of the allowance with a floor of 80: 1000 / 8 gives 125, while
  // 600 / 8 is 75 and is raised to 80.
  for (const Case& c : {Case{600, 2, 80}, Case{1000, 2, 125}, Case{4000, 8, 500}}) {
    const std::string note = unfinished_request_text(goal, c.allowance);
    EXPECT_THAT(note, StartsWith("The person asked for this (it is not finished yet):\nwrite the report\nThen they "
                                 "said, newest last (follow the newest where they differ):"));
    if (c.shown < 8) {
      EXPECT_THAT(note, HasSubstr(fmt::format("\n  (+{} earlier messages)", 8 - c.shown)));
    } else {
      EXPECT_THAT(note, Not(HasSubstr("earlier messages")));
    }
    // The leading digit and the cut mark take two of the characters, hence `cut - 2`: a cut of 125
    // leaves 123 letters.
    EXPECT_THAT(note, HasSubstr("\n  - 7" + std::string(c.cut - 2, 'z') + "…\n")) << c.allowance;
    // The newest messages are kept: with two shown, the oldest visible one starts with 6 and the
    // one starting with 5 is gone.
    EXPECT_THAT(note, HasSubstr(fmt::format("\n  - {}", 8 - c.shown))) << c.allowance;
    EXPECT_THAT(note, Not(HasSubstr(fmt::format("\n  - {}", 7 - c.shown)))) << c.allowance;
  }
}

TEST(UnfinishedRequestText, ALongRequestIsCutAndAPlainOneStandsAlone) {
  // Here the allowance covers only the kept text: four characters remain and the mark comes on
  // top. Without follow-ups the closing advice is left out as well.
  EXPECT_EQ(unfinished_request_text(Goal{.request = "abcdef", .follow_ups = {}, .earlier = 0}, 4),
            "The person asked for this (it is not finished yet):\nabcd… (the rest is in the conversation)");
  // Earlier messages that are only counted still bring in the follow-up heading and the closing
  // advice.
  EXPECT_EQ(unfinished_request_text(Goal{.request = "abc", .follow_ups = {}, .earlier = 2}, 1000),
            "The person asked for this (it is not finished yet):\nabc\nThen they said, newest last (follow the newest "
            "where they differ):\n  (+2 earlier messages)\nIf their newest message asks for something else, do that "
            "instead; the task above stays unfinished.");
}

}  // namespace
}  // namespace qiv::runtime::harness
