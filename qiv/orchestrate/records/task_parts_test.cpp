// Forms of the parts a task record holds: usage, artifact references, rule
// bindings and the task's origin.
#include <gtest/gtest.h>

#include "qiv/orchestrate/records/artifact_ref.hpp"
#include "qiv/orchestrate/records/origin.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/rules.hpp"
#include "qiv/orchestrate/records/usage.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::parse_and_read_error;
using testing::parse_and_read;

// Holds the six counters and leaves out measured, cost_micro_usd and asked, so a test that parses
// it sees the defaults of those three.
constexpr const char* kSixCounters =
    R"({"prompt_tokens":900,"completion_tokens":340,"cached_tokens":0,"model_calls":2,"tool_calls":3,"steps":2})";

// The parsed text has no measured key, so the "measured":true in each tail comes from the default
// on reading. Reading the written text back must give an equal Usage, which shows that a zero left
// out returns as zero.
TEST(UsageForm, WritesCostAndAskedOnlyWhenNotZero) {
  struct Case {
    std::uint64_t cost;
    std::uint32_t asked;
    std::string tail;
  };
  const Case cases[] = {
      {0, 0, R"("measured":true})"},
      {0, 3, R"("measured":true,"asked":3})"},
      {7, 0, R"("measured":true,"cost_micro_usd":7})"},
      {7, 3, R"("measured":true,"cost_micro_usd":7,"asked":3})"},
  };
  for (const auto& c : cases) {
    Usage u = parse_and_read<Usage>(kSixCounters);
    u.cost_micro_usd = c.cost;
    u.asked = c.asked;
    const std::string text = rec::write_text(u);
    EXPECT_EQ(text, R"({"prompt_tokens":900,"completion_tokens":340,"cached_tokens":0,"model_calls":2,)"
                    R"("tool_calls":3,"steps":2,)" +
                        c.tail);
    EXPECT_EQ(parse_and_read<Usage>(text), u);
  }
}

// Two defaults meet here: an object without the key counts as measured, while Usage::zero() does
// not.
TEST(UsageForm, MeasuredDefaultsToTrueWhenTheObjectLacksIt) {
  const Usage u = parse_and_read<Usage>(kSixCounters);
  EXPECT_TRUE(u.measured);
  EXPECT_EQ(u.cost_micro_usd, 0u);
  EXPECT_EQ(u.asked, 0u);
  EXPECT_FALSE(Usage::zero().measured);
}

// Keys match by case, so "Prompt_Tokens" is skipped and prompt_tokens is missing. The next three
// texts also lack fields, yet the bad value is what gets reported. 4294967296 is 2^32, one more
// than a u32 holds. Five elements are one short of the six required counters, and ten are one more
// than the nine fields.
TEST(UsageForm, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"Prompt_Tokens":1,"completion_tokens":0,"cached_tokens":0,"model_calls":0,"tool_calls":0,"steps":0})",
       "missing field `prompt_tokens`"},
      {R"({"prompt_tokens":12.0})", "invalid type: floating point `12.0`, expected u64"},
      {R"({"prompt_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"model_calls":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"[1,2,3,4,5]", "invalid length 5, expected struct Usage with 9 elements"},
      {"[1,2,3,4,5,6,true,0,0,1]", "invalid length 10, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Usage"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(parse_and_read_error<Usage>(text), error) << text;
}

// Elements go to fields by position, so the sixth is steps. The array may end there, and the
// fields after it take their defaults.
TEST(UsageForm, ArrayOfSixReadsAsMeasuredWithoutCost) {
  const Usage u = parse_and_read<Usage>("[1,2,3,4,5,6]");
  EXPECT_TRUE(u.measured);
  EXPECT_EQ(u.steps, 6u);
  EXPECT_EQ(u.cost_micro_usd, 0u);
}

// An empty kind is a valid text, but an absent one is refused. Input keys may come in another
// order and extra ones are skipped; output is in the order id, name, kind.
TEST(ArtifactRefForm, AllThreeRequiredAnyKindText) {
  EXPECT_EQ(parse_and_read<ArtifactRef>(R"({"kind":"","name":"n","id":"a","extra":{"x":1}})"),
            (ArtifactRef{.id = "a", .name = "n", .kind = ""}));
  EXPECT_EQ(rec::write_text(ArtifactRef{.id = "a", .name = "n", .kind = "k"}), R"({"id":"a","name":"n","kind":"k"})");
  EXPECT_EQ(parse_and_read_error<ArtifactRef>(R"(["a","n"])"), "invalid length 2, expected struct ArtifactRef with 3 elements");
  EXPECT_EQ(parse_and_read_error<ArtifactRef>(R"({"id":"a","name":"n"})"), "missing field `kind`");
}

TEST(RuleBindingForm, ScopeIsAdjacentlyTaggedAndVersionNullWhenUnpinned) {
  // The tag stands after the id here and is still found; writing puts it first.
  const RuleBinding b = parse_and_read<RuleBinding>(R"({"ruleset":"style","scope":{"id":"a1","scope":"agent"}})");
  EXPECT_FALSE(b.version);
  ASSERT_TRUE(std::holds_alternative<AgentRuleScope>(b.scope));
  EXPECT_EQ(std::get<AgentRuleScope>(b.scope).id, "a1");
  EXPECT_EQ(rec::write_text(b), R"({"ruleset":"style","version":null,"scope":{"scope":"agent","id":"a1"}})");

  // In array form the scope is its tag, then its id, so ["agent"] is one short. The error for
  // ["s"] gives length 2 and not 1: the version at index 1 may be left out, and the scope at index
  // 2 is the first required element not there.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ruleset":"s","scope":{"scope":"project"}})", "missing field `id`"},
      {R"({"ruleset":"s","scope":{"id":"p1"}})", "missing field `scope`"},
      {R"({"ruleset":"s","scope":{"scope":"team","id":"x"}})",
       "unknown variant `team`, expected one of `project`, `agent`, `task`"},
      {R"({"ruleset":"s","scope":["agent"]})", "invalid length 1, expected adjacently tagged enum RuleScope"},
      {R"({"ruleset":"s","version":4294967296,"scope":["task","t1"]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["s"])", "invalid length 2, expected struct RuleBinding with 3 elements"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(parse_and_read_error<RuleBinding>(text), error) << text;
}

// The external origin has no members, so the task given with it is dropped on writing. In array
// form the tag comes first and the variant's members follow.
TEST(OriginForm, TagAnywhereAndExtraKeysDropped) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {R"({"agent":"a1","task":"t1","by":"agent"})", R"({"by":"agent","agent":"a1","task":"t1"})"},
      {R"({"by":"external","task":"t1"})", R"({"by":"external"})"},
      {R"(["agent","a1","t1"])", R"({"by":"agent","agent":"a1","task":"t1"})"},
      {R"(["external"])", R"({"by":"external"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rec::write_text(parse_and_read<Origin>(c.text)), c.written) << c.text;
}

// The tag is taken off before the members are counted, so ["agent","a1"] is reported as length 1
// of 2. Variant names match by case, and a bare name is refused even for the variant without
// members.
TEST(OriginForm, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"by":"agent","agent":"a1"})", "missing field `task`"},
      {R"({"by":"External"})", "unknown variant `External`, expected `external` or `agent`"},
      {"{}", "missing field `by`"},
      {R"("external")", "invalid type: string \"external\", expected internally tagged enum Origin"},
      {R"(["agent","a1"])", "invalid length 1, expected struct variant Origin::Agent with 2 elements"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(parse_and_read_error<Origin>(text), error) << text;
}

}  // namespace
}  // namespace qiv::orchestrate
