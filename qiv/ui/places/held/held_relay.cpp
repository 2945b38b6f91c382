/*
 * Turns events sent by another place's runtime into events for this host's pages. An event is
 * looked up by kind in a fixed table, cut down to the keys listed there, and checked against the
 * held chats or resources of the sending place; what fails a step is dropped silently. Plain
 * output is then published as it is, while approvals and the start and end of a turn first change
 * the live table, and a finished turn the stored record too. Publishing happens outside the table
 * callbacks, after the change, so a page that reacts to an event finds the new state.
 */
#include "qiv/ui/places/held/held_relay.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qiv/core/timestamp.hpp"
#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/call_routes.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/places/copy/copy_refresh.hpp"
#include "qiv/ui/places/held/held_state.hpp"
#include "qiv/ui/resources/resource_ref.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

// Decides which check an event must pass and which function takes it.
enum class Handling : std::uint8_t { chat, resource, approval, started, finished, closed };

// `keys` is only a view, so the arrays it refers to must live as long as the table.
struct Relayed {
  std::string_view kind;
  Handling handling;
  std::span<const std::string_view> keys;
};

// These lists are the full set of keys that get through. A "summary" sent with `turn_finished`,
// for example, is not copied, and `finished` puts in this host's own. A new field in an event
// needs an entry here to reach the page.
constexpr std::array<std::string_view, 3> kText = {"kind", "session", "text"};
constexpr std::array<std::string_view, 7> kTerm = {"kind", "session", "ref", "generation", "cursor", "data", "exit"};
constexpr std::array<std::string_view, 5> kProc = {"kind", "session", "ref", "event", "here"};
constexpr std::array<std::string_view, 7> kOrch = {"kind", "session", "ref", "event", "line", "tone", "activity"};
constexpr std::array<std::string_view, 4> kEvent = {"kind", "session", "event", "activity"};
constexpr std::array<std::string_view, 8> kApproval = {"kind", "session", "id", "request", "line", "title", "choices",
                                                       "chat"};
constexpr std::array<std::string_view, 3> kStarted = {"kind", "session", "input"};
// `step` is the count a finished turn carries in this program's own form.
constexpr std::array<std::string_view, 13> kFinished = {"kind",  "session", "ok",     "cancelled",  "error",
                                                        "out_of_credit", "answer", "step", "footer", "index",
                                                        "resume", "elapsed_ms", "undelivered"};
constexpr std::array<std::string_view, 5> kFilesChanged = {"kind", "session", "ref", "project", "paths"};
constexpr std::array<std::string_view, 2> kClosed = {"kind", "id"};

// The array size must equal the number of rows: a larger size would compile and leave rows with an
// empty kind.
constexpr std::array<Relayed, 10> kRelayed = {{
    {"text", Handling::chat, kText},
    {"term", Handling::resource, kTerm},
    {"proc", Handling::resource, kProc},
    {"orch", Handling::resource, kOrch},
    {"event", Handling::chat, kEvent},
    {"approval", Handling::approval, kApproval},
    {"turn_started", Handling::started, kStarted},
    {"turn_finished", Handling::finished, kFinished},
    {"files_changed", Handling::resource, kFilesChanged},
    {"approval_closed", Handling::closed, kClosed},
}};

// The result points into the constant table and stays valid. Null means the event is no object,
// has no string `kind`, or is of a kind that is not relayed.
const Relayed* relayed_kind(const Json& event) {
  if (!event.is_object()) return nullptr;
  const auto kind = event.find("kind");
  if (kind == event.end() || !kind->is_string()) return nullptr;
  for (const Relayed& each : kRelayed) {
    if (each.kind == kind->get_ref<const std::string&>()) return &each;
  }
  return nullptr;
}

// The held chat of that session, when this place holds it.
std::optional<HeldChat> held_here(const PlacesCall& call, std::string_view place, const std::string& session) {
  auto held = store_get_held_chat(call.store, session);
  if (!held || held->place != place) return std::nullopt;
  return held;
}

// Whether a resource event's `ref` names a resource this place serves for
// this host: a chat's resource of one of the place's held chats, or the
// resource of a project route that goes through the place.
bool resource_reached(const PlacesCall& call, std::string_view place, const Json& value) {
  auto ref = rec::read<ResourceRef>(value);
  if (!ref) return false;
  if (const ProjectAuthority* route = ref->authority.route()) {
    // The lock stays held to the end of this branch because `r` refers into the map.
    auto routes = resource_services(call.resources).routes.lock();
    const auto it = routes->find(route->route);
    if (it == routes->end()) return false;
    const ProjectRoute& r = it->second;
    // Every part of the ref must agree with the route. A known route name with another runtime,
    // project, kind or id is refused, as is a route that goes through another place.
    return r.place && *r.place == place && r.runtime == ref->location.runtime && r.project == ref->location.project &&
           r.kind == ref->kind && r.terminal == ref->id;
  }
  // Without a route the session inside the ref decides, not the event's own `session`, and its
  // runtime and project must match the held record.
  const auto held = held_here(call, place, ref->location.session);
  return held && held->runtime == ref->location.runtime && held->remote_project == ref->location.project;
}

// Closes the mirrored approval of this place whose remote id is `id`.
void close_by_remote_id(const PlacesCall& call, std::string_view place, const Json& id) {
  struct Found {
    std::string session;
    std::string local;
  };
  // The ids are copied out of the table so that the closing runs after the callback has ended.
  const auto found = call.held.with([&](const HeldChatTable& table) -> std::optional<Found> {
    for (const auto& [session, entry] : table) {
      if (!entry.approvals.is_array()) continue;
      for (const Json& approval : entry.approvals) {
        if (!approval.is_object() || approval.value("remote_id", Json()) != id) continue;
        // Remote ids are only compared within one place: if "lab" and "attic" both have an
        // approval 7, an event from "lab" must not close the one from "attic".
        const Json own_place = approval.value("place", Json());
        if (!own_place.is_string() || own_place.get_ref<const std::string&>() != place) continue;
        const Json local = approval.value("id", Json());
        return Found{session, local.is_string() ? local.get<std::string>() : std::string()};
      }
    }
    return std::nullopt;
  });
  if (found) close_mirrored_approval(call, found->session, found->local);
}

void mirror(const PlacesCall& call, const HeldChat& held, const Json& e) {
  Json m = held_approval_view(call, held, held_chat_runtime(call, held), e);
  // An approval that is already listed is neither stored nor published again, so a repeated event
  // has no effect.
  if (approval_listed(held_table_snapshot(call), m)) return;
  // Copied before `m` is moved into the table; only the published copy carries `kind`.
  Json shown = m;
  shown["kind"] = "approval";
  call.held.with([&](HeldChatTable& table) { table[held.session].approvals.push_back(std::move(m)); });
  call.callbacks.push_kick();
  call.hub->publish(std::move(shown));
}

// The turn's input id marks the chat as running, and an `input` that is not a string leaves it
// unmarked. Live content is cleared because it belongs to the turn before.
void started(const PlacesCall& call, const HeldChat& held, Json e) {
  const Json input = e.value("input", Json());
  call.held.with([&](HeldChatTable& table) {
    HeldChatMirror& entry = table[held.session];
    entry.running = input.is_string() ? std::optional<std::string>(input.get<std::string>()) : std::nullopt;
    entry.live.clear();
  });
  call.hub->publish(std::move(e));
  publish_working(call);
}

// The turn count after a turn of that index ended: index + 1 for a whole
// number of zero or more, 1 for any other number; never below `turns`.
std::uint32_t turns_after(std::uint32_t turns, const Json& index) {
  // With 3 turns stored, index 4 gives 5, while index 0 gives 1 and the count stays 3. A missing
  // index changes nothing.
  if (!index.is_number()) return turns;
  std::uint64_t ended = 1;
  if (index.is_number_unsigned()) {
    ended = index.get<std::uint64_t>() + 1;
  } else if (index.is_number_integer() && index.get<std::int64_t>() >= 0) {
    ended = static_cast<std::uint64_t>(index.get<std::int64_t>()) + 1;
  }
  // Must come before the narrowing cast: index 4294967295 gives 4294967296, which the cast would
  // turn into 0.
  if (ended > UINT32_MAX) ended = UINT32_MAX;
  return std::max(turns, static_cast<std::uint32_t>(ended));
}

// Clears the live state, closes the approvals left over, updates the record and only then
// publishes the event with the summary built from that record.
void finished(Host& host, const PlacesCall& call, const HeldChat& held, Json e) {
  const Json taken = call.held.with([&](HeldChatTable& table) {
    HeldChatMirror& entry = table[held.session];
    entry.running.reset();
    entry.live.clear();
    // Taking the list and leaving an empty one in a single step means each approval is handed out
    // for closing once.
    return std::exchange(entry.approvals, Json::array());
  });
  if (taken.is_array()) {
    for (const Json& approval : taken) {
      const Json id = approval.is_object() ? approval.value("id", Json()) : Json();
      if (id.is_string()) call.hub->publish(page_event(ApprovalClosed{.id = id}));
    }
  }
  // Read before `e` is moved away below.
  const Json index = e.value("index", Json());
  // The count never goes down, so the same event arriving twice with index 4 leaves it at 5 both
  // times.
  auto updated = update_held_chat(call, held.session, [&](HeldChat& stored) {
    stored.updated_at = Timestamp::now();
    stored.turns = turns_after(stored.turns, index);
  });
  // A failed write still tells the page; the record the relay started from
  // stands in for it then.
  const HeldChat after = updated && *updated ? **updated : held;
  // Only the session that `held.current()` names gets a view; for others the key is present but
  // null.
  e["summary"] = call.held.current() == held.session ? held_chat_view(call, after) : Json();
  call.hub->publish(std::move(e));
  publish_working(call);
  start_held_chat_changes_refresh(host, after);
}

}  // namespace

// A key missing from the source stays missing in the result instead of becoming null, so
// `contains` still tells the two apart.
Json json_pick_keys(const Json& source, std::span<const std::string_view> keys) {
  Json out = Json::object();
  if (!source.is_object()) return out;
  for (const std::string_view key : keys) {
    if (const auto it = source.find(key); it != source.end()) out[std::string(key)] = *it;
  }
  return out;
}

void apply_held_event(Host& host, std::string_view place, const Json& event) {
  const PlacesCall call(host);
  const Relayed* kind = relayed_kind(event);
  if (!kind) return;
  Json e = json_pick_keys(event, kind->keys);
  // Handled before the session check because the keys kept for this kind hold an id and no
  // session.
  if (kind->handling == Handling::closed) {
    close_by_remote_id(call, place, e.value("id", Json()));
    return;
  }
  const Json session = e.value("session", Json());
  if (!session.is_string()) return;
  // A resource event without a `ref` falls through to the held-chat check below and is published
  // by the default case if it passes.
  if (kind->handling == Handling::resource && e.contains("ref")) {
    if (resource_reached(call, place, e["ref"])) call.hub->publish(std::move(e));
    return;
  }
  const auto held = held_here(call, place, session.get<std::string>());
  if (!held) return;
  switch (kind->handling) {
    case Handling::approval:
      mirror(call, *held, e);
      return;
    case Handling::started:
      started(call, *held, std::move(e));
      return;
    case Handling::finished:
      finished(host, call, *held, std::move(e));
      return;
    // Reached by chat events and by resource events without a `ref`, which need no change of
    // state.
    default:
      call.hub->publish(std::move(e));
      return;
  }
}

}  // namespace qiv::ui
