/*
 * Answers the two rules actions from the rule sets the adapter holds. A call reads its input
 * leniently through text_member and limit_member, walks the sets in order, and renders what it
 * finds with rule_json. Lookup scores and ranks all rules, while get stops at the first match. An
 * action with neither name is refused as unknown.
 */
#include "qiv/runtime/engine/rules_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/engine/bound_rules.hpp"
#include "qiv/runtime/limits.hpp"

namespace qiv::runtime {
namespace {

// Builds an object schema with exactly one required member; each pair in props is a member name
// and its JSON type.
Json object_schema(std::string_view required, std::initializer_list<std::pair<std::string_view, std::string_view>> props) {
  Json properties = Json::object();
  for (const auto& [name, type] : props) properties[std::string(name)] = Json::object({{"type", std::string(type)}});
  Json schema = Json::object();
  schema["type"] = "object";
  schema["required"] = Json::array({std::string(required)});
  schema["properties"] = std::move(properties);
  return schema;
}

// Both actions share these settings: they only read, and their results are marked stable for
// reuse.
ActionDescriptor describe(std::string name, std::string summary, Json input_schema) {
  ActionDescriptor d = ActionDescriptor::make(std::move(name), std::move(summary), RiskTier::read);
  d.input_schema = std::move(input_schema);
  d.reuse = Reuse::stable;
  return d;
}

// A missing member, a member that is not a string and an input that is not an object all give the
// empty string, so callers need no error path of their own.
std::string text_member(const Json& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? std::string(trim_unicode_whitespace(it->get_ref<const std::string&>()))
                                             : std::string();
}

// A whole number without sign, fraction or exponent; the parser keeps such
// a number an integer, and a negative one signed.
std::uint64_t limit_member(const Json& input) {
  if (!input.is_object()) return kRulesDefaultLimit;
  auto it = input.find("limit");
  if (it == input.end()) return kRulesDefaultLimit;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Covers an integer held in signed form: 5 is accepted as 5, while -1 falls through to the
  // default.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return kRulesDefaultLimit;
}

Json rule_json(const RuleSet& set, const Rule& rule) {
  Json out = Json::object();
  out["set"] = set.name;
  out["version"] = set.version;
  out["id"] = rule.id;
  out["text"] = rule.text;
  out["tags"] = rule.tags;
  return out;
}


}  // namespace

std::vector<ActionDescriptor> RulesAdapter::descriptors() const {
  return {describe("rules.lookup", "find the bound rules (standards) that apply to a topic",
                   object_schema("query", {{"query", "string"}, {"limit", "integer"}})),
          describe("rules.get", "read one bound rule by its id", object_schema("id", {{"id", "string"}}))};
}

ToolResult RulesAdapter::call(std::string_view action, const Json& input, const CallContext&) const {
  if (action == "rules.lookup") {
    const std::string query = text_member(input, "query");
    const std::uint64_t limit = limit_member(input);
    const WordSet words = query_words(query);
    struct Hit {
      std::uint32_t score;
      // Points into sets_, which this const call leaves unchanged, so no rule is copied before the
      // cut to the limit.
      const RuleSet* set;
      const Rule* rule;
    };
    std::vector<Hit> hits;
    for (const RuleSet& set : sets_) {
      for (const Rule& rule : set.rules) {
        if (const std::uint32_t score = rule_score(rule, words); score > 0) hits.push_back(Hit{score, &set, &rule});
      }
    }
    // The sort must be stable: hits were collected in set then rule order, and ties have to keep
    // it.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
    // Only ever shrinks the list; a limit of 0 leaves no hits, and a huge limit changes nothing.
    if (hits.size() > limit) hits.resize(limit);
    Json rules = Json::array();
    for (const Hit& h : hits) rules.push_back(rule_json(*h.set, *h.rule));
    ToolOutput out;
    out.value = Json::object();
    out.value["query"] = query;
    // Taken after the cut, so it is the number of rules returned, not of all that matched: three
    // matches with limit 2 give 2.
    out.value["count"] = hits.size();
    out.value["rules"] = std::move(rules);
    return out;
  }
  if (action == "rules.get") {
    const std::string id = text_member(input, "id");
    for (const RuleSet& set : sets_) {
      for (const Rule& rule : set.rules) {
        // Only the asked id was trimmed. A stored id with a blank at its end therefore cannot be
        // matched.
        if (!ascii_iequals(rule.id, id)) continue;
        ToolOutput out;
        out.value = rule_json(set, rule);
        return out;
      }
    }
    // Quotes the id as trimmed but in the caller's own letter case.
    return std::unexpected(ToolError::bad_input("rules.get", "no bound rule `" + id + "`"));
  }
  return std::unexpected(ToolError::unknown_action(std::string(action)));
}

}  // namespace qiv::runtime
