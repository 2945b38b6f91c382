/*
 * Decides what a page's call does when the chat it concerns may live on another runtime.
 * held_chat_dispatch sorts the method into a class, then passes it by, refuses it, or routes it to
 * place_call or to its own branches for the open held chat. An empty optional leaves the call to
 * this computer's own handling, while a value is the final answer. Routed calls mostly go out
 * through the place links, and where a method changes the chat, its record, the kept summary and
 * the page follow once the holding runtime has accepted.
 */
#include "qiv/ui/places/held/held_dispatch.hpp"

#include <algorithm>
#include <array>

#include "qiv/core/digest.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/keys_sent.hpp"
#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/not_answering.hpp"
#include "qiv/ui/places/copy/copy_origin.hpp"
#include "qiv/ui/places/held/held_call.hpp"
#include "qiv/ui/places/held/held_new.hpp"
#include "qiv/ui/places/held/held_state.hpp"
#include "qiv/ui/places/held/held_view.hpp"
#include "qiv/ui/resources/resource_ref.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/resources/terminal_arms.hpp"

namespace qiv::ui {

namespace {

// In byte order, for the binary search. The group calls are among them: a
// group's members are agents of this computer's projects, whatever chat the
// page shows; so are the agents' talks, kept with this computer's project.
constexpr auto kPassedThrough = std::to_array<std::string_view>({
    "agent_contacts", "agent_end", "agent_folder", "agent_move",
    "agent_restore", "api_key_forget", "api_key_save", "api_keys",
    "attention", "attention_all", "attention_answer", "attention_go",
    "attention_seen", "capabilities", "capability_connect", "capability_disconnect",
    "capability_turn", "computer_add", "computer_hosts", "computer_remove",
    "computer_terminal", "computers", "device_sign_out", "devices_signed_in",
    "exchange_lines", "exchange_talk", "ext", "group_create",
    "group_delete", "group_messages", "group_send", "group_update",
    "groups", "hello", "marketplace_add", "marketplace_plugins",
    "marketplace_remove", "places", "plugin_add", "plugin_remove",
    "plugin_restart", "plugins", "project_folder", "projects",
    "push_add", "push_devices", "push_here", "push_key",
    "push_remove", "rename_project", "sessions", "upload_project_cancel",
    "upload_project_finish", "upload_project_parts", "window_new_session", "working",
});

// A name added here also needs a branch: in held_chat_dispatch when kOfOpenChat lists it too, else
// in place_call. Without one the call falls through to the empty optional and is left to this
// computer, even while a held chat is open.
constexpr auto kRouted = std::to_array<std::string_view>({
    "add_project",         "approve",                 "call",                 "cancel",
    "chat_read",           "command",                 "computer_context",     "context",
    "dictation_begin",     "dictation_cancel",        "dictation_chunk",      "dictation_finish",
    "dictation_preview",   "dictation_status",        "execution_mode",       "model",
    "model_account_add",
    "model_account_key",   "model_account_reconnect", "model_account_remove", "model_account_rename",
    "model_account_usage", "model_accounts",          "models",               "new_session",
    "open_project",        "open_session",            "place_bring",          "place_changes",
    "place_key",           "place_models",            "place_setup",          "rename_session",
    "resource",            "send",                    "steer",                "subscription_usage",
    "summary",             "switch_project",          "trace",                "transcript",
    "worker_offers",       "worker_setup",
});

// The routed methods of the open held chat; the others name their held
// chat, their place or nothing.
constexpr auto kOfOpenChat = std::to_array<std::string_view>({
    "call",
    "command",
    "computer_context",
    "context",
    "execution_mode",
    "model",
    "model_account_add",
    "model_account_key",
    "model_account_reconnect",
    "model_account_remove",
    "model_account_rename",
    "model_account_usage",
    "model_accounts",
    "models",
    "place_setup",
    "send",
    "subscription_usage",
    "summary",
    "trace",
    "worker_offers",
    "worker_setup",
});

// The strict comparison refuses a name listed twice as well as one out of order. It runs while
// compiling, because a binary search over an unsorted list would miss names without any error.
template <std::size_t N>
constexpr bool sorted(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 1; i < N; ++i) {
    if (!(names[i - 1] < names[i])) return false;
  }
  return true;
}
// The size is checked too, so adding or dropping a name does not compile until the 56 is changed
// with it.
static_assert(sorted(kPassedThrough) && kPassedThrough.size() == 56, "56 names in byte order");
static_assert(sorted(kRouted) && sorted(kOfOpenChat), "the routed names must stay in byte order");

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view method) {
  return std::binary_search(names.begin(), names.end(), method);
}

bool open_chat_method(std::string_view method) { return listed(kOfOpenChat, method); }

// A plain search from front to back, so this list needs no byte order.
bool crosses(std::string_view method) {
  return std::ranges::find(interact::kCrossingMethods, method) != interact::kCrossingMethods.end();
}

CallResult refused(std::string text) { return std::unexpected(ui_refusal(std::move(text))); }

std::string not_routed(std::string_view method, const HeldChat& held) {
  return "`" + std::string(method) + "` is not routed for resources on " + held.place + "; nothing ran on this computer";
}

// Without links the answer is a not-found error that names the place, and nothing is sent. The
// holding runtime's answer comes back unread, so a caller that keeps or shows part of it as this
// chat's has to check first which chat it is about.
std::expected<Json, UiError> forward(const PlacesCall& call, const HeldChat& held, std::string_view method, Json params,
                                     std::stop_token stop) {
  const auto& links = call.places.links;
  if (!links) return std::unexpected(ui_not_found(interact::not_set_up_here(held.place)));
  return links->forward_held(held, method, std::move(params), std::move(stop));
}

// A call to a place by its name, without a held chat: the link's own
// checks only.
std::expected<Json, UiError> forward_to_place(const PlacesCall& call, const std::string& place, std::string_view method,
                                              Json params, std::stop_token stop) {
  return copy_forward(call, copy_place(call, place), method, std::move(params), std::move(stop));
}

// Empty when the value is no object, lacks the key or holds something other than a text there, so
// an answer of an unexpected shape is read without an exception.
std::optional<std::string> text_of(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Answers an approval of a held chat that is mirrored on this computer. The page knows it by a
// local id; the mirrored entry gives the chat's session and the `remote_id` that is sent on in its
// place. When the id is not a text, no mirrored approval has it, or its chat has no record here,
// the result is empty and the call is left to this computer.
std::optional<CallResult> approve(const PlacesCall& call, const Json& params, std::stop_token stop) {
  const Json* id = Params(params).find("id");
  if (!id || !id->is_string()) return std::nullopt;
  const std::string& local = id->get_ref<const std::string&>();
  const auto mirrored = find_mirrored_approval(held_table_snapshot(call), local);
  if (!mirrored) return std::nullopt;
  // The holding runtime answers for the person at this computer alone.
  if (!Params(params).flag("_person")) return CallResult(std::unexpected(ui_persons_own(kApprovalsAnswered)));
  const Json session = mirrored->value("session", Json());
  auto held = store_get_held_chat(call.store, session.is_string() ? session.get<std::string>() : std::string());
  if (!held) return std::nullopt;
  const Json* decision = Params(params).find("decision");
  Json sent{{"session", held->session},
            {"id", mirrored->value("remote_id", Json())},
            {"decision", decision ? *decision : Json()}};
  auto answer = forward(call, *held, "chat_approve", std::move(sent), std::move(stop));
  if (!answer) return CallResult(std::move(answer));
  // Closed only after the holding runtime accepted the decision. A failed forward has returned
  // above and leaves the mirrored approval open, so it can be answered again.
  close_mirrored_approval(call, held->session, local);
  return CallResult(Json::object());
}

// `index` goes along only when it is a whole number of zero or more. The `n` of a `call` is not
// sent: the whole trace comes back and held_call_detail picks the call from it here.
Json trace_params(const HeldChat& held, const Json& params) {
  Json sent{{"session", held.session}};
  if (const auto index = Params(params).count("index")) sent["index"] = *index;
  return sent;
}

// A copy of the page's params with the chat's session set; null counts as
// no params.
std::expected<Json, UiError> with_session(const HeldChat& held, const Json& params) {
  Json sent = params.is_null() ? Json::object() : params;
  if (!sent.is_object()) return std::unexpected(ui_refusal("the parameters must be an object"));
  // Set last, so a `session` the page put in its params is overwritten by that of the open held
  // chat.
  sent["session"] = held.session;
  return sent;
}

// The record follows the holding runtime: changed only once it accepted.
// Each writer sets only its own fields of the record as it stands then.
CallResult model(const PlacesCall& call, const HeldChat& held, const Json& params, std::stop_token stop) {
  const std::string spec = Params(params).text("spec");
  auto answer = forward(call, held, "chat_model", Json{{"session", held.session}, {"spec", spec}}, std::move(stop));
  if (!answer) return CallResult(std::move(answer));
  // Checked before anything is stored: an answer about another chat must change neither this
  // chat's record nor its kept summary.
  if (auto refused = held_summary_of_another_chat(held.place, held.session, *answer)) return std::unexpected(*refused);
  // The model's name comes from the answer, and is empty when the answer has no text there; the
  // spec is the one the page sent. Later `send` calls pass this spec on as their model, so both
  // fields have to change together.
  auto updated = update_held_chat(call, held.session, [&](HeldChat& record) {
    record.model = text_of(*answer, "model").value_or(std::string());
    record.spec = spec;
  });
  if (!updated) return std::unexpected(std::move(updated).error());
  // Kept before the view is built, as the view shows what is kept. If the update gave back no
  // record, the view is built from the one this call began with.
  held_chat_keep_summary(call, held.session, *answer);
  Json view = held_chat_live_view(call, updated->value_or(held));
  call.hub->publish(page_event(SummaryEvent{.summary = view}));
  return view;
}

// The mode is the holding runtime's, guarded there by the revision the page
// saw; the view shows the mode and revision that runtime answered.
CallResult execution_mode(const PlacesCall& call, const HeldChat& held, const Json& params, std::stop_token stop) {
  const Params p(params);
  // A missing or unusable revision goes out as 0, and the holding runtime judges it against its
  // own.
  Json sent{{"session", held.session}, {"mode", p.value("mode")}, {"revision", p.count("revision").value_or(0)}};
  auto answer = forward(call, held, "chat_execution_mode", std::move(sent), std::move(stop));
  if (!answer) return CallResult(std::move(answer));
  if (auto refused = held_summary_of_another_chat(held.place, held.session, *answer)) return std::unexpected(*refused);
  // The record is left alone here, so the kept summary is what carries the new mode and revision
  // into the view; building the view first would show the old ones.
  held_chat_keep_summary(call, held.session, *answer);
  Json view = held_chat_live_view(call, held);
  call.hub->publish(page_event(SummaryEvent{.summary = view}));
  return view;
}

// Takes the same path as a model change: the holding runtime renames first, its answer is checked
// to be about this chat, and then the record gets the title the page sent. A failure before that
// leaves the old title in place here.
CallResult rename(const PlacesCall& call, const HeldChat& held, const Json& params, std::stop_token stop) {
  const std::string title = Params(params).text("title");
  auto answer = forward(call, held, "chat_rename", Json{{"session", held.session}, {"title", title}}, std::move(stop));
  if (!answer) return CallResult(std::move(answer));
  if (auto refused = held_summary_of_another_chat(held.place, held.session, *answer)) return std::unexpected(*refused);
  auto updated = update_held_chat(call, held.session, [&](HeldChat& record) { record.title = title; });
  if (!updated) return std::unexpected(std::move(updated).error());
  held_chat_keep_summary(call, held.session, *answer);
  // value_or gives a copy, which this reference keeps alive to the end of the function.
  const HeldChat& record = updated->value_or(held);
  refresh_current_held_chat(call, record);
  return held_chat_live_view(call, record);
}

// A missing or unusable `limit` becomes 30, while an unusable `before` is left out. Once the
// answer is known to be about this chat, just its `transcript` field is returned, or null when
// there is none.
CallResult transcript(const PlacesCall& call, const HeldChat& held, const Json& params, std::stop_token stop) {
  const Params p(params);
  Json sent{{"session", held.session}, {"limit", p.count("limit").value_or(30)}};
  if (const auto before = p.count("before")) sent["before"] = *before;
  auto answer = forward(call, held, "chat_read", std::move(sent), std::move(stop));
  if (!answer) return CallResult(std::move(answer));
  if (auto refused = held_answer_of_another_chat(held.place, held.session, *answer)) return std::unexpected(*refused);
  return answer->is_object() ? answer->value("transcript", Json()) : Json();
}

// The page reads a chat's turns by its session. Only the turns come back:
// the rest of the holder's read (its approvals' ids, its event numbers) is
// the holder's own, and this host keeps its own copy of those. A session
// with no record here is a chat this host answers itself, as another
// runtime's read of a chat it holds here is.
std::optional<CallResult> chat_read(const PlacesCall& call, const Json& params, std::stop_token stop) {
  const std::string session = Params(params).text("session");
  if (session.empty()) return std::nullopt;
  const auto held = store_get_held_chat(call.store, session);
  if (!held) return std::nullopt;
  auto turns = transcript(call, *held, params, std::move(stop));
  if (!turns) return CallResult(std::move(turns));
  return CallResult(Json{{"transcript", std::move(*turns)}});
}

// A slash command of an open held chat: those that need no chat are the
// host's, those that start or pick a chat leave the held one first, the
// rest would act on a chat of this computer.
std::optional<CallResult> command(const PlacesCall& call, const HeldChat& held, const Json& params,
                                  std::stop_token stop) {
  const std::string line = Params(params).text("line");
  // The first word alone decides, so `/new garden` counts as `/new`. A line without words gives an
  // empty word, which matches neither list and is refused like an unknown command.
  const auto words = split_unicode_whitespace(line);
  const std::string_view word = words.empty() ? std::string_view() : words.front();
  if (word == "/?" || word == "/help" || word == "/chats" || word == "/waiting" || word == "/sessions") {
    return std::nullopt;
  }
  if (word == "/new" || word == "/resume" || word == "/project") {
    held_chat_leave(call, std::move(stop));
    return std::nullopt;
  }
  return refused("this chat runs on " + held.place + "; that command works in chats on this computer");
}

// With no place, or with `here`, the held chat is left and this computer makes the session. For
// another place held_chat_new ends in one of three ways: an error, a question whose plan goes back
// to the page as `ask` while the current chat stays as it was, or a made chat, which becomes the
// current one.
std::optional<CallResult> new_session(const PlacesCall& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  const std::string place = p.text("place");
  if (place.empty() || place == "here") {
    held_chat_leave(call, std::move(stop));
    return std::nullopt;
  }
  auto project = chat_project(call);
  if (!project) return CallResult(std::unexpected(std::move(project).error()));
  auto made = held_chat_new(call, place, p.text("model"), *project, p.flag("big"), std::move(stop));
  if (!made) return CallResult(std::unexpected(std::move(made).error()));
  if (auto* ask = std::get_if<HeldChatAsk>(&*made)) return CallResult(Json{{"ask", ask->plan}, {"place", place}});
  auto& created = std::get<HeldChatMade>(*made);
  // Set before the view, the summary event and the working list are made, so that all three come
  // about with the new chat already the current one.
  call.held.set_current(created.held.session);
  Json view = held_chat_live_view(call, created.held);
  view["copy"] = std::move(created.copy);
  call.hub->publish(page_event(SummaryEvent{.summary = view}));
  publish_working(call);
  return CallResult(std::move(view));
}

// A place's own calls. A place the call names wins over the open held
// chat's: a key goes only to the computer the person chose.
CallResult place_key(const PlacesCall& call, const Json& params, const HeldChatServices& services,
                     std::stop_token stop) {
  const Params p(params);
  std::string place = p.text("place");
  if (place.empty()) {
    if (auto held = open_held_chat_record(call)) place = held->place;
  }
  if (place.empty()) return refused("which computer?");
  const std::string provider = p.text("provider");
  std::string key = p.text("key");
  // A blank key stands for the one saved on this computer. When there is no way to look it up, or
  // none is saved for that provider, the call is refused before anything is sent.
  if (trim_unicode_whitespace(key).empty()) {
    auto saved = services.saved_key ? services.saved_key(provider) : std::nullopt;
    if (!saved) return refused("no " + provider + " key is saved here");
    key = std::move(*saved);
  }
  // The key goes out as it was given, surrounding spaces included, while the digest noted below is
  // taken of the trimmed text. A key typed with a space after it is therefore noted like the same
  // key without one.
  auto answer = forward_to_place(call, place, "chat_key", Json{{"provider", provider}, {"key", key}}, std::move(stop));
  if (!answer) return CallResult(std::move(answer));
  // Only the digest is kept: which key went where, never the key. Without
  // it, removing the place later would leave the key there, so a record
  // that fails fails the call.
  if (auto noted =
          interact::store_record_key_sent(call.store, place, provider, sha256_hex(trim_unicode_whitespace(key)));
      !noted) {
    // The place already has the key at this point, so the message has to say so. Sending again
    // repeats both the forward and the note.
    return std::unexpected(ui_refusal("the " + provider + " key reached " + place +
                                      ", but this computer could not note that it was sent, so removing " + place +
                                      " would not forget it there; send the key again")
                               .because(noted.error().full_text()));
  }
  return CallResult(std::move(answer));
}

std::optional<CallResult> dictation(const PlacesCall& call, std::string_view method, const Json& params,
                                    std::stop_token stop) {
  const Params p(params);
  const Json* place_value = p.find("place");
  if (!place_value || !place_value->is_string()) return refused("dictation needs its chosen computer");
  const std::string place = place_value->get<std::string>();
  // A call may name the runtime its recording belongs to. For an empty place that has to be this
  // runtime, else the one the place's link reports now; if it differs or is not known, the call is
  // refused, so one recording is not spread over two computers. Without a text in `runtime` this
  // check is skipped.
  if (const Json* runtime = p.find("runtime"); runtime && runtime->is_string()) {
    std::optional<std::string> expected;
    if (place.empty()) {
      expected = call.runtime_id;
    } else if (const auto links = call.engine.links()) {
      expected = links->runtime_id(place);
    }
    if (!expected || *expected != runtime->get_ref<const std::string&>()) {
      return refused("the recording's computer changed; try again");
    }
  }
  if (place.empty()) return std::nullopt;
  // On the place an empty place means its own recording.
  Json sent = params;
  sent["place"] = "";
  return CallResult(forward_to_place(call, place, method, std::move(sent), std::move(stop)));
}

// The host itself passes on to the ending of a project Terminal's routes,
// which takes a whole arm's context.
std::optional<CallResult> resource(Host& host, const PlacesCall& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  auto ref = p.typed<ResourceRef>("ref");
  if (!ref) return CallResult(std::unexpected(std::move(ref).error()));
  // A resource of this runtime is left to this computer. One elsewhere goes by the project route
  // its authority names, or else by the held chat whose session stands in its location.
  if (ref->location.runtime == call.runtime_id) return std::nullopt;
  const Json operation = p.value("operation");
  Json written = rec::write_value(*ref);

  if (const ProjectAuthority* authority = ref->authority.route()) {
    std::optional<ProjectRoute> route;
    {
      // The route is copied out and the lock on the table ends with this block, so it is not held
      // while the place is asked or while routes are ended below.
      const auto routes = resource_services(call.resources).routes.lock();
      if (const auto it = routes->find(authority->route); it != routes->end()) route = it->second;
    }
    if (!route) return std::unexpected(terminal_route_ended());
    // A route stands for one Terminal, so runtime, project, kind and id must all agree with the
    // ref. Otherwise a route made for one Terminal could carry an operation to another.
    if (route->runtime != ref->location.runtime || route->project != ref->location.project ||
        route->kind != ref->kind || route->terminal != ref->id) {
      return refused("the project Terminal route does not match that resource");
    }
    if (!route->place) return refused("that project Terminal route is not remote");
    const auto links = call.engine.links();
    // Asked before the forward, so a place whose link is down gives its own error and nothing is
    // sent.
    if (!links || links->status(*route->place) != interact::kLinkAnswering) {
      return std::unexpected(ui_not_answering(*route->place));
    }
    // An operation that cannot be read here still goes out as it came and is left to the place to
    // judge; it just does not count as closing the Terminal.
    const auto kind = rec::read<ResourceOperation>(operation);
    const bool closing = kind && kind->kind == ResourceOperationKind::terminal_close;
    auto answer = forward_to_place(call, *route->place, "project_resource",
                                   Json{{"origin", call.runtime_id},
                                        {"origin_project", route->source_project},
                                        {"ref", std::move(written)},
                                        {"operation", operation}},
                                   std::move(stop));
    // The Terminal ended there: its pages hear so and its routes here end.
    if (answer && closing) end_terminal_routes(host, route->runtime, route->project, route->terminal);
    return CallResult(std::move(answer));
  }

  // Without a project route, the held chat of the location's session has to own the resource. Both
  // the runtime and the project on that side must equal those of the location before the operation
  // is forwarded under the chat's session.
  auto held = store_get_held_chat(call.store, ref->location.session);
  if (!held) return refused("no linked chat owns that resource");
  if (held->runtime != ref->location.runtime || held->remote_project != ref->location.project) {
    return refused("the resource location does not match its chat");
  }
  return CallResult(forward(call, *held,
                            "chat_resource",
                            Json{{"session", held->session}, {"ref", std::move(written)}, {"operation", operation}},
                            std::move(stop)));
}

// The routed methods that need no open held chat. The host itself only
// passes on, to what takes it whole: a held chat's opening, a Bring and the
// ending of a project Terminal's routes.
std::optional<CallResult> place_call(Host& host, const PlacesCall& call, std::string_view method, const Json& params,
                                     const HeldChatServices& services, std::stop_token stop) {
  const Params p(params);
  if (method == "approve") return approve(call, params, std::move(stop));
  if (method == "new_session") return new_session(call, params, std::move(stop));
  if (method == "open_session") {
    // The id of a held chat opens that chat. Any other id leaves the held one first and then hands
    // the opening to this computer.
    if (auto held = store_get_held_chat(call.store, p.text("id"))) {
      return CallResult(open_held_chat(host, *held, std::move(stop)));
    }
    held_chat_leave(call, std::move(stop));
    return std::nullopt;
  }
  // These go on at this computer, so the held chat is left before the empty result lets them
  // through.
  if (method == "add_project" || method == "open_project" || method == "switch_project") {
    held_chat_leave(call, std::move(stop));
    return std::nullopt;
  }
  if (method == "place_models") {
    // The place has to be named here: unlike place_key, this does not fall back on the place of
    // the open held chat.
    const std::string place = p.text("place");
    if (place.empty()) return refused("which computer?");
    return CallResult(forward_to_place(call, place, "chat_models", Json::object(), std::move(stop)));
  }
  if (method == "place_key") return place_key(call, params, services, std::move(stop));
  if (method.starts_with("dictation_")) return dictation(call, method, params, std::move(stop));
  if (method == "resource") return resource(host, call, params, std::move(stop));
  if (method == "chat_read") return chat_read(call, params, std::move(stop));

  // By the session the call names, else the open one.
  const std::string_view key = method == "rename_session" ? "id" : "session";
  if (method == "steer" || method == "cancel" || method == "transcript" || method == "rename_session" ||
      method == "place_changes" || method == "place_bring") {
    // `rename_session` names its chat in `id`, the other five in `session`. When the call concerns
    // no held chat the result is empty, and this computer handles its own chat.
    const auto held = held_chat_of_call(call, params, key);
    if (!held) return std::nullopt;
    // Both send the same two fields, so a `cancel` carries `text` as well.
    if (method == "steer" || method == "cancel") {
      return CallResult(forward(call, *held, "chat_" + std::string(method),
                                Json{{"session", held->session}, {"text", p.text("text")}}, std::move(stop)));
    }
    if (method == "transcript") return transcript(call, *held, params, std::move(stop));
    if (method == "rename_session") return rename(call, *held, params, std::move(stop));
    std::map<std::string, std::string> choices;
    // Read ahead of the place check, so choices that cannot be read are refused before anything is
    // asked about the place. `place_changes` leaves the map empty and does not use it.
    if (method == "place_bring") {
      auto read = copy_choices(p.value("choices"));
      if (!read) return refused(std::move(read).error());
      choices = std::move(*read);
    }
    // Stands before both copy calls, so neither the query nor the Bring starts when the place
    // fails the check; the reason goes to the page unchanged.
    if (auto why = held_place_check(call, *held)) return std::unexpected(std::move(*why));
    if (method == "place_changes") return CallResult(copy_query_state(call, *held, std::move(stop)));
    auto brought = copy_bring(host, *held, choices, p.flag("big"), services.bring, stop);
    // Only a Bring that succeeded refreshes the current chat; after a failure the error alone goes
    // back.
    if (brought) refresh_current_held_chat(call, *held);
    return CallResult(std::move(brought));
  }
  return std::nullopt;
}

}  // namespace

// The first match wins. `agents` is passed when `all` is set and is otherwise of the class that an
// open held chat refuses. A name found both in kRouted and among the crossing methods counts as
// routed, because kRouted is asked first; swapping the two checks would let such a call skip its
// routing.
HeldMethodClass held_method_class(std::string_view method, const Json& params) {
  if (listed(kPassedThrough, method)) return HeldMethodClass::passed;
  if (method == "agents") return Params(params).flag("all") ? HeldMethodClass::passed : HeldMethodClass::other;
  if (listed(kRouted, method)) return HeldMethodClass::routed;
  // Sent by another runtime for a chat it holds here, or a copy it keeps
  // here: it names its session itself, whatever this page shows.
  if (crosses(method)) return HeldMethodClass::passed;
  return HeldMethodClass::other;
}

std::optional<CallResult> held_chat_dispatch(Host& host, std::string_view method, const Json& params,
                                             std::stop_token stop, const HeldChatServices& services) {
  const PlacesCall call(host);
  switch (held_method_class(method, params)) {
    case HeldMethodClass::passed:
      return std::nullopt;
    case HeldMethodClass::other:
      // A method on none of the lists would run against this computer while the page shows a chat
      // held elsewhere, so an open held chat refuses it by name. With none open it is an ordinary
      // call of this computer.
      if (auto held = open_held_chat_record(call)) return refused(not_routed(method, *held));
      return std::nullopt;
    case HeldMethodClass::routed:
      break;
  }
  // Decided before the open chat is looked up, because the methods of place_call also work with no
  // held chat open, as `open_session` does.
  if (!open_chat_method(method)) return place_call(host, call, method, params, services, std::move(stop));

  // The open held chat's methods.
  const auto held = open_held_chat_record(call);
  // With no held chat open, these methods concern a chat of this computer.
  if (!held) return std::nullopt;
  const Params p(params);
  if (method == "send") {
    const std::string text = p.text("text");
    // Only the check looks at the trimmed text; what is sent keeps its spaces and line breaks. A
    // blank text is refused before the wait for the place.
    if (trim_unicode_whitespace(text).empty()) return refused("nothing to send");
    const bool ask = p.flag("ask", true);
    // The token is passed on here without a move, since the forward after the wait still needs it.
    held_place_wait_ready(call, held->place, stop);
    // `ask` counts as true unless the page says otherwise. The model is the spec in this
    // computer's record, which the `model` method sets once the holding runtime has accepted it.
    return CallResult(forward(call, *held, "chat_send",
                              Json{{"session", held->session}, {"text", text}, {"ask", ask}, {"model", held->spec}},
                              std::move(stop)));
  }
  if (method == "context") {
    return CallResult(forward(call, *held, "chat_context", Json{{"session", held->session}}, std::move(stop)));
  }
  // The name over there is the same with `chat_` in front, so `worker_offers` becomes
  // `chat_worker_offers`. No session goes along.
  if (method == "models" || method == "worker_offers") {
    return CallResult(forward(call, *held, "chat_" + std::string(method), Json::object(), std::move(stop)));
  }
  // `place_setup` does not follow the prefix rule: it is sent as `chat_setup`. The page's params
  // go along whole, with the session of the held chat put in.
  if (method == "worker_setup" || method == "place_setup") {
    auto sent = with_session(*held, params);
    if (!sent) return CallResult(std::unexpected(std::move(sent).error()));
    return CallResult(forward(call, *held, method == "place_setup" ? "chat_setup" : "chat_worker_setup",
                              std::move(*sent), std::move(stop)));
  }
  // The prefix covers `model_accounts` and the `model_account_` names, while plain `model` does
  // not match it and has its own branch below. The params go out just as the page sent them, with
  // no session added.
  if (method.starts_with("model_account") || method == "subscription_usage") {
    return CallResult(forward(call, *held, "chat_" + std::string(method), params, std::move(stop)));
  }
  if (method == "trace") return CallResult(forward(call, *held, "chat_trace", trace_params(*held, params), std::move(stop)));
  if (method == "call") {
    return held_call_detail(forward(call, *held, "chat_trace", trace_params(*held, params), std::move(stop)), params);
  }
  if (method == "model") return model(call, *held, params, std::move(stop));
  if (method == "execution_mode") return execution_mode(call, *held, params, std::move(stop));
  if (method == "summary") return CallResult(held_chat_live_view(call, *held));
  // Null is an answer, so the call ends here; an empty optional would hand it to this computer
  // instead.
  if (method == "computer_context") return CallResult(Json());
  if (method == "command") return command(call, *held, params, std::move(stop));
  return std::nullopt;
}

}  // namespace qiv::ui
