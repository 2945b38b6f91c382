// Rules for agents, rule sets, the fingerprint that tells whether a rule
// set's content changed, and the two name lookups on the capability map.
//
// Rule JSON: {"id":"r1","text":"Be brief","tags":["style"],"always":true};
// tags left out when empty, always left out when false; id and text are
// required; null is refused for every member. The array form holds two to
// four elements.
//
// RuleSet JSON: {"name":"style","version":2,"description":"…","rules":[…]};
// all four always written; name and rules are required, version reads as 0
// and description as "" when missing. The array form holds the four in order.
//
// ruleset_fingerprint: the first 16 hex digits of the BLAKE3 of the compact
// text {"description":<description>,"rules":<rules_to_json>}. The name and
// the version do not enter it, so a save whose fingerprint equals the stored
// version's changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"

namespace qiv {

struct Rule {
  std::string id;    // labels the rule where rules are listed and in rule references
  std::string text;  // the instruction
  std::vector<std::string> tags;
  bool always = false;  // put into every bound task, whatever it is about

  Json write_json() const;
};

struct RuleSet {
  std::string name;
  std::uint32_t version = 0;
  std::string description;
  std::vector<Rule> rules;

  Json write_json() const;
  [[nodiscard]] static std::expected<RuleSet, rec::ReadError> read_value(const Json& value);
};

// A JSON array of each rule's object, in list order.
Json rules_to_json(std::span<const Rule> rules);

// 16 lower-case hex characters.
std::string ruleset_fingerprint(const RuleSet& set);

// One entry of the capability map, as the lookups read it.
struct CapabilityEntry {
  std::string name;
  std::string description;
};

// The description of the first entry whose name equals `name` byte for byte
// (letter case counts); none when no entry matches.
std::optional<std::string> capability_description_find(std::span<const CapabilityEntry> map, std::string_view name);

}  // namespace qiv

template <>
struct qiv::rec::Form<qiv::Rule> {
  static constexpr std::string_view name = "Rule";
  static constexpr auto fields = Table{
      required("id", &Rule::id),
      required("text", &Rule::text),
      defaulted("tags", &Rule::tags, omit_empty),
      defaulted("always", &Rule::always, omit_false)};
};

template <>
struct qiv::rec::Form<qiv::RuleSet> {
  static constexpr std::string_view name = "RuleSet";
  static constexpr auto fields = Table{
      required("name", &RuleSet::name),
      defaulted("version", &RuleSet::version, always),
      defaulted("description", &RuleSet::description, always),
      required("rules", &RuleSet::rules)};
};
