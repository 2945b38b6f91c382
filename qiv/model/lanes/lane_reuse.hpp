// The lane's reuse check: may a call continue the vendor session the back end
// holds, sending only what it has not seen, or must it open a fresh one?
//
// plan_lane_turn decides from the lane's record and settings and the request;
// it changes nothing. The first rule that applies answers:
//   1. reuse off in the settings                  -> reopen "disabled"
//   2. no vendor session                          -> reopen the recorded reason, else "first"
//   3. turns >= max_turns                         -> reopen "turn_limit"
//   4. no non-assistant message it has not seen   -> reopen "nothing_new"
//   5. context_tokens + the delta's estimate > max_context_tokens
//                                                 -> reopen "context_full"
//   6. otherwise reuse, with the delta: the unseen non-assistant messages,
//      the tools it does not know, all tools, the system text when its digest
//      changed, the tool names when their order or set changed.
//
//   LanePlan plan = lane->plan_turn(system, messages, tools);
//   if (auto* reuse = std::get_if<LaneReuse>(&plan)) backend->resume(vendor, base, reuse->delta, stop);
//
// Token estimates of the lanes (unsigned 32-bit; sums wrap at 2^32): a text is
// text_tokens (a quarter of its characters, rounded up); a tool its name,
// description and compact parameters JSON; a message 1,600 per picture, its
// content and 4.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "qiv/model/client.hpp"
#include "qiv/model/fingerprint.hpp"
#include "qiv/model/lanes/lane_record.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

struct LaneReuse {
  LaneDelta delta;
};
struct LaneReopen {
  OpenReason reason = OpenReason::first;
};
using LanePlan = std::variant<LaneReuse, LaneReopen>;

LanePlan plan_lane_turn(const LaneRecord& record, const LaneSettings& settings, std::string_view system,
                        Messages messages, Tools tools);

// The digest a lane keeps of a system text (64-bit FNV-1a of its bytes).
std::uint64_t system_text_digest(std::string_view system);

std::uint32_t estimate_tool_tokens(const ToolDef& tool);
std::uint32_t estimate_tool_tokens(Tools tools);
std::uint32_t estimate_message_tokens(const ChatMessage& message);
// The whole request: system text, every tool, every message.
std::uint32_t estimate_request_tokens(std::string_view system, Messages messages, Tools tools);
// What a resumed call sends: the changed system text, the changed tool names
// joined by ", ", the new tools and the messages (not the full tool list).
std::uint32_t estimate_delta_tokens(const LaneDelta& delta);

}  // namespace qiv::model
