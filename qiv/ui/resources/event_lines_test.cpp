// The line table of orchestrator events and the feed texts built on it.
#include "qiv/ui/resources/event_lines.hpp"

#include <gtest/gtest.h>

#include "qiv/interact/interaction/labels.hpp"
#include "qiv/interact/turn/trace_lines.hpp"

namespace qiv::ui {
namespace {

namespace ev = orchestrate::ev;
using orchestrate::Tone;

// Flattens the optional line into one string so a table row can compare text and tone together: a
// resumed task gives "continues | normal", a kind with no line gives "none". The tone goes through
// the record writer, so the written name is what the tests compare.
std::string line_of(const orchestrate::EventKind& kind) {
  auto line = orch_event_line(kind);
  return line ? line->text + " | " + std::string(rec::write_value(line->tone).get<std::string>()) : "none";
}

// The limit of 80 counts the ellipsis. An objective of 80 letters passes whole, while one of 81
// keeps 79 letters and gains U+2026, which makes 80 characters again. The "created: " prefix
// stands outside that count.
TEST(EventLines, LongTextsAreOneLineAndCutToTheirLength) {
  const std::string objective81(81, 'a');
  EXPECT_EQ(line_of(ev::TaskCreated{"t1", "w", {}, std::nullopt, std::string(80, 'a'), {}}),
            "created: " + std::string(80, 'a') + " | normal");
  EXPECT_EQ(line_of(ev::TaskCreated{"t1", "w", {}, std::nullopt, objective81, {}}),
            "created: " + std::string(79, 'a') + "\u2026 | normal");
}

// Each row pairs an event with the exact text and tone, so a changed wording fails here.
TEST(EventLines, EachKindHasItsLineAndTone) {
  orchestrate::WorkItem item;
  item.title = "Write the plan";
  // The copy differs from the plain item by one log entry. With an empty log the line says
  // "changed", and with an entry it takes that entry's text, as in "writer moved it to Done: Write
  // the plan".
  orchestrate::WorkItem logged = item;
  logged.log.push_back({1, "writer", "moved it to Done"});
  orchestrate::Board board;
  board.goal = "ship it";
  Post result;
  result.kind = PostKind::result;
  // A result that is not ok still gets the "posted the result" text, but its tone becomes warning.
  result.ok = false;
  Post message;
  message.kind = PostKind::message;
  ev::TaskFinished done{"t1", orchestrate::TaskState::done, "ok", std::nullopt, {}, 5};
  // The newline inside the error checks that an error is put on one line too: "the model\nfailed"
  // must come out as "the model failed".
  ev::TaskFinished failed{"t1", orchestrate::TaskState::failed, std::nullopt, "the model\nfailed", {}, 5};
  ev::TaskFinished waiting{"t1", orchestrate::TaskState::waiting, std::nullopt, std::nullopt, {}, 5};
  const struct {
    orchestrate::EventKind kind;
    std::string line;
  } cases[] = {
      {ev::Automation{"a1", std::nullopt}, "none"},
      {ev::AgentSpawned{"w", std::nullopt, "mock:m"}, "none"},
      {ev::AgentState{"w", orchestrate::AgentState::idle}, "none"},
      {ev::TaskCreated{"t1", "w", {}, std::nullopt, "draft\n  the plan", {}}, "created: draft the plan | normal"},
      {ev::TaskQueued{"t1", "busy"}, "waiting: busy | warning"},
      {ev::TaskStarted{"t1", "w", 2, "mock:m", 300}, "started (attempt 2) on mock:m with a 300-token brief | normal"},
      {ev::Delegated{"lead", "t0", "w", "t1"}, "delegated t1 to w | accent"},
      {ev::TaskWaiting{"t1", {"t2", "t3"}}, "waiting for t2, t3 | warning"},
      {ev::TaskResumed{"t1"}, "continues | normal"},
      {ev::Asked{"t1", "w", "q1", "write a.md?"}, "waiting for your answer: write a.md? | warning"},
      {ev::Answered{"t1", "q1", runtime::ApprovalDecision::deny}, "you declined it | normal"},
      {ev::Answered{"t1", "q1", runtime::ApprovalDecision::allow_always}, "you allowed it | normal"},
      {ev::Message{"lead", "w", std::nullopt, "hi", false, std::nullopt}, "message lead \u2192 w: hi | normal"},
      {ev::RulesApplied{"t1", {{"style", 3, "r1"}, {"tone", 1, "r2"}}, 4},
       "rules: style@3:r1, tone@1:r2 (4 held back) | muted"},
      {ev::Agent{"t1", "w", runtime::event::Rules{}}, "none"},
      {ev::ArtifactProduced{"t1", "w", {"x", "notes.md", "text"}}, "produced notes.md (text) | success"},
      {ev::TaskRetry{"t1", 2, "timed out", 100}, "retry 2: timed out | warning"},
      {ev::BudgetExceeded{"t1", "tokens"}, "budget exceeded: tokens | error"},
      {done, "done | success"},
      {failed, "failed: the model failed | error"},
      {waiting, "waiting | warning"},
      {ev::Scheduled{"s1", "w", "check mail", "every day at 09:00"}, "w runs every day at 09:00: check mail | accent"},
      {ev::Work{item, "user"}, "you changed: Write the plan | normal"},
      {ev::Work{logged, "writer"}, "writer moved it to Done: Write the plan | normal"},
      {ev::WorkRemoved{"w1", "Old"}, "removed from the board: Old | muted"},
      {ev::Board{board, "user"}, "you keeps the board \"ship it\" | normal"},
      {ev::BoardRemoved{"b1", "ship it"}, "removed the board \"ship it\" | muted"},
      {ev::Posted{"c1", "t1", result}, "posted the result in the chat that asked for it | warning"},
      {ev::Posted{"c1", "t1", message}, "answered in the chat | muted"},
      {ev::ScheduleChanged{"s1", "w", "daily", true}, "w's schedule (daily) paused | muted"},
      {ev::ScheduleChanged{"s1", "w", "daily", false}, "w runs daily | muted"},
      {ev::Group{"g"}, "none"},
      {ev::Unscheduled{"s1", "w", "daily"}, "w no longer runs daily | muted"},
  };
  // The expected line doubles as the failure message, which tells the rows apart in a loop that
  // has no names for them.
  for (const auto& c : cases) EXPECT_EQ(line_of(c.kind), c.line) << c.line;
}

TEST(EventLines, AnAgentEventShowsItsCallSummaryAndActivity) {
  // The expected text is built from the summary formatter itself and not written out, so a new
  // wording for calls changes both sides together and the test keeps checking just the way they
  // are joined.
  const runtime::HarnessEvent call = runtime::event::ToolCall{"c1", "files.read", Json{{"path", "a.md"}}};
  const interact::TraceLine summary = interact::format_call_summary_line(call);
  const auto line = orch_event_line(ev::Agent{"t1", "w", call});
  ASSERT_TRUE(line);
  // An absent detail and an empty one are treated alike: no separator is added. Otherwise a middle
  // dot joins the text to the detail, which is shortened to 100.
  EXPECT_EQ(line->text, summary.detail && !summary.detail->empty()
                            ? summary.text + " \u00b7 " + interact::shorten(*summary.detail, 100)
                            : summary.text);
  EXPECT_EQ(line->tone, summary.tone);

  // orch_feed_text takes JSON, so the event is first written as a record. This also checks that
  // the writer and the feed text agree on the shape.
  orchestrate::OrchEvent event{.seq = 4, .at_ms = 9, .project = "p", .kind = ev::Agent{"t1", "w", call}};
  const FeedText text = orch_feed_text(orchestrate::write_orch_event(event).value());
  EXPECT_EQ(text.line, line->text);
  EXPECT_EQ(text.tone, rec::write_value(line->tone));
  EXPECT_FALSE(text.activity.is_null());

  // An idle state has neither a line nor an activity, and the three fields are then null. An
  // unknown type also gives a null line instead of an error.
  event.kind = ev::AgentState{"w", orchestrate::AgentState::idle};
  const FeedText none = orch_feed_text(orchestrate::write_orch_event(event).value());
  EXPECT_TRUE(none.line.is_null());
  EXPECT_TRUE(none.tone.is_null());
  EXPECT_TRUE(none.activity.is_null());
  EXPECT_TRUE(orch_feed_text(Json{{"type", "no_such_kind"}}).line.is_null());
}

}  // namespace
}  // namespace qiv::ui
