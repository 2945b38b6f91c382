#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::runtime {

std::string_view harness_event_tag(const HarnessEvent& event) {
  static constexpr std::string_view tags[] = {
      "classified",     "plan",       "step",        "context",     "text_delta",      "text_withdrawn",
      "model_call",     "tool_call",  "tool_result", "duplicate",   "retrieval",       "needs_approval",
      "approval_requested", "approval_resolved", "capability", "state_update", "note", "present",
      "self_check",     "steered",    "retry",       "stall",       "rules",           "cancelled",
      "interrupted",    "answer"};
  static_assert(std::size(tags) == std::variant_size_v<HarnessEvent::variant>);
  return tags[event.index()];
}

Json harness_event_write(const HarnessEvent& event) { return rec::write_value(event); }

std::expected<HarnessEvent, rec::ReadError> harness_event_read(const Json& value) {
  return rec::read<HarnessEvent>(value);
}

}  // namespace qiv::runtime

QIV_RECORD_DEFINE(qiv::runtime::FileBefore);
QIV_RECORD_DEFINE(qiv::runtime::HarnessEvent);
