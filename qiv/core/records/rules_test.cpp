#include "qiv/core/records/rules.hpp"

#include <gtest/gtest.h>

namespace qiv {
namespace {

Json rules_parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

TEST(RuleForms, RuleReadAndWrite) {
  struct Case {
    std::string_view given;
    std::string_view written;  // empty: refused with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"id":"r1","text":"Be brief"})", R"({"id":"r1","text":"Be brief"})", ""},
      {R"({"always":true,"tags":["style"],"text":"Be brief","id":"r1"})",
       R"({"id":"r1","text":"Be brief","tags":["style"],"always":true})", ""},
      {R"({"id":"r1","text":"Be brief","always":true,"tags":[]})", R"({"id":"r1","text":"Be brief","always":true})", ""},
      {R"(["r1","Be brief"])", R"({"id":"r1","text":"Be brief"})", ""},
      {R"({"id":"r1","text":"Be brief","tags":null})", "", "invalid type: null, expected a sequence"},
      {R"({"id":"r1","text":"Be brief","always":null})", "", "invalid type: null, expected a boolean"},
      {R"({"text":"Be brief"})", "", "missing field `id`"},
      {"{}", "", "missing field `id`"},
      {R"({"ID":"r1","text":"Be brief"})", "", "missing field `id`"},
      {R"(["r1"])", "", "invalid length 1, expected struct Rule with 4 elements"},
      {R"(["r1","Be brief",[],false,1])", "", "invalid length 5, expected fewer elements in array"},
      {R"("r1")", "", "invalid type: string \"r1\", expected struct Rule"},
  };
  for (const auto& c : cases) {
    auto rule = rec::read<Rule>(rules_parse(c.given));
    if (c.written.empty()) {
      ASSERT_FALSE(rule.has_value()) << c.given;
      EXPECT_EQ(rule.error().message, c.error) << c.given;
      continue;
    }
    ASSERT_TRUE(rule.has_value()) << c.given << ": " << rule.error().message;
    EXPECT_EQ(print_json(rule->write_json()), c.written) << c.given;
  }
}

TEST(RuleForms, RuleSetReadAndWrite) {
  struct Case {
    std::string_view given;
    std::string_view written;  // empty: refused with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"name":"style","rules":[]})", R"({"name":"style","version":0,"description":"","rules":[]})", ""},
      {R"({"name":"style","version":2,"rules":[{"id":"r1","text":"t"}],"description":"x","owner":"me"})",
       R"({"name":"style","version":2,"description":"x","rules":[{"id":"r1","text":"t"}]})", ""},
      {R"(["style",1,"d",[]])", R"({"name":"style","version":1,"description":"d","rules":[]})", ""},
      {R"({"name":"style","version":-1,"rules":[]})", "", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"style","version":2.5,"rules":[]})", "", "invalid type: floating point `2.5`, expected u32"},
      {R"({"name":"style","rules":[{"id":"r1","text":"t"},{"id":"r2"}]})", "", "missing field `text`"},
      {R"({"name":"style"})", "", "missing field `rules`"},
      {R"({"name":"style","description":null,"rules":[]})", "", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto set = RuleSet::read_value(rules_parse(c.given));
    if (c.written.empty()) {
      ASSERT_FALSE(set.has_value()) << c.given;
      EXPECT_EQ(set.error().message, c.error) << c.given;
      continue;
    }
    ASSERT_TRUE(set.has_value()) << c.given << ": " << set.error().message;
    EXPECT_EQ(print_json(set->write_json()), c.written) << c.given;
  }
}

RuleSet sample() {
  return RuleSet{"style", 1, "Be consistent",
                 {Rule{"r1", "Be brief", {}, false}, Rule{"r2", "Cite sources", {"evidence"}, true}}};
}

TEST(RulesetFingerprint, GoldenValues) {
  // Expected values: b3sum over the compact text shown, first 16 hex digits.
  struct Case {
    RuleSet set;
    std::string_view compact;
    std::string_view fingerprint;
  };
  const Case cases[] = {
      {sample(),
       R"({"description":"Be consistent","rules":[{"id":"r1","text":"Be brief"},{"id":"r2","text":"Cite sources","tags":["evidence"],"always":true}]})",
       "976ff53d2c21df92"},
      {RuleSet{"empty", 0, "", {}}, R"({"description":"","rules":[]})", "e8b01ecc2325f3db"},
      {RuleSet{"escapes", 3, "Gr\u00f6\u00dfe \"quoted\"\n", {Rule{"r1", "tab\there", {}, true}}},
       R"({"description":"Größe \"quoted\"\n","rules":[{"id":"r1","text":"tab\there","always":true}]})",
       "5b3613209d828c8e"},
  };
  for (const auto& c : cases) {
    Json content = Json::object();
    content["description"] = c.set.description;
    content["rules"] = rules_to_json(c.set.rules);
    EXPECT_EQ(print_json(content), c.compact);
    EXPECT_EQ(ruleset_fingerprint(c.set), c.fingerprint) << c.compact;
  }
}

TEST(RulesetFingerprint, WhatChangesIt) {
  const auto base = ruleset_fingerprint(sample());
  struct Case {
    std::string_view name;
    void (*change)(RuleSet&);
    bool changes;
  };
  const Case cases[] = {
      {"name", [](RuleSet& s) { s.name = "other"; }, false},
      {"version", [](RuleSet& s) { s.version = 9; }, false},
      {"swapped rules", [](RuleSet& s) { std::swap(s.rules[0], s.rules[1]); }, true},
      {"added tag", [](RuleSet& s) { s.rules[0].tags.push_back("x"); }, true},
      {"always set", [](RuleSet& s) { s.rules[0].always = true; }, true},
      {"description", [](RuleSet& s) { s.description += "."; }, true},
  };
  for (const auto& c : cases) {
    auto set = sample();
    c.change(set);
    EXPECT_EQ(ruleset_fingerprint(set) != base, c.changes) << c.name;
  }
}

TEST(CapabilityLookup, DescriptionsByExactName) {
  const std::vector<CapabilityEntry> map = {
      {"files", "read and write files"}, {"web", "search the web"}, {"files", "a later entry"}};
  EXPECT_EQ(capability_description_find(map, "files"), "read and write files");
  EXPECT_EQ(capability_description_find(map, "web"), "search the web");
  EXPECT_EQ(capability_description_find(map, "Web"), std::nullopt);
  EXPECT_EQ(capability_description_find(map, ""), std::nullopt);
}

}  // namespace
}  // namespace qiv
