/*
 * Answers the host's calls about other computers: each one reads its parameters, hands the work to
 * the computers list or the link registry, and turns the outcome into JSON or an error. Without a
 * list the reading calls still answer, with empty arrays, while adding, removing and opening a
 * set-up's terminal fail. Adding splits on the target text: an address is paired within the call,
 * anything else starts an ssh set-up that goes on after the answer. A command kept in the list
 * under a target is what the terminal call later runs in the current chat.
 */
#include "qiv/ui/places/computers/computer_calls.hpp"

#include <string>
#include <vector>

#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/reach/config.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/places/computers/computers.hpp"
#include "qiv/ui/places/computers/pairing.hpp"
#include "qiv/ui/places/computers/removal.hpp"
#include "qiv/ui/places/held/held_forget.hpp"
#include "qiv/ui/resources/resource_ref.hpp"
#include "qiv/ui/resources/terminal_arms.hpp"

namespace qiv::ui {

namespace {

constexpr std::string_view kAddsNoComputers = "this app does not add computers";

// The name of the access token a set-up makes on the other computer's
// runtime for this one.
std::string setup_token_name(const std::string& runtime_id) { return "qiv-" + runtime_id.substr(0, 8); }

// The forgetting of the chats a removed computer held for this runtime: the
// removal runs it while the link still stands, so that the computer hears
// of each chat's resources.
std::function<void()> held_chats_forgetting(const PlacesCall& call, const std::string& name,
                                            std::vector<std::string> sessions, std::stop_token stop) {
  // `call` is held by reference, so this function must run before the row that built it returns.
  // The name, the sessions and the stop token are its own copies.
  return [&call, name, sessions = std::move(sessions), stop] { held_chat_forget_resources(call, name, sessions, stop); };
}

}  // namespace

CallResult computers_call(const PlacesCall& call, const Json&, std::stop_token) {
  const auto& computers = call.computers;
  if (!computers) return Json{{"can_add", false}, {"computers", Json::array()}};
  return Json{{"can_add", true}, {"computers", computers->list()}};
}

CallResult computer_add_call(const PlacesCall& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  const std::string target = p.text("target");
  const auto& computers = call.computers;
  if (!computers) return std::unexpected(std::string(kAddsNoComputers));
  if (target.size() >= 4 && target.starts_with("http")) {
    auto name = computer_pair_by_address(*computers, target, p.text("code"), std::move(stop));
    if (!name) return std::unexpected(std::move(name).error());
    // Pairing has finished by now, so the one event published here already says done. It repeats
    // the target as typed, which lets a page match it to its request.
    computers->publish(ComputerSetupEvent{.target = target, .done = true, .name = *name});
    return Json{{"name", *name}};
  }
  if (!computers->options().ssh) return std::unexpected(std::string("setting a computer up over ssh is not built in this app"));
  // The token name takes at most eight characters of the runtime id: "0123456789ab" gives
  // "qiv-01234567", and a shorter id is used whole.
  auto started = computers->options().ssh->setup_start(computers, target, setup_token_name(call.runtime_id));
  if (!started) return std::unexpected(std::move(started).error());
  return Json{{"started", true}};
}

CallResult computer_remove_call(const PlacesCall& call, const Json& params, std::stop_token stop) {
  const auto& computers = call.computers;
  if (!computers) return std::unexpected(std::string(kAddsNoComputers));
  const Params p(params);
  const std::string name = p.text("name");
  std::vector<std::string> sessions;
  // Only chats whose place equals the name exactly are gathered. The list may be empty, and the
  // removal is still tried.
  for (const interact::HeldChat& held : interact::held_chats_list(call.store, std::nullopt)) {
    if (held.place == name) sessions.push_back(held.session);
  }
  const RemovalChoice choice{.delete_store = p.flag("delete_store"), .here_only = p.flag("here_only")};
  // The stop token is copied into both the forgetting and the removal, so one stop request reaches
  // either of them.
  auto removed = reach_remove_computer(*computers, name, choice,
                                       held_chats_forgetting(call, name, std::move(sessions), stop), stop);
  if (!removed) return std::unexpected(std::move(removed).error());
  // Reached only after a successful removal, so a failed one announces nothing from here.
  call.hub->publish(page_event(AttentionEvent{.linked = true}));
  return Json::object();
}

CallResult computer_hosts_call(const PlacesCall& call, const Json&, std::stop_token stop) {
  const auto& computers = call.computers;
  if (!computers) return Json::array();
  return reach::ssh_effective_config(call.store, computers->options().ssh_config, std::move(stop));
}

CallResult computer_terminal_call(const ArmContext& arm, const Json& params) {
  const Params p(params);
  const std::string target = p.text("target");
  const auto& computers = arm.computers;
  // A missing list and a target with no kept command end in the same error. Reading leaves the
  // command in the table, so the same target can be opened again.
  const auto command = computers ? computers->terminal_read(target) : std::nullopt;
  if (!command) return std::unexpected("nothing to answer for " + target);
  const auto chat = arm.chats.current();
  const ChatView view = chat->view();
  // The terminal is tied to the project and session of the chat that is current at this moment.
  const ResourceRef opener{{arm.runtime_id, view.project, view.session}, ResourceKind::terminal, "", ChatAuthority{}};
  return open_chat_terminal(arm, opener, *command, p.terminal_size("cols", 80), p.terminal_size("rows", 24));
}

CallResult places_call(const PlacesCall& call, const Json&, std::stop_token) {
  Json places = Json::array();
  // The links come from the engine, not from the computers list, so places can be named even where
  // can_add is false. Without a registry the array stays empty.
  if (const auto links = call.engine.links()) {
    for (const interact::LinkSummary& link : links->entries()) {
      const auto state = interact::link_status_name(link.status);
      places.push_back(Json{{"name", link.name},
                            {"state", state ? Json(std::string(*state)) : Json()},
                            {"project_terminal", link.project_terminal}});
    }
  }
  return Json{{"here", kThisComputer}, {"places", std::move(places)}, {"can_add", call.computers != nullptr}};
}

}  // namespace qiv::ui
