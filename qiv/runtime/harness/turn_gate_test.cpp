// The gate's answers to calls that do not run, and the calls that do, seen
// through whole turns: what the model reads back for each call of its
// reply, in call order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "qiv/runtime/harness/turn_test_support.hpp"
#include "qiv/store/invocations.hpp"

namespace qiv::runtime::harness {
namespace {

using qiv::runtime::testing::RecordingGuard;
using qiv::runtime::testing::ScriptedAsker;
using qiv::runtime::testing::TestAdapter;
using testing::TurnFixture;

ActionDescriptor gate_action(std::string name, RiskTier risk) {
  return ActionDescriptor::make(std::move(name), "does " + name, risk);
}

// One scripted model reply. Leaving out calls gives an empty array, so the reply is text alone;
// the scripts here use that form for the reply that ends the turn.
Json gate_step(std::string content, Json calls = Json::array()) {
  return Json::object({{"content", std::move(content)}, {"tool_calls", std::move(calls)}});
}
Json tool(std::string name, Json arguments) {
  return Json::object({{"name", std::move(name)}, {"arguments", std::move(arguments)}});
}

// Offers a read and a change from the same adapter, so that a case can set what the gate lets
// through beside what needs approval. No run function is passed, so these calls get TestAdapter's
// own answer.
std::shared_ptr<TestAdapter> gate_files() {
  return std::make_shared<TestAdapter>(
      "files", std::vector{gate_action("files.read", RiskTier::read), gate_action("files.write", RiskTier::mutate),
                           gate_action("files.stat", RiskTier::observe)});
}

// Fails on every run, whatever the input, so a repeated call never recovers; fails_once is the one
// that does.
std::shared_ptr<TestAdapter> flaky() {
  return std::make_shared<TestAdapter>("flaky", std::vector{gate_action("flaky.read", RiskTier::read)},
                                       [](std::string_view, const Json&, const CallContext&) -> ToolResult {
                                         // A failed run is still a run: the model reads a card for
                                         // it, and the events show tool_call and tool_result. The
                                         // turn's outcome reports the same text behind a prefix,
                                         // as "tool error: the disk hiccupped".
                                         return std::unexpected(ToolError::tool("the disk hiccupped"));
                                       });
}

// A change recorded before this turn began. The action and risk are fixed to those of files.write,
// so a case matches a call of the model by giving the same input. The id is replaced after make
// because the expected answer quotes it, as in "[earlier-1]". The output is set for every status,
// including a change that is still running.
Invocation stored_change(std::string id, Json input, InvocationStatus status) {
  Invocation i = Invocation::make("files.write", RiskTier::mutate, std::move(input));
  i.id = std::move(id);
  i.status = status;
  i.output = Json::object({{"written", true}});
  return i;
}

// One reply of the model and what must come of it. The calls all belong to a single step, so a
// rule that depends on earlier calls is tested by repeating a call within the array.
struct GateCase {
  std::string_view label;
  Json calls;
  // Called on the finished setup just before the turn runs. It may be empty, and then the turn
  // runs with the fixture's plain setup: no guard and nobody to ask for approval.
  std::function<void(TurnFixture&, HarnessSetup&)> arrange;
  std::vector<std::string> answers;  // the beginning of each tool message, in call order
  std::vector<std::string> tags;     // the events of the tool step, between its model_call and the next step
};

class TurnGateAnswers : public ::testing::TestWithParam<GateCase> {};

// Runs a turn of two scripted replies, the case's calls and then a closing text. The answers are
// read from the second request to the model, since that is where the first step's tool messages
// are sent back.
TEST_P(TurnGateAnswers, EachCallGetsOneAnswerInCallOrder) {
  const GateCase& c = GetParam();
  TurnFixture t;
  t.add(gate_files());
  t.add(flaky());
  auto mock = t.script(Json::array({gate_step("", c.calls), gate_step("Done; see above.")}));
  HarnessSetup setup = t.setup();
  if (c.arrange) c.arrange(t, setup);
  // The result has two layers: an empty optional means the turn was dropped, and a filled one
  // holds either the outcome or an error. Both must be tested before the outcome is used, and the
  // failure message tells them apart.
  auto result = t.run("Work on the files of the project please", setup);
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "dropped");

  const auto requests = mock->requests();
  // Has to stop the test on failure, because requests[1] is read next and exists only if the turn
  // went on after the calls.
  ASSERT_GE(requests.size(), 2U);
  std::vector<std::string> answers;
  for (const auto& m : requests[1].messages) {
    if (m.role == model::ChatRole::tool) answers.push_back(m.content);
  }
  // The counts must agree before the loop, which indexes both lists with the same i. A call left
  // without an answer, or answered twice, fails here.
  ASSERT_EQ(answers.size(), c.answers.size());
  // Compares beginnings only, because a card goes on with an id and a result that the case does
  // not spell out.
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_TRUE(answers[i].starts_with(c.answers[i])) << answers[i];

  std::vector<std::string> tags;
  const auto all = t.log.tags();
  auto first_call = std::find(all.begin(), all.end(), "model_call");
  for (auto it = first_call + 1; it != all.end() && *it != "step"; ++it) tags.push_back(*it);
  // Compares the whole list, unlike the answers: one extra event fails the case. An empty list
  // therefore asserts that the call was answered without even a tool_call event.
  EXPECT_EQ(tags, c.tags);
}

// The beginning shared by the answers of calls that ran, whether they succeeded or failed. What
// follows it is the invocation's id, which the cases leave open.
const std::string kCard = "[inv:";

// A read that fails on its first run and succeeds on the next.
std::shared_ptr<TestAdapter> fails_once() {
  // Made anew by each call of fails_once, so an adapter starts with its failure still ahead. It is
  // held by pointer so that copies of the lambda count together.
  auto runs = std::make_shared<std::atomic<int>>(0);
  return std::make_shared<TestAdapter>("once", std::vector{gate_action("once.read", RiskTier::read)},
                                       [runs](std::string_view, const Json&, const CallContext&) -> ToolResult {
                                         // fetch_add returns the count before the addition: 0 on
                                         // the first run, which fails, and 1 on the second, which
                                         // succeeds. The input is not looked at, so a second read
                                         // of another path succeeds too.
                                         if (runs->fetch_add(1) == 0) return std::unexpected(ToolError::tool("busy"));
                                         return ToolOutput::of(Json{{"text", "ready"}});
                                       });
}

// What a turn's caller learns of the calls that did not do their work: the
// actions the turn does not have, and each call refused or failed, named
// with why; a failed call made again with success is no longer one.
TEST(TurnGate, TheOutcomeNamesTheUnknownActionsAndEachCallThatDidNotDoItsWork) {
  struct Case {
    std::string_view label;
    // The outer vector has one entry for each model reply, and each entry is the array of that
    // reply's calls. Two calls in one entry share a step; a call made again after a failure needs
    // an entry of its own.
    std::vector<Json> steps;  // the calls of each step before the answer
    bool guarded;
    std::vector<std::string> unknown;
    std::vector<std::string> undone;
  };
  // The two lists do not overlap: an unknown action goes to unknown alone, and a refused or failed
  // call to undone alone. The last two cases differ only in the path of the second read. With "a"
  // again it is the same call and clears the failure; with "b" it is another call, so the failure
  // on "a" stays reported although the action has since worked.
  const std::vector<Case> cases = {
      {"a read that runs", {Json::array({tool("files.read", {{"path", "a"}})})}, false, {}, {}},
      {"two unknown actions", {Json::array({tool("web.fetch", {{"url", "x"}}), tool("mail.send", {{"to", "y"}})})},
       false, {"web.fetch", "mail.send"}, {}},
      {"a refused read beside an unknown action",
       {Json::array({tool("files.read", {{"path", "a"}}), tool("web.fetch", {{"url", "x"}})})}, true, {"web.fetch"},
       {"`files.read` was refused: reading is not in this run's authority"}},
      {"a read that fails", {Json::array({tool("flaky.read", {{"path", "a"}})})}, false, {},
       {"`flaky.read` failed: tool error: the disk hiccupped"}},
      {"a failed read made again with success",
       {Json::array({tool("once.read", {{"path", "a"}})}), Json::array({tool("once.read", {{"path", "a"}})})}, false,
       {}, {}},
      {"a failed read followed by another read that succeeds",
       {Json::array({tool("once.read", {{"path", "a"}})}), Json::array({tool("once.read", {{"path", "b"}})})}, false,
       {}, {"`once.read` failed: tool error: busy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh fixture for each case keeps the run count of once.read and the stored invocations of
    // one case out of the next.
    TurnFixture t;
    t.add(gate_files());
    t.add(flaky());
    t.add(fails_once());
    Json script = Json::array();
    // One reply for each step and a closing text after them, so the cases with two steps script
    // three replies.
    for (const auto& calls : c.steps) script.push_back(gate_step("", calls));
    script.push_back(gate_step("Done; see above."));
    t.script(std::move(script));
    HarnessSetup setup = t.setup();
    // The guard gives the same refusal to whatever it is asked. The case that pairs files.read
    // with web.fetch still expects one undone call, since the unknown action is reported as
    // unknown and not as refused.
    if (c.guarded) {
      auto guard = std::make_shared<RecordingGuard>();
      guard->verdict = GuardVerdict::refused("reading is not in this run's authority");
      setup.authority_guard = guard;
    }
    auto result = t.run("Work on the files of the project please", setup);
    ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "dropped");
    // Order counts here: the names are expected in the order of the calls, web.fetch before
    // mail.send.
    EXPECT_EQ((*result)->unknown_calls, c.unknown);
    std::vector<std::string> undone;
    // Keeps only the sentence given as the reason, which already names the action, as in
    // "`once.read` failed: tool error: busy".
    for (const auto& call : (*result)->undone_calls) undone.push_back(call.why);
    EXPECT_EQ(undone, c.undone);
  }
}

// Two cases fix what makes calls identical. Key order does not count: path then text and text then
// path are the same change, so the third is not run. Key boundaries do: without quotes,
// {"a":1,"b":2} and {"a:1,b":2} would both read a:1,b:2 and the third call would be held back
// wrongly. Both cases preapprove changes, since otherwise each write would be denied before the
// repeat rule could show. A read that succeeded is reused at its second call, while a failing one
// may run twice.
INSTANTIATE_TEST_SUITE_P(
    TurnGateRules, TurnGateAnswers,
    ::testing::Values(
        GateCase{"meta-tool under a guard",
                 Json::array({tool("present", {{"view", "file"}})}),
                 [](TurnFixture&, HarnessSetup& s) { s.authority_guard = std::make_shared<RecordingGuard>(); },
                 {"refused: this operation has no guarded effect contract"},
                 {}},
        GateCase{"guard refuses",
                 Json::array({tool("files.read", {{"path", "a"}})}),
                 [](TurnFixture&, HarnessSetup& s) {
                   // The guard supplies only the reason; the gate puts "refused: " before it and
                   // the sentence about authority after it. No events are expected, because the
                   // refusal comes before the call is announced.
                   auto guard = std::make_shared<RecordingGuard>();
                   guard->verdict = GuardVerdict::refused("reading is not in this run's authority");
                   s.authority_guard = guard;
                 },
                 {"refused: reading is not in this run's authority. This run cannot broaden its authority."},
                 {}},
        GateCase{"guard asks approval of a read",
                 Json::array({tool("files.read", {{"path", "a"}})}),
                 [](TurnFixture&, HarnessSetup& s) {
                   // not_covered leaves the decision to an approval, and under a guard even a read
                   // is then refused. Without a guard the same read runs unasked.
                   auto guard = std::make_shared<RecordingGuard>();
                   guard->verdict = GuardVerdict::not_covered();
                   s.authority_guard = guard;
                 },
                 {"refused: this operation has no guarded approval route"},
                 {}},
        GateCase{"unknown action",
                 Json::array({tool("web.fetch", {{"url", "x"}})}),
                 {},
                 {"error: unknown tool `web.fetch`. Call load_action(name) first, or check the capability index."},
                 {}},
        GateCase{"unknown action under a guard that refuses",
                 Json::array({tool("web.fetch", {{"url", "x"}})}),
                 [](TurnFixture&, HarnessSetup& s) {
                   // This guard would refuse the call, yet the expected answer is the one of the
                   // unguarded case above: whether the action exists is settled first, and the
                   // guard's reason does not reach the model.
                   auto guard = std::make_shared<RecordingGuard>();
                   guard->verdict = GuardVerdict::refused("the action changed since approval");
                   s.authority_guard = guard;
                 },
                 {"error: unknown tool `web.fetch`. Call load_action(name) first, or check the capability index."},
                 {}},
        GateCase{"plan mode",
                 Json::array({tool("files.write", {{"path", "a"}})}),
                 [](TurnFixture&, HarnessSetup& s) { s.execution_mode = ExecutionMode::plan; },
                 {"unavailable in Plan: answer with a plan and do not change state."},
                 {"note"}},
        GateCase{"third identical change",
                 Json::array({tool("files.write", {{"path", "a"}, {"text", "x"}}),
                              tool("files.write", {{"text", "x"}, {"path", "a"}}),
                              tool("files.write", {{"path", "a"}, {"text", "x"}})}),
                 [](TurnFixture&, HarnessSetup& s) { s.changes_preapproved = true; },
                 {kCard, kCard, "not run: this exact call already ran twice in this task"},
                 {"tool_call", "tool_result", "tool_call", "tool_result"}},
        GateCase{"keys are quoted: a look-alike input is another call",
                 Json::array({tool("files.write", {{"a", 1}, {"b", 2}}), tool("files.write", {{"a", 1}, {"b", 2}}),
                              tool("files.write", {{"a:1,b", 2}})}),
                 [](TurnFixture&, HarnessSetup& s) { s.changes_preapproved = true; },
                 {kCard, kCard, kCard},
                 {"tool_call", "tool_result", "tool_call", "tool_result", "tool_call", "tool_result"}},
        GateCase{"change finished before an interruption",
                 Json::array({tool("files.write", {{"path", "a"}})}),
                 [](TurnFixture&, HarnessSetup& s) {
                   // The setter works on an rvalue, so the setup is moved out and assigned back.
                   // The stored input equals the call's input, which is what makes it the same
                   // change; the model gets the stored output under the stored id, and the events
                   // show a duplicate with no tool_call.
                   s = std::move(s).with_earlier_changes_done(
                       {stored_change("earlier-1", {{"path", "a"}}, InvocationStatus::ok)});
                 },
                 {"not run again: this exact change already ran before the work was interrupted, so running it "
                  "again would make it twice. Its result [earlier-1]: {\"written\":true}"},
                 {"duplicate"}},
        GateCase{"read failed twice",
                 Json::array({tool("flaky.read", {{"q", 1}}), tool("flaky.read", {{"q", 1}}),
                              tool("flaky.read", {{"q", 1}})}),
                 {},
                 {kCard, kCard, "not run: this exact call already failed twice in this turn."},
                 {"tool_call", "tool_result", "tool_call", "tool_result"}},
        GateCase{"change cut short, nobody to ask",
                 Json::array({tool("files.write", {{"path", "a"}})}),
                 [](TurnFixture&, HarnessSetup& s) {
                   // The status running means nobody knows whether the change took effect, so it
                   // is neither repeated nor answered from the stored output. With no one to ask,
                   // the call ends there, before any event.
                   s = std::move(s).with_earlier_changes_open(
                       {stored_change("open-1", {{"path", "a"}}, InvocationStatus::running)});
                 },
                 {"not run: this exact change was under way when the work was interrupted"},
                 {}},
        GateCase{"approval needed, nobody to ask",
                 Json::array({tool("files.write", {{"path", "a"}})}),
                 {},
                 {"denied: this action changes state and needs human approval, and no one can approve it in this "
                  "run"},
                 {"tool_call", "needs_approval"}},
        GateCase{"the person declines",
                 Json::array({tool("files.read", {{"path", "a"}}), tool("files.write", {{"path", "a"}}),
                              tool("files.read", {{"path", "b"}})}),
                 [](TurnFixture&, HarnessSetup& s) {
                   // One decision is enough for three calls because only the write asks; the reads
                   // on either side run without approval. The read after the refusal still runs,
                   // so a declined call does not end the step.
                   s.approval_route = std::make_shared<Approvals>(
                       std::make_shared<ScriptedAsker>(std::vector{ApprovalDecision::deny}));
                 },
                 {kCard, "denied: the user declined this action.", kCard},
                 {"tool_call", "tool_result", "tool_call", "approval_requested", "approval_resolved", "tool_call",
                  "tool_result"}},
        GateCase{"earlier evidence of this turn reused",
                 Json::array({tool("files.read", {{"path", "a"}}), tool("files.read", {{"path", "a"}})}),
                 {},
                 {kCard, "(reused prior evidence) [inv:"},
                 {"tool_call", "tool_result", "tool_call", "duplicate"}}),
    [](const ::testing::TestParamInfo<GateCase>& info) {
      // Test names may hold only letters, digits and underscores, so "plan mode" becomes
      // "plan_mode". Names must also be unique, so two labels may not differ in punctuation alone.
      std::string name;
      // The cast is needed because isalnum is undefined for a negative char.
      for (char ch : info.param.label) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// An artifact may be named by its file name or by "art:" and the beginning of its id, and the
// action then receives the full id. References that name nothing must arrive unchanged.
TEST(TurnGate, AnEmptyArtifactReferenceNamesNothing) {
  struct Case {
    Json reference;
    Json received;
  };
  // Every id begins with the empty string, so "art:" would match the one stored artifact if its
  // empty rest were looked up as a prefix. "art:0123" has a real prefix and becomes
  // 0123456789abcdef.
  const Case cases[] = {
      {"art:", "art:"}, {"", ""}, {"art:0123", "0123456789abcdef"}, {"report.md", "0123456789abcdef"}};
  for (const Case& c : cases) {
    TurnFixture t;
    Artifact a = Artifact::make("0123456789abcdef", "report.md", artifact_kind::Text{}, 1, provenance::Ingested{"x"});
    ASSERT_TRUE(store::store_artifact_put(*t.fx.store, t.project.id, a));
    // Shared with the adapter's lambda, which writes the input as it arrives there, after the
    // reference has been resolved. The model's own call would show only what was sent.
    auto seen = std::make_shared<Json>();
    t.add(std::make_shared<TestAdapter>("files", std::vector{gate_action("files.read", RiskTier::read)},
                                        [seen](std::string_view, const Json& input, const CallContext&) -> ToolResult {
                                          *seen = input;
                                          // The output does not matter, since the test looks only
                                          // at the input.
                                          return ToolOutput{};
                                        }));
    t.script(Json::array({gate_step("", Json::array({tool("files.read", {{"artifact", c.reference}})})), gate_step("Done.")}));
    t.answered("Read the report artifact of the project please", t.setup());
    EXPECT_EQ((*seen)["artifact"], c.received) << print_json(c.reference);
  }
}

}  // namespace
}  // namespace qiv::runtime::harness
