// The meta-tools: the built-in tools every turn offers besides the actions
// of its tool adapters, answered by the harness itself (meta_dispatch.hpp),
// and the rest of a request's tool list: the definitions of the actions the
// turn has loaded, with Plan mode hiding state-changing ones.
//
//   MetaToolSwitches on{.offer_knowledge = has_knowledge, .offer_capabilities = caps, .offer_present = present};
//   RequestTools request = meta_tool_schemas(engine, project, changes_allowed, loaded, on);
//   if (harness_is_meta_tool(call.name)) dispatch_meta_tool(...); else queue it for the engine
//
// The catalogue, in this fixed order: load_action, get_evidence,
// search_evidence, record_state; present (offer_present); search_knowledge
// (offer_knowledge); find_capability, propose_capability,
// acquire_capability (offer_capabilities). Names, descriptions and
// parameter schemas are exactly what models have been shown, byte for byte:
// each schema is {"type":"object","required":[…],"properties":{…}} in that
// key order. list_actions and record_note are meta-tools too but are never
// offered.
//
// Switches, computed once per turn: offer_knowledge when the turn has a
// knowledge source; offer_capabilities when changes are allowed (not Plan
// mode) and the capability service reports acquisition enabled (ask the
// service only when changes are allowed); offer_present as the turn's
// starter asks (off for automation runs and agent tasks).
//
// Visibility: an action is visible when changes are allowed, or its risk is
// not mutate, or it is marked stays_in_plan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/model/client.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/action_lookup.hpp"

namespace qiv::runtime::harness {

struct MetaToolSwitches {
  bool offer_knowledge = false;
  bool offer_capabilities = false;
  bool offer_present = false;
};

// True for exactly the eleven meta-tool names (whole name, case-sensitive).
bool harness_is_meta_tool(std::string_view name);

// True for the meta-tools that only read or record the turn's own evidence
// and notes: record_note, get_evidence, record_state, search_evidence,
// search_knowledge.
bool harness_is_bookkeeping_tool(std::string_view name);

// The visibility rule for one descriptor.
bool action_visible(const ActionDescriptor& descriptor, bool changes_allowed);

// A request's tool list and what each of its tools takes (tool_def_tokens),
// in the same order, as shared lists that never change once handed out.
struct RequestTools {
  std::shared_ptr<const std::vector<model::ToolDef>> tools;
  std::shared_ptr<const std::vector<std::uint32_t>> tokens;
  // The tools; none before the first step's.
  const std::vector<model::ToolDef>& list() const;
};

// The catalogue for those switches with what each of its tools takes, each of
// the eight built and counted once.
const RequestTools& meta_tool_catalogue(MetaToolSwitches switches);

// The request's tools: the catalogue, then the definition of every loaded
// name that is still known and visible, in loaded order, with what each
// takes; the catalogue's are counted once per switch combination, not
// printed again. The loaded definitions are found in the adapters' offered
// list (offered_descriptors), and the whole list is kept for that list, the
// switches, the mode and the loaded names: the offered list is a new one
// whenever an adapter's changes, and a later step that finds its list kept
// takes it as it is.
RequestTools meta_tool_schemas(const Engine& engine, std::string_view project, bool changes_allowed,
                               const std::vector<std::string>& loaded, MetaToolSwitches switches);

// The names a turn starts with: the start actions known among the engine's
// descriptors as the turn collected them (offered_descriptors over the
// project's adapters), first place only. Visibility is not applied here (see
// harness_tool_visible).
std::vector<std::string> loaded_action_schemas(std::span<const ActionDescriptor> offered,
                                               const std::vector<std::string>& start_actions);

// Known among the collected descriptors and visible in this turn (false for
// unknown names and meta-tools). The first descriptor of the name decides, as
// the engine finds it over the same adapters.
bool harness_tool_visible(std::span<const ActionDescriptor> offered, bool changes_allowed, std::string_view name);

std::vector<ActionDescriptor> plan_mode_filter(bool changes_allowed, std::vector<ActionDescriptor> descriptors);

// The descriptors of one namespace (compared byte for byte), adapters in
// their order, each adapter's descriptors in its order. Plan mode is not
// applied.
std::vector<ActionDescriptor> namespace_descriptors(const std::vector<std::shared_ptr<ToolAdapter>>& adapters,
                                                    std::string_view ns);

// The brief of a call shown with an approval: the action name and, in
// parentheses, the first four keys of the input object joined by ", " (", …"
// when it has more). Keys only, never values; a control character inside a
// key is written as \n, \t, \r or \u00XX so that no key can break the line
// or forge text after it. Not an object, or empty: "name()".
std::string format_call_brief(std::string_view action, const Json& input);

}  // namespace qiv::runtime::harness
