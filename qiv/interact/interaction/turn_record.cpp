#include "qiv/interact/interaction/turn_record.hpp"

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
  auto* last = events.empty() ? nullptr : std::get_if<event::TextDelta>(&events.back().event);
  if (const auto* delta = std::get_if<event::TextDelta>(&timed.event); delta && last) {
    last->text += delta->text;
    return;
  }
  if (const auto* withdrawn = std::get_if<event::TextWithdrawn>(&timed.event); withdrawn && last) {
    if (last->text.ends_with(withdrawn->text)) {
      last->text.resize(last->text.size() - withdrawn->text.size());
      if (last->text.empty()) events.pop_back();
    }
  }
  events.push_back(std::move(timed));
}

}  // namespace qiv::interact

QIV_RECORD_DEFINE(qiv::interact::TurnRecord);
