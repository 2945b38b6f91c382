#include "qiv/core/records/rules.hpp"

#include "qiv/core/digest.hpp"

namespace qiv {

Json Rule::write_json() const { return rec::write_value(*this); }

Json RuleSet::write_json() const { return rec::write_value(*this); }

std::expected<RuleSet, rec::ReadError> RuleSet::read_value(const Json& value) { return rec::read<RuleSet>(value); }

Json rules_to_json(std::span<const Rule> rules) {
  Json out = Json::array();
  for (const auto& rule : rules) out.push_back(rule.write_json());
  return out;
}

std::string ruleset_fingerprint(const RuleSet& set) {
  Json content = Json::object();
  content["description"] = set.description;
  content["rules"] = rules_to_json(set.rules);
  return digest_of_json(content).substr(0, 16);
}

std::optional<std::string> capability_description_find(std::span<const CapabilityEntry> map, std::string_view name) {
  for (const auto& entry : map)
    if (entry.name == name) return entry.description;
  return std::nullopt;
}

}  // namespace qiv
