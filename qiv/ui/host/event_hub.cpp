#include "qiv/ui/host/event_hub.hpp"

#include <limits>
#include <utility>

#include "qiv/core/error.hpp"
#include "qiv/ui/host/page_events.hpp"

namespace qiv::ui {

namespace {

std::string_view text_member(const Json& event, std::string_view key) {
  const auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// About what an event holds of the heap: each value's room, a string's and
// a container's own, the texts and the keys.
std::size_t held_bytes(const Json& value) {
  std::size_t bytes = sizeof(Json);
  if (value.is_string()) {
    bytes += sizeof(std::string) + value.get_ref<const std::string&>().size();
  } else if (value.is_array()) {
    bytes += sizeof(Json::array_t);
    for (const auto& item : value) bytes += held_bytes(item);
  } else if (value.is_object()) {
    bytes += sizeof(Json::object_t);
    for (const auto& [key, item] : value.items()) bytes += sizeof(std::string) + key.size() + held_bytes(item);
  }
  return bytes;
}

}  // namespace

HostEventHub::HostEventHub() = default;

// Under the hub's lock nobody can take a new share of a kept event but
// through the ring, so a value the ring alone holds stays its alone. Events
// leave the feed and the turns' lists about in the order they came, so the
// first one still shared ends the pass.
void HostEventHub::keep_as_text(State& state) {
  for (; state.texts < state.ring.size(); ++state.texts) {
    Kept& kept = state.ring[state.texts];
    if (kept.event.use_count() > 1) return;
    kept.text = print_json(*kept.event);
    kept.text.shrink_to_fit();
    kept.event.reset();
    state.ring_bytes = state.ring_bytes - kept.bytes + kept.text.capacity();
    kept.bytes = kept.text.capacity();
  }
}

void HostEventHub::publish(Json event) {
  if (!event.is_object()) fatal("a host event must be a JSON object");
  auto state = state_.lock();
  ++state->seq;
  event["seq"] = state->seq;
  auto shared = std::make_shared<const Json>(std::move(event));
  const std::size_t bytes = held_bytes(*shared);

  // The newest event is kept whatever it holds.
  auto& ring = state->ring;
  while (!ring.empty() && (ring.size() >= kKept || state->ring_bytes + bytes > kKeptBytes)) {
    state->ring_bytes -= ring.front().bytes;
    ring.pop_front();
    if (state->texts > 0) --state->texts;
  }
  keep_as_text(*state);
  ring.push_back(Kept{.seq = state->seq, .event = shared, .text = {}, .bytes = bytes});
  state->ring_bytes += bytes;

  const auto session_it = shared->find("session");
  if (session_it != shared->end() && session_it->is_string()) {
    const std::string& session = session_it->get_ref<const std::string&>();
    const std::string_view kind = text_member(*shared, "kind");
    if (kind == "turn_started") state->by_session.insert_or_assign(session, TurnEvents{});
    if (const auto list = state->by_session.find(session); list != state->by_session.end()) {
      TurnEvents& turn = list->second;
      if (turn.events.size() < kTurnEvents && turn.bytes + bytes <= kTurnBytes) {
        turn.events.push_back(shared);
        turn.bytes += bytes;
      }
      if (kind == "turn_finished") state->by_session.erase(list);
    }
  }
  sender_.send(std::move(shared), bytes);
}

void HostEventHub::publish_ext(std::string name, Json payload) {
  publish(page_event(ExtEvent{.name = std::move(name), .payload = std::move(payload)}));
}

void HostEventHub::send_unnumbered(Json event) {
  const std::size_t bytes = held_bytes(event);
  sender_.send(std::make_shared<const Json>(std::move(event)), bytes);
}

HostEventHub::SessionEvents HostEventHub::session_events(std::string_view session) const {
  auto state = state_.lock();
  SessionEvents out;
  out.seq = state->seq;
  if (const auto it = state->by_session.find(session); it != state->by_session.end()) out.events = it->second.events;
  return out;
}

std::optional<std::vector<HostEvent>> HostEventHub::events_after(std::uint64_t after) const {
  std::vector<Kept> copies;
  {
    auto state = state_.lock();
    if (state->seq < after) return std::nullopt;
    const std::uint64_t next = after == std::numeric_limits<std::uint64_t>::max() ? after : after + 1;
    if (!state->ring.empty() && next < state->ring.front().seq) return std::nullopt;
    for (const auto& kept : state->ring) {
      if (kept.seq > after) copies.push_back(kept);
    }
  }
  // The text is the hub's own print of the value, so it reads back whole.
  static constexpr JsonParseOptions kAsPrinted{.max_depth = std::numeric_limits<std::size_t>::max(),
                                               .wide_integers = true};
  std::vector<HostEvent> out;
  out.reserve(copies.size());
  for (auto& kept : copies) {
    if (kept.event) {
      out.push_back(std::move(kept.event));
    } else if (auto value = parse_json(kept.text, kAsPrinted)) {
      out.push_back(std::make_shared<const Json>(std::move(*value)));
    } else {
      fatal("a kept host event does not read back: " + value.error().message);
    }
  }
  return out;
}

BroadcastReceiver<HostEvent> HostEventHub::subscribe() const { return sender_.subscribe(); }

void HostEventHub::close() { sender_.close(); }

}  // namespace qiv::ui
