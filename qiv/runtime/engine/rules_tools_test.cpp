/*
 * Pins the behaviour of the rules tools through their public calls: the exact descriptors, the
 * ranking and limits of lookup, and the matching and errors of get. All three tests build on the
 * two sets from rules_tools_adapter, whose ids and texts are chosen to collide. Expected JSON is
 * compared as printed text, so the order of members is part of what is checked.
 */
#include "qiv/runtime/engine/rules_tools.hpp"

#include <gtest/gtest.h>

namespace qiv::runtime {
namespace {

// Dereferences the parse result without a check, so the text passed in must be valid JSON.
Json j(std::string_view text) { return *parse_json(text); }

// Each rule serves a case: "commit" stands in the text of style-1, sec and b1, which gives ties
// across both sets; dup and DUP differ only in letter case, so the first set has to win; "style-1
// " ends in a blank and is never the answer to a get. Changing a text or an id here shifts the
// expected lists below.
RulesAdapter rules_tools_adapter() {
  return RulesAdapter({RuleSet{"A", 1, "", {{"style-1", "Keep commit messages short", {}, false},
                                           {"sec", "Never commit secrets", {"security"}, true},
                                           {"dup", "first copy", {}, false}}},
                       RuleSet{"B", 7, "", {{"style-1 ", "Trailing blank in the id", {}, false},
                                           {"b1", "Commit often", {}, false},
                                           {"DUP", "second copy", {}, false}}}});
}

// Keeps the order of the output, so comparing the ids also checks the ranking.
std::vector<std::string> ids_of(const Json& output) {
  std::vector<std::string> out;
  for (const Json& r : output["rules"]) out.push_back(r["id"].get<std::string>());
  return out;
}

TEST(RulesTools, Descriptors) {
  const auto d = rules_tools_adapter().descriptors();
  ASSERT_EQ(d.size(), 2U);
  EXPECT_EQ(d[0].name, "rules.lookup");
  EXPECT_EQ(d[0].summary, "find the bound rules (standards) that apply to a topic");
  EXPECT_EQ(print_json(d[0].input_schema),
            R"({"type":"object","required":["query"],"properties":{"query":{"type":"string"},"limit":{"type":"integer"}}})");
  EXPECT_EQ(d[1].name, "rules.get");
  EXPECT_EQ(d[1].summary, "read one bound rule by its id");
  EXPECT_EQ(print_json(d[1].input_schema), R"({"type":"object","required":["id"],"properties":{"id":{"type":"string"}}})");
  // Both actions must agree on everything that is not their name, summary or input schema.
  for (const auto& x : d) {
    EXPECT_EQ(x.risk, RiskTier::read);
    EXPECT_EQ(x.reuse, Reuse::stable);
    EXPECT_EQ(print_json(x.output_schema), R"({"type":"object"})");
    EXPECT_TRUE(x.capabilities.empty());
    EXPECT_FALSE(x.grant);
  }
}

TEST(RulesTools, Lookup) {
  struct Case {
    std::string_view input;
    std::string query;
    std::vector<std::string> ids;
  };
  // With "commit", three rules tie in the order style-1, sec, b1, and limit 2 cuts off b1. Limit 0
  // is valid and gives none, whereas -1, 2.5, "1" and 2e0 are not whole numbers in the accepted
  // form and fall back to the default of 8, which leaves all three. Inputs of the wrong shape
  // succeed with no hits instead of failing.
  const Case cases[] = {
      // A tag outranks a word of the text (3 against 1); equal scores keep set, then rule, order.
      {R"({"query":" commit security "})", "commit security", {"sec", "style-1", "b1"}},
      {R"({"query":"commit","limit":2})", "commit", {"style-1", "sec"}},
      {R"({"query":"commit","limit":0})", "commit", {}},
      {R"({"query":"commit","limit":-1})", "commit", {"style-1", "sec", "b1"}},
      {R"({"query":"commit","limit":2.5})", "commit", {"style-1", "sec", "b1"}},
      {R"({"query":"commit","limit":"1"})", "commit", {"style-1", "sec", "b1"}},
      {R"({"query":"commit","limit":2e0})", "commit", {"style-1", "sec", "b1"}},
      {R"({"query":"go to it"})", "go to it", {}},  // words shorter than 3 characters
      {R"({"query":"the and"})", "the and", {}},
      {R"({"query":5})", "", {}},
      {R"({})", "", {}},
      {R"([1])", "", {}},
  };
  const RulesAdapter rules = rules_tools_adapter();
  for (const Case& c : cases) {
    auto out = rules.call("rules.lookup", j(c.input), CallContext{});
    // Must stop the test here, since the lines below read through out.
    ASSERT_TRUE(out) << c.input;
    EXPECT_EQ(out->value["query"], c.query) << c.input;
    EXPECT_EQ(out->value["count"], c.ids.size()) << c.input;
    EXPECT_EQ(ids_of(out->value), c.ids) << c.input;
  }
  // The table compares ids only; this checks one complete result, with set, version, text and
  // tags.
  auto out = rules.call("rules.lookup", j(R"({"query":"security","limit":1})"), CallContext{});
  ASSERT_TRUE(out);
  EXPECT_EQ(print_json(out->value),
            R"({"query":"security","count":1,"rules":[{"set":"A","version":1,"id":"sec","text":"Never commit secrets","tags":["security"]}]})");
}

TEST(RulesTools, Get) {
  struct Case {
    std::string_view input;
    std::string result;
  };
  // The first row needs both the trimming and the ignored letter case. The two dup rows show that
  // asking in another case still finds the copy in set A, and that the result carries the stored
  // spelling of the id.
  const Case cases[] = {
      {R"({"id":" Style-1 "})", R"({"set":"A","version":1,"id":"style-1","text":"Keep commit messages short","tags":[]})"},
      {R"({"id":"dup"})", R"({"set":"A","version":1,"id":"dup","text":"first copy","tags":[]})"},
      {R"({"id":"Dup"})", R"({"set":"A","version":1,"id":"dup","text":"first copy","tags":[]})"},
      {R"({"id":"B1"})", R"({"set":"B","version":7,"id":"b1","text":"Commit often","tags":[]})"},
  };
  const RulesAdapter rules = rules_tools_adapter();
  for (const Case& c : cases) {
    auto out = rules.call("rules.get", j(c.input), CallContext{});
    ASSERT_TRUE(out) << c.input;
    EXPECT_EQ(print_json(out->value), c.result) << c.input;
  }
  // The stored id 'style-1 ' keeps its blank, so only "style-1" (found in A) can be asked for.
  const RulesAdapter only_b({RuleSet{"B", 7, "", {{"style-1 ", "t", {}, false}}}});
  // The input is trimmed to "Style-1", 7 characters, against 8 in the stored id, so nothing
  // matches; the error keeps the capital S as it was asked.
  auto missing = only_b.call("rules.get", j(R"({"id":" Style-1 "})"), CallContext{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "invalid input for `rules.get`: no bound rule `Style-1`");
  // A number as id is not refused for its type; it is looked up as an empty id and fails as not
  // found.
  auto empty = rules.call("rules.get", j(R"({"id":3})"), CallContext{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "invalid input for `rules.get`: no bound rule ``");

  auto unknown = rules.call("rules.list", j("{}"), CallContext{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown action: rules.list");
}

}  // namespace
}  // namespace qiv::runtime
