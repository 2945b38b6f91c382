// Rule bindings and rule sets as the store keeps them, and the rule sets a
// run gets from the bindings of its scopes.
//
//   binding   kind "rule_binding", scope the scope's key ("agent:a1"), id the
//             key, "|" and the rule set's name ("agent:a1|style"). A scope
//             holds one binding per rule set: binding it again replaces the
//             earlier binding, version included.
//   rule set  kind "ruleset", id the name, "@" and the version ("style@3"),
//             scope the name; the newest version of a name is the one with
//             the highest version.
//
//   QIV_TRY(store_put_rule_binding(store, RuleBinding{"style", std::nullopt, AgentRuleScope{"a1"}}));
//   auto sets = QIV_TRY(ruleset_load_for_run(store, task_rule_scopes("t1", "a1", "p1")));
//
// Resolution over an ordered list of scopes (ruleset_load_for_run): the first
// binding of a rule-set name met, in scope order and then in the order a
// scope's bindings were written, decides the set's version; later bindings
// of that name are passed over, also when the deciding binding's set (or its
// pinned version) is not stored and the set is left out. Each set appears
// once, in the order its name was first met.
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
#include "qiv/core/records/rules.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/rules.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kRuleBindingKind = "rule_binding";
inline constexpr std::string_view kRuleSetKind = "ruleset";

// "project:<id>", "agent:<id>" or "task:<id>".
std::string rule_scope_key(const RuleScope& scope);
// The scope's key, "|" and the rule set's name.
std::string rule_binding_id(const RuleBinding& binding);
// "<name>@<version>".
std::string rule_set_record_id(std::string_view name, std::uint32_t version);

// Stores the binding under its scope, replacing the scope's binding of the
// same rule set.
[[nodiscard]] std::expected<void, OrchError> store_put_rule_binding(store::Store& store, const RuleBinding& binding);

// The scope's bindings, oldest write first; a stored binding that does not
// read is skipped. Fails only when the store does.
[[nodiscard]] std::expected<std::vector<RuleBinding>, OrchError> rule_bindings_of_scope(store::Store& store,
                                                                                      const RuleScope& scope);

// The values that read as bindings, in order; the others are skipped.
std::vector<RuleBinding> rule_bindings_from_records(std::span<const Json> values);

// Every value as a rule set, in order, or the first reading error.
[[nodiscard]] std::expected<std::vector<RuleSet>, rec::ReadError> rule_sets_from_records(
    std::span<const Json> values);

// The rule set at that version, or (no version) its newest; none when not
// stored. A stored value that does not read is a Json error.
[[nodiscard]] std::expected<std::optional<RuleSet>, OrchError> store_load_rule_set(
    store::Store& store, std::string_view name, std::optional<std::uint32_t> version);

// The stored version of the name with the highest version (of equal
// versions, the one listed last); none when the name has none.
[[nodiscard]] std::expected<std::optional<RuleSet>, OrchError> store_load_latest_rule_set(store::Store& store,
                                                                                        std::string_view name);

// The rule sets bound to the scopes, resolved as the header says; the first
// failure (a store failure, a stored rule set that does not read) fails the
// whole call.
[[nodiscard]] std::expected<std::vector<RuleSet>, OrchError> ruleset_load_for_run(store::Store& store,
                                                                                std::span<const RuleScope> scopes);

// The scopes of a task's run, in the order of precedence: the task, its
// owner agent, its project.
std::vector<RuleScope> task_rule_scopes(std::string_view task, std::string_view agent, std::string_view project);

}  // namespace qiv::orchestrate
