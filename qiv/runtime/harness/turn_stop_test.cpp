// Stopping a turn at each of its waits: the wait ends at once, the turn
// takes its stop exit, and the events and stored records end where the
// rules say. Dropping a turn abandons it with nothing further stored or
// emitted.
#include <gtest/gtest.h>

#include <thread>

#include "qiv/runtime/harness/turn_test_support.hpp"
#include "qiv/store/invocations.hpp"

namespace qiv::runtime::harness {
namespace {

using qiv::runtime::testing::ScriptedAsker;
using qiv::runtime::testing::TestAdapter;
using testing::ScriptedClient;
using testing::Signal;
using testing::StoppedOnlyClock;
using testing::TurnFixture;
using Tags = std::vector<std::string>;

constexpr std::string_view kStopWork =
    "Look into the failing build of the project and fix whatever is broken in the tests and the scripts";

// Runs the turn on a thread of its own; `stop` is called once `reached`
// says the turn waits where the test wants it.
std::optional<TurnResult> run_and_stop(TurnFixture& t, const HarnessSetup& s, Signal& reached,
                                       const std::function<void()>& stop, std::stop_token drop = {}) {
  // Two layers of optional: the outer one tells whether the thread stored anything, the inner one
  // is the turn's own answer, empty when the turn was dropped.
  std::optional<std::optional<TurnResult>> result;
  std::thread turn([&] { result = t.run(kStopWork, s, drop); });
  const bool waited = reached.wait();
  // EXPECT rather than ASSERT, so that the stop and the join below still happen after a failed
  // wait. Leaving here with the thread unjoined would end the whole test process.
  EXPECT_TRUE(waited) << "the turn never reached its wait";
  stop();
  // The join comes before `result` is read: the other thread writes it without a lock, and the
  // join is what makes that write visible here.
  turn.join();
  return result ? *result : std::nullopt;
}

// One scope for a cancel and one for an interrupt, kept by the test so that it can trip either
// while the turn runs. The setup shares the same objects through the pointers.
struct Scopes {
  std::shared_ptr<CancelScope> cancel = CancelScope::make();
  std::shared_ptr<CancelScope> interrupt = CancelScope::make();
  HarnessSetup apply(HarnessSetup s) const {
    return std::move(s).with_cancel_handle(cancel).with_interrupt_handle(interrupt);
  }
};

// Checks what the stop exits have in common. The first line tells three outcomes apart, a dropped
// turn (empty optional), an error and a result, and guards the dereferences after it. A cancel and
// an interrupt both set `stopped`; `interrupted` is what separates them.
void expect_stopped(const std::optional<TurnResult>& result, bool interrupted) {
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "dropped");
  EXPECT_TRUE((*result)->stopped);
  EXPECT_EQ((*result)->interrupted, interrupted);
  EXPECT_TRUE((*result)->answer.empty());
}

// An adapter whose two actions react differently to a stop: the read sets `running` and holds
// until its call's stop token fires, the write sets `running` and returns its output without
// looking at the token. `running` is captured by reference, so the caller's Signal must outlive
// the adapter.
std::shared_ptr<TestAdapter> blocking_reads(Signal& running) {
  return std::make_shared<TestAdapter>(
      "files",
      std::vector{ActionDescriptor::make("files.read", "read a file", RiskTier::read),
                  ActionDescriptor::make("files.write", "write a file", RiskTier::mutate)},
      [&running](std::string_view action, const Json&, const CallContext& cx) -> ToolResult {
        if (action == "files.read") {
          testing::block_until_stopped(running, cx.stop);
          return std::unexpected(ToolError::tool("stopped"));
        }
        running.set();
        // A change runs to its end: it waits for nothing but the test's go.
        ToolOutput out;
        out.value = Json::object({{"written", true}});
        return out;
      });
}

// The scope is tripped before the run, so no second thread is needed. The client's script is empty
// because no request is expected.
TEST(TurnStop, CancelBeforeTheTurnStarts) {
  TurnFixture t;
  Scopes scopes;
  scopes.cancel->cancel();
  auto client = std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Step>{});
  t.client = client;
  HarnessSetup s = scopes.apply(t.setup());
  // With the planner on, the tags also show that the stop is seen ahead of "context", which
  // DuringThePlanCall finds logged before its plan call.
  s.planner = true;
  auto result = t.run(kStopWork, s);
  expect_stopped(result, false);
  EXPECT_EQ((*result)->steps, 0U);
  EXPECT_EQ(t.log.tags(), (Tags{"classified", "cancelled"}));
  EXPECT_TRUE(client->requests().empty());
  EXPECT_EQ(t.research->store_count(), 2);  // the goal at the start, then the stop
}

// Covers the three ways the scopes can be tripped. When both are, the cancel wins: the last tag is
// "cancelled" and the result is not marked interrupted.
TEST(TurnStop, StopEventTellsInterruptFromCancel) {
  struct Case {
    bool cancel;
    bool interrupt;
    std::string_view last;
    bool interrupted;
  };
  for (const Case& c : {Case{false, true, "interrupted", true}, Case{true, true, "cancelled", false},
                        Case{true, false, "cancelled", false}}) {
    TurnFixture t;
    Scopes scopes;
    if (c.cancel) scopes.cancel->cancel();
    if (c.interrupt) scopes.interrupt->cancel();
    t.client = std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Step>{});
    auto result = t.run(kStopWork, scopes.apply(t.setup()));
    expect_stopped(result, c.interrupted);
    EXPECT_EQ(t.log.tags().back(), c.last);
  }
}

// The client's one scripted step blocks, and its `blocked` signal is the moment to cancel. The
// step still counts as taken, while no "model_call" tag appears, since the call brought no reply.
// The store count of 2 is the start and the stop, as in the test of a cancel before the start.
TEST(TurnStop, DuringTheModelCall) {
  TurnFixture t;
  Scopes scopes;
  auto client = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::block()});
  t.client = client;
  auto result = run_and_stop(t, scopes.apply(t.setup()), client->blocked, [&] { scopes.cancel->cancel(); });
  expect_stopped(result, false);
  EXPECT_EQ(t.log.tags(), (Tags{"classified", "step", "context", "cancelled"}));
  EXPECT_EQ((*result)->steps, 1U);
  EXPECT_EQ(t.research->store_count(), 2);
}

TEST(TurnStop, DuringTheBackOffOfARetry) {
  TurnFixture t;
  Scopes scopes;
  auto clock = std::make_shared<StoppedOnlyClock>();
  // The call fails with a 503 after it has streamed "partial ". The expected tags follow from
  // that: the delta, its withdrawal, the notice of the retry, and then the sleep on the clock,
  // where the interrupt arrives.
  t.client = std::make_shared<ScriptedClient>(
      std::vector{ScriptedClient::error(model::returned_error("test", 503, "busy"), {"partial "})});
  HarnessSetup s = scopes.apply(t.setup());
  s.clock = clock;
  auto result = run_and_stop(t, s, clock->sleeping, [&] { scopes.interrupt->cancel(); });
  expect_stopped(result, true);
  EXPECT_EQ(t.log.tags(),
            (Tags{"classified", "step", "context", "text_delta", "text_withdrawn", "retry", "interrupted"}));
}

TEST(TurnStop, DuringThePlanCall) {
  TurnFixture t;
  Scopes scopes;
  auto aux = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::block()});
  auto main = std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Step>{});
  // The setup is made by hand here to give the plan call a client of its own. The auxiliary client
  // blocks, and the main one must see no request. The tags hold no "step", as planning comes
  // before the first one.
  HarnessSetup s = scopes.apply(HarnessSetup::make(aux, main, model::MapEnvironment{}));
  s.session_id = "chat-1";
  s.planner = true;
  auto result = run_and_stop(t, s, aux->blocked, [&] { scopes.cancel->cancel(); });
  expect_stopped(result, false);
  EXPECT_EQ(t.log.tags(), (Tags{"classified", "context", "cancelled"}));
  EXPECT_TRUE(main->requests().empty());
}

// A mutating action without prior approval makes the turn ask. The stop is sent from the moment
// the asker is asked, and the tags end without a "tool_result", so the write was not reported as
// run.
TEST(TurnStop, DuringTheApprovalWait) {
  TurnFixture t;
  Scopes scopes;
  t.add(std::make_shared<TestAdapter>(
      "files", std::vector{ActionDescriptor::make("files.write", "write a file", RiskTier::mutate)}));
  auto asker = std::make_shared<ScriptedAsker>();  // no answer: waits until withdrawn
  Signal asked;
  // Set before the asker waits for its answer, which tells the test's thread that the approval is
  // now pending.
  asker->before_answer = [&] { asked.set(); };
  t.client = std::make_shared<ScriptedClient>(
      std::vector{ScriptedClient::reply("", {testing::call("c1", "files.write", {{"path", "a.md"}})})});
  HarnessSetup s = scopes.apply(t.setup());
  s.approval_route = std::make_shared<Approvals>(asker);
  auto result = run_and_stop(t, s, asked, [&] { scopes.cancel->cancel(); });
  expect_stopped(result, false);
  EXPECT_EQ(t.log.tags(),
            (Tags{"classified", "step", "context", "model_call", "tool_call", "approval_requested", "cancelled"}));
}

// One reply asks for two reads. Whichever starts first sets the signal, yet both "tool_call" tags
// are expected, with no "tool_result" after them. The loop runs the same batch once with each
// scope, and the last tag is the one thing that differs.
TEST(TurnStop, DuringABatchOfReads) {
  for (bool interrupt : {false, true}) {
    TurnFixture t;
    Scopes scopes;
    Signal running;
    t.add(blocking_reads(running));
    t.client = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::reply(
        "", {testing::call("c1", "files.read", {{"path", "a"}}), testing::call("c2", "files.read", {{"path", "b"}})})});
    auto result = run_and_stop(t, scopes.apply(t.setup()), running,
                               [&] { (interrupt ? scopes.interrupt : scopes.cancel)->cancel(); });
    expect_stopped(result, interrupt);
    EXPECT_EQ(t.log.tags(), (Tags{"classified", "step", "context", "model_call", "tool_call", "tool_call",
                                  interrupt ? "interrupted" : "cancelled"}));
  }
}

TEST(TurnStop, AnInterruptLetsAChangeFinishThenStops) {
  TurnFixture t;
  Scopes scopes;
  Signal running;
  t.add(blocking_reads(running));
  // The interrupt comes while the change's call is being made.
  t.log.on_event = [&](const HarnessEvent& e) {
    // The handler trips the scope from inside the event, so the interrupt is already set when the
    // write goes on. This fixes the timing without a second thread, and nothing here waits on
    // `running`.
    if (std::holds_alternative<event::ToolCall>(e)) scopes.interrupt->cancel();
  };
  t.client = std::make_shared<ScriptedClient>(
      std::vector{ScriptedClient::reply("", {testing::call("c1", "files.write", {{"path", "a.md"}})})});
  HarnessSetup s = scopes.apply(t.setup());
  // Without this the write would stop to ask for approval, and the interrupt would be met at that
  // wait instead of during the change.
  s.changes_preapproved = true;
  auto result = t.run(kStopWork, s);
  expect_stopped(result, true);
  EXPECT_EQ(t.log.tags(),
            (Tags{"classified", "step", "context", "model_call", "tool_call", "tool_result", "interrupted"}));
  // The finished change must also be on record as ok: a stop must not hide that the file was
  // written.
  ASSERT_EQ(t.invocations().size(), 1U);
  EXPECT_EQ(t.invocations()[0].status, InvocationStatus::ok);
}

TEST(TurnStop, DuringTheClosingCall) {
  TurnFixture t;
  Scopes scopes;
  auto client = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::block()});
  t.client = client;
  HarnessSetup s = scopes.apply(t.setup());
  // With no steps allowed the turn goes straight to its closing call, so the blocked request is
  // that one and the tags hold no "step".
  s.max_steps = 0;
  auto result = run_and_stop(t, s, client->blocked, [&] { scopes.cancel->cancel(); });
  expect_stopped(result, false);
  EXPECT_EQ(t.log.tags(), (Tags{"classified", "context", "cancelled"}));
  EXPECT_EQ(t.research->store_count(), 1);  // the research state is not stored on this path
}

TEST(TurnStop, DuringTheCriticCall) {
  TurnFixture t;
  Scopes scopes;
  // The script leads the turn to its third request: a tool call, then a draft answer, then the
  // critic, which blocks. The order matters, as the client hands out its steps in turn.
  auto client = std::make_shared<ScriptedClient>(std::vector{
      ScriptedClient::reply("", {testing::call("c1", "web.fetch", {{"url", "x"}})}),
      ScriptedClient::reply("The total is 12."),  // ungrounded after two steps
      ScriptedClient::block(),                    // the critic
  });
  t.client = client;
  auto result = run_and_stop(t, scopes.apply(t.setup()), client->blocked, [&] { scopes.cancel->cancel(); });
  expect_stopped(result, false);
  const Tags tags = t.log.tags();
  // The last four tags are compared, since the steps before them are not the point here. This
  // "model_call" belongs to the draft; the critic's call was cut off and leaves none.
  EXPECT_EQ(Tags(tags.end() - 4, tags.end()), (Tags{"model_call", "self_check", "context", "cancelled"}));
  EXPECT_EQ(t.research->store_count(), 1);
  EXPECT_TRUE(t.log.all<event::Answer>().empty());
}

// The drop goes through a stop token of its own, and neither scope is tripped. Compared with
// DuringTheModelCall the closing "cancelled" tag is missing, the store count stays at 1 instead of
// 2, and the caller gets an empty optional rather than a stopped result.
TEST(TurnStop, DroppingAbandonsTheTurnWhereItStands) {
  TurnFixture t;
  Scopes scopes;
  std::stop_source drop;
  auto client = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::block()});
  t.client = client;
  auto result = run_and_stop(
      t, scopes.apply(t.setup()), client->blocked, [&] { drop.request_stop(); }, drop.get_token());
  EXPECT_FALSE(result);
  EXPECT_EQ(t.log.tags(), (Tags{"classified", "step", "context"}));
  EXPECT_EQ(t.research->store_count(), 1);
}

// Here the critic does reply, unlike in DuringTheCriticCall, so a complete text is at hand when
// the stop is noticed. The turn must still end as cancelled and emit no answer event.
TEST(TurnStop, AStopSeenAfterACompletedCriticCallIsNotAnAnswer) {
  TurnFixture t;
  Scopes scopes;
  auto client = std::make_shared<ScriptedClient>(std::vector{
      ScriptedClient::reply("", {testing::call("c1", "web.fetch", {{"url", "x"}})}),
      ScriptedClient::reply("The total is 12."),
      ScriptedClient::reply("The total is probably 12 (unknown)."),
  });
  t.client = client;
  // The person stops the turn while the critic's reply comes in.
  t.log.on_event = [&](const HarnessEvent& e) {
    // The role is checked because the two earlier requests emit model-call events too; reacting to
    // those would stop the turn before it reached the critic.
    if (auto* m = std::get_if<event::ModelCall>(&e); m && m->role == "critic") scopes.cancel->cancel();
  };
  auto result = t.run(kStopWork, scopes.apply(t.setup()));
  expect_stopped(result, false);
  EXPECT_EQ(t.log.tags().back(), "cancelled");
  EXPECT_TRUE(t.log.all<event::Answer>().empty());
}

}  // namespace
}  // namespace qiv::runtime::harness
