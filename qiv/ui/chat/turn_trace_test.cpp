// A turn's trace view built from its record, and the trace calls (`trace`,
// `call`, `chat_trace`) through Host::call on a real store.
#include "qiv/ui/chat/turn_trace.hpp"

#include <gtest/gtest.h>

#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"
#include "qiv/ui/error_test_support.hpp"

namespace qiv::ui {
namespace {

namespace ev = runtime::event;
using orchestrate::CallStatus;

// Only the step and the number of compressed rounds vary, as these decide which calls a request
// still carried.
runtime::ContextReport report(std::uint64_t step, std::uint64_t compressed) {
  runtime::ContextReport r;
  r.step = step;
  r.role = "reason";
  r.compressed_rounds = compressed;
  r.total = 100;
  return r;
}

// `measured` false marks counts that are estimates.
model::Usage usage(std::uint32_t prompt, std::uint32_t completion, std::uint32_t cached, bool measured) {
  model::Usage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.cached_tokens = cached;
  u.measured = measured;
  return u;
}

// Three steps: a read that the second request carries and the third has
// compressed away, a write the person denied, a repeated read answered by
// the first, and a command allowed by an earlier grant that never ran.
interact::TurnRecord sample_turn(bool live) {
  interact::TurnRecord record;
  record.input = "tidy the notes";
  ev::ToolResult read;
  read.id = "c1";
  read.action = "files.read";
  read.ok = true;
  read.summary = "read a.md";
  read.invocation = "inv-a";
  read.duration_ms = 4;
  read.context_tokens = 40;
  // The order carries meaning. Approval and duplicate events hold no call id, so they belong to
  // the call before them: the denial to c2, the duplicate to c3 and the session grant to c4. For
  // c4 no ApprovalRequested comes first, which is how an earlier grant shows. No result follows c4
  // either.
  const std::vector<runtime::HarnessEvent> events = {
      ev::Step{1},
      ev::ModelCall{"reason", "mock:m", usage(10, 5, 2, true), 3, std::nullopt, 0},
      ev::ToolCall{"c1", "files.read", Json{{"path", "a.md"}}},
      read,
      ev::ToolCall{"c2", "files.write", Json{{"path", "b.md"}}},
      ev::ApprovalRequested{},
      ev::ApprovalResolved{"files.write", "files.write", runtime::ApprovalDecision::deny},
      ev::ToolCall{"c3", "files.read", Json{{"path", "a.md"}}},
      ev::Duplicate{"files.read", "read a.md"},
      ev::Step{2},
      ev::Context{report(2, 0)},
      ev::ModelCall{"reason", "mock:m", usage(1, 1, 0, false), 3, std::nullopt, 0},
      ev::ToolCall{"c4", "shell.run", Json{{"cmd", "ls"}}},
      ev::ApprovalResolved{"shell.run", "shell", runtime::ApprovalDecision::allow_session},
      ev::Step{3},
      ev::Context{report(3, 2)},
      ev::Cancelled{},
  };
  std::uint64_t at = 0;
  // The time is raised before each event is added, so the first is at 10 ms and the seventeenth at
  // 170 ms, which is also the elapsed time the trace reports.
  for (const auto& event : events) record.add({at += 10, event});
  record.cancelled = true;
  record.live = live;
  return record;
}

// Checks the totals, the four calls and the event lines of one sample. The token sums are 10 + 1
// prompt, 5 + 1 completion and 2 + 0 cached.
TEST(TurnTrace, CallsFollowTheirLaterEventsAndRequestsCountWhatTheyCarried) {
  const orchestrate::Trace trace = turn_trace(sample_turn(false));
  EXPECT_EQ(trace.input, "tidy the notes");
  EXPECT_EQ(trace.elapsed_ms, 170u);
  EXPECT_TRUE(trace.cancelled);
  EXPECT_EQ(trace.steps, 3u);
  EXPECT_EQ(trace.model_calls, 2u);
  EXPECT_EQ(trace.prompt_tokens, 11u);
  EXPECT_EQ(trace.completion_tokens, 6u);
  EXPECT_EQ(trace.cached_tokens, 2u);
  EXPECT_FALSE(trace.measured);  // one estimated call
  // Requests come from the Context events, and the sample has them for steps 2 and 3 only, hence
  // two requests for three steps.
  ASSERT_EQ(trace.requests.size(), 2u);
  EXPECT_EQ(trace.requests[1].compressed_rounds, 2u);

  ASSERT_EQ(trace.calls.size(), 4u);
  // The call is the third event, so its time is 30 ms. Its result came in step 1: the request of
  // step 2 still carried it, giving one request, and the one of step 3 had compressed it away, so
  // it left the window at 3.
  const auto& c1 = trace.calls[0];
  EXPECT_EQ(rec::write_text(c1),
            R"({"n":1,"id":"c1","action":"files.read","input":{"path":"a.md"},"step":1,"at_ms":30,"status":"ok",)"
            R"("summary":"read a.md","duration_ms":4,"invocation":"inv-a","context_tokens":40,"seen_by_requests":1,)"
            R"("left_window_at":3})");
  const auto& c2 = trace.calls[1];
  EXPECT_EQ(c2.status, CallStatus::denied);
  ASSERT_TRUE(c2.approval);
  EXPECT_FALSE(c2.approval->remembered);  // the person was asked
  EXPECT_EQ(c2.seen_by_requests, 0u);     // a denied call carries nothing
  // A repeated call takes its summary from the duplicate event, and is counted in later requests
  // like the read it repeats.
  const auto& c3 = trace.calls[2];
  EXPECT_EQ(c3.status, CallStatus::reused);
  EXPECT_EQ(c3.summary, "read a.md");
  EXPECT_EQ(c3.seen_by_requests, 1u);
  EXPECT_EQ(c3.left_window_at, 3u);
  const auto& c4 = trace.calls[3];
  EXPECT_EQ(c4.status, CallStatus::not_run);  // still running when the turn ended
  ASSERT_TRUE(c4.approval);
  EXPECT_TRUE(c4.approval->remembered);
  EXPECT_EQ(c4.approval->decision, runtime::ApprovalDecision::allow_session);

  // One line per event, at its step, naming the call it concerns.
  ASSERT_EQ(trace.entries.size(), 17u);
  std::vector<std::string> calls;
  // Writes the call number of each entry, or "-" where an entry concerns no call.
  // ApprovalRequested gives "-", while the ApprovalResolved after it gives 2.
  for (const auto& e : trace.entries) calls.push_back(e.call ? std::to_string(*e.call) : "-");
  EXPECT_EQ(calls, (std::vector<std::string>{"-", "-", "1", "1", "2", "-", "2", "3", "3", "-", "-", "-", "4", "4",
                                             "-", "-", "-"}));
  // Entry 12 is the thirteenth event, the request of c4, at 13 * 10 ms and still in step 2.
  EXPECT_EQ(trace.entries[12].step, 2u);
  EXPECT_EQ(trace.entries[12].at_ms, 130u);

  // A live turn keeps its running call running.
  EXPECT_EQ(turn_trace(sample_turn(true)).calls[3].status, CallStatus::running);
  // With no model call at all there is no estimate to spoil the total, so an empty record counts
  // as measured.
  EXPECT_TRUE(turn_trace(interact::TurnRecord{}).measured);
}

// Stores traces under the session "first", which is also the chat that `trace` and `call` answer
// for, as they take no session here.
class TraceCallsTest : public ::testing::Test, protected testing::ChatFixture {
 protected:
  void TearDown() override { host->close(); }
  CallResult call(std::string_view method, const Json& params) { return host->call(method, params, {}, {}); }
  void store_turn(std::uint32_t index, const interact::TurnRecord& record) {
    ASSERT_TRUE(store::store_turn_trace_put(*store, "first", index, rec::write_value(record)));
  }
  std::shared_ptr<Host> host = [this] {
    CallRoutes routes;
    return open_host(std::move(routes));
  }();
};

TEST_F(TraceCallsTest, StoredRunningAndMissingTurns) {
  store_turn(0, sample_turn(false));
  // Valid JSON but not a record, so the store accepts it and the reader does not; the call answers
  // null, as for a missing turn.
  ASSERT_TRUE(store::store_turn_trace_put(*store, "first", 1, Json("damaged")));
  struct Case {
    std::string method;
    Json params;
    std::string want;  // the trace's input, "null", or the error
  };
  // A turn that is missing or unreadable is null, and so is a known session without traces. Only
  // the unknown session "nope" is an error.
  const std::vector<Case> cases = {
      {"trace", {{"index", 0}}, "tidy the notes"},
      {"trace", {{"index", 4294967296}}, "tidy the notes"},  // the low 32 bits
      {"trace", {{"index", 1}}, "null"},
      {"trace", {{"index", 7}}, "null"},
      {"trace", Json::object(), "null"},  // the session holds no turn in memory
      {"chat_trace", {{"session", "first"}, {"index", 0}}, "tidy the notes"},
      {"chat_trace", {{"session", "other"}, {"index", 0}}, "null"},
      {"chat_trace", {{"session", "nope"}}, "error"},
  };
  for (const auto& c : cases) {
    const CallResult r = call(c.method, c.params);
    // The error is tested first, since an answer exists only without one, and null before the
    // input is looked up.
    const std::string got = !r ? "error" : r->is_null() ? "null" : r->at("input").get<std::string>();
    EXPECT_EQ(got, c.want) << c.method << " " << c.params.dump();
  }

  // Without an index, a running turn answers its live record.
  auto control = interact::TurnControl::make();
  // Input and event go into the control's live record, the one a trace without an index reads. The
  // call has no result yet, so it shows as running.
  control->live()->input = "now";
  control->note_event(ev::ToolCall{"c9", "files.read", Json::object()});
  RunningTurn running{"now", control->steer, control->cancel};
  running.control = control;
  host->chats().current()->set_running_turn(std::move(running));
  auto live = call("trace", Json::object());
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->at("input"), "now");
  EXPECT_EQ(live->at("calls").at(0).at("status"), "running");
  // An index reads the stored turn even while another is running.
  EXPECT_EQ(call("trace", {{"index", 0}})->at("input"), "tidy the notes");  // the store only
  // Takes the running turn off again before TearDown closes the host.
  host->chats().current()->set_running_turn(std::nullopt);
}

// The call is found by its number in the trace, and its invocation by the id "inv-a" that the
// sample's read result carries.
TEST_F(TraceCallsTest, OneCallWithItsStoredInvocationAndEntries) {
  store_turn(0, sample_turn(false));
  Invocation stored = Invocation::make("files.read", RiskTier::read, Json{{"path", "a.md"}});
  stored.id = "inv-a";
  stored.output = Json{{"text", "hello"}};
  ASSERT_TRUE(store::store_invocation_insert(*store, project.id, stored));

  auto one = call("call", {{"index", 0}, {"n", 1}});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->at("call").at("id"), "c1");
  EXPECT_EQ(one->at("invocation").at("output"), (Json{{"text", "hello"}}));
  // Of the seventeen entries only those naming call 1 come back, at 30 and 40 ms.
  EXPECT_EQ(one->at("entries").size(), 2u);  // the request and the result

  auto denied = call("call", {{"index", 0}, {"n", 2}});
  ASSERT_TRUE(denied) << denied.error();
  // The denied call never got a result, so it has no invocation id to look up, and the answer
  // holds null instead of failing.
  EXPECT_TRUE(denied->at("invocation").is_null());
  EXPECT_EQ(denied->at("call").at("status"), "denied");

  EXPECT_EQ(call("call", {{"index", 0}, {"n", 7}}).error(), "no call #7");
  // A missing `n` counts as 0, which matches nothing because calls are numbered from 1. A turn
  // without a trace, as in the next case, gives the same kind of message.
  EXPECT_EQ(call("call", {{"index", 0}}).error(), "no call #0");
  EXPECT_EQ(call("call", {{"index", 9}, {"n", 1}}).error(), "no call #1");
}

}  // namespace
}  // namespace qiv::ui
