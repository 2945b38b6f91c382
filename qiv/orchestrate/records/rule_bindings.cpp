/*
 * Builds the record keys of scopes, bindings and rule sets, and resolves a run's scopes to the
 * rule sets bound to them. A binding is written under its scope's key, so listing that key gives
 * back the scope's bindings; a rule set is fetched by name and version, or by listing its name and
 * taking the highest version. ruleset_load_for_run joins the two lookups, scope by scope. Store
 * failures and unreadable rule sets come out as OrchError, while unreadable bindings are dropped.
 */
#include "qiv/orchestrate/records/rule_bindings.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

namespace {

// The kind in front keeps equal ids of different kinds apart: project p1 gives "project:p1", agent
// p1 gives "agent:p1".
std::string scope_key(std::string_view kind, std::string_view id) {
  std::string key(kind);
  key += ':';
  key += id;
  return key;
}

}  // namespace

std::string rule_scope_key(const RuleScope& scope) {
  struct Key {
    std::string operator()(const ProjectRuleScope& s) const { return scope_key("project", s.id); }
    std::string operator()(const AgentRuleScope& s) const { return scope_key("agent", s.id); }
    std::string operator()(const TaskRuleScope& s) const { return scope_key("task", s.id); }
  };
  // RuleScope derives from std::variant, so the cast hands std::visit the plain variant base. Key
  // has one overload per alternative and no catch-all, so a new kind of scope does not compile
  // until it is given a key.
  return std::visit(Key{}, static_cast<const RuleScope::variant&>(scope));
}

std::string rule_binding_id(const RuleBinding& binding) {
  std::string id = rule_scope_key(binding.scope);
  id += '|';
  id += binding.ruleset;
  return id;
}

std::string rule_set_record_id(std::string_view name, std::uint32_t version) {
  std::string id(name);
  id += '@';
  id += std::to_string(version);
  return id;
}

std::expected<void, OrchError> store_put_rule_binding(store::Store& store, const RuleBinding& binding) {
  // The version is part of neither id nor scope, so style unpinned and then style at version 2
  // both write "agent:a1|style", and the second takes the first one's place.
  auto stored = store::store_record_put(store, kRuleBindingKind, rule_binding_id(binding),
                                        rule_scope_key(binding.scope), rec::write_value(binding));
  if (!stored) return std::unexpected(orch_store_error(std::move(stored).error()));
  return {};
}

std::expected<std::vector<RuleBinding>, OrchError> rule_bindings_of_scope(store::Store& store,
                                                                         const RuleScope& scope) {
  auto values = store::store_record_list(store, kRuleBindingKind, rule_scope_key(scope));
  if (!values) return std::unexpected(orch_store_error(std::move(values).error()));
  return rule_bindings_from_records(*values);
}

std::vector<RuleBinding> rule_bindings_from_records(std::span<const Json> values) {
  std::vector<RuleBinding> bindings;
  bindings.reserve(values.size());
  for (const auto& value : values) {
    if (auto binding = rec::read<RuleBinding>(value)) bindings.push_back(std::move(*binding));
  }
  return bindings;
}

std::expected<std::vector<RuleSet>, rec::ReadError> rule_sets_from_records(std::span<const Json> values) {
  std::vector<RuleSet> sets;
  sets.reserve(values.size());
  for (const auto& value : values) {
    // Unlike with bindings, one unreadable value ends the reading, so a newest version is not
    // picked from a partial list.
    auto set = RuleSet::read_value(value);
    if (!set) return std::unexpected(std::move(set).error());
    sets.push_back(std::move(*set));
  }
  return sets;
}

std::expected<std::optional<RuleSet>, OrchError> store_load_rule_set(store::Store& store, std::string_view name,
                                                                     std::optional<std::uint32_t> version) {
  if (!version) return store_load_latest_rule_set(store, name);
  // A pinned version reads its own record alone, so an unreadable sibling version does not hinder
  // it; the newest-version path reads every listed version of the name.
  auto value = store::store_record_get(store, kRuleSetKind, rule_set_record_id(name, *version));
  if (!value) return std::unexpected(orch_store_error(std::move(value).error()));
  // Absence is not an error: the outer expected carries failures, the inner optional a record that
  // is not stored.
  if (!*value) return std::nullopt;
  auto set = RuleSet::read_value(**value);
  if (!set) return std::unexpected(orch_json_error(std::move(set.error().message)));
  return std::move(*set);
}

std::expected<std::optional<RuleSet>, OrchError> store_load_latest_rule_set(store::Store& store,
                                                                           std::string_view name) {
  auto values = store::store_record_list(store, kRuleSetKind, name);
  if (!values) return std::unexpected(orch_store_error(std::move(values).error()));
  auto sets = rule_sets_from_records(*values);
  if (!sets) return std::unexpected(orch_json_error(std::move(sets.error().message)));
  if (sets->empty()) return std::nullopt;
  // Versions compare as numbers, so 10 ranks above 9, which comparing "style@10" with "style@9" as
  // text would not give. A stable sort keeps equal versions in listed order, leaving the last
  // listed at the back.
  std::stable_sort(sets->begin(), sets->end(),
                   [](const RuleSet& a, const RuleSet& b) { return a.version < b.version; });
  return std::move(sets->back());
}

std::expected<std::vector<RuleSet>, OrchError> ruleset_load_for_run(store::Store& store,
                                                                    std::span<const RuleScope> scopes) {
  // Shared by all the scopes, so a name met in one scope is passed over in the later ones too.
  std::set<std::string, std::less<>> seen;
  std::vector<RuleSet> sets;
  for (const auto& scope : scopes) {
    auto bindings = rule_bindings_of_scope(store, scope);
    if (!bindings) return std::unexpected(std::move(bindings).error());
    for (auto& binding : *bindings) {
      // A name counts as met even when its set turns out not to be stored:
      // a pinned binding that names a missing version must not let a
      // broader scope slip another version in.
      if (!seen.insert(binding.ruleset).second) continue;
      auto set = store_load_rule_set(store, binding.ruleset, binding.version);
      if (!set) return std::unexpected(std::move(set).error());
      if (*set) sets.push_back(std::move(**set));
    }
  }
  return sets;
}

std::vector<RuleScope> task_rule_scopes(std::string_view task, std::string_view agent, std::string_view project) {
  return {TaskRuleScope{std::string(task)}, AgentRuleScope{std::string(agent)},
          ProjectRuleScope{std::string(project)}};
}

}  // namespace qiv::orchestrate
