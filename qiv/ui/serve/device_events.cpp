/*
 * Turns the host's internal events into the server-sent events a device reads. sse_event_map
 * builds the device's record, or returns none for an event that is malformed or concerns a
 * terminal the device does not own. device_event_frame writes such a record as a frame, and
 * resync_frame uses it for a record that names home, chats and openChat as affected.
 */
#include "qiv/ui/serve/device_events.hpp"

namespace qiv::ui {

std::optional<Json> sse_event_map(const Json& event, std::string_view device_key, const TerminalOwnedBy& owned_by) {
  if (!event.is_object()) return std::nullopt;
  const auto seq_it = event.find("seq");
  if (seq_it == event.end() || !seq_it->is_number_unsigned()) return std::nullopt;
  const std::uint64_t seq = seq_it->get<std::uint64_t>();
  const auto kind_it = event.find("kind");
  const std::string kind = kind_it != event.end() && kind_it->is_string() ? kind_it->get<std::string>() : "changed";
  std::string type = kind;
  Json affects = Json::array({"home"});
  std::optional<Json> terminal;
  if (kind == "term") {
    // A ResourceRef names its terminal by `id`.
    const auto ref = event.find("ref");
    if (ref == event.end() || !ref->is_object()) return std::nullopt;
    const auto id_it = ref->find("id");
    if (id_it == ref->end() || !id_it->is_string()) return std::nullopt;
    const std::string id = id_it->get<std::string>();
    const auto owner = event.find("_client_owner");
    // Either proof is enough: the event names this device as owner, or the callback says so. The
    // callback may be empty and is then skipped.
    const bool mine = (owner != event.end() && owner->is_string() && *owner == device_key) ||
                      (owned_by && owned_by(id, device_key));
    if (!mine) return std::nullopt;
    type = "terminal";
    affects = Json::array({"terminal:" + id});
    auto text_or = [&](const char* key, Json fallback) {
      const auto it = event.find(key);
      return it != event.end() && it->is_string() ? *it : fallback;
    };
    auto bool_or_false = [&](const char* key) {
      const auto it = event.find(key);
      return it != event.end() && it->is_boolean() ? it->get<bool>() : false;
    };
    const auto cursor = event.find("cursor");
    // The cursor is sent as decimal text, so 42 becomes "42", and null when it is missing or not
    // an unsigned number. Other fields of the wrong type fall back to a default instead of
    // dropping the event.
    terminal = Json{{"handle", id},
                    {"generation", text_or("generation", "")},
                    {"cursor", cursor != event.end() && cursor->is_number_unsigned()
                                   ? Json(std::to_string(cursor->get<std::uint64_t>()))
                                   : Json(nullptr)},
                    {"data", text_or("data", nullptr)},
                    {"gap", bool_or_false("gap")},
                    {"ended", bool_or_false("exit")}};
  }
  const auto session = event.find("session");
  if (kind == "sessions" || kind == "turn_started" || kind == "turn_finished") affects.push_back("chats");
  // A "sessions" event for session "agent:7" yields home, chats, openChat and chat:agent:7. With
  // no session it yields the first three, and with session "x" it yields home, chats and chat:x.
  if (kind == "sessions" && (session == event.end() || session->is_null() ||
                             (session->is_string() && session->get<std::string>().starts_with("agent:")))) {
    affects.push_back("openChat");
  }
  if (session != event.end() && session->is_string()) affects.push_back("chat:" + session->get<std::string>());
  Json record = {{"id", "event-" + std::to_string(seq)},
                 {"sequence", std::to_string(seq)},
                 {"type", type},
                 {"affects", std::move(affects)}};
  if (terminal) record["terminal"] = std::move(*terminal);
  return record;
}

std::string device_event_frame(const Json& device_event) {
  // The blank line at the end is what completes an event in the stream format.
  return "id: " + device_event["id"].get<std::string>() + "\ndata: " + print_json(device_event) + "\n\n";
}

std::string resync_frame(std::uint64_t after) {
  return device_event_frame(Json{{"id", "resync-" + std::to_string(after)},
                                 {"sequence", std::to_string(after)},
                                 {"type", "resync"},
                                 {"affects", Json::array({"home", "chats", "openChat"})}});
}

}  // namespace qiv::ui
