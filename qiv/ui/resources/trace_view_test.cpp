/*
 * Checks how a turn's record is built from harness events and how the views read it back.
 * trace_append adds events in order, joining or trimming text as it goes; trace_view turns the
 * record into totals, numbered calls and entries; trace_call then picks one call out of that view
 * by number or id. The fixture builds one turn whose five calls end in different ways, so a change
 * to its events or their order shifts the numbers and indexes the tests expect.
 */
#include "qiv/ui/resources/trace_view.hpp"

#include <gtest/gtest.h>

namespace qiv::ui {
namespace {

namespace event = runtime::event;
using orchestrate::CallStatus;

runtime::ContextReport report(std::uint64_t step, std::uint64_t compressed_rounds) {
  runtime::ContextReport r;
  r.step = step;
  r.compressed_rounds = compressed_rounds;
  return r;
}

event::ModelCall model_call(std::uint32_t prompt, std::uint32_t completion, std::uint32_t cached, bool measured) {
  event::ModelCall call;
  call.role = "main";
  call.model = "mock:m";
  call.usage.prompt_tokens = prompt;
  call.usage.completion_tokens = completion;
  call.usage.cached_tokens = cached;
  call.usage.measured = measured;
  return call;
}

event::ToolResult result(std::string id, std::string action, bool ok) {
  event::ToolResult r;
  r.id = std::move(id);
  r.action = std::move(action);
  r.ok = ok;
  return r;
}

// Joined deltas keep the time of the first: Hel at 10 and lo at 11 become Hello at 10. A
// withdrawal trims its text from the end of the delta before it and is then recorded as an event
// itself, so the count grows to 2.
TEST(TraceView, ARunOfTextDeltasIsOneItemAndAWithdrawalCutsItsEnd) {
  interact::TurnRecord trace;
  trace_append(trace, event::TextDelta{"Hel"}, 10);
  trace_append(trace, event::TextDelta{"lo"}, 11);
  ASSERT_EQ(trace.events.size(), 1u);
  EXPECT_EQ(std::get<event::TextDelta>(trace.events[0].event).text, "Hello");
  EXPECT_EQ(trace.events[0].at_ms, 10u);

  trace_append(trace, event::TextWithdrawn{"lo"}, 12);
  ASSERT_EQ(trace.events.size(), 2u);
  EXPECT_EQ(std::get<event::TextDelta>(trace.events[0].event).text, "Hel");
  EXPECT_TRUE(std::holds_alternative<event::TextWithdrawn>(trace.events[1].event));

  // A withdrawal of everything takes the delta away; one that does not end
  // the text leaves it as it was.
  interact::TurnRecord whole;
  trace_append(whole, event::TextDelta{"ab"}, 1);
  trace_append(whole, event::TextWithdrawn{"ab"}, 2);
  ASSERT_EQ(whole.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::TextWithdrawn>(whole.events[0].event));
  interact::TurnRecord other;
  trace_append(other, event::TextDelta{"abc"}, 1);
  trace_append(other, event::TextWithdrawn{"zz"}, 2);
  ASSERT_EQ(other.events.size(), 2u);
  EXPECT_EQ(std::get<event::TextDelta>(other.events[0].event).text, "abc");
  // A delta after a withdrawal starts a new item.
  trace_append(other, event::TextDelta{"d"}, 3);
  EXPECT_EQ(other.events.size(), 3u);
}

class TurnTrace : public ::testing::Test {
 protected:
  void add(std::uint64_t at_ms, runtime::HarnessEvent e) { trace_append(trace, std::move(e), at_ms); }

  // Call c1 succeeds in step 1. In step 2, c2 is denied, c3 is allowed but gets no result, c4
  // repeats c1's read and c5 is turned away for want of approval. The approval and duplicate
  // events are built without a call id, so their place in the order matters: the duplicate must
  // land on c4, not on c1 with the same action.
  void SetUp() override {
    trace.input = "tidy the notes";
    trace.elapsed_ms = 40;
    add(0, event::Step{1});
    add(5, model_call(100, 20, 10, true));
    add(6, event::ToolCall{"c1", "files.read", Json{{"path", "a"}}});
    auto read = result("c1", "files.read", true);
    read.summary = "read a";
    read.invocation = "inv1";
    read.duration_ms = 3;
    read.context_tokens = 40;
    add(9, read);
    add(13, event::Step{2});
    add(14, event::Context{report(2, 0)});
    add(15, event::ToolCall{"c2", "shell.run", Json{{"command", "ls"}}});
    add(16, event::ApprovalRequested{});
    add(17, event::ApprovalResolved{"shell.run", "shell", runtime::ApprovalDecision::deny});
    add(18, event::ToolCall{"c3", "files.write", Json{{"path", "b"}}});
    add(19, event::ApprovalResolved{"files.write", "write", runtime::ApprovalDecision::allow_session});
    add(20, event::ToolCall{"c4", "files.read", Json{{"path", "a"}}});
    add(21, event::Duplicate{"files.read", "read a"});
    add(22, event::ToolCall{"c5", "net.get", Json{{"url", "x"}}});
    add(23, event::NeedsApproval{"net.get"});
    add(24, event::Step{3});
    add(25, event::Context{report(3, 2)});
    add(26, model_call(50, 5, 0, false));
  }

  interact::TurnRecord trace;
};

// The two model calls add up field by field: 100 + 50 prompt, 20 + 5 completion and 10 + 0 cached
// tokens. One estimated call is enough to make the whole turn unmeasured.
TEST_F(TurnTrace, TotalsCountStepsModelCallsAndTokens) {
  const auto view = trace_view(trace);
  EXPECT_EQ(view.input, "tidy the notes");
  EXPECT_EQ(view.elapsed_ms, 40u);
  EXPECT_EQ(view.steps, 3u);
  EXPECT_EQ(view.model_calls, 2u);
  EXPECT_EQ(view.prompt_tokens, 150u);
  EXPECT_EQ(view.completion_tokens, 25u);
  EXPECT_EQ(view.cached_tokens, 10u);
  EXPECT_FALSE(view.measured);  // the second call was estimated
  EXPECT_EQ(view.requests.size(), 2u);
  EXPECT_EQ(view.entries.size(), trace.events.size());
  EXPECT_TRUE(trace_view(interact::TurnRecord{}).measured);  // no model call at all
}

TEST_F(TurnTrace, CallViewsFollowResultsApprovalsAndTheContextWindow) {
  const auto view = trace_view(trace);
  ASSERT_EQ(view.calls.size(), 5u);
  // Seen by the request of step 2; left out by step 3's, which compressed
  // the rounds below 2.
  EXPECT_EQ(rec::write_text(view.calls[0]),
            R"({"n":1,"id":"c1","action":"files.read","input":{"path":"a"},"step":1,"at_ms":6,"status":"ok",)"
            R"("summary":"read a","duration_ms":3,"invocation":"inv1","context_tokens":40,"seen_by_requests":1,)"
            R"("left_window_at":3})");
  // The denied call has neither a result nor a duplicate, and no request counts as having seen it.
  EXPECT_EQ(rec::write_text(view.calls[1]),
            R"({"n":2,"id":"c2","action":"shell.run","input":{"command":"ls"},"step":2,"at_ms":15,)"
            R"("status":"denied","approval":{"class":"shell","decision":"deny","remembered":false},)"
            R"("seen_by_requests":0})");
  // Approved from an earlier grant and never run before the turn ended.
  EXPECT_EQ(view.calls[2].status, CallStatus::not_run);
  ASSERT_TRUE(view.calls[2].approval);
  EXPECT_TRUE(view.calls[2].approval->remembered);
  EXPECT_EQ(view.calls[3].status, CallStatus::reused);
  EXPECT_EQ(view.calls[3].summary, "read a");
  // c4 belongs to step 2, which is not below the 2 that step 3 compressed, so the request of step
  // 3 still sees it.
  EXPECT_EQ(view.calls[3].seen_by_requests, 1u);
  EXPECT_EQ(view.calls[4].status, CallStatus::refused);
}

TEST_F(TurnTrace, ALiveTurnKeepsItsCallsRunning) {
  // The events stay the same; the flag alone decides whether a call without an outcome reads as
  // running or as not run.
  trace.live = true;
  EXPECT_EQ(trace_view(trace).calls[2].status, CallStatus::running);
}

// Entries stand at the index of their event, while the call they name is counted from 1.
TEST_F(TurnTrace, EntriesCarryTheStepAndTheCallTheyChanged) {
  const auto view = trace_view(trace);
  const auto& step = view.entries[0];
  EXPECT_EQ(step.kind, orchestrate::EntryKind::step);
  EXPECT_EQ(step.step, 1u);
  EXPECT_EQ(step.tone, orchestrate::Tone::accent);
  EXPECT_FALSE(step.call);
  EXPECT_EQ(view.entries[2].call, 1u);  // the tool call
  EXPECT_EQ(view.entries[3].call, 1u);  // its result
  EXPECT_FALSE(view.entries[7].call);   // the approval request names no call
  EXPECT_EQ(view.entries[8].call, 2u);

  const auto first = trace_call(view, std::uint64_t{1});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->invocation, "inv1");
  EXPECT_EQ(first->call["id"], "c1");
  ASSERT_EQ(first->entries.size(), 2u);
  EXPECT_EQ(first->entries[0]["kind"], "tool_call");
  EXPECT_EQ(first->entries[1]["kind"], "tool_result");
  EXPECT_EQ(trace_call(view, "c2")->call["n"], 2);
  // The invocation id was set on c1's result; c2 was denied and has no result to take one from.
  EXPECT_FALSE(trace_call(view, "c2")->invocation);
  // The turn's calls are numbered 1 to 5, so 6 finds none, and neither does an unknown id.
  EXPECT_FALSE(trace_call(view, std::uint64_t{6}));
  EXPECT_FALSE(trace_call(view, "c9"));
}

}  // namespace
}  // namespace qiv::ui
