/*
 * Small helpers that build the chat messages a turn sends, read string fields leniently from JSON,
 * and map a ModelRole to its name and client.
 */
#include "qiv/runtime/harness/records.hpp"

#include <cstddef>
#include <utility>


namespace qiv::runtime::harness {

ChatMessage user_message(std::string text) {
  ChatMessage m;
  m.role = ChatRole::user;
  m.content = std::move(text);
  return m;
}

ChatMessage tool_result_message(const Call& call, std::string text) {
  ChatMessage m;
  m.role = ChatRole::tool;
  m.content = std::move(text);
  m.tool_call_id = call.id;
  m.name = call.name;
  return m;
}

std::string json_string_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

namespace {
// Indexed by the numeric value of ModelRole without a range check, so the order must follow the
// enum: synthesize is 6 and takes the seventh name.
constexpr std::string_view kRoleNames[] = {"classify", "plan",   "summarize",  "select",
                                           "extract",  "reason", "synthesize", "critic"};
}  // namespace

std::string_view model_role_name(ModelRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

// Relies on the enum order too: extract (4) gives false, reason (5) true.
bool model_role_uses_strong_client(ModelRole role) { return static_cast<std::uint8_t>(role) >= 5; }

}  // namespace qiv::runtime::harness
