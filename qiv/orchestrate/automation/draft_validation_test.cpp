/*
 * Exercises the draft validation by breaking one valid draft in small ways. Each case edits a
 * fresh JSON copy of that draft, reads it as a Draft and passes it on with a fixed time, then
 * compares the exact sentence that comes back. One group looks at the verdict and the normalised
 * result, another at the editor section and step given to a failure, and the last at the separate
 * notice for scheduled drafts. The cases share nothing but constants, so their order does not
 * matter.
 */
#include "qiv/orchestrate/automation/draft_validation.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;

// A fixed clock keeps the answers of the timing checks the same on every run.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Three steps and one action, each edit below breaking one rule.
constexpr std::string_view kBase = R"({"name":"Weekly","trigger":{"kind":"manual"},
    "inputs":[{"name":"topic","port":"text","required":true}],
    "steps":[{"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"general","model":null},"prompt":"go",
                "inputs":[{"kind":"input","name":"topic","port":"text"}]}},
             {"id":"s2","name":"Check","action":{"kind":"approval","title":"Review","inputs":[]}},
             {"id":"s3","name":"Done","action":{"kind":"result","inputs":[{"kind":"step","step":"s2","port":"files"}]}}],
    "authority":{"actions":[{"action":"files.write","inputs":{},"per_run":1,"quota":{"count":1,"window_ms":1000}}],
                 "max_calls":10,"max_mutations":10}})";

// Parses kBase anew for each call, so no edit reaches the next case. The edited JSON must still
// read as a Draft: an edit may break a rule of the validation but not the record's form, or the
// expectation here fails and an empty Draft goes on to the caller.
Draft draft_of(const std::function<void(Json&)>& edit) {
  Json value = json(kBase);
  edit(value);
  auto read = rec::read<Draft>(value);
  EXPECT_TRUE(read) << read.error().message;
  return read ? *read : Draft{};
}

// Folds success and failure into one string, so that a table row can expect either "ok" or a
// sentence.
std::string outcome(const std::function<void(Json&)>& edit) {
  auto checked = validate_draft(draft_of(edit), kNow);
  return checked ? "ok" : checked.error().message;
}

TEST(ValidateDraft, BoundariesAndFirstFailureWins) {
  using Edit = std::function<void(Json&)>;
  // Builds an edit that leaves n copies of the approval step. That step has no bindings, so the
  // copies break no rule about the preceding step, and the ids s0, s1 and so on keep them unique;
  // the shared name "Check" is expected to pass. n is captured by value because the edit outlives
  // this call.
  const auto steps = [](int n) {
    return Edit([n](Json& d) {
      // Copied before the array is replaced, which would take the step with it.
      auto one = d["steps"][1];
      d["steps"] = Json::array();
      for (int i = 0; i < n; ++i) {
        one["id"] = "s" + std::to_string(i);
        d["steps"].push_back(one);
      }
    });
  };
  // Limits are tried on both sides: 240 name bytes pass and 241 fail, eight steps pass and nine
  // fail. A mutation limit of 11 fails because the base allows 10 calls. The cron row fails as
  // February has no 30th day. The last two rows show a backslash taken as a separator: `..\x`
  // leaves the workspace, `.\docs\x` stays in it.
  const std::pair<Edit, std::string> cases[] = {
      {[](Json&) {}, "ok"},
      {[](Json& d) { d["name"] = std::string(240, 'n'); }, "ok"},
      {[](Json& d) { d["name"] = std::string(241, 'n'); }, "an automation needs a name of at most 240 bytes"},
      {[](Json& d) { d["name"] = "   "; }, "an automation needs a name of at most 240 bytes"},
      {[](Json& d) { d["name"] = "a\u0085b"; }, "an automation needs a name of at most 240 bytes"},
      {steps(0), "an automation needs one to eight steps"},
      {steps(8), "ok"},
      {steps(9), "an automation needs one to eight steps"},
      // A bad name and nine steps: only the name is reported.
      {[&](Json& d) { steps(9)(d); d["name"] = ""; }, "an automation needs a name of at most 240 bytes"},
      {[](Json& d) { d["trigger"] = json(R"({"kind":"schedule","when":{"every_minutes":4}})"); },
       "every_minutes must be at least 5"},
      {[](Json& d) { d["trigger"] = json(R"({"kind":"schedule","when":{"cron":"0 0 30 2 *"}})"); },
       "`0 0 30 2 *` never runs"},
      {[](Json& d) { d["inputs"][0]["name"] = "a b"; }, "input names must be unique identifiers"},
      {[](Json& d) { d["steps"][2]["action"]["inputs"][0]["step"] = "s1"; },
       "a binding must name the immediately preceding step"},
      {[](Json& d) { d["steps"][0]["action"]["inputs"][0]["port"] = "files"; },
       "an input binding must match a declared port"},
      {[](Json& d) { d["authority"]["max_calls"] = 1001; d["authority"]["max_mutations"] = 0; },
       "run limits must allow one to 1000 calls with no larger mutation limit"},
      {[](Json& d) { d["authority"]["max_mutations"] = 11; },
       "run limits must allow one to 1000 calls with no larger mutation limit"},
      {[](Json& d) { d["authority"]["actions"][0]["quota"]["window_ms"] = 999; },
       "action limits must be explicit, positive and bounded"},
      {[](Json& d) { d["authority"]["actions"][0]["quota"]["window_ms"] = 2592000000; }, "ok"},
      {[](Json& d) { d["authority"]["actions"][0]["quota"]["window_ms"] = 2592000001; },
       "action limits must be explicit, positive and bounded"},
      {[](Json& d) { d["authority"]["actions"][0]["quota"]["count"] = 0; },
       "action limits must be explicit, positive and bounded"},
      {[](Json& d) { d["authority"]["actions"][0]["inputs"]["p"] = json(R"({"kind":"workspace_path","prefix":"..\\x"})"); },
       "a path bound must stay within the workspace"},
      {[](Json& d) { d["authority"]["actions"][0]["inputs"]["p"] = json(R"({"kind":"workspace_path","prefix":".\\docs\\x"})"); },
       "ok"},
  };
  for (const auto& [edit, expected] : cases) EXPECT_EQ(outcome(edit), expected) << expected;
}

// The timing is written with stray spaces and a lower-case zone, the actions in reverse order of
// name; the returned draft has all of them in normal form.
TEST(ValidateDraft, NormalisesTimingAndActionOrder) {
  auto checked = validate_draft(draft_of([](Json& d) {
                                  d["trigger"] = json(R"({"kind":"schedule","when":{"cron":"  0   9 * *  1-5 ","tz":"europe/madrid"}})");
                                  // The copy differs in its action name alone, so the swap seen
                                  // below comes from ordering by name.
                                  d["authority"]["actions"].push_back(d["authority"]["actions"][0]);
                                  d["authority"]["actions"][1]["action"] = "agents.wait";
                                }),
                                kNow);
  ASSERT_TRUE(checked) << checked.error().message;
  const auto& when = std::get<ScheduleTrigger>(checked->trigger).when;
  EXPECT_EQ(when.cron, "0 9 * * 1-5");
  EXPECT_EQ(when.tz, "Europe/Madrid");
  EXPECT_EQ(checked->authority.actions[0].action, "agents.wait");
  EXPECT_EQ(checked->authority.actions[1].action, "files.write");
}

// The section follows the broken rule: on a step, a prompt goes to "Task" and a title to
// "Question"; on the whole draft, which has no step, the run limits go to "Permissions". The
// duplicate id is reported under that id, "s1".
TEST(DraftIssues, OneIssueOnTheSectionAndStepOfTheFailure) {
  using Edit = std::function<void(Json&)>;
  struct Case {
    Edit edit;
    std::optional<std::string> step;
    std::string field;
    std::string message;
  };
  const Case cases[] = {
      {[](Json& d) { d["steps"][2]["id"] = "s1"; }, "s1", "Name",
       "step identifiers and names must be bounded and unique"},
      {[](Json& d) { d["steps"][1] = d["steps"][0]; d["steps"][1]["id"] = "s2"; d["steps"][1]["action"]["prompt"] = " "; },
       "s2", "Task", "an agent step needs an existing agent and a bounded prompt"},
      {[](Json& d) { d["steps"][1]["action"]["title"] = ""; }, "s2", "Question", "an approval needs a bounded title"},
      {[](Json& d) { d["steps"][0]["action"]["inputs"][0] = json(R"({"kind":"step","step":"s0","port":"text"})"); },
       "s1", "Inputs", "a binding must name the immediately preceding step"},
      {[](Json& d) { d["name"] = ""; }, std::nullopt, "Name", "an automation needs a name of at most 240 bytes"},
      {[](Json& d) { d["steps"] = Json::array(); }, std::nullopt, "Steps", "an automation needs one to eight steps"},
      {[](Json& d) { d["trigger"] = json(R"({"kind":"schedule","when":{"every_minutes":4}})"); }, std::nullopt,
       "Start", "every_minutes must be at least 5"},
      {[](Json& d) { d["inputs"].push_back(d["inputs"][0]); }, std::nullopt, "Inputs",
       "input names must be unique identifiers"},
      {[](Json& d) {
         // The keys f0 to f64 differ, so 65 bounds are stored; a repeated key would overwrite its
         // entry and keep the count down.
         for (int i = 0; i < 65; ++i) d["authority"]["actions"][0]["inputs"]["f" + std::to_string(i)] = json(R"({"kind":"free"})");
       },
       std::nullopt, "Inputs", "an action has too many input bounds"},
      {[](Json& d) { d["authority"]["actions"][0]["inputs"]["v"] = Json{{"kind", "literal"}, {"value", std::string(16000, 'x')}}; },
       std::nullopt, "Permissions", "an authority value is too long"},
      {[](Json& d) { d["authority"]["max_calls"] = 0; }, std::nullopt, "Permissions",
       "run limits must allow one to 1000 calls with no larger mutation limit"},
  };
  for (const auto& c : cases) {
    auto issues = draft_issues(draft_of(c.edit), kNow);
    ASSERT_EQ(issues.size(), 1u) << c.message;
    EXPECT_EQ(issues[0], (ValidationIssue{c.step, c.field, c.message}));
  }
  EXPECT_TRUE(draft_issues(draft_of([](Json&) {}), kNow).empty());
  // A missing step is written as null and not left out.
  EXPECT_EQ(rec::write_text(ValidationIssue{std::nullopt, "Name", "m"}), R"({"step":null,"field":"Name","message":"m"})");
}

// A required input does not fail the validation of a scheduled draft; it shows up in the notice
// alone, which needs both the schedule trigger and the required input.
TEST(DraftIssues, ScheduledDraftsCannotHaveRequiredInputs) {
  auto scheduled = [](bool required) {
    return draft_of([required](Json& d) {
      d["trigger"] = json(R"({"kind":"schedule","when":{"at":"09:00","tz":"UTC"}})");
      d["inputs"][0]["required"] = required;
    });
  };
  EXPECT_TRUE(draft_issues(scheduled(true), kNow).empty());
  auto notice = schedule_inputs_unsupported_notice(scheduled(true));
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0].field, "Execution inputs");
  EXPECT_EQ(notice[0].message,
            "Schedules cannot supply required inputs. Use explicit step values or make these inputs optional.");
  EXPECT_TRUE(schedule_inputs_unsupported_notice(scheduled(false)).empty());
  EXPECT_TRUE(schedule_inputs_unsupported_notice(draft_of([](Json&) {})).empty());  // manual, required input
}

}  // namespace
}  // namespace qiv::orchestrate
