// The rules of an agent group: a versioned rule set named "group-" + the
// group's id, every rule always applied.
//
//   auto set = group_rule_set_build(id, "Writers", {"cite sources"});   // R1 "cite sources"
//   auto stored = QIV_TRY(rule_set_save(store, set));                    // version 1, 2, ...
//
// rule_set_save writes a new version (the newest + 1, or 1) as the record of
// kind "ruleset", id "<name>@<version>", scope the name, unless the newest
// stored version has the same fingerprint (description and rules): then it
// writes nothing and answers that version.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qiv/core/records/rules.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

// "group-" and the group id.
std::string group_rule_set_name(std::string_view group);

// Version 0, the name as description, rules R1, R2, ... always applied.
RuleSet group_rule_set_build(std::string_view group, std::string_view name, std::span<const std::string> rules);

[[nodiscard]] std::expected<RuleSet, OrchError> rule_set_save(store::Store& store, RuleSet set);

}  // namespace qiv::orchestrate
