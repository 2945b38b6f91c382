/*
 * Checks the wording of activity lines, the repair of a turn from its stored calls, and the JSON
 * written for an Activity. A small label provider makes the wording of two actions predictable,
 * and the remaining actions show the interaction core's own rules. Most tests are tables of named
 * cases run through a helper that reduces the outcome to something easy to compare: a Json value
 * for a single event, or one string per line for a merged list. The cases concentrate on the
 * edges, such as blank text, short references and calls without a result.
 */
#include "qiv/ui/views/activity.hpp"

#include <gtest/gtest.h>

namespace qiv::ui {
namespace {

namespace ev = runtime::event;
using runtime::ApprovalDecision;
using runtime::HarnessEvent;

// A provider that words reads and the results of x.y; everything else
// falls to the interaction core's rules.
class TestProvider final : public interact::LabelProvider {
 public:
  // Returning no value passes the action on to the core's rules.
  std::optional<std::string> activity_line(std::string_view action, const Json& input) const override {
    // The artifact wins over the path, and with neither the line ends after "Looking at ". The
    // action is tested first because value() throws on a Json that is not an object, as the null
    // input of the web.fetch case is.
    if (action == "files.read") return "Looking at " + input.value("artifact", input.value("path", std::string()));
    return std::nullopt;
  }
  // Echoes the output unchanged, so a test can see exactly which text reached the provider: "3
  // lines" comes out as "x.y: 3 lines".
  std::optional<std::string> result_summary(std::string_view action, bool, std::string_view output) const override {
    if (action == "x.y") return std::string(action) + ": " + std::string(output);
    return std::nullopt;
  }
};

ActivityLabels labels() { return ActivityLabels({std::make_shared<TestProvider>()}); }

// Gives a null Json when the event has no line, so a case expecting none is written as Json().
// Otherwise the whole record is compared, which also proves that absent details and empty lists
// leave no key.
Json activity_json(const HarnessEvent& event, const ArtifactNames& names = {}) {
  auto a = activity_for_event(labels(), names, event);
  return a ? rec::write_value(*a) : Json();
}

TEST(Activity, EventsGiveTheirLines) {
  struct Case {
    const char* name;
    HarnessEvent event;
    Json expected;
  };
  // Several cases sit on a boundary: nine steps are cut to six, "boom\r\nmore" loses both the '\r'
  // and the second line, and a reused text of one space leaves no detail. "Search_evidence" and
  // "find_capability_x" nearly match a known name and must get the fallback label. The rule cases
  // tell adjacent sets, which are grouped as "a: x, w", from separated ones, which are not.
  const std::vector<Case> cases = {
      {"plan of nine", ev::Plan{{"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
       Json::parse(R"j({"kind":"plan","label":"Planning","items":["1","2","3","4","5","6"],"tone":"normal"})j")},
      {"empty plan", ev::Plan{}, Json::parse(R"j({"kind":"plan","label":"Planning","tone":"normal"})j")},
      {"tool call by provider", ev::ToolCall{"c1", "files.read", Json::object({{"path", "a.md"}})},
       Json::parse(R"j({"kind":"tool","label":"Looking at a.md","tone":"normal","call":"c1","action":"files.read"})j")},
      {"tool call fallback", ev::ToolCall{"c2", "web.fetch", nullptr},
       Json::parse(R"j({"kind":"tool","label":"Fetching web","tone":"normal","call":"c2","action":"web.fetch"})j")},
      {"failed result", ev::ToolResult{"c1", "x.y", false, "s", "", {}, "boom\r\nmore", 0, 0, {"a.md"}, {}},
       Json::parse(R"j({"kind":"result","label":"boom","tone":"error","call":"c1","action":"x.y","files":["a.md"]})j")},
      {"failed, no error, empty summary", ev::ToolResult{"c1", "x.y", false, "", "", {}, std::nullopt, 0, 0, {}, {}},
       Json::parse(R"j({"kind":"result","label":"","tone":"error","call":"c1","action":"x.y"})j")},
      {"ok result", ev::ToolResult{"c1", "x.y", true, "3 lines", "", {}, std::nullopt, 0, 0, {}, {}},
       Json::parse(R"j({"kind":"result","label":"x.y: 3 lines","tone":"muted","call":"c1","action":"x.y"})j")},
      {"duplicate", ev::Duplicate{"files.read", " "},
       Json::parse(
           R"j({"kind":"reuse","label":"Reusing an earlier result · files.read","tone":"normal","action":"files.read"})j")},
      {"knowledge base", ev::Retrieval{"search_knowledge_base"},
       Json::parse(
           R"j({"kind":"retrieval","label":"Consulting background knowledge","detail":"search_knowledge_base","tone":"normal"})j")},
      {"capital S", ev::Retrieval{"Search_evidence"},
       Json::parse(
           R"j({"kind":"retrieval","label":"Recalling evidence","detail":"Search_evidence","tone":"normal"})j")},
      {"needs approval", ev::NeedsApproval{"files.write"},
       Json::parse(R"j({"kind":"warning","label":"files.write needs approval; not run","tone":"warning"})j")},
      {"allowed for the session", ev::ApprovalResolved{"files.write", "files.write", ApprovalDecision::allow_session},
       Json::parse(R"j({"kind":"approval","label":"allowed for this session (files.write)","tone":"muted"})j")},
      {"denied", ev::ApprovalResolved{"files.write", "files.write", ApprovalDecision::deny},
       Json::parse(R"j({"kind":"approval","label":"denied","tone":"warning"})j")},
      {"longer capability name", ev::Capability{"find_capability_x", "first\nsecond"},
       Json::parse(R"j({"kind":"capability","label":"Acquiring a capability","detail":"first","tone":"normal"})j")},
      {"state update", ev::StateUpdate{"goal_set", ""},
       Json::parse(R"j({"kind":"state","label":"noted goal set","tone":"muted"})j")},
      {"note", ev::Note{"finding", "it works"},
       Json::parse(R"j({"kind":"note","label":"note (finding)","detail":"it works","tone":"muted"})j")},
      {"change held back by Plan", ev::Note{"plan_held_back", R"j({"action":"files.read","input":{"path":"a.md"}})j"},
       Json::parse(R"j({"kind":"warning","label":"Not done in Plan mode: Looking at a.md","tone":"warning"})j")},
      {"unreadable held-back change", ev::Note{"plan_held_back", "not json"},
       Json::parse(R"j({"kind":"warning","label":"Not done in Plan mode: a change","tone":"warning"})j")},
      {"self check passed", ev::SelfCheck{true, "fine"}, Json()},
      {"self check failed", ev::SelfCheck{false, "missed a file"},
       Json::parse(R"j({"kind":"warning","label":"missed a file","tone":"warning"})j")},
      {"blank steer", ev::Steered{" \n", ""},
       Json::parse(R"j({"kind":"steered","label":"Your message reached the agent","tone":"normal"})j")},
      {"retry 2000", ev::Retry{"reason", 3, 2000, "x", false},
       Json::parse(R"j({"kind":"warning","label":"Model call failed; retrying (3) in 2.0s","tone":"warning"})j")},
      {"retry 1500", ev::Retry{"reason", 1, 1500, "x", false},
       Json::parse(R"j({"kind":"warning","label":"Model call failed; retrying (1) in 1.5s","tone":"warning"})j")},
      {"repair", ev::Retry{"reason", 1, 0, "x", true},
       Json::parse(R"j({"kind":"warning","label":"Redoing its last step","tone":"muted"})j")},
      {"stall stopped", ev::Stall{5, true},
       Json::parse(
           R"j({"kind":"warning","label":"No progress in 5 steps; answering with what is known","tone":"warning"})j")},
      {"rules a b a", ev::Rules{{{"a", 1, "x"}, {"b", 1, "y"}, {"a", 1, "z"}}, 2},
       Json::parse(
           R"j({"kind":"note","label":"Following 3 rules (2 more not shown)","detail":"a: x; b: y; a: z","tone":"muted"})j")},
      {"one rule", ev::Rules{{{"a", 1, "x"}, {"a", 2, "w"}}, 0},
       Json::parse(R"j({"kind":"note","label":"Following 2 rules","detail":"a: x, w","tone":"muted"})j")},
      {"single rule", ev::Rules{{{"a", 1, "x"}}, 0},
       Json::parse(R"j({"kind":"note","label":"Following 1 rule","detail":"a: x","tone":"muted"})j")},
      {"no rules", ev::Rules{}, Json()},
      {"interrupted", ev::Interrupted{},
       Json::parse(R"j({"kind":"stopped","label":"Interrupted before it finished.","tone":"warning"})j")},
      {"step", ev::Step{1}, Json()},
      {"text", ev::TextDelta{"hi"}, Json()},
  };
  // EXPECT does not stop the loop, so one run reports each failing case by its name.
  for (const auto& c : cases) EXPECT_EQ(activity_json(c.event), c.expected) << c.name;
}

// Guards the space in the removed prefix: a view whose name merely begins with the letters "show"
// must come through whole.
TEST(Activity, PresentDropsOnlyAWholeLeadingShow) {
  runtime::PresentDirective file{"file", std::nullopt, "docs/a.md", std::nullopt, std::nullopt, std::nullopt};
  runtime::PresentDirective showcase{"showcase", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(activity_json(ev::Present{file})["label"], "Showing file docs/a.md");
  EXPECT_EQ(activity_json(ev::Present{showcase})["label"], "Showing showcase");
}

TEST(Activity, StoredTextThatIsNotTheAnswerIsNarration) {
  const ActivityLabels l = labels();
  // " Done " and "Done" are equal once trimmed, so the text counts as the answer and gives no
  // narration.
  EXPECT_FALSE(activity_for_stored_event(l, {}, ev::TextDelta{" Done "}, "Done"));
  auto narration = activity_for_stored_event(l, {}, ev::TextDelta{"  Looking at the files\n"}, "Done");
  // ASSERT is used here because the next lines read through the optional, which would be undefined
  // if it were empty.
  ASSERT_TRUE(narration);
  EXPECT_EQ(narration->kind, ActivityKind::narration);
  // The label holds the trimmed text, without the leading spaces and the closing newline.
  EXPECT_EQ(narration->label, "Looking at the files");
  // Blank text differs from the answer too, yet must not produce an empty narration line.
  EXPECT_FALSE(activity_for_stored_event(l, {}, ev::TextDelta{"  "}, "Done"));
}

TEST(Activity, ArtifactReferencesReadAsNames) {
  // The two ids share no beginning, so a prefix can point to one of them at most.
  const ArtifactNames names{{"0123456789ab", "report.pdf"}, {"ffff00001111", "notes.md"}};
  struct Case {
    Json input;
    Json expected;
  };
  // The third and second cases mark the length limit: "012" has 3 bytes and stays, "0123" has 4
  // and finds "0123456789ab". The number and the array show that a reference that is not a string,
  // or an input that is not an object, comes back unchanged.
  const std::vector<Case> cases = {
      {Json::object({{"artifact", "0123456789ab"}}), Json::object({{"artifact", "report.pdf"}})},
      {Json::object({{"artifact", "0123"}}), Json::object({{"artifact", "report.pdf"}})},
      {Json::object({{"artifact", "012"}}), Json::object({{"artifact", "012"}})},
      {Json::object({{"artifact", 5}}), Json::object({{"artifact", 5}})},
      {Json::array({"0123456789ab"}), Json::array({"0123456789ab"})},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_input_with_artifact_names(c.input, names), c.expected) << c.input.dump();
  // The same "0123" that found a name above stays as it is when there are no names to search.
  EXPECT_EQ(tool_input_with_artifact_names(Json::object({{"artifact", "0123"}}), {}),
            Json::object({{"artifact", "0123"}}));
  // Follows the replacement through the visitor to the provider: "ffff0" becomes "notes.md" before
  // the label is worded.
  EXPECT_EQ(activity_json(ev::ToolCall{"c", "files.read", Json::object({{"artifact", "ffff0"}})}, names)["label"],
            "Looking at notes.md");
}

// The input is the same for each call made here, which is why a leftover files.read reads "Looking
// at a.md" in the merge test.
Invocation stored_call(std::string id, std::string action, InvocationStatus status, Json output = nullptr,
                       std::optional<std::string> error = std::nullopt) {
  Invocation call;
  call.id = std::move(id);
  call.action = std::move(action);
  call.status = status;
  call.output = std::move(output);
  call.error = std::move(error);
  call.input = Json::object({{"path", "a.md"}});
  return call;
}

TEST(StoredCalls, AResultLineSaysHowTheStoredCallEnded) {
  struct Case {
    const char* name;
    std::optional<Invocation> stored;
    std::string label;
    Tone tone;
  };
  // The interruption case depends on its text being equal to the session's constant; if the two
  // drifted apart, the label would become that text in the error tone. Running, denied and failed
  // without an error share one label because none of them has a branch of its own.
  const std::vector<Case> cases = {
      {"no stored call", std::nullopt, "not run", Tone::warning},
      {"waiting for approval", stored_call("i", "x.z", InvocationStatus::pending_approval), "not run", Tone::warning},
      // The output is worded from its compact JSON text, quotes and all.
      {"ok", stored_call("i", "x.y", InvocationStatus::ok, Json("exit 0")), "x.y: \"exit 0\"", Tone::muted},
      {"interrupted by a stop",
       stored_call("i", "x.z", InvocationStatus::failed, nullptr, "interrupted: the process stopped before this call finished"),
       "cut short", Tone::warning},
      {"failed with two lines", stored_call("i", "x.z", InvocationStatus::failed, nullptr, "disk full\nat step 2"),
       "disk full", Tone::error},
      {"failed without an error", stored_call("i", "x.z", InvocationStatus::failed), "cut short", Tone::warning},
      {"still running", stored_call("i", "x.z", InvocationStatus::running), "cut short", Tone::warning},
      {"denied", stored_call("i", "x.z", InvocationStatus::denied), "cut short", Tone::warning},
  };
  for (const auto& c : cases) {
    // Taking the action from the stored call lets the x.y case reach the test provider; without a
    // stored call, x.z stands in.
    const std::string action = c.stored ? c.stored->action : "x.z";
    // The pointer refers into the case itself, which outlives the call, and is null for the case
    // without a stored call.
    const Activity a = result_activity(labels(), "c1", action, c.stored ? &*c.stored : nullptr);
    EXPECT_EQ(a.kind, ActivityKind::result) << c.name;
    EXPECT_EQ(a.label, c.label) << c.name;
    EXPECT_EQ(a.tone, c.tone) << c.name;
    EXPECT_EQ(a.call, "c1") << c.name;
    EXPECT_EQ(a.action, action) << c.name;
  }
}

// The lines of a merged list as "kind call label".
std::vector<std::string> merged(std::vector<Activity> activity, const std::set<std::string, std::less<>>& shown,
                                const std::vector<Invocation>& stored) {
  // `activity` came in by value, so the merge rewrites a copy and the table of cases stays as it
  // was. No artifact names are given, so inputs are worded as stored.
  merge_stored_calls(activity, shown, stored, labels(), {});
  std::vector<std::string> out;
  for (const auto& a : activity) {
    // A line without a call id shows "-", which keeps the three parts apart.
    out.push_back(rec::write_value(a.kind).get<std::string>() + " " + a.call.value_or("-") + " " + a.label);
  }
  return out;
}

// The tone stays at its default, since the merged strings do not include it.
Activity line(ActivityKind kind, std::string call, std::string action, std::string label) {
  Activity a;
  a.kind = kind;
  a.call = std::move(call);
  a.action = std::move(action);
  a.label = std::move(label);
  return a;
}

TEST(StoredCalls, ATurnsActivityIsRepairedWithTheCallsTheStoreRecorded) {
  const auto tool = [](std::string call, std::string action) {
    return line(ActivityKind::tool, std::move(call), std::move(action), "Doing " + action);
  };
  const Invocation first = stored_call("inv-1", "x.y", InvocationStatus::ok, Json("one"));
  const Invocation second = stored_call("inv-2", "x.y", InvocationStatus::ok, Json("two"));
  // Its output "zero" must not turn up a second time: the case that uses it names inv-0 among the
  // shown ids.
  const Invocation shown_one = stored_call("inv-0", "x.y", InvocationStatus::ok, Json("zero"));
  // Still running, so its result line is expected to read "cut short".
  const Invocation other = stored_call("inv-3", "files.read", InvocationStatus::running);
  // The test provider has no summary for files.read, so this output is worded by the core. The
  // expected label stops after "a.md" and keeps the opening quote, because the output is passed as
  // JSON text.
  const Invocation read = stored_call("inv-4", "files.read", InvocationStatus::ok, Json("a.md (version 2)"));
  struct Case {
    const char* name;
    std::vector<Activity> activity;
    std::set<std::string, std::less<>> shown;
    std::vector<Invocation> stored;
    std::vector<std::string> expected;
  };
  // In the third case c1 already has its result and inv-0 is shown, so neither changes; inv-4 and
  // inv-3 remain and become stored-0 and stored-1 in the order of the stored list, not of their
  // ids. In the last case x.q finds no call of its action and reads "not run", while the
  // files.read call follows as a pair of its own.
  const std::vector<Case> cases = {
      {"a tool line with no result and no stored call is not run", {tool("c1", "x.y")}, {}, {},
       {"tool c1 Doing x.y", "result c1 not run"}},
      {"two tool lines of one action take the stored calls in order",
       {tool("c1", "x.y"), tool("c2", "x.y")}, {}, {first, second},
       {"tool c1 Doing x.y", "result c1 x.y: \"one\"", "tool c2 Doing x.y", "result c2 x.y: \"two\""}},
      {"a call the trace shows is never added, and those left over follow as pairs",
       {tool("c1", "x.y"), line(ActivityKind::result, "c1", "x.y", "zero")}, {"inv-0"}, {shown_one, read, other},
       {"tool c1 Doing x.y", "result c1 zero", "tool stored-0 Looking at a.md", "result stored-0 \"a.md",
        "tool stored-1 Looking at a.md", "result stored-1 cut short"}},
      {"a tool line of another action leaves the stored call over", {tool("c1", "x.q")}, {}, {read},
       {"tool c1 Doing x.q", "result c1 not run", "tool stored-0 Looking at a.md", "result stored-0 \"a.md"}},
  };
  for (const auto& c : cases) EXPECT_EQ(merged(c.activity, c.shown, c.stored), c.expected) << c.name;
}

TEST(ActivityRecord, WritesItsKeysInOrderAndLeavesOutOnlyWhatIsAbsentOrEmpty) {
  Activity a;
  a.kind = ActivityKind::tool;
  a.label = "Reading";
  // Printed text is compared here rather than Json values, so that the order of the keys is
  // checked as well. The tone is written even at its default.
  EXPECT_EQ(print_json(rec::write_value(a)), R"({"kind":"tool","label":"Reading","tone":"normal"})");
  // An empty detail is a detail; empty lists are left out.
  a.detail = "";
  EXPECT_EQ(print_json(rec::write_value(a)), R"({"kind":"tool","label":"Reading","detail":"","tone":"normal"})");
  // Designated initializers must follow the order in which the members are declared, which differs
  // from the order of the JSON keys: kind is set last here but written first.
  a = Activity{.label = "Changed",
               .items = {"a"},
               .files = {"notes.md"},
               .before = {runtime::FileBefore{"notes.md", "art-1"}},
               .detail = "d",
               .call = "files.write(notes.md)",
               .action = "files.write",
               .tone = Tone::success,
               .kind = ActivityKind::narration};
  // The middle piece uses the delimiter x because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early. The three literals join into one.
  EXPECT_EQ(print_json(rec::write_value(a)),
            R"({"kind":"narration","label":"Changed","detail":"d","items":["a"],"tone":"success",)"
            R"x("call":"files.write(notes.md)","action":"files.write","files":["notes.md"],)x"
            R"("before":[{"path":"notes.md","artifact":"art-1"}]})");
}

}  // namespace
}  // namespace qiv::ui
