// What a model learns of the actions at the start of a turn.
//
// A model does not see every action's schema up front: the system text holds
// a compact index (one line per namespace, with its highest risk, its action
// names and its tool source's summary), the request lists the actions that
// are already loaded under READY TO CALL, and the actions whose names and
// summaries match the task's words are loaded before the first step. Every
// function takes the adapters the turn's engine serves for its project
// (Engine::adapters_for_project), in their order, or their descriptors as
// offered_descriptors gives them: a turn collects those once for all.
//
//   const DescriptorList descriptors = offered_descriptors(adapters);
//   std::string index = render_capability_index(adapters, descriptors);
//   auto picks = choose_preload_actions(descriptors, "summarise report.xlsx", 2);
//   model::ToolDef def = action_tool_def(descriptor);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/records/risk.hpp"
#include "qiv/model/client.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/engine/descriptor.hpp"

namespace qiv::runtime::harness {

using Adapters = std::vector<std::shared_ptr<ToolAdapter>>;

// "read-only", "observe" or "changes-state".
std::string_view risk_label(RiskTier risk);

// The text before the first "." and the text after it; a name without a dot
// gives the whole name and "".
std::pair<std::string, std::string> split_action_name(std::string_view name);

// The adapter's namespace and its summary; none when it has no summary.
std::optional<std::pair<std::string, std::string>> adapter_summary_entry(const ToolAdapter& adapter);

// "Tools (use load_action(name) to get an action's schema before calling
// it):\n" and "- <namespace> [<highest risk>]: <full names>[ (<summary>)]\n"
// per namespace in byte order, from the adapters and their descriptors as
// offered_descriptors gives them, collected already. Kept for that list and
// the adapters' summaries of the moment.
std::string render_capability_index(const Adapters& adapters, const DescriptorList& descriptors);

// The one line of the system text that says what this session can do:
// "terminal: <yes|no>. local pages: <yes|no>. pictures: <yes|no>. Computer:
// <on|off>.", from the actions of the adapters visible in the turn (in Plan
// mode only those that change nothing or stay in plan) and whether the
// turn's main model takes pictures.
std::string abilities_summary_line(std::span<const ActionDescriptor> descriptors, bool changes_allowed, bool pictures);

// The words of a text that choose actions: pieces between characters that
// are not letters or digits, of at least 3 bytes, lower-cased, without the
// stop words ("the", "and", "please", ...), in text order.
std::vector<std::string> text_words(std::string_view text);

// The word's file extension in lower case ("xlsx" for "report.XLSX,"), or
// none: the word trimmed of non-alphanumeric characters at both ends, the
// part after its last "." (which must not be the first character): 2 to 5
// ASCII letters or digits, at least one a letter.
std::optional<std::string> word_file_extension(std::string_view word);

struct ScoredAction {
  std::uint32_t score = 0;
  std::string name;
  friend bool operator==(const ScoredAction&, const ScoredAction&) = default;
};

// The descriptors that score at least 2 against the task words (sorted,
// without repeats) and the text's file extensions, in descriptor order.
std::vector<ScoredAction> score_actions_for_text(std::span<const ActionDescriptor> descriptors,
                                                 const std::vector<std::string>& words,
                                                 const std::vector<std::string>& extensions);

// Up to `limit` action names to load before the first step, best first:
// those one point below the top score or better, and the lower ones of the
// namespaces those belong to. Kept for the offered list (as
// offered_descriptors gives it), the text and the limit.
std::vector<std::string> choose_preload_actions(const DescriptorList& descriptors, std::string_view text,
                                                std::uint64_t limit);

// "Already loaded; call these directly, without load_action:" and
// "\n- <name>: <summary>" for each name whose descriptor is found; none when
// the list is off or no name is given.
std::optional<std::string> render_ready_to_call(bool ready_list, std::span<const ActionDescriptor> descriptors,
                                                const std::vector<std::string>& names);

// The tool offered for a loaded action: its name, "[<risk label>] <summary>",
// and its input schema (a descriptor moved in gives up its schema, not a
// copy of it).
model::ToolDef action_tool_def(ActionDescriptor descriptor);

}  // namespace qiv::runtime::harness
