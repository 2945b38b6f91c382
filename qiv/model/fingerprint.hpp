// Message fingerprints and instruction deltas: how a lane tells what its
// vendor session has already seen.
//
// message_fingerprint gives every message a 64-bit digest, so a lane can keep
// the list of messages it has sent; lane_delta compares the instructions and
// tools a vendor session was opened with against those of a request and
// describes what must accompany a session reopened on that earlier base.
// Both are pure.
//
// The fingerprint is the 64-bit FNV-1a of this byte string:
//   role letter ("s", "u", "a", "t"), 0x01, tool_call_id (or nothing), 0x01,
//   name (or nothing), 0x01, content, then per picture 0x01 and the FNV-1a of
//   its bytes in lower-case hex without leading zeros.
// Tool calls are not part of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/client.hpp"

namespace qiv::model {

// 64-bit FNV-1a: start at 14695981039346656037; per byte, xor it in and
// multiply by 1099511628211 modulo 2^64.
std::uint64_t fnv1a64(std::string_view bytes);
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

std::uint64_t message_fingerprint(const ChatMessage& message);

// What is sent on top of a base or of a running vendor session.
struct LaneDelta {
  std::vector<ToolDef> added_tools;  // request tools whose names were not known, in request order
  std::vector<ChatMessage> messages;  // filled by the lane's reuse check; lane_delta leaves it empty
  std::vector<ToolDef> tools;         // every request tool, in request order
  std::optional<std::string> instructions;  // the request's system text, when it changed
  std::optional<std::vector<std::string>> tool_names;  // the request's tool names, when they changed
};

// The system text and tools a lane's first vendor session was opened with.
// A view: it borrows the lane record's texts for the length of one call.
struct LaneBase {
  std::string_view system;
  std::span<const ToolDef> tools;

  bool empty() const { return system.empty() && tools.empty(); }
};

// The delta of a request (system, tools) against what a vendor session was
// opened with: its instructions and its known tool names. `instructions` is
// present when the FNV-1a digests of the two system texts differ;
// `tool_names` when the request's names differ in length or at any place
// from the known names; a name repeated in the request adds every copy.
LaneDelta lane_delta(std::string_view base_instructions, std::span<const std::string> known_tool_names,
                     std::string_view system, Tools tools);
// The same against a base, whose tools' names are the known names.
LaneDelta lane_delta(const LaneBase& base, std::string_view system, Tools tools);

}  // namespace qiv::model
