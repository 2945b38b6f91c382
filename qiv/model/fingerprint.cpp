/*
 * Reduces messages to 64-bit digests and works out what differs between a request and an earlier
 * session. Both jobs share one FNV-1a loop: message_fingerprint flattens a message into a byte
 * string and hashes that, while lane_delta hashes the two system texts to decide whether the
 * instructions changed. The LaneBase overload collects the tool names and hands over to the other
 * overload.
 */
#include "qiv/model/fingerprint.hpp"

#include <charconv>
#include <unordered_set>

namespace qiv::model {

namespace {

constexpr std::uint64_t kOffsetBasis = 14695981039346656037ULL;
constexpr std::uint64_t kPrime = 1099511628211ULL;

std::uint64_t fnv_update(std::uint64_t hash, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= kPrime;
  }
  return hash;
}

char role_letter(ChatRole role) {
  switch (role) {
    case ChatRole::system: return 's';
    case ChatRole::user: return 'u';
    case ChatRole::assistant: return 'a';
    case ChatRole::tool: return 't';
  }
  return '?';
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  return fnv_update(kOffsetBasis, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  return fnv_update(kOffsetBasis, bytes.data(), bytes.size());
}

std::uint64_t message_fingerprint(const ChatMessage& message) {
  std::string text;
  // 17 is the most a picture can add: one separator and 16 hex digits.
  text.reserve(message.content.size() + 8 + message.pictures.size() * 17);
  text += role_letter(message.role);
  text += '\x01';
  if (message.tool_call_id) text += *message.tool_call_id;
  text += '\x01';
  if (message.name) text += *message.name;
  text += '\x01';
  text += message.content;
  for (const auto& picture : message.pictures) {
    // A picture without bytes hashes like one with zero bytes, so the two give the same
    // fingerprint.
    const std::uint64_t digest =
        picture.bytes ? fnv1a64(std::span<const std::uint8_t>(*picture.bytes)) : fnv1a64(std::string_view{});
    // Sixteen hex digits hold any 64-bit value, so the conversion cannot run out of room and ec
    // goes unread.
    char hex[16];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, digest, 16);
    text += '\x01';
    text.append(hex, end);
  }
  return fnv1a64(text);
}

LaneDelta lane_delta(std::string_view base_instructions, std::span<const std::string> known_tool_names,
                     std::string_view system, Tools tools) {
  // The set holds views into known_tool_names, whose strings outlive the call.
  const std::unordered_set<std::string_view> known(known_tool_names.begin(), known_tool_names.end());
  LaneDelta delta;
  for (const auto& tool : tools) {
    if (!known.contains(tool.name)) delta.added_tools.push_back(tool);
  }
  delta.tools.assign(tools.begin(), tools.end());
  if (fnv1a64(system) != fnv1a64(base_instructions)) delta.instructions = std::string(system);

  // Lengths are compared first, so the loop never indexes past the shorter list. Known a, b
  // against b, a stops at index 0.
  bool same_names = tools.size() == known_tool_names.size();
  for (std::size_t i = 0; same_names && i < tools.size(); ++i) same_names = tools[i].name == known_tool_names[i];
  if (!same_names) {
    std::vector<std::string> names;
    names.reserve(tools.size());
    for (const auto& tool : tools) names.push_back(tool.name);
    delta.tool_names = std::move(names);
  }
  return delta;
}

LaneDelta lane_delta(const LaneBase& base, std::string_view system, Tools tools) {
  std::vector<std::string> names;
  names.reserve(base.tools.size());
  for (const auto& tool : base.tools) names.push_back(tool.name);
  return lane_delta(base.system, names, system, tools);
}

}  // namespace qiv::model
