// The one-line texts of orchestrator events, kind by kind.
#include "qiv/interact/interaction/event_line.hpp"

#include <gtest/gtest.h>

#include "qiv/core/record.hpp"
#include "qiv/interact/interaction/labels.hpp"

namespace qiv::interact {
namespace {

namespace ev = orchestrate::ev;
using orchestrate::Tone;

// Joins text and tone into one string, such as "waiting: busy | warning", so a single comparison
// checks both. An event without a line becomes "none". The tone goes through rec::write_value, so
// the expected strings hold its written name.
std::string line_of(const orchestrate::EventKind& kind) {
  auto line = orch_event_line(kind);
  return line ? line->text + " | " + std::string(rec::write_value(line->tone).get<std::string>()) : "none";
}

// Checks both sides of the limit of 80: a text of 80 stays whole, and one of 81 becomes 79
// characters plus the ellipsis. The ellipsis takes three bytes in UTF-8, so the result has 82
// bytes, which shows that the limit counts characters and not bytes.
TEST(EventLines, LongTextsAreOneLineAndCutToTheirLength) {
  const std::string objective81(81, 'a');
  EXPECT_EQ(line_of(ev::TaskCreated{"t1", "w", {}, std::nullopt, std::string(80, 'a'), {}}),
            "created: " + std::string(80, 'a') + " | normal");
  EXPECT_EQ(line_of(ev::TaskCreated{"t1", "w", {}, std::nullopt, objective81, {}}),
            "created: " + std::string(79, 'a') + "\u2026 | normal");
}

// Runs a table of events against their expected text and tone. The rows that expect "none" cover
// the types left to the catch-all template and an agent event that carries rules.
TEST(EventLines, EachKindHasItsLineAndTone) {
  orchestrate::WorkItem item;
  item.title = "Write the plan";
  // Copied before the log entry is added, so item keeps an empty log and tests the fallback word
  // "changed", while logged tests the text of the last entry.
  orchestrate::WorkItem logged = item;
  logged.log.push_back({1, "writer", "moved it to Done"});
  orchestrate::Board board;
  board.goal = "ship it";
  Post result;
  result.kind = PostKind::result;
  // A post that is not ok must change the tone to warning and leave the text as it is; message
  // keeps the default of ok and is expected to be muted.
  result.ok = false;
  Post message;
  message.kind = PostKind::message;
  ev::TaskFinished done{"t1", orchestrate::TaskState::done, "ok", std::nullopt, {}, 5};
  // The line break inside the error checks that the text is joined into one line with a space.
  ev::TaskFinished failed{"t1", orchestrate::TaskState::failed, std::nullopt, "the model\nfailed", {}, 5};
  // A state that finished_tone does not name, to reach its default tone.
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
  // The expected line is also the failure message, so a failing row can be told from the others in
  // the loop.
  for (const auto& c : cases) EXPECT_EQ(line_of(c.kind), c.line) << c.line;
}

}  // namespace
}  // namespace qiv::interact
