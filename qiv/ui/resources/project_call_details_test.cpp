// The project resource's call details: a chat turn's call, stored or
// running, and a task's call built from its agents' turn events.
#include <gtest/gtest.h>

#include "qiv/core/records/turn.hpp"
#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
namespace ev = orchestrate::ev;
using testing::json;

using ProjectArmsTest = testing::ProjectFixture;

// The chat_call service is replaced by a stub that logs its arguments, so the test can tell a
// request refused by the index checks from one the turn reader answered. Of the nine inputs, six
// must be refused and three must reach the stub.
TEST_F(ProjectArmsTest, ACallDetailChecksItsIndexesBeforeReadingTheTurn) {
  std::vector<std::pair<TurnChoice, std::uint64_t>> asked;
  resource_services(*host).chat_call = [&](store::Store&, ChatHandle&, TurnChoice turn, std::uint64_t n,
                                           std::stop_token)
      -> std::expected<std::optional<CallTrace>, UiError> {
    // Logged before anything is decided, so a lookup that ends in "no call" is recorded too.
    asked.emplace_back(turn, n);
    // The stub's answer depends on n alone: above 1 there is no call, 1 names the invocation
    // inv-1, and 0 gives a call with no invocation.
    if (n > 1) return std::nullopt;
    CallTrace call{Json{{"n", n}}, std::nullopt, std::nullopt, json(R"([{"text":"ran"}])")};
    if (n == 1) call.invocation = "inv-1";
    return call;
  };
  // The turn index has to fit 32 unsigned bits: 4294967295 is taken and 4294967296 is refused. A
  // null or absent index is allowed and means no particular turn, but n is required, so an empty
  // object fails on the call index and not on the turn index.
  const struct {
    Json input;
    std::string expected;
  } cases[] = {
      {Json{{"index", 4'294'967'296LL}, {"n", 0}}, "invalid turn index"},
      {Json{{"index", -1}, {"n", 0}}, "invalid turn index"},
      {Json{{"index", "2"}, {"n", 0}}, "invalid turn index"},
      {Json{{"n", "0"}}, "invalid call index"},
      {Json{{"n", -3}}, "invalid call index"},
      {Json::object(), "invalid call index"},
      {Json{{"index", nullptr}, {"n", 5}}, "no call #5"},
      {Json{{"index", 4'294'967'295LL}, {"n", 0}},
       R"(ok {"call":{"n":0},"invocation":null,"entries":[{"text":"ran"}]})"},
      {Json{{"n", 1}}, R"(ok {"call":{"n":1},"invocation":null,"entries":[{"text":"ran"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::call_detail, c.input)), c.expected) << c.input;
  }
  // Three entries mean the refused inputs stopped before the reader. Had 4294967296 been cut to 32
  // bits instead, it would have turned into 0 and read a real turn.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], (std::pair<TurnChoice, std::uint64_t>{std::nullopt, 5}));
  EXPECT_EQ(asked[1], (std::pair<TurnChoice, std::uint64_t>{4'294'967'295u, 0}));

  // The last input above already named inv-1 and got null, because nothing was stored under that
  // id. Storing it only now shows that the stored record, not the trace, fills the invocation
  // field.
  Invocation inv = Invocation::make("files.read", RiskTier::read, Json::object());
  inv.id = "inv-1";
  ASSERT_TRUE(store::store_invocation_insert(*store, project.id, inv));
  auto found = run(ref(ResourceKind::project), K::call_detail, Json{{"n", 1}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["invocation"], inv.to_json_value().value());
}

// A turn's trace of one tool call whose result names `invocation`.
interact::TurnRecord one_call_turn(std::string input, std::string invocation) {
  namespace event = runtime::event;
  // The step, the two text pieces and the call with its result make five events, but only the last
  // two belong to the call. That is why the stored turn's answer below has two entries.
  interact::TurnRecord record;
  record.input = std::move(input);
  record.add({1, event::Step{1}});
  record.add({2, event::ToolCall{"c1", "files.read", Json{{"path", "a"}}}});
  event::ToolResult result;
  result.id = "c1";
  result.action = "files.read";
  result.ok = true;
  result.summary = "read a";
  result.invocation = std::move(invocation);
  record.add({3, result});
  record.add({4, event::TextDelta{"Do"}});
  record.add({5, event::TextDelta{"ne"}});
  return record;
}

// Uses the real trace reader, first on stored turns picked by index, then on a running turn picked
// by leaving the index out.
TEST_F(ProjectArmsTest, ACallDetailReadsTheStoredOrTheRunningTurnsTrace) {
  auto chat = host->chats().current();
  const std::string session = chat->session_id();

  // Both turns get a trace that names its own invocation, inv-0 and inv-1. Only inv-0 is inserted
  // afterwards, so the two turns differ in nothing but whether that lookup succeeds.
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::string index = std::to_string(i);
    ASSERT_TRUE(store::testing::put_turn(*store, session, i, Turn::make(i, "turn " + index).write_json().value()));
    ASSERT_TRUE(store::store_turn_trace_put(*store, session, i,
                                            rec::write_value(one_call_turn("turn " + index, "inv-" + index))));
  }
  Invocation inv = Invocation::make("files.read", RiskTier::read, Json::object());
  inv.id = "inv-0";
  ASSERT_TRUE(store::store_invocation_insert(*store, project.id, inv));

  // Calls are counted from one here: n 1 is the turn's only call, and n 2 already lies past its
  // end.
  const Json first = answer(K::call_detail, Json{{"index", 0}, {"n", 1}});
  EXPECT_EQ(first["call"]["id"], "c1");
  EXPECT_EQ(first["call"]["status"], "ok");
  EXPECT_EQ(first["call"]["invocation"], "inv-0");
  EXPECT_EQ(first["invocation"], inv.to_json_value().value());
  ASSERT_EQ(first["entries"].size(), 2u);
  EXPECT_EQ(first["entries"][1]["kind"], "tool_result");

  // A call whose invocation is not stored answers a null one.
  const Json last = answer(K::call_detail, Json{{"index", 1}, {"n", 1}});
  EXPECT_EQ(last["call"]["invocation"], "inv-1");
  EXPECT_TRUE(last["invocation"].is_null());
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::call_detail, Json{{"index", 0}, {"n", 2}})), "no call #2");
  // A turn that does not exist is reported as a missing call, not as a bad index, since 7 is a
  // well-formed index.
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::call_detail, Json{{"index", 7}, {"n", 1}})), "no call #1");

  // While a turn runs, its live record answers, its call still running.
  auto control = interact::TurnControl::make();
  *control->live() = one_call_turn("now", "inv-live");
  auto& live_events = control->live()->events;  // up to the call itself
  // Keeps the step and the call, events 0 and 1, and cuts the result and both text pieces. With
  // the result left in, the call would count as answered and could not show as running.
  live_events.erase(live_events.begin() + 2, live_events.end());
  control->live()->live = true;
  chat->set_running_turn(RunningTurn{.input = "now", .steer = nullptr, .cancel = nullptr, .control = control});
  // No index is given, so the answer comes from the record held by the control set on the chat
  // just above.
  const Json running = answer(K::call_detail, Json{{"n", 1}});
  EXPECT_EQ(running["call"]["status"], "running");
  EXPECT_EQ(running["entries"].size(), 1u);
  chat->set_running_turn(std::nullopt);
}

// With task_call stubbed, what is left to test is the work around it: finding the task, picking
// out its events and wording the two kinds of miss.
TEST_F(ProjectArmsTest, ATaskCallIsFoundInItsTasksTrace) {
  orchestrate::TaskRecord record;
  record.id = "t1";
  record.owner = "a";
  orchestrate::testing::add_task(*orch, record);
  // Events of two tasks share one log. The stub must be handed the three of t1 and not all five.
  queue_events(3, "t1");
  queue_events(2, "t2");
  std::size_t seen = 0;
  resource_services(*host).task_call = [&](const orchestrate::TaskRecord& task, const std::vector<Json>& events,
                                    std::string_view call) -> std::expected<std::optional<CallTrace>, UiError> {
    seen = events.size();
    if (call != "c1") return std::nullopt;
    return CallTrace{Json{{"task", task.id}}, std::nullopt, std::nullopt, Json::array()};
  };
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::task_call, Json{{"task", "t9"}, {"call", "c1"}})),
            "no task `t9`");
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::task_call, Json{{"task", "t1"}, {"call", "c2"}})),
            "no call `c2` in task `t1`");
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::task_call, Json{{"task", "t1"}, {"call", "c1"}})),
            R"(ok {"call":{"task":"t1"},"invocation":null,"entries":[]})");
  // Holds the count from the latest stub call, the one for c1.
  EXPECT_EQ(seen, 3u);
}

// Runs the real task_call on emitted events, so call ids, numbering, status and the invocation's
// context all come from the log and the task's record.
TEST_F(ProjectArmsTest, ATaskCallIsBuiltFromItsAgentsTurnEvents) {
  namespace event = runtime::event;
  orchestrate::TaskRecord record;
  record.id = "t1";
  record.owner = "a";
  record.objective = "read it";
  record.state = orchestrate::TaskState::running;
  orchestrate::testing::add_task(*orch, record);
  queue_events(1, "t1");
  orch->events().emit(ev::Agent{"t1", "a", event::Step{1}});
  // Emitted ahead of t1's own c1 and with another action, so a search by call id alone would stop
  // here and answer shell.run.
  orch->events().emit(ev::Agent{"t2", "b", event::ToolCall{"c1", "shell.run", Json::object()}});
  orch->events().emit(ev::Agent{"t1", "a", event::ToolCall{"c1", "files.read", Json{{"path", "a"}}}});
  orch->events().emit(ev::Agent{"t1", "a", event::ToolCall{"c2", "files.read", Json{{"path", "b"}}}});
  // Answers c2 only. c1 stays open, which gives one finished and one unfinished call in the same
  // task.
  event::ToolResult result;
  result.id = "c2";
  result.action = "files.read";
  result.ok = true;
  result.summary = "read b";
  result.invocation = "inv-b";
  orch->events().emit(ev::Agent{"t1", "a", result});

  // Another task's call of the same id is not this task's; an open task's
  // unanswered call still runs.
  const Json first = answer(K::task_call, Json{{"task", "t1"}, {"call", "c1"}});
  EXPECT_EQ(first["call"]["action"], "files.read");
  // The step comes from the Step event emitted before the call, as the call event itself carries
  // none.
  EXPECT_EQ(first["call"]["step"], 1);
  EXPECT_EQ(first["call"]["status"], "running");
  EXPECT_EQ(first["entries"].size(), 1u);
  const Json second = answer(K::task_call, Json{{"task", "t1"}, {"call", "c2"}});
  // c2 is the second call of t1, and t2's call is not counted; otherwise this would be 3.
  EXPECT_EQ(second["call"]["n"], 2);
  EXPECT_EQ(second["call"]["summary"], "read b");
  // Its invocation is looked up where the owner's turns ran: its own context.
  EXPECT_TRUE(second["invocation"].is_null());
  // Until now no agent record existed for the owner, so there was no scope to look in. This one
  // points the owner at the context p-a.
  orchestrate::AgentRecord owner;
  owner.name = "a";
  owner.scope = "p-a";
  orchestrate::testing::add_agent(*orch, owner);
  Invocation inv = Invocation::make("files.read", RiskTier::read, Json::object());
  inv.id = "inv-b";
  // The same invocation goes first into the chat's project, where it must not be found, and then
  // into p-a, where it must. Reversing the two inserts would hide a lookup in the wrong context.
  ASSERT_TRUE(store::store_invocation_insert(*store, project.id, inv));
  EXPECT_TRUE(answer(K::task_call, Json{{"task", "t1"}, {"call", "c2"}})["invocation"].is_null());
  ASSERT_TRUE(store::store_invocation_insert(*store, "p-a", inv));
  EXPECT_EQ(answer(K::task_call, Json{{"task", "t1"}, {"call", "c2"}})["invocation"], inv.to_json_value().value());
  EXPECT_EQ(second["entries"].size(), 2u);
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::task_call, Json{{"task", "t1"}, {"call", "c9"}})),
            "no call `c9` in task `t1`");

  // No event is added here. Changing the task's state is enough to turn the unanswered c1 from
  // running to not_run, so that status is worked out on each read.
  orch->tasks().change("t1", [](auto& r) { r.state = orchestrate::TaskState::cancelled; });
  EXPECT_EQ(answer(K::task_call, Json{{"task", "t1"}, {"call", "c1"}})["call"]["status"], "not_run");
}

}  // namespace
}  // namespace qiv::ui
