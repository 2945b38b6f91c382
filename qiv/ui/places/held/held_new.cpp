/*
 * Works through a strict order of steps: check the place, resolve its runtime id, wait for it,
 * copy the project, ask for the chat, check the answer, then record it. Any step but the wait can
 * end the call early. Nothing is written to the store or the live table until the remote answer
 * has passed its checks, and the store row comes before the live entry, so a failed write leaves
 * no entry for a chat without a record.
 */
#include "qiv/ui/places/held/held_new.hpp"

#include "qiv/core/timestamp.hpp"
#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/places/copy/copy_origin.hpp"
#include "qiv/ui/places/held/held_state.hpp"

namespace qiv::ui {

namespace {

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The fallback serves a null pointer, a missing key and a value that is not a string. An empty
// string that is present is returned as it is.
std::string text_member(const Json* value, std::string_view key, std::string fallback = {}) {
  const Json* found = value ? member(*value, key) : nullptr;
  return found && found->is_string() ? found->get<std::string>() : std::move(fallback);
}

}  // namespace

std::expected<HeldChatNew, UiError> held_chat_new(const PlacesCall& call, const std::string& place, const std::string& spec,
                                                  const Project& project, bool big, std::stop_token stop) {
  // The place check takes a whole record, so this one carries only the place; it is never stored.
  HeldChat provisional;
  provisional.place = place;
  if (auto refused = held_place_check(call, provisional)) return std::unexpected(std::move(*refused));
  const auto links = call.engine.links();
  const auto runtime = links ? links->runtime_id(place) : std::nullopt;
  if (!runtime) return std::unexpected(ui_refusal(interact::cannot_hold_chats(place)));

  held_place_wait_ready(call, place, stop);

  auto copied = copy_project_to_runtime(call, copy_place(call, place), project, big, stop);
  if (!copied) return std::unexpected(std::move(copied).error());
  // Returning here, before `chat_new` is sent, is what guarantees that no chat exists while the
  // question is open.
  if (const Json* ask = member(*copied, "ask"); ask && !ask->is_null()) return HeldChatAsk{*ask};

  auto answer = copy_forward(call, copy_place(call, place), "chat_new",
                             Json{{"origin", call.runtime_id},
                                  {"origin_project", project.id},
                                  {"name", project.name},
                                  {"model", spec}},
                             stop);
  if (!answer) return std::unexpected(std::move(answer).error());
  const std::string session = text_member(&*answer, "session");
  if (session.empty()) return std::unexpected(ui_refusal(place + " did not start the chat"));
  // A new chat is new here too: an answer naming a chat this computer holds
  // already, or whose summary is another chat's, is not kept.
  if (auto refused = held_answer_of_another_chat(place, session, *answer)) return std::unexpected(std::move(*refused));
  if (store_get_held_chat(call.store, session)) return std::unexpected(held_answer_for_another_chat(place));

  // Points into `*answer` and is null when the answer has no summary, so `answer` must outlive the
  // copy into `fresh.summary`.
  const Json* summary = member(*answer, "summary");
  HeldChat held;
  held.session = session;
  held.place = place;
  held.runtime = *runtime;
  held.project = project.id;
  // Resource events from that runtime are later matched against this id.
  held.remote_project = text_member(member(*answer, "project"), "id");
  held.model = text_member(summary, "model", spec);
  held.spec = spec;
  held.created_at = Timestamp::now();
  held.updated_at = held.created_at;
  if (auto put = store_put_held_chat(call.store, held); !put) return std::unexpected(std::move(put).error());

  HeldChatMirror fresh;
  fresh.summary = summary ? *summary : Json();
  // Assigns a whole new mirror, so no running turn, live text or approvals can carry over under
  // this session.
  call.held.with([&](HeldChatTable& table) { table[session] = std::move(fresh); });
  return HeldChatMade{std::move(held), std::move(*copied)};
}

}  // namespace qiv::ui
