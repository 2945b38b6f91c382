/*
 * Drives run_planned_calls through a real engine and store, with stub tools whose outcome is
 * chosen by the action name and the input. The fixture holds the metrics, books and conversation
 * that the step writes to, along with a sink that collects its events, and the tests compare these
 * after each run. Where timing matters, gated tools let a test decide when a call may finish while
 * the step runs on a second thread. Such tests wait for the run to end before they read the
 * fixture's fields.
 */
#include "qiv/runtime/harness/tool_results.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qiv/core/oneshot.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/core/canonical_json.hpp"
#include "qiv/runtime/harness/harness_test_support.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/log_capture.hpp"

namespace qiv::runtime::harness {
namespace {

using ::testing::ElementsAre;
using testing::descriptor;
using testing::Gates;
using testing::StubAdapter;

// A client that only answers whether pictures may be sent to it.
class PictureClient final : public model::ModelClient {
 public:
  explicit PictureClient(bool accepts) : accepts_(accepts) {}
  model::ReplyResult ask(std::string_view, model::Messages, model::Tools, std::stop_token) const override {
    return model::ModelReply{};
  }
  bool accepts_pictures() const override { return accepts_; }
  std::string label() const override { return "p"; }
  std::string spec() const override { return "p:p"; }

 private:
  bool accepts_;
};

// Builds a call that runs without waiting: `pre_approved` is set, so even a mutate action is
// carried out unless the test clears it. The id is "call-" plus the action, which lets a test tell
// results apart, and the key is the digest of action and input, so two inputs give separate
// tallies.
PlannedCall planned(std::string action, Json input = Json::object(), RiskTier risk = RiskTier::read) {
  PlannedCall p;
  p.call = Call{"call-" + action, action, input};
  p.key = call_digest(action, input);
  p.risk = risk;
  p.pre_approved = true;
  return p;
}

// Shared state for one test. `cx` points into the fixture, at its engine and its sink, and the
// books last across several run() calls, which lets a test follow a failure with a success.
class ToolResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto answer = [](std::string_view action, const Json& input, const CallContext&) -> ToolResult {
      // An input with a "fail" entry turns the call into a tool error with that text; other inputs
      // succeed.
      if (input.contains("fail")) return std::unexpected(ToolError::tool(input["fail"].get<std::string>()));
      ToolOutput out;
      out.value = Json::object({{"path", "a.txt"}, {"lines", 3}});
      if (action == "x.shot") out.pictures.push_back({"image/png", std::make_shared<std::vector<std::uint8_t>>(4, 1)});
      if (action == "x.write") {
        ProducedItem now;
        now.name = "a.txt";
        now.content = "new";
        now.path = "docs/a.txt";
        // The second item is a copy with the same path, so only the `before` flag tells the new
        // contents from the old.
        ProducedItem was = now;
        was.content = "old";
        was.before = true;
        out.produced = {now, was};
      }
      return out;
    };
    EXPECT_THAT(fx.engine->try_register_adapter(std::make_shared<StubAdapter>(
        "x",
        std::vector<ActionDescriptor>{descriptor("x.read", RiskTier::read), descriptor("x.shot", RiskTier::observe),
                                      descriptor("x.write", RiskTier::mutate)},
        answer)), qiv::testing::HasValue());
    // The actions t.1, t.2 and t.3 run through `gates`, so a test can hold each one and release it
    // by its number.
    std::vector<ActionDescriptor> gated;
    for (const char* w : {"1", "2", "3"}) gated.push_back(descriptor(std::string("t.") + w, RiskTier::read));
    EXPECT_THAT(fx.engine->try_register_adapter(testing::gated_adapter(gates, gated)), qiv::testing::HasValue());
    cx.engine = fx.engine.get();
    cx.project = "p";
    cx.strong_client = std::make_shared<PictureClient>(true);
    cx.events = &sink;
  }

  // Takes the vector by value because the step empties the one it is given; the caller's list
  // stays intact unless it is moved in.
  std::expected<ToolRunEnd, RuntimeError> run(std::vector<PlannedCall> calls) {
    return run_planned_calls(cx, calls, metrics, books, conversation);
  }
  std::vector<event::ToolResult> results() const {
    std::vector<event::ToolResult> out;
    for (const auto& e : events)
      if (auto* r = std::get_if<event::ToolResult>(&e)) out.push_back(*r);
    return out;
  }
  // Counts rows straight from the database file, so the check does not depend on the store's own
  // reading code.
  std::size_t stored_cards() {
    return std::stoul(store::testing::RawDb(fx.store->root() / "meta.db").scalar("SELECT count(*) FROM evidence_cards"));
  }

  testing::StoreFixture fx;
  std::shared_ptr<Gates> gates = std::make_shared<Gates>();
  ToolRunContext cx;
  Metrics metrics = Metrics::start();
  ToolBookkeeping books;
  std::vector<ChatMessage> conversation;
  std::vector<HarnessEvent> events;
  // Captures `this` and appends to `events`, on whichever thread the step calls it from.
  EventSink sink = [this](HarnessEvent e) { events.push_back(std::move(e)); };
};

TEST_F(ToolResultsTest, OutcomesArePresentedInCallOrder) {
  OneShot<std::expected<ToolRunEnd, RuntimeError>> done;
  std::vector<PlannedCall> calls = {planned("t.1"), planned("t.2"), planned("t.3")};
  // The thread works on `calls` and `done` by reference. Both are declared before it, so they are
  // destroyed after it.
  Thread runner = spawn("test-run", [&](std::stop_token) { done.set(run(std::move(calls))); });
  // Waiting for each end before opening the next gate fixes the finishing order at 3, 1, 2, while
  // the results must still read 1, 2, 3.
  for (const char* w : {"3", "1", "2"}) {
    gates->open(w);
    gates->await(std::string("end ") + w);
  }
  // Also the point after which the events, books and conversation written by the runner may be
  // read here.
  ASSERT_TRUE(done.wait({}).value().has_value());
  const auto r = results();
  ASSERT_EQ(r.size(), 3U);
  EXPECT_EQ(r[0].id, "call-t.1");
  EXPECT_EQ(r[1].id, "call-t.2");
  EXPECT_EQ(r[2].id, "call-t.3");
  ASSERT_EQ(conversation.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(conversation[i].role, ChatRole::tool);
    EXPECT_EQ(conversation[i].tool_call_id, r[i].id);
    // The message opens with the first eight characters of the invocation id, then the action's
    // name.
    EXPECT_TRUE(conversation[i].content.starts_with("[inv:" + r[i].invocation.substr(0, 8) + "] t."));
    EXPECT_EQ(r[i].context_tokens, estimate_tokens(conversation[i].content) + 4);
  }
  EXPECT_EQ(books.invocation_ids.size(), 3U);
  EXPECT_EQ(metrics.tool_calls, 3U);
  EXPECT_EQ(metrics.cards_created, 3U);
  EXPECT_EQ(stored_cards(), 3U);
}

// A stopped run presents no outcome, yet the turn keeps its calls'
// invocations: what one of them did outside is still the turn's to tell.
TEST_F(ToolResultsTest, AStoppedRunPresentsNothingButKeepsItsCallsInvocations) {
  cx.signals = TurnSignals{CancelScope::make(), CancelScope::make()};
  OneShot<std::expected<ToolRunEnd, RuntimeError>> done;
  std::vector<PlannedCall> calls = {planned("t.1"), planned("t.2")};
  Thread runner = spawn("test-run", [&](std::stop_token) { done.set(run(std::move(calls))); });
  // Waiting for the second call to start before cancelling makes sure both calls have begun. The
  // first then finishes and the second is still held at its gate, so the batch stops with one call
  // of each sort, and both must be booked.
  gates->await("start 2");
  gates->open("1");
  gates->await("end 1");
  cx.signals.cancel->cancel();
  const auto ended = done.wait({}).value();
  ASSERT_TRUE(ended.has_value()) << ended.error().message();
  EXPECT_EQ(*ended, ToolRunEnd::cancelled);
  runner.join();
  EXPECT_TRUE(results().empty());
  EXPECT_TRUE(conversation.empty());
  auto rows = store::store_invocation_list(*fx.store, "p");
  ASSERT_TRUE(rows.has_value());
  // Looks ids up by action, so the check on call order does not lean on the order in which the
  // store lists its rows.
  std::map<std::string, std::string> id_of;
  for (const auto& inv : *rows) id_of[inv.action] = inv.id;
  ASSERT_EQ(id_of.size(), 2U);
  EXPECT_THAT(books.invocation_ids, ElementsAre(id_of["t.1"], id_of["t.2"]));
}

TEST_F(ToolResultsTest, FailuresAreTalliedPerDigestUntilTheCallWorks) {
  // Longer than the 160 characters the log line keeps, which shows that the event carries the
  // error text uncut.
  PlannedCall failing = planned("x.read", Json::object({{"fail", std::string(300, 'e')}}));
  failing.retry = true;
  ASSERT_EQ(run({failing}), ToolRunEnd::done);
  auto r = results();
  ASSERT_EQ(r.size(), 1U);
  EXPECT_FALSE(r[0].ok);
  ASSERT_TRUE(r[0].error.has_value());
  EXPECT_EQ(*r[0].error, "tool error: " + std::string(300, 'e'));
  EXPECT_EQ(books.failures_by_digest[failing.key], 1U);
  EXPECT_EQ(books.retry_failures, 1U);
  EXPECT_TRUE(conversation[0].content.find("failed: tool error:") != std::string::npos);

  // The same call succeeding under the same digest clears its tally.
  PlannedCall working = planned("x.read");
  // Without the "fail" entry the input, and with it the digest, would differ. Borrowing the failed
  // call's key makes this success land on the same tally, taking it from 1 to gone.
  working.key = failing.key;
  working.counts_as_check = true;
  // The mark was unset until now, so it becomes exactly 7.
  working.seq = 7;
  ASSERT_EQ(run({working}), ToolRunEnd::done);
  EXPECT_FALSE(books.failures_by_digest.contains(failing.key));
  EXPECT_EQ(books.last_observation, std::optional<std::uint32_t>(7));
}

// The failed-call line cuts the error text; a key that straddles the cut
// must still be scrubbed, so scrubbing comes first.
TEST_F(ToolResultsTest, AFailedCallsLogLineHoldsNoSecret) {
  qiv::testing::LogCapture log("info");
  const std::string key = "sk-Zq" + std::string(38, 'k');
  for (const std::size_t pad : {std::size_t{0}, std::size_t{128}}) {
    const std::string error = std::string(pad, 'x') + " Authorization: Bearer " + key;
    ASSERT_EQ(run({planned("x.read", Json::object({{"fail", error}}))}), ToolRunEnd::done);
  }
  const std::string text = log.text();
  // Proves that the line was written at all; without this, an empty log would pass the next check.
  EXPECT_NE(text.find("tool call failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-Zq"), std::string::npos) << text;
}

TEST_F(ToolResultsTest, ChangesClearEveryTallyOnlyWhenTheyWork) {
  // Tallies under keys that belong to neither call below. The failed change leaves both entries
  // and adds none of its own, as failures of mutate actions are not tallied, so the size stays 2.
  // The change that works then empties the map.
  books.failures_by_digest = {{"a", 2}, {"b", 1}};
  ASSERT_EQ(run({planned("x.write", Json::object({{"fail", "no"}}), RiskTier::mutate)}), ToolRunEnd::done);
  EXPECT_EQ(books.failures_by_digest.size(), 2U);
  PlannedCall change = planned("x.write", Json::object(), RiskTier::mutate);
  change.counts_as_change = true;
  change.seq = 4;
  ASSERT_EQ(run({change}), ToolRunEnd::done);
  EXPECT_TRUE(books.failures_by_digest.empty());
  EXPECT_EQ(books.last_checkable_change, std::optional<std::uint32_t>(4));
  EXPECT_EQ(books.checkable_changes, 1U);
}

TEST_F(ToolResultsTest, ProducedFilesAndEarlierContents) {
  ASSERT_EQ(run({planned("x.write", Json::object(), RiskTier::mutate)}), ToolRunEnd::done);
  const auto r = results();
  ASSERT_EQ(r.size(), 1U);
  // The call produced two items with one path. The new contents appear in `files` and in the
  // books, the old ones only in `before`, with the id of the artifact that holds them.
  EXPECT_THAT(r[0].files, ElementsAre("docs/a.txt"));
  ASSERT_EQ(r[0].before.size(), 1U);
  EXPECT_EQ(r[0].before[0].path, "docs/a.txt");
  EXPECT_FALSE(r[0].before[0].artifact.empty());
  EXPECT_THAT(books.produced_files, ElementsAre("docs/a.txt"));
  EXPECT_TRUE(r[0].duration_ms.has_value());
}

TEST_F(ToolResultsTest, PicturesGoOnlyToModelsThatTakeThem) {
  for (bool accepts : {true, false}) {
    // The sink and the conversation gather across runs, so both are emptied to keep index 0 the
    // current round's result.
    events.clear();
    conversation.clear();
    cx.strong_client = std::make_shared<PictureClient>(accepts);
    ASSERT_EQ(run({planned("x.shot")}), ToolRunEnd::done);
    const auto r = results();
    ASSERT_EQ(r.size(), 1U);
    const ChatMessage& m = conversation.at(0);
    if (accepts) {
      EXPECT_EQ(m.pictures.size(), 1U);
      // One picture adds 1600 to the estimate of the text, and the fixed 4 comes on top.
      EXPECT_EQ(r[0].context_tokens, estimate_tokens(m.content) + 1600 + 4);
    } else {
      EXPECT_TRUE(m.pictures.empty());
      EXPECT_TRUE(m.content.ends_with(kPictureNotSent));
      // The added sentence is part of the content here, so it is counted, while the dropped
      // picture is not.
      EXPECT_EQ(r[0].context_tokens, estimate_tokens(m.content) + 4);
    }
  }
}

TEST_F(ToolResultsTest, AChangeWaitingForApprovalHasNoDuration) {
  PlannedCall change = planned("x.write", Json::object(), RiskTier::mutate);
  // Undoes the helper's default, so the change is left waiting instead of run. The step still ends
  // as done, since waiting is an outcome and not an error. The invocation has no finishing time,
  // hence no duration.
  change.pre_approved = false;
  ASSERT_EQ(run({change}), ToolRunEnd::done);
  const auto r = results();
  ASSERT_EQ(r.size(), 1U);
  EXPECT_FALSE(r[0].duration_ms.has_value());
  EXPECT_FALSE(r[0].ok);
}

TEST_F(ToolResultsTest, AnEngineErrorEndsTheStepAfterEarlierOutcomes) {
  // The unknown action sits in the middle: the first call is presented, the second ends the loop
  // with its error, and the third is not presented whatever became of it. That is why one event
  // and one message are expected, not two.
  auto ended = run({planned("x.read"), planned("nothing.here"), planned("x.read")});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "unknown action: nothing.here");
  EXPECT_EQ(results().size(), 1U);
  EXPECT_EQ(conversation.size(), 1U);
}

TEST_F(ToolResultsTest, NoSinkStillKeepsMessagesAndCards) {
  // With no sink the step skips the event alone; the message and the card are still made.
  cx.events = nullptr;
  ASSERT_EQ(run({planned("x.read")}), ToolRunEnd::done);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(conversation.size(), 1U);
  EXPECT_EQ(stored_cards(), 1U);
}

TEST_F(ToolResultsTest, AStoppedTurnPresentsNothing) {
  // Uses the `interrupt` signal by itself, where the other stopped run uses `cancel`; both must
  // end as cancelled.
  cx.signals.interrupt = CancelScope::make();
  OneShot<std::expected<ToolRunEnd, RuntimeError>> done;
  std::vector<PlannedCall> calls = {planned("t.1")};
  Thread runner = spawn("test-run", [&](std::stop_token) { done.set(run(std::move(calls))); });
  // The call has started and its gate is never opened, so the run can end only through the
  // interrupt.
  gates->await("start 1");
  cx.signals.interrupt->cancel();
  EXPECT_EQ(done.wait({}).value(), ToolRunEnd::cancelled);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(conversation.empty());
}

}  // namespace
}  // namespace qiv::runtime::harness
