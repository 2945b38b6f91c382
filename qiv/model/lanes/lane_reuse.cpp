/*
 * Decides whether a lane can go on with its vendor session and, if so, builds the delta to send.
 * The checks that need only the record and settings come first; then the unseen content is
 * collected, and last its estimated size is held against the context limit.
 */
#include "qiv/model/lanes/lane_reuse.hpp"

#include <unordered_set>

#include "qiv/core/text.hpp"
#include "qiv/model/lanes/lane_table.hpp"

namespace qiv::model {

std::uint64_t system_text_digest(std::string_view system) { return fnv1a64(system); }

std::uint32_t estimate_tool_tokens(const ToolDef& tool) {
  return text_tokens(tool.name) + text_tokens(tool.description) + text_tokens(print_json(tool.parameters));
}

std::uint32_t estimate_tool_tokens(Tools tools) {
  std::uint32_t sum = 0;
  for (const ToolDef& tool : tools) sum += estimate_tool_tokens(tool);
  return sum;
}

std::uint32_t estimate_message_tokens(const ChatMessage& message) {
  // The 4 is added even when the content is empty, so no message counts as free.
  return 1600U * static_cast<std::uint32_t>(message.pictures.size()) + text_tokens(message.content) + 4U;
}

std::uint32_t estimate_request_tokens(std::string_view system, Messages messages, Tools tools) {
  std::uint32_t sum = text_tokens(system) + estimate_tool_tokens(tools);
  for (const ChatMessage& message : messages) sum += estimate_message_tokens(message);
  return sum;
}

std::uint32_t estimate_delta_tokens(const LaneDelta& delta) {
  std::uint32_t sum = 0;
  if (delta.instructions) sum += text_tokens(*delta.instructions);
  if (delta.tool_names) {
    sum += text_tokens(join_texts(*delta.tool_names, ", "));
  }
  sum += estimate_tool_tokens(delta.added_tools);
  for (const ChatMessage& message : delta.messages) sum += estimate_message_tokens(message);
  return sum;
}

LanePlan plan_lane_turn(const LaneRecord& record, const LaneSettings& settings, std::string_view system,
                        Messages messages, Tools tools) {
  if (!settings.reuse) return LaneReopen{OpenReason::disabled};
  if (!record.vendor) return LaneReopen{record.reopen.value_or(OpenReason::first)};
  if (record.turns >= settings.max_turns) return LaneReopen{OpenReason::turn_limit};

  const std::unordered_set<std::uint64_t> seen(record.seen.begin(), record.seen.end());
  LaneDelta delta;
  for (const ChatMessage& message : messages) {
    // Assistant messages are skipped before the lookup, so an unseen one is neither sent nor
    // enough to avoid nothing_new.
    if (message.role == ChatRole::assistant) continue;
    // `seen` is not extended in this loop, so two equal new messages in one request are both sent.
    if (!seen.contains(message_fingerprint(message))) delta.messages.push_back(message);
  }
  if (delta.messages.empty()) return LaneReopen{OpenReason::nothing_new};

  // The views point into record.tools_known, which must stay unchanged while the set is in use.
  const std::unordered_set<std::string_view> known(record.tools_known.begin(), record.tools_known.end());
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const ToolDef& tool : tools) names.push_back(tool.name);

  if (system_text_digest(system) != record.system_digest) delta.instructions = std::string(system);
  // The lists are compared in order: b, a against a, b sends the names although no tool is new.
  // The move empties `names`, so the code below reads `tools` instead.
  if (names != record.tools_active) delta.tool_names = std::move(names);
  for (const ToolDef& tool : tools) {
    if (!known.contains(tool.name)) delta.added_tools.push_back(tool);
  }
  delta.tools.assign(tools.begin(), tools.end());

  // The sum is widened first because 4,294,967,295 + 1 would wrap to 0 in 32 bits and pass the
  // check. A total equal to the limit still reuses.
  const std::uint64_t after = std::uint64_t{record.context_tokens} + estimate_delta_tokens(delta);
  if (after > settings.max_context_tokens) return LaneReopen{OpenReason::context_full};
  return LaneReuse{std::move(delta)};
}

LanePlan ModelSession::plan_turn(std::string_view system, Messages messages, Tools tools) const {
  // The guard is held until the plan is built, since plan_lane_turn reads the record by reference.
  auto state = state_.lock();
  return plan_lane_turn(state->record, settings_, system, messages, tools);
}

}  // namespace qiv::model
