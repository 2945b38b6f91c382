/*
 * Builds the event list of a turn as it streams in, and sums turns into session totals. Merging
 * looks at no more than the last item of the list. The totals are read from the stored list, so
 * they count the events it holds.
 */
#include "qiv/interact/interaction/turn_record.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "qiv/core/record_define.hpp"

namespace qiv::interact {

void TurnRecord::add(Timed timed) {
  elapsed_ms = timed.at_ms;
  append_turn_event(events, std::move(timed));
}

void append_turn_event(std::vector<Timed>& events, Timed timed) {
  namespace event = runtime::event;
  // Null when the list is empty or ends in another kind of event; neither merge below then
  // applies.
  auto* last = events.empty() ? nullptr : std::get_if<event::TextDelta>(&events.back().event);
  if (const auto* delta = std::get_if<event::TextDelta>(&timed.event); delta && last) {
    last->text += delta->text;
    return;
  }
  if (const auto* withdrawn = std::get_if<event::TextWithdrawn>(&timed.event); withdrawn && last) {
    if (last->text.ends_with(withdrawn->text)) {
      last->text.resize(last->text.size() - withdrawn->text.size());
      // After this, last points at a removed item and must not be used.
      if (last->text.empty()) events.pop_back();
    }
  }
  events.push_back(std::move(timed));
}

void add_turn_usage(SessionUsage& usage, const TurnRecord& turn) {
  namespace event = runtime::event;
  // The first turn sets the flag; after that it can only be cleared.
  if (usage.turns == 0) usage.measured = true;
  ++usage.turns;
  usage.elapsed_ms += turn.elapsed_ms;
  for (const Timed& timed : turn.events) {
    if (const auto* call = std::get_if<event::ModelCall>(&timed.event)) {
      ++usage.model_calls;
      usage.prompt_tokens += call->usage.prompt_tokens;
      usage.completion_tokens += call->usage.completion_tokens;
      usage.cached_tokens += call->usage.cached_tokens;
      usage.cache_write_tokens += call->usage.cache_write_tokens;
      // The peak is 32 bits wide, so a larger prompt is capped at the maximum instead of wrapping
      // round to a small number.
      const auto prompt = std::min<std::uint64_t>(call->usage.prompt_tokens, std::numeric_limits<std::uint32_t>::max());
      usage.peak_prompt_tokens = std::max(usage.peak_prompt_tokens, static_cast<std::uint32_t>(prompt));
      if (!call->usage.measured) usage.measured = false;
    } else if (std::holds_alternative<event::ToolCall>(timed.event)) {
      ++usage.tool_calls;
    } else if (std::holds_alternative<event::Duplicate>(timed.event)) {
      ++usage.duplicate_tool_calls;
    }
  }
}

}  // namespace qiv::interact

QIV_RECORD_DEFINE(qiv::interact::TurnRecord);
