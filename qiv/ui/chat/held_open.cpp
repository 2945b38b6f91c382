#include "qiv/ui/host/page_events.hpp"
#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/ui/chat/held_open.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>

#include "qiv/core/json_lookup.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/chat/project_calls.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/places.hpp"

namespace qiv::ui {

void held_chat_leave(const ChatCall& call, std::stop_token stop) {
  if (!call.held.take_current()) return;
  const auto chat = call.chats.current();
  if (chat->is_turn_running()) return;
  if (auto lock = chat->lock_session(std::move(stop))) chat->refresh_view(lock->session());
}

namespace {

// Keeps the answer in the mirror and rewrites the stored record when the
// title or turn count the holding runtime reports changed.
void keep_answer(Host& host, const HeldChat& held, const Json& answer) {
  const Json empty = Json::object();
  const Json& a = answer.is_object() ? answer : empty;
  HeldChatMirror entry;
  entry.summary = a.value("summary", Json());
  entry.running = json_text_member(a, "running");
  if (const auto it = a.find("live"); it != a.end() && it->is_array()) entry.live = it->get<std::vector<Json>>();
  const auto approvals = a.find("approvals");
  entry.approvals =
      held_approvals_view(host, held, held_chat_runtime(host, held), approvals != a.end() ? *approvals : Json());
  const Json session = entry.summary.is_object() ? entry.summary.value("session", Json()) : Json();
  host.held_chats().set_mirror(held.session, std::move(entry));

  // Only what the answer carries, with its type, changes the record, read
  // again after the wait so that a rename or a relay's count meanwhile stays.
  const auto title = json_text_member(session, "title");
  const auto count = session.is_object() ? Params(session).count("turns") : std::nullopt;
  if (!title && !count) return;
  (void)update_held_chat(host, held.session, [&](HeldChat& stored) {
    if (title) stored.title = *title;
    if (count) stored.turns = std::max(stored.turns, static_cast<std::uint32_t>(*count));
  });
}

}  // namespace

std::string held_chat_runtime(const ChatCall& call, const HeldChat& held) {
  if (!held.runtime.empty()) return held.runtime;
  if (const auto links = call.engine.links()) {
    if (auto reported = links->runtime_id(held.place)) return *reported;
  }
  return held.place;
}

Json held_approval_view(const ChatCall& call, const HeldChat& held, const std::string& runtime,
                        const Json& item) {
  static constexpr auto kShown =
      std::to_array<std::string_view>({"id", "request", "line", "title", "choices", "chat", "asked_ms"});
  Json out = Json::object();
  if (!item.is_object()) return out;
  for (const std::string_view key : kShown) {
    if (const auto it = item.find(key); it != item.end()) out[std::string(key)] = *it;
  }
  const Json remote = item.value("id", Json());
  out["id"] = runtime + ":" + (remote.is_string() ? remote.get<std::string>() : remote.dump());
  out["remote_id"] = remote;
  out["session"] = held.session;
  out["place"] = held.place;
  if (auto project = store::store_project_get(call.store, held.project); project && *project) {
    out["project"] = Json{{"id", (*project)->id}, {"name", (*project)->name}};
  }
  if (out.value("asked_ms", Json()).is_null()) out["asked_ms"] = Timestamp::now().unix_millis();
  return out;
}

Json held_approvals_view(const ChatCall& call, const HeldChat& held, const std::string& runtime,
                         const Json& approvals) {
  Json out = Json::array();
  if (!approvals.is_array()) return out;
  for (const Json& item : approvals) out.push_back(held_approval_view(call, held, runtime, item));
  return out;
}

std::expected<void, UiError> store_put_held_chat(store::Store& store, const HeldChat& held) {
  auto value = rec::try_write_value(held);
  if (!value) return std::unexpected(ui_error(std::move(value).error()));
  auto put = store::store_record_put(store, kHeldChatKind, held.session, held.project, *value);
  if (!put) return std::unexpected(ui_error_message(std::move(put).error()));
  return {};
}

std::expected<std::optional<HeldChat>, UiError> update_held_chat(const ChatCall& call,
                                                                 const std::string& session,
                                                                 const std::function<void(HeldChat&)>& change) {
  const auto writer = call.held.writer(session);
  std::lock_guard lock(*writer);
  auto stored = store_get_held_chat(call.store, session);
  if (!stored) return std::nullopt;
  HeldChat updated = *stored;
  change(updated);
  updated.session = stored->session;  // the record's id is not a writer's to change
  const auto fields = [](const HeldChat& h) {
    return std::tie(h.place, h.runtime, h.project, h.remote_project, h.title, h.model, h.spec, h.created_at,
                    h.updated_at, h.turns);
  };
  if (fields(updated) == fields(*stored)) return updated;
  if (auto put = store_put_held_chat(call.store, updated); !put) return std::unexpected(std::move(put).error());
  return updated;
}

Json open_held_chat(Host& host, const HeldChat& held, std::stop_token stop) {
  auto current = chat_project(host);
  const std::string here = current ? current->id : std::string();
  if (here != held.project) {
    held_chat_leave(host, stop);
    (void)host_open_project(host, Json{{"id", held.project}}, stop);
  }
  host.held_chats().set_current(held.session);
  const Places& places = host.places();
  const auto place = find_place(places.links.get(), held.place);
  if (place && places.held_chats) places.held_chats->wait_for_place(*place, kPlaceWait, stop);

  // An unreachable runtime leaves the mirror and the record as they were.
  (void)held_chat_read(host, held, stop);

  Json view = held_chat_view(host, held);
  host.publish_event(page_event(SummaryEvent{.summary = view}));
  host.publish_working();
  return view;
}

std::expected<void, UiError> held_chat_read(Host& host, const HeldChat& held, std::stop_token stop) {
  const Places& places = host.places();
  if (!places.links) return std::unexpected(ui_not_found(interact::not_set_up_here(held.place)));
  auto answer = places.links->forward_held(held, "chat_read", Json{{"session", held.session}, {"limit", 0}}, stop);
  if (!answer) return std::unexpected(std::move(answer).error());
  if (auto refused = held_answer_of_another_chat(held.place, held.session, *answer)) return std::unexpected(*refused);
  keep_answer(host, held, *answer);
  return {};
}

std::optional<UiError> held_summary_of_another_chat(const std::string& place, const std::string& session,
                                                    const Json& summary) {
  const Json named = summary.is_object() ? summary.value("session", Json()) : Json();
  const auto id = json_text_member(named, "id");
  if (!id || *id == session) return std::nullopt;
  return held_answer_for_another_chat(place);
}

std::optional<UiError> held_answer_of_another_chat(const std::string& place, const std::string& session,
                                                   const Json& answer) {
  return held_summary_of_another_chat(place, session,
                                      answer.is_object() ? answer.value("summary", Json()) : Json());
}

UiError held_answer_for_another_chat(const std::string& place) {
  return ui_refusal(place + " answered for another chat; nothing of it was kept");
}

Json held_chat_view(const ChatCall& call, const HeldChat& held) {
  if (auto summary = call.callbacks.held_chat_summary(held.session)) return std::move(*summary);
  if (auto written = rec::try_write_value(held)) return std::move(*written);
  return Json();
}

void refresh_current_held_chat(const ChatCall& call, const HeldChat& held) {
  if (call.held.current() != held.session) return;
  call.hub->publish(page_event(SummaryEvent{.summary = held_chat_view(call, held)}));
}

}  // namespace qiv::ui
