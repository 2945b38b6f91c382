// `transcript` through Host::call on a host over a real store, and the turn
// builder behind it.
#include "qiv/ui/chat/transcript.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/runtime/session/interrupted.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/session_txns.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"

namespace qiv::ui {
namespace {

// The baseline that the tests here alter one or two fields at a time. Its numbers give the footer
// "2 tools", "1.2k tokens", "4.2s": 4250 ms is cut to 4.2, not rounded up. Index 3 matters too,
// since the resume cases compare it with the newest turn's index. The model calls hold "reason"
// but no "plan", which keeps the evidence note out.
Turn finished_turn() {
  Turn turn;
  turn.index = 3;
  turn.input = "sum it";
  turn.answer = "42";
  turn.at = Timestamp::from_civil(2030, 1, 2);
  turn.metrics.model_calls = {{"reason", 2}};
  turn.metrics.tokens_measured = true;
  turn.metrics.prompt_tokens = 1200;
  turn.metrics.completion_tokens = 34;
  turn.metrics.tool_calls = 2;
  turn.metrics.elapsed_ms = 4250;
  return turn;
}

// Each case changes a fresh baseline turn and names the whole footer it should give. The tool part
// is dropped at zero and singular at one, and "~" marks token counts that were not measured. "no
// evidence cited" needs both a "plan" call and an empty `cited`. An unfinished turn loses its
// footer only when it made no model call.
TEST(TranscriptTurnBuild, FooterLines) {
  struct Case {
    std::string name;
    std::function<void(Turn&)> change;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"finished", {}, {"2 tools", "1.2k tokens", "4.2s"}},
      {"one tool, unmeasured", [](Turn& t) { t.metrics.tool_calls = 1; t.metrics.tokens_measured = false; },
       {"1 tool", "~1.2k tokens", "4.2s"}},
      {"no tools", [](Turn& t) { t.metrics.tool_calls = 0; }, {"1.2k tokens", "4.2s"}},
      {"planned, nothing cited", [](Turn& t) { t.metrics.model_calls["plan"] = 1; },
       {"2 tools", "1.2k tokens", "4.2s", "no evidence cited"}},
      {"planned and cited", [](Turn& t) { t.metrics.model_calls["plan"] = 1; t.cited = {"e1"}; },
       {"2 tools", "1.2k tokens", "4.2s"}},
      {"unfinished without a model call", [](Turn& t) { t.incomplete = true; t.metrics.model_calls.clear(); }, {}},
      {"unfinished after a model call", [](Turn& t) { t.incomplete = true; }, {"2 tools", "1.2k tokens", "4.2s"}},
  };
  for (const auto& c : cases) {
    Turn turn = finished_turn();
    // The "finished" case has an empty function, and calling one throws std::bad_function_call, so
    // it is skipped and the baseline stays as it is.
    if (c.change) c.change(turn);
    EXPECT_EQ(transcript_turn_build(turn, std::nullopt).footer, c.want) << c.name;
  }
}

// Checks the note, the interrupted flag and the resume flag together, since all three come from
// `incomplete`, `error` and the newest turn's index.
TEST(TranscriptTurnBuild, WhyATurnDidNotFinish) {
  struct Case {
    bool incomplete;
    std::optional<std::string> error;
    std::optional<std::uint32_t> last_turn;
    std::optional<std::string> unfinished;
    bool interrupted;
    bool resume;
  };
  // Resume needs an unfinished turn whose index equals the last turn's: 3 against 3 gives true,
  // while 7 or no last turn gives false. The error text picks the note. The "interrupted:" message
  // is replaced as a whole and sets the flag, the unusable reply loses its detail "no JSON" and
  // gains a capital, and "budget spent" passes through unchanged. On a finished turn the error is
  // ignored.
  const std::vector<Case> cases = {
      {false, "ignored on a finished turn", 3, std::nullopt, false, false},
      {true, std::nullopt, 3, "Did not finish.", false, true},
      {true, std::nullopt, 7, "Did not finish.", false, false},
      {true, std::nullopt, std::nullopt, "Did not finish.", false, false},
      {true, "interrupted: the app stopped before this turn finished", 3, "Interrupted before it finished.", true, true},
      {true, "the model's reply could not be used: no JSON", 3, "Did not finish: The model's reply could not be used.",
       false, true},
      {true, "budget spent", 3, "Did not finish: budget spent", false, true},
  };
  for (const auto& c : cases) {
    Turn turn = finished_turn();
    turn.incomplete = c.incomplete;
    turn.error = c.error;
    const TranscriptTurn built = transcript_turn_build(turn, c.last_turn);
    // Failures are labelled by error text, so the three cases without an error share the label "no
    // error".
    const std::string name = c.error.value_or("no error");
    EXPECT_EQ(built.unfinished, c.unfinished) << name;
    EXPECT_EQ(built.interrupted, c.interrupted) << name;
    EXPECT_EQ(built.resume, c.resume) << name;
  }
}

// Runs calls by name through a host opened on the fixture's store, so what is stored directly with
// the store functions is what the calls read back.
class TranscriptCallTest : public ::testing::Test, protected testing::ChatFixture {
 protected:
  // The check keeps teardown from calling through a null pointer when no host was opened.
  void TearDown() override {
    if (host) host->close();
  }

  CallResult call(const Json& params) { return host->call("transcript", params, {}, {}); }
  // Gives the error text, or the answer marked "answered " when the call succeeds, so an
  // unexpected success shows up in the comparison instead of reading an error that is not there.
  std::string failure(const Json& params) {
    auto answer = call(params);
    return answer ? "answered " + answer->dump() : answer.error().full_text();
  }

  // Stores turns "t<i>" of the session, each finished and made on day i + 1.
  void store_turns(const std::string& session, std::uint32_t n) {
    SessionRecord record = stored(session);
    for (std::uint32_t i = 0; i < n; ++i) {
      Turn turn = finished_turn();
      turn.index = i;
      turn.input = "t" + std::to_string(i);
      // The day wraps after 28 to stay a valid January date: turn 27 falls on day 28 and turn 28
      // on day 1 again. With 45 turns the rows are therefore not in date order, and the pages
      // expected below follow the index.
      turn.at = Timestamp::from_civil(2030, 1, 1 + i % 28);
      auto value = turn.write_json();
      // A failed ASSERT returns from this helper only, and the calling test goes on with whatever
      // was stored so far.
      ASSERT_TRUE(value);
      ASSERT_TRUE(store::testing::put_turn(*store, session, i, *value));
    }
    // Brings the session record's count in line with the rows just written, indexes 0 to n - 1.
    // Tests that later put a turn at one of these indexes replace the row and leave the count
    // right.
    record.turn_count = n;
    ASSERT_TRUE(store::store_session_put(*store, session, record.project, *record.write_json()));
  }

  // Sums up a page by the inputs of its first and last rows, such as "t1..t2". It does not show a
  // gap in between, and the empty page is handled first because front and back need a row.
  static std::string range(const Json& rows) {
    if (rows.empty()) return "none";
    return rows.front()["input"].get<std::string>() + ".." + rows.back()["input"].get<std::string>();
  }

  // Base classes are built before members, so the fixture's own state exists by the time this
  // initialiser opens the host.
  std::shared_ptr<Host> host = open_host();
};

// The two sessions hold different numbers of turns, so the range alone tells which one answered.
TEST_F(TranscriptCallTest, PagesOfAStoredChat) {
  store_turns("other", 45);
  store_turns("first", 2);
  struct Case {
    Json params;
    std::string want;
  };
  // A missing or empty session means the chat "first", and "oth" finds "other" as the only name
  // that begins so. The default page is the newest 30 turns, 15 to 44 of 45. `before` is
  // exclusive, and 100, past the end, acts as if it were not given. With `before` 3 and `limit` 2
  // the page is turns 1 and 2. A limit given as text falls back to the default, while 0 is
  // honoured and gives no rows.
  const std::vector<Case> cases = {
      {Json::object(), "t0..t1"},
      {Json{{"session", ""}}, "t0..t1"},
      {Json{{"session", "oth"}}, "t15..t44"},
      {Json{{"session", "other"}, {"before", 15}}, "t0..t14"},
      {Json{{"session", "other"}, {"before", 100}}, "t15..t44"},
      {Json{{"session", "other"}, {"before", 3}, {"limit", 2}}, "t1..t2"},
      {Json{{"session", "other"}, {"limit", "5"}}, "t15..t44"},
      {Json{{"session", "other"}, {"limit", 0}}, "none"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.params);
    ASSERT_TRUE(answer) << c.params.dump() << ": " << answer.error();
    EXPECT_EQ(range(*answer), c.want) << c.params.dump();
  }
}

// Of the first eleven keys a plain finished turn shows seven, because images, unfinished,
// interrupted and resume are left out when empty or false. Comparing the dumped text also fixes
// the order of the keys and the absence of activity, has_trace and elapsed_ms.
TEST_F(TranscriptCallTest, AnswersTheFirstElevenKeysOfATurn) {
  store_turns("first", 1);
  auto answer = call(Json::object());
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0].dump(),
            R"({"index":0,"input":"t0","answer":"42","steered":[],"cancelled":false,"at":"2030-01-01T00:00:00Z",)"
            R"("footer":["2 tools","1.2k tokens","4.2s"]})");
}

TEST_F(TranscriptCallTest, TheUnfinishedNewestTurnCanBeResumed) {
  store_turns("first", 2);
  // Replaces both finished rows with unfinished ones, so the two differ only in index and input,
  // and being the newest is what earns turn 1 its resume key.
  for (std::uint32_t i : {0u, 1u}) {
    Turn turn = finished_turn();
    turn.index = i;
    turn.input = "t" + std::to_string(i);
    turn.incomplete = true;
    turn.images = {"shot.png"};
    ASSERT_TRUE(store::testing::put_turn(*store, "first", i, *turn.write_json()));
  }
  auto answer = call(Json::object());
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 2u);
  // A false resume is left out, not written as false, hence the test for the key itself.
  EXPECT_FALSE((*answer)[0].contains("resume"));
  EXPECT_EQ((*answer)[1]["resume"], true);
  EXPECT_EQ((*answer)[1]["unfinished"], "Did not finish.");
  // The braces build an array of one string, the form in which images are written.
  EXPECT_EQ((*answer)[1]["images"], Json{"shot.png"});
}

// The note under a stored turn that did not finish, as both reads answer it.
TEST_F(TranscriptCallTest, AStoppedTurnSaysWhyItDidNotFinish) {
  store_turns("first", 3);
  // Entry i becomes the error of turn i and the note expected in row i, so the number of entries
  // must match the three turns stored above.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"the model's reply could not be used: no JSON", "Did not finish: The model's reply could not be used."},
      {"interrupted: the app stopped before this turn finished", "Interrupted before it finished."},
      {"budget spent", "Did not finish: budget spent"},
  };
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    Turn turn = finished_turn();
    turn.index = i;
    turn.input = "t" + std::to_string(i);
    turn.incomplete = true;
    turn.error = cases[i].first;
    ASSERT_TRUE(store::testing::put_turn(*store, "first", i, *turn.write_json()));
  }
  auto listed = call(Json::object());
  ASSERT_TRUE(listed) << listed.error();
  auto read = host->call("chat_read", Json{{"session", "first"}}, {}, {});
  ASSERT_TRUE(read) << read.error();
  // The transcript call answers the list itself, while chat_read holds it under "transcript". The
  // pairs point into `listed` and `read`, which outlive the loop.
  for (const auto& [form, answer] : {std::pair{"transcript", &*listed}, std::pair{"chat_read", &(*read)["transcript"]}}) {
    ASSERT_EQ(answer->size(), cases.size()) << form;
    for (std::size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ((*answer)[i]["unfinished"], cases[i].second) << form << ": " << cases[i].first;
  }
}

TEST_F(TranscriptCallTest, Refusals) {
  store_turns("other", 1);
  // With a second session beginning "oth" the prefix is ambiguous, and it is refused with the same
  // message as an unknown name.
  put_session("other-2");
  EXPECT_EQ(failure(Json{{"session", "nobody"}}), "no session `nobody`");
  EXPECT_EQ(failure(Json{{"session", "oth"}}), "no session `oth`") << "two sessions begin so";
}

// One damaged record does not hide the conversation: it is listed as the
// placeholder that says so, among the turns that read.
TEST_F(TranscriptCallTest, AStoredTurnThatDoesNotReadIsListedAsItsPlaceholder) {
  store_turns("other", 3);
  // Overwrites the middle turn with a record that lacks its answer and time. The placeholder still
  // shows the index and input that were there, with an empty answer and the reason in
  // `unfinished`.
  ASSERT_TRUE(store::testing::put_turn(*store, "other", 1, Json{{"index", 1}, {"input", "no answer or time"}}));
  auto listed = call(Json{{"session", "other"}});
  ASSERT_TRUE(listed) << listed.error();
  auto read = host->call("chat_read", Json{{"session", "other"}}, {}, {});
  ASSERT_TRUE(read) << read.error();
  for (const auto& [form, answer] : {std::pair{"transcript", &*listed}, std::pair{"chat_read", &(*read)["transcript"]}}) {
    EXPECT_EQ(range(*answer), "t0..t2") << form;
    ASSERT_EQ(answer->size(), 3u) << form;
    const Json& damaged = (*answer)[1];
    EXPECT_EQ(damaged["index"], 1) << form;
    EXPECT_EQ(damaged["input"], "no answer or time") << form;
    EXPECT_EQ(damaged["answer"], "") << form;
    // Only the text up to the bracket is compared, since the reader's own detail follows it.
    EXPECT_THAT(damaged["unfinished"].get<std::string>(),
                ::testing::StartsWith("Did not finish: this turn's record could not be read ("))
        << form;
    EXPECT_EQ((*answer)[2]["answer"], "42") << form;
  }
}

TEST_F(TranscriptCallTest, TheChatReadAnswersTheFullFormWithTraceActivityAndPosts) {
  store_turns("other", 2);
  // Only turn 0 gets a trace, so turn 1 shows the other side: has_trace false and an empty
  // activity list.
  interact::TurnRecord record;
  record.input = "t0";
  record.events.push_back({5, runtime::event::ToolCall{"c1", "files.write", Json{{"path", "note.md"}}}});
  ASSERT_TRUE(store::store_turn_trace_put(*store, "other", 0, rec::write_value(record)));
  // The posts share one time, so only `after` can place them. A post made before any turn goes
  // under the first row, ahead of the one made after turn 0.
  const auto post = [&](std::string title, std::optional<std::uint32_t> after) {
    Post p;
    p.from = "helper";
    p.title = std::move(title);
    p.at = Timestamp::from_civil(2030, 1, 3);
    p.after = after;
    ASSERT_TRUE(store::store_event_append(*store, store::session_posts_stream("other"), *p.write_json()));
  };
  post("before any turn", std::nullopt);
  post("after the first", 0);
  post("after the second", 1);

  auto answer = host->call("chat_read", Json{{"session", "other"}}, {}, {});
  ASSERT_TRUE(answer) << answer.error();
  const Json& rows = (*answer)["transcript"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["has_trace"], true);
  // The call has no result in the trace and none in the store.
  ASSERT_EQ(rows[0]["activity"].size(), 2u);
  EXPECT_EQ(rows[0]["activity"][0]["kind"], "tool");
  EXPECT_EQ(rows[0]["activity"][1]["label"], "not run");
  // This is the stored turn's own metric; the trace record above sets no elapsed time.
  EXPECT_EQ(rows[0]["elapsed_ms"], 4250);
  ASSERT_EQ(rows[0]["posts"].size(), 2u);
  EXPECT_EQ(rows[0]["posts"][0]["title"], "before any turn");
  EXPECT_EQ(rows[0]["posts"][1]["title"], "after the first");
  EXPECT_EQ(rows[1]["has_trace"], false);
  EXPECT_EQ(rows[1]["activity"], Json::array());
  ASSERT_EQ(rows[1]["posts"].size(), 1u);
  EXPECT_EQ(rows[1]["posts"][0]["title"], "after the second");

  auto page = call(Json{{"session", "other"}});
  ASSERT_TRUE(page) << page.error();
  EXPECT_FALSE((*page)[0].contains("posts")) << "the transcript call leaves the chat read's keys out";
}


// A turn cut off by a stop: its trace names a call that never got its
// result and misses one the store recorded; the chat read shows both from
// the store, and leaves out a call of another turn.
TEST_F(TranscriptCallTest, TheChatReadRepairsATurnsActivityWithTheCallsTheStoreRecorded) {
  store_turns("other", 1);
  const SessionRecord session = stored("other");
  interact::TurnRecord record;
  record.input = "t0";
  record.events.push_back({5, runtime::event::ToolCall{"c1", "files.write", Json{{"path", "note.md"}}}});
  ASSERT_TRUE(store::store_turn_trace_put(*store, "other", 0, rec::write_value(record)));
  // The work tag ties an invocation to a session and turn. The stored path "a.md" and the ids
  // differ from those of the traced call, so the pairing of c1 with inv-1 cannot rest on either.
  const auto call = [&](std::string id, std::string action, InvocationStatus status, std::uint32_t turn,
                        std::optional<std::string> error) {
    Invocation inv = Invocation::make(std::move(action), RiskTier::read, Json{{"path", "a.md"}});
    inv.id = std::move(id);
    inv.status = status;
    inv.error = std::move(error);
    inv.work = store::session_work_tag("other", turn);
    ASSERT_TRUE(store::store_invocation_put(*store, session.project, inv));
  };
  // Completes the traced files.write call. Only the first line of the error, "disk full", becomes
  // the label.
  call("inv-1", "files.write", InvocationStatus::failed, 0, "disk full\nat step 2");
  // The trace does not know this call, so it is added as a tool and result pair under the made-up
  // id "stored-0", and this particular error text is shown as "cut short".
  call("inv-2", "files.read", InvocationStatus::failed, 0, std::string(runtime::session::kInterruptedCallError));
  // Tagged with turn 1, so it must not appear in turn 0's activity.
  call("inv-3", "files.read", InvocationStatus::ok, 1, std::nullopt);

  auto answer = host->call("chat_read", Json{{"session", "other"}}, {}, {});
  ASSERT_TRUE(answer) << answer.error();
  const Json& activity = (*answer)["transcript"][0]["activity"];
  std::vector<std::string> lines;
  for (const auto& a : activity) lines.push_back(a["kind"].get<std::string>() + " " + a["call"].get<std::string>() + " " + a["label"].get<std::string>());
  // Two lines for c1 and two for stored-0. The assertion stops the test before the fixed indexes
  // below could run past the end.
  ASSERT_EQ(lines.size(), 4u) << activity.dump();
  EXPECT_EQ(lines[1], "result c1 disk full");
  EXPECT_THAT(lines[2], ::testing::StartsWith("tool stored-0 "));
  EXPECT_EQ(lines[3], "result stored-0 cut short");
}

}  // namespace
}  // namespace qiv::ui
