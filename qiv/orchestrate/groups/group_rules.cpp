/*
 * Turns a group's rule texts into a rule set and stores it as a new version only when its content
 * differs from the newest one. The built set is not numbered yet; saving loads the newest version
 * under the same name, then either returns that or assigns the next number. A store error ends the
 * save early.
 */
#include "qiv/orchestrate/groups/group_rules.hpp"

#include <utility>

#include "qiv/orchestrate/groups/group_records.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

std::string group_rule_set_name(std::string_view group) { return "group-" + std::string(group); }

RuleSet group_rule_set_build(std::string_view group, std::string_view name, std::span<const std::string> rules) {
  RuleSet set;
  set.name = group_rule_set_name(group);
  set.description = std::string(name);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    set.rules.push_back(Rule{.id = "R" + std::to_string(i + 1), .text = rules[i], .tags = {}, .always = true});
  }
  return set;
}

std::expected<RuleSet, OrchError> rule_set_save(store::Store& store, RuleSet set) {
  auto latest = QIV_TRY(store_load_rule_set(store, set.name, std::nullopt));
  // Only the newest version is compared, so going from rules A to B and back to A stores a third
  // version.
  if (latest && ruleset_fingerprint(*latest) == ruleset_fingerprint(set)) return std::move(*latest);
  set.version = latest ? latest->version + 1 : 1;
  QIV_TRY(orch_store(
      store::store_record_put(store, kRuleSetKind, rule_set_record_id(set.name, set.version), set.name, set.write_json())));
  return set;
}

}  // namespace qiv::orchestrate
