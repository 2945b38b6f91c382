#include "qiv/ui/host/event_hub.hpp"

#include <zlib.h>

#include <algorithm>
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

// Fastest deflate: a block is made under the hub's lock, and its texts
// repeat so much that the fastest level already takes most of them away.
std::string deflated(const std::string& text) {
  std::string out(compressBound(static_cast<uLong>(text.size())), '\0');
  auto size = static_cast<uLongf>(out.size());
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), Z_BEST_SPEED) != Z_OK) {
    fatal("the host's kept events cannot be deflated: no memory");
  }
  out.resize(size);
  out.shrink_to_fit();
  return out;
}

std::string inflated(const std::string& bytes, std::size_t size) {
  std::string out(size, '\0');
  auto got = static_cast<uLongf>(size);
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &got, reinterpret_cast<const Bytef*>(bytes.data()),
                 static_cast<uLong>(bytes.size())) != Z_OK ||
      got != size) {
    fatal("the host's kept events do not inflate");
  }
  return out;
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
    if (kept.text.empty()) {
      kept.text = print_json(*kept.event);
      kept.text.shrink_to_fit();
    }
    kept.event.reset();
    state.ring_bytes = state.ring_bytes - kept.bytes + kept.text.size();
    kept.bytes = kept.text.size();
  }
  while (state.texts >= kBlockEvents) {
    auto block = std::make_shared<Block>();
    block->first_seq = state.ring.front().seq;
    std::string text;
    for (std::size_t i = 0; i < kBlockEvents; ++i) {
      text += state.ring.front().text;
      block->ends.push_back(static_cast<std::uint32_t>(text.size()));
      state.ring.pop_front();
    }
    block->deflated = deflated(text);
    state.blocks.push_back(std::move(block));
    state.block_events += kBlockEvents;
    state.texts -= kBlockEvents;
  }
}

void HostEventHub::drop_oldest(State& state) {
  if (!state.blocks.empty()) {
    const Block& block = *state.blocks.front();
    const std::size_t i = state.dropped;
    state.ring_bytes -= block.ends[i] - (i == 0 ? 0 : block.ends[i - 1]);
    --state.block_events;
    if (++state.dropped == block.ends.size()) {
      state.blocks.pop_front();
      state.dropped = 0;
    }
    return;
  }
  state.ring_bytes -= state.ring.front().bytes;
  state.ring.pop_front();
  if (state.texts > 0) --state.texts;
}

void HostEventHub::publish(Json event) {
  if (!event.is_object()) fatal("a host event must be a JSON object");
  // The receivers are woken once the hub's lock is let go: a stream woken
  // while it is held would sleep again at once on it to take the event's
  // text.
  const Broadcast<HostEvent>* kind_feed = nullptr;
  bool sent = false;
  {
    auto state = state_.lock();
    ++state->seq;
    event["seq"] = state->seq;
    auto shared = std::make_shared<const Json>(std::move(event));
    const std::size_t bytes = held_bytes(*shared);

    // The newest event is kept whatever it holds.
    for (std::size_t kept = state->block_events + state->ring.size();
         kept > 0 && (kept >= kKept || state->ring_bytes + bytes > kKeptBytes); --kept) {
      drop_oldest(*state);
    }
    keep_as_text(*state);
    state->ring.push_back(Kept{.seq = state->seq, .event = shared, .text = {}, .bytes = bytes});
    state->ring_bytes += bytes;

    const std::string_view kind = text_member(*shared, "kind");
    if (const auto feed = state->by_kind.find(kind);
        feed != state->by_kind.end() && feed->second.send_unwoken(shared, bytes)) {
      kind_feed = &feed->second;
    }
    const auto session_it = shared->find("session");
    if (session_it != shared->end() && session_it->is_string()) {
      const std::string& session = session_it->get_ref<const std::string&>();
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
    sent = sender_.send_unwoken(std::move(shared), bytes);
  }
  sender_.wake();
  // A feed of one kind is never taken out of the map, so it outlives the lock.
  if (kind_feed) kind_feed->wake();
  if (sent) run_send_hooks();
}

void HostEventHub::publish_ext(std::string name, Json payload) {
  publish(page_event(ExtEvent{.name = std::move(name), .payload = std::move(payload)}));
}

void HostEventHub::send_unnumbered(Json event) {
  const std::size_t bytes = held_bytes(event);
  if (sender_.send(std::make_shared<const Json>(std::move(event)), bytes)) run_send_hooks();
}

HostEventHub::SessionEvents HostEventHub::session_events(std::string_view session) const {
  auto state = state_.lock();
  SessionEvents out;
  out.seq = state->seq;
  if (const auto it = state->by_session.find(session); it != state->by_session.end()) out.events = it->second.events;
  return out;
}

std::optional<std::vector<HostEvent>> HostEventHub::events_after(std::uint64_t after) const {
  // Blocks are never changed once made, so they are read out of the lock.
  std::vector<std::pair<std::shared_ptr<const Block>, std::size_t>> blocks;  // and the first event wanted
  std::vector<Kept> copies;
  {
    auto state = state_.lock();
    if (state->seq < after) return std::nullopt;
    const std::uint64_t next = after == std::numeric_limits<std::uint64_t>::max() ? after : after + 1;
    const std::optional<std::uint64_t> oldest =
        !state->blocks.empty() ? std::optional(state->blocks.front()->first_seq + state->dropped)
        : !state->ring.empty() ? std::optional(state->ring.front().seq)
                               : std::nullopt;
    if (oldest && next < *oldest) return std::nullopt;
    for (const auto& block : state->blocks) {
      const std::uint64_t last = block->first_seq + block->ends.size() - 1;
      if (last <= after) continue;
      const std::uint64_t first = std::max(*oldest, block->first_seq);
      blocks.emplace_back(block, std::max(first, next) - block->first_seq);
    }
    for (const auto& kept : state->ring) {
      if (kept.seq > after) copies.push_back(kept);
    }
  }
  // The text is the hub's own print of the value, so it reads back whole.
  static constexpr JsonParseOptions kAsPrinted{.max_depth = std::numeric_limits<std::size_t>::max(),
                                               .wide_integers = true};
  auto read_back = [](std::string_view text) {
    auto value = parse_json(text, kAsPrinted);
    if (!value) fatal("a kept host event does not read back: " + value.error().message);
    return std::make_shared<const Json>(std::move(*value));
  };
  std::vector<HostEvent> out;
  for (const auto& [block, from] : blocks) {
    const std::string text = inflated(block->deflated, block->ends.back());
    for (std::size_t i = from; i < block->ends.size(); ++i) {
      const std::size_t start = i == 0 ? 0 : block->ends[i - 1];
      out.push_back(read_back(std::string_view(text).substr(start, block->ends[i] - start)));
    }
  }
  out.reserve(out.size() + copies.size());
  for (auto& kept : copies) out.push_back(kept.event ? std::move(kept.event) : read_back(kept.text));
  return out;
}

BroadcastReceiver<HostEvent> HostEventHub::subscribe() const { return sender_.subscribe(); }

BroadcastReceiver<HostEvent> HostEventHub::subscribe_kind(std::string kind) const {
  auto state = state_.lock();
  auto feed = state->by_kind.find(kind);
  if (feed == state->by_kind.end()) {
    feed = state->by_kind.try_emplace(std::move(kind), kKept, kKeptBytes).first;
    if (state->closed) feed->second.close();
  }
  return feed->second.subscribe();
}

HostEventHub::Kept* HostEventHub::holding(State& state, const HostEvent& event) {
  const auto seq = event->find("seq");
  if (seq == event->end() || !seq->is_number_unsigned() || state.ring.empty()) return nullptr;
  const std::uint64_t n = seq->get<std::uint64_t>();
  const std::uint64_t first = state.ring.front().seq;
  if (n < first || n - first >= state.ring.size()) return nullptr;
  Kept& kept = state.ring[n - first];
  return kept.event == event ? &kept : nullptr;
}

std::string HostEventHub::text_of(const HostEvent& event) {
  {
    auto state = state_.lock();
    if (const Kept* kept = holding(*state, event); kept && !kept->text.empty()) return kept->text;
  }
  // Printed out of the lock: publishers do not wait for it.
  std::string text = print_json(*event);
  auto state = state_.lock();
  if (Kept* kept = holding(*state, event); kept && kept->text.empty()) {
    kept->text = text;
    kept->text.shrink_to_fit();
    kept->bytes += kept->text.size();
    state->ring_bytes += kept->text.size();
  }
  return text;
}

void HostEventHub::close() {
  {
    auto state = state_.lock();
    state->closed = true;
    for (auto& [kind, feed] : state->by_kind) feed.close();
  }
  sender_.close();
  run_send_hooks();
}

HostEventHub::SendHook HostEventHub::on_send(std::function<void()> call) const {
  std::unique_lock lock(send_hooks_mutex_);
  const std::uint64_t id = send_hooks_.next_id++;
  send_hooks_.calls.emplace_back(id, std::move(call));
  return SendHook(this, id);
}

HostEventHub::SendHook::~SendHook() {
  if (!hub_) return;  // moved from
  std::unique_lock lock(hub_->send_hooks_mutex_);
  std::erase_if(hub_->send_hooks_.calls, [this](const auto& entry) { return entry.first == id_; });
}

void HostEventHub::run_send_hooks() const {
  std::shared_lock lock(send_hooks_mutex_);
  for (const auto& [id, call] : send_hooks_.calls) call();
}

}  // namespace qiv::ui
