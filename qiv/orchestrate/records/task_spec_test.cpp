// Forms of a task as asked for: TaskSpec, its Budget, the LegacyPolicies an
// automation keeps of a schedule's spec, and a step's Output.
#include "qiv/orchestrate/records/task_spec.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/legacy_policies.hpp"
#include "qiv/orchestrate/records/output.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::keys_of;
using testing::parse_and_read;
using testing::parse_and_read_error;

// The exact text of a budget with every limit unset. The budget tests compare it as bytes, key
// order included, and the task spec test below compares it as parsed JSON.
constexpr std::string_view kNoLimits =
    R"({"max_steps":null,"max_tokens":null,"max_model_calls":null,"timeout_secs":null,"max_delegations":null})";

// A limit that is not set still has its key, holding null, so the set of keys is the same for each
// budget.
TEST(BudgetForm, WritesAllFiveLimitsAlways) {
  EXPECT_EQ(rec::write_text(Budget{}), kNoLimits);
  EXPECT_EQ(kNoLimits.size(), 102u);
  Budget steps_only;
  // Zero is a limit that was set, so it has to come out as 0; were it taken for unset, it would be
  // written as null.
  steps_only.max_steps = 0;
  EXPECT_EQ(rec::write_text(steps_only),
            R"({"max_steps":0,"max_tokens":null,"max_model_calls":null,"timeout_secs":null,"max_delegations":null})");
  // The text writer and the route through a Json value must give the same bytes, since callers may
  // use either.
  EXPECT_EQ(print_json(rec::write_value(steps_only)), rec::write_text(steps_only));
}

TEST(BudgetForm, ReadCases) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // 4294967296 is 2^32, one more than a u32 can hold: max_tokens takes it and max_model_calls does
  // not. An unknown key is skipped even when it holds an object. 1.0 is refused although it is a
  // whole number, because its written form is a floating point one. An empty array reads since no
  // limit is required, but a sixth element has no member to go to.
  const Case cases[] = {
      {"{}", ""},
      {"[]", ""},
      {R"({"max_tokens":4294967296,"limit":{"x":1}})", ""},
      {R"({"max_model_calls":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_steps":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"timeout_secs":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {"[1,2,3,4,5,6]", "invalid length 6, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct Budget"},
  };
  // The helper answers "(read)" when there is no error, so rows without one are compared with that
  // word. The row's text is printed to show which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(parse_and_read_error<Budget>(c.text), c.error.empty() ? "(read)" : c.error) << c.text;
  EXPECT_EQ(parse_and_read<Budget>("{}"), Budget{});
}

// Members left out of the input take their defaults, yet seven keys are written back: the nine
// others are dropped while they are none, false or empty.
TEST(TaskSpecForm, OnlyAnObjectiveReadsWithDefaultsAndWritesSevenKeys) {
  const auto spec = parse_and_read<TaskSpec>(R"({"objective":"Write it"})");
  EXPECT_EQ(spec.context, "");
  EXPECT_TRUE(spec.artifacts.empty() && spec.after.empty() && spec.rules.empty() && spec.images.empty());
  EXPECT_FALSE(spec.budget || spec.max_attempts || spec.retry_delay_ms || spec.item || spec.report_to ||
               spec.work || spec.thread);
  EXPECT_FALSE(spec.reply || spec.group_turn || spec.person || spec.later);
  EXPECT_EQ(rec::write_text(spec),
            R"({"objective":"Write it","context":"","artifacts":[],"after":[],"budget":null,"max_attempts":null,)"
            R"("rules":[]})");
}

// Sets each member to something other than its default, so that no key is left out by its omit
// rule and a lost or misplaced one shows in the golden text.
TaskSpec full_spec() {
  TaskSpec spec;
  spec.objective = R"(Say "hi" \ now)";
  // Mixes characters that JSON must escape (newline, tab, \x01) with ones written as they are: the
  // slash, a two-byte é and \x7f.
  spec.context = "line1\nline2\t\x01/\xc3\xa9\x7f";
  spec.artifacts = {"ar-1"};
  spec.after = {"t0"};
  spec.budget = Budget{};
  spec.budget->max_steps = 5;
  spec.max_attempts = 3;
  spec.retry_delay_ms = 1000;
  spec.rules = {RuleBinding{.ruleset = "style", .version = 2, .scope = TaskRuleScope{.id = "t1"}}};
  spec.item = "w1";
  spec.report_to = "lead";
  spec.work = "wk";
  spec.thread = "th";
  spec.reply = true;
  spec.group_turn = true;
  spec.person = true;
  spec.images = {"a.png"};
  // Set so that the golden test can show it is neither written nor read back.
  spec.later = true;
  return spec;
}

TEST(TaskSpecForm, GoldenBytesOfAFullSpec) {
  const TaskSpec spec = full_spec();
  // The \xc3\xa9\x7f piece is an ordinary literal between raw ones, because a raw literal would
  // keep the backslashes as text. The rule's scope is written as one object, with its kind under
  // "scope" ahead of its id.
  const std::string expected =
      R"({"objective":"Say \"hi\" \\ now","context":"line1\nline2\t\u0001/)"
      "\xc3\xa9\x7f"
      R"(","artifacts":["ar-1"],"after":["t0"],"budget":{"max_steps":5,"max_tokens":null,)"
      R"("max_model_calls":null,"timeout_secs":null,"max_delegations":null},"max_attempts":3,)"
      R"("retry_delay_ms":1000,"rules":[{"ruleset":"style","version":2,"scope":{"scope":"task","id":"t1"}}],)"
      R"("item":"w1","report_to":"lead","work":"wk","thread":"th","reply":true,"group_turn":true,"person":true,)"
      R"("images":["a.png"]})";
  EXPECT_EQ(rec::write_text(spec), expected);
  EXPECT_EQ(print_json(rec::write_value(spec)), expected);

  // TaskSpec has no == of its own, so the round trip is checked by writing the result again. That
  // text cannot show `later`, hence the separate check.
  const auto back = rec::read_text<TaskSpec>(expected);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_FALSE(back->later);
  EXPECT_EQ(rec::write_text(*back), expected);
}

TEST(TaskSpecForm, NoBudgetIsNullWhileABudgetWithoutLimitsIsAnObject) {
  EXPECT_FALSE(parse_and_read<TaskSpec>(R"({"objective":"o","budget":null})").budget);
  const auto spec = parse_and_read<TaskSpec>(R"({"objective":"o","budget":{}})");
  ASSERT_TRUE(spec.budget);
  // Compared as JSON values, so this line does not depend on how the text is laid out.
  EXPECT_EQ(rec::write_value(spec).at("budget"), json(kNoLimits));
}

// A default stands in for a missing key, not for a null one: null is accepted just where the
// member can hold none.
TEST(TaskSpecForm, NullReadsAsNoneOnlyForOptionalMembers) {
  for (const char* key : {"budget", "max_attempts", "retry_delay_ms", "item", "report_to", "work", "thread"}) {
    // Built afresh for each key, so that one null at a time is tested.
    Json value = json(R"({"objective":"o"})");
    value[key] = nullptr;
    EXPECT_EQ(testing::read_error<TaskSpec>(value), "(read)") << key;
  }
  const std::pair<const char*, std::string> refused[] = {
      {"context", "invalid type: null, expected a string"},  {"artifacts", "invalid type: null, expected a sequence"},
      {"after", "invalid type: null, expected a sequence"},  {"rules", "invalid type: null, expected a sequence"},
      {"images", "invalid type: null, expected a sequence"}, {"reply", "invalid type: null, expected a boolean"},
      {"person", "invalid type: null, expected a boolean"},  {"group_turn", "invalid type: null, expected a boolean"},
  };
  for (const auto& [key, error] : refused) {
    Json value = json(R"({"objective":"o"})");
    value[key] = nullptr;
    EXPECT_EQ(testing::read_error<TaskSpec>(value), error) << key;
  }
}

TEST(TaskSpecForm, ReadCases) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // max_attempts may be 0, as the form sets no lower bound, but 4294967296 is one past the largest
  // u32. ["o"] fills the objective and leaves the other 15 members at their defaults, while []
  // lacks the one required element. In the long array the first 16 elements are valid and in the
  // form's order, so its length alone is refused.
  const Case cases[] = {
      {"{}", "missing field `objective`"},
      {R"({"objective":"o","max_attempts":0})", ""},
      {R"({"objective":"o","max_attempts":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"objective":"o","max_attempts":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"objective":"o","anything":[{"x":null}]})", ""},
      {R"(["o"])", ""},
      {"[]", "invalid length 0, expected struct TaskSpec with 16 elements"},
      {R"(["o","",[],[],null,null,null,[],null,null,null,null,false,false,false,[],1])",
       "invalid length 17, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct TaskSpec"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_and_read_error<TaskSpec>(c.text), c.error.empty() ? "(read)" : c.error) << c.text;
}

// Both values are the same, so it is the repeated key that is refused and not a conflict between
// values.
TEST(TaskSpecForm, AKeyGivenTwiceInTextIsRefused) {
  const auto read = rec::read_text<TaskSpec>(R"({"objective":"o","objective":"o"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "duplicate field `objective`");
}

// Leaves out budget, work and report_to, the three members that may be missing.
constexpr const char* kEightRequired =
    R"({"schedule":"s1","source_version":4,"source_digest":"v1:ab","step":"st","after":[],"rules":[],)"
    R"("max_attempts":2,"retry_delay_ms":0})";

// Here work and report_to are written as null when none, whereas a TaskSpec omits them. Budget
// goes between after and rules, wherever the input had its keys.
TEST(LegacyPoliciesForm, ElevenKeysAlwaysWritten) {
  const auto policies = parse_and_read<LegacyPolicies>(kEightRequired);
  EXPECT_FALSE(policies.budget || policies.work || policies.report_to);
  EXPECT_EQ(rec::write_text(policies),
            R"({"schedule":"s1","source_version":4,"source_digest":"v1:ab","step":"st","after":[],"budget":null,)"
            R"("rules":[],"work":null,"report_to":null,"max_attempts":2,"retry_delay_ms":0})");
}

TEST(LegacyPoliciesForm, ReadCases) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // The first row lacks both step and rules, and the error names step, which comes earlier in the
  // form. Unlike in a TaskSpec, max_attempts and retry_delay_ms refuse null. An array needs all 11
  // elements because the last one is required, so budget, work and report_to must hold their
  // places (6, 8 and 9) with null.
  const Case cases[] = {
      {R"({"schedule":"s1","source_version":4,"source_digest":"d","after":[],"max_attempts":2,"retry_delay_ms":0})",
       "missing field `step`"},
      {R"({"schedule":"s","source_version":4,"source_digest":"d","step":"st","after":[],"rules":[],)"
       R"("max_attempts":null,"retry_delay_ms":0})",
       "invalid type: null, expected u32"},
      {R"({"schedule":"s","source_version":4,"source_digest":"d","step":"st","after":[],"rules":[],)"
       R"("max_attempts":1,"retry_delay_ms":null})",
       "invalid type: null, expected u64"},
      {R"(["s",4,"d","st",[],null,[],null,null,2,0])", ""},
      {R"(["s",4,"d","st",[],null,[],null,null,2])",
       "invalid length 10, expected struct LegacyPolicies with 11 elements"},
      {"[]", "invalid length 0, expected struct LegacyPolicies with 11 elements"},
      {R"(["s",4,"d","st",[],null,[],null,null,2,0,0])", "invalid length 12, expected fewer elements in array"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_and_read_error<LegacyPolicies>(c.text), c.error.empty() ? "(read)" : c.error) << c.text;
}

TEST(OutputForm, ReadCases) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // Keys may come in either order and an unknown one is skipped. With both members missing, the
  // error names text, the first in the form. Both are required, so an array of one element is too
  // short.
  const Case cases[] = {
      {R"({"files":[],"note":{"a":1},"text":"t"})", ""},
      {R"(["t",[]])", ""},
      {R"({"text":"t"})", "missing field `files`"},
      {"{}", "missing field `text`"},
      {R"({"text":null,"files":[]})", "invalid type: null, expected a string"},
      {R"({"text":"t","files":null})", "invalid type: null, expected a sequence"},
      {R"(["t"])", "invalid length 1, expected struct Output with 2 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_and_read_error<Output>(c.text), c.error.empty() ? "(read)" : c.error) << c.text;
  // Files comes first in the input and text first in the output: the form sets the written order.
  EXPECT_EQ(rec::write_text(parse_and_read<Output>(R"({"files":[],"text":"t"})")), R"({"text":"t","files":[]})");
}

}  // namespace
}  // namespace qiv::orchestrate
