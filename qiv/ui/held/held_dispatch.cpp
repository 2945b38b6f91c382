/*
 * Decides whether a call belongs to a held chat, one that runs on another place, or to the host.
 * An empty optional hands the call back to the host; a result, good or bad, ends it here.
 * Approvals and opening a session are looked at first, since they need no held chat open; the rest
 * apply to the one that is open. What the place must do goes through forward under a `chat_` name,
 * while the summary is built on this side.
 */
#include "qiv/ui/held/held_dispatch.hpp"

#include "qiv/core/text.hpp"
#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/held/held_call.hpp"
#include "qiv/ui/held/held_state.hpp"
#include "qiv/ui/held/held_view.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/places.hpp"

namespace qiv::ui {

namespace {

std::expected<Json, UiError> forward(Host& host, const HeldChat& held, std::string_view method, Json params,
                                     std::stop_token stop) {
  // Without links there is no way to reach the place, so the caller gets a not-found error naming
  // it.
  const auto& links = host.places().links;
  if (!links) return std::unexpected(ui_not_found(held.place + " is not set up here"));
  return links->forward_held(held, method, std::move(params), std::move(stop));
}

// Gives the place's runtime a short while to answer; what it reports is not
// looked at.
void wait_for_place(Host& host, const HeldChat& held, std::stop_token stop) {
  // With no held chats or an unknown place there is nothing to wait for, and it returns at once.
  const Places& places = host.places();
  if (!places.held_chats) return;
  if (auto place = find_place(places.links.get(), held.place)) {
    places.held_chats->wait_for_place(*place, kPlaceWait, std::move(stop));
  }
}

// Matches the local id to a mirrored approval and sends the decision on under the place's own
// `remote_id`. An id that is missing, not a string or not mirrored is left to the host.
std::optional<CallResult> approve(Host& host, const Json& params, std::stop_token stop) {
  const Json* id = Params(params).find("id");
  if (!id || !id->is_string()) return std::nullopt;
  const std::string& local = id->get_ref<const std::string&>();
  const auto mirrored = find_mirrored_approval(held_table_snapshot(host), local);
  if (!mirrored) return std::nullopt;
  // A session that is not a string becomes an empty id for the lookup.
  const Json session = mirrored->value("session", Json());
  auto held = store_get_held_chat(host.store(), session.is_string() ? session.get<std::string>() : std::string());
  if (!held) return std::nullopt;
  const Json* decision = Params(params).find("decision");
  Json sent{{"session", held->session},
            {"id", mirrored->value("remote_id", Json())},
            {"decision", decision ? *decision : Json()}};
  auto answer = forward(host, *held, "chat_approve", std::move(sent), std::move(stop));
  // A failed forward returns before the mirrored approval is closed, so it stays open and can be
  // answered again.
  if (!answer) return CallResult(std::move(answer));
  close_mirrored_approval(host, held->session, local);
  return CallResult(Json::object());
}

Json trace_params(const HeldChat& held, const Json& params) {
  Json sent{{"session", held.session}};
  // Without a readable index the key is left out, not sent as null.
  if (const auto index = Params(params).count("index")) sent["index"] = *index;
  return sent;
}

// A slash command of an open held chat: those that need no chat are the
// host's, those that start or pick a chat leave the held one first, the
// rest would act on a chat of this computer.
std::optional<CallResult> command(Host& host, const HeldChat& held, const Json& params, std::stop_token stop) {
  const std::string line = Params(params).text("line");
  const auto words = split_unicode_whitespace(line);
  // The first word alone decides: `/resume abc` is handled as `/resume`. A blank line gives an
  // empty word and ends in the refusal below. The view needs `line` and `words` to stay alive.
  const std::string_view word = words.empty() ? std::string_view() : words.front();
  if (word == "/?" || word == "/help" || word == "/chats" || word == "/waiting" || word == "/sessions") {
    return std::nullopt;
  }
  if (word == "/new" || word == "/resume" || word == "/project") {
    // The held chat is left first; the empty result then lets the host run the command itself.
    held_chat_leave(host, std::move(stop));
    return std::nullopt;
  }
  return CallResult(std::unexpected(
      ui_refusal("this chat runs on " + held.place + "; that command works in chats on this computer")));
}

}  // namespace

std::optional<CallResult> held_chat_dispatch(Host& host, std::string_view method, const Json& params,
                                             std::stop_token stop) {
  if (method == "approve") return approve(host, params, std::move(stop));
  if (method == "open_session") {
    // A held session opens here from its holding runtime; any other is the
    // host's, which leaves the held chat as it switches.
    if (auto held = store_get_held_chat(host.store(), Params(params).text("id"))) {
      return CallResult(open_held_chat(host, *held, std::move(stop)));
    }
    return std::nullopt;
  }
  const auto held = open_held_chat_record(host);
  if (!held) return std::nullopt;
  const Params p(params);
  if (method == "send") {
    const std::string text = p.text("text");
    // Blank text is refused before the wait, so it costs no time and reaches no place.
    if (trim_unicode_whitespace(text).empty()) return CallResult(std::unexpected(ui_refusal("nothing to send")));
    const bool ask = p.flag("ask", true);
    // `stop` is copied here because the forward below still needs it.
    wait_for_place(host, *held, stop);
    return CallResult(forward(host, *held, "chat_send",
                              Json{{"session", held->session}, {"text", text}, {"ask", ask}, {"model", held->spec}},
                              std::move(stop)));
  }
  if (method == "trace") return CallResult(forward(host, *held, "chat_trace", trace_params(*held, params), std::move(stop)));
  if (method == "call") {
    // Asks for the same trace as above, then makes the single call's detail from the answer, or
    // passes on its error.
    return held_call_detail(forward(host, *held, "chat_trace", trace_params(*held, params), std::move(stop)), params);
  }
  if (method == "summary") return CallResult(held_chat_live_view(host, *held));
  if (method == "command") return command(host, *held, params, std::move(stop));
  return std::nullopt;
}

}  // namespace qiv::ui
