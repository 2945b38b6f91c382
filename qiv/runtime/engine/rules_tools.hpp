// The rules tools: rules.lookup ranks every rule bound to the turn against
// a topic, rules.get reads one by its id. A turn gets them only when at
// least one rule set is bound to it; they read the sets the turn was built
// with and change nothing.
//
//   rules.lookup {"query":"secrets","limit":2}
//     -> {"query":"secrets","count":1,"rules":[{"set":"sec","version":1,"id":"s1","text":"…","tags":[]}]}
//   rules.get {"id":" S1 "}  -> {"set":"sec","version":1,"id":"s1","text":"…","tags":[]}
//
// lookup: the query trimmed; a rule that shares no word with it is no hit;
// hits best first, equal scores in set then rule order; at most `limit` (a
// whole number written without sign, fraction or exponent; anything else
// means 8). get: the first rule, in set order, whose id equals the trimmed
// id with ASCII letter case ignored; none is an invalid-input error
// ("no bound rule `x`"). Input of the wrong shape is read leniently.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/rules.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::runtime {

class RulesAdapter final : public ToolAdapter {
 public:
  explicit RulesAdapter(std::vector<RuleSet> sets) : sets_(std::move(sets)) {}

  std::string namespace_name() const override { return "rules"; }
  std::vector<ActionDescriptor> descriptors() const override;
  // Never waits; uses only the action and the input.
  [[nodiscard]] ToolResult call(std::string_view action, const Json& input, const CallContext& context) const override;

  const std::vector<RuleSet>& sets() const { return sets_; }

 private:
  std::vector<RuleSet> sets_;
};

}  // namespace qiv::runtime
