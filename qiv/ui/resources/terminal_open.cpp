/*
 * Opens a Terminal for a stored project, on this host or on a linked place, and records a route
 * that later operations name as their authority. Both paths start from the same Opening, with a
 * fresh route id and the wanted size. The local path stores the route first and lets the operation
 * run under it; the remote path copies the project, opens the Terminal there and stores the route
 * last. The route table is locked only for short steps, not while an opening runs, so other calls
 * can change it in between.
 */
#include "qiv/ui/resources/terminal_open.hpp"

#include <algorithm>

#include "qiv/core/json_lookup.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/not_answering.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

// The id and the chat are left empty: the Terminal does not exist yet, and the route alone gives
// the right to open it.
ResourceRef terminal_ref(std::string runtime, std::string project, const std::string& route) {
  return ResourceRef{{std::move(runtime), std::move(project), ""}, ResourceKind::terminal, "",
                     ProjectAuthority{route}};
}

Json project_view(const Project& project) { return Json{{"id", project.id}, {"name", project.name}}; }

// The project is held by reference, so an Opening must not outlive the stored project it was made
// from.
struct Opening {
  const Project& project;
  std::string route_id;
  Json input;  // {cols, rows}
  std::optional<std::string> client_owner;
};

CallResult open_here(const CallContext& call, const Opening& at, const Json& params, std::stop_token stop) {
  const ResourceRef ref = terminal_ref(call.runtime_id, at.project.id, at.route_id);
  auto& routes = resource_services(call).routes;
  ProjectRoute route;
  route.source_project = route.project = at.project.id;
  route.runtime = call.runtime_id;
  route.client_owner = at.client_owner;
  // The route has to be in the table before the operation runs, because the operation is sent
  // under that route's authority.
  routes.lock()->emplace(at.route_id, std::move(route));

  auto opened = run_resource_operation(call, ref, ResourceOperation{ResourceOperationKind::terminal_open, at.input},
                                       ResourceCaller::other, stop);
  {
    auto table = routes.lock();
    // The entry is looked up afresh because the table was unlocked during the opening and the
    // route may have ended meanwhile. If it is gone, it is not put back.
    const auto it = table->find(at.route_id);
    if (!opened) {
      if (it != table->end()) table->erase(it);
      return opened;
    }
    if (it != table->end()) {
      // A caller gone before a Terminal was bound leaves nothing to route.
      if (stop.stop_requested() && it->second.terminal.empty()) {
        table->erase(it);
        return std::unexpected(call_stopped());
      }
      // The generation is known only from the answer. Without a text value it stays empty.
      it->second.generation = json_text_member(*opened, "generation").value_or("");
    }
  }
  const Json* here = Params(params).find("here");
  (*opened)["place"] = here && here->is_string() ? *here : Json(kThisComputer);
  (*opened)["project"] = project_view(at.project);
  return opened;
}

// Why the place's reference is not the one sent; none when it is.
std::optional<std::string> ref_mismatch(const ResourceRef& got, const ResourceRef& sent, const std::string& place) {
  // The checks run from the widest part to the narrowest and the first difference is reported. The
  // id is not compared, since the one sent was empty.
  if (got.location.runtime != sent.location.runtime) return place + " returned another runtime";
  if (got.location.project != sent.location.project) return place + " returned another project";
  if (got.kind != ResourceKind::terminal) return place + " returned another resource";
  if (got.authority != sent.authority) return place + " returned another route";
  return std::nullopt;
}

// Each step can end the opening early, and no route is stored here until the place's answer has
// passed its checks, so those exits have nothing to undo.
CallResult open_on_place(const CallContext& call, const Opening& at, const std::string& place_name, bool big,
                         std::stop_token stop) {
  const ResourceServices& services = resource_services(call);
  const Places& places = call.places;
  const std::optional<PlaceLink> place = find_place(places.links.get(), place_name);
  if (!place) return std::unexpected(interact::not_set_up_here(place_name));
  if (!place->answering) return std::unexpected(ui_not_answering(place_name));
  // This check is also what allows the place's runtime to be dereferenced further down.
  if (!place->project_terminal || !place->runtime) return std::unexpected("update QIV on " + place_name);
  if (places.held_chats) places.held_chats->wait_for_place(*place, kPlaceWait, stop);

  if (!services.project_copy) return std::unexpected(ui_refusal("project copies are not set up here"));
  auto copied = services.project_copy->copy_project(call, at.project, *place, big, stop);
  if (!copied) return copied;
  // A question or a busy state is handed back as a normal answer, not an error, and no Terminal is
  // opened. The caller has to look for these members before it treats the answer as an opening.
  if (const auto ask = copied->find("ask"); ask != copied->end() && !ask->is_null()) return copied;
  if (const auto busy = copied->find("busy"); busy != copied->end() && *busy == true) return copied;
  if (const auto refused = copied->find("refused");
      refused != copied->end() && refused->is_array() && !refused->empty()) {
    return std::unexpected(std::string("some project files could not be copied"));
  }

  // One request serves two calls: first as it is, to learn the copy's id, then with the reference
  // and operation added, to open the Terminal.
  Json request{{"origin", call.runtime_id}, {"origin_project", at.project.id}, {"name", at.project.name}};
  auto state = places.links->forward(*place, "copy_state", request, stop);
  if (!state) return state;
  // An answer of the wrong shape ends as an empty id, which the next check refuses, so no Terminal
  // is asked for without a known copy.
  const std::string copy_id =
      state->is_object() ? json_text_member(state->value("project", Json()), "id").value_or("") : "";
  if (copy_id.empty()) return std::unexpected(place_name + " did not identify the project copy");

  // Built with the place's runtime and the copy's id, not this host's, so the reference that comes
  // back can be compared with it part by part.
  const ResourceRef sent = terminal_ref(*place->runtime, copy_id, at.route_id);
  request["ref"] = rec::write_value(sent);
  request["operation"] = rec::write_value(ResourceOperation{ResourceOperationKind::terminal_open, at.input});
  auto answer = places.links->forward(*place, "project_resource_open", std::move(request), stop);
  if (!answer) return answer;
  auto got = rec::read<ResourceRef>(answer->is_object() ? answer->value("ref", Json()) : Json());
  if (!got) return std::unexpected(std::move(got).error());
  if (auto mismatch = ref_mismatch(*got, sent, place_name)) return std::unexpected(std::move(*mismatch));

  // Here source_project and project differ: the first is the project on this host, the second its
  // copy on the place. In a local route they are the same. The Terminal's id is already known, so
  // the route is stored as bound from the start.
  ProjectRoute route;
  route.source_project = at.project.id;
  route.project = copy_id;
  route.runtime = *place->runtime;
  route.terminal = got->id;
  route.generation = json_text_member(*answer, "generation").value_or("");
  route.place = place_name;
  route.client_owner = at.client_owner;
  resource_services(call).routes.lock()->emplace(at.route_id, std::move(route));
  (*answer)["place"] = place_name;
  (*answer)["project"] = project_view(at.project);
  return answer;
}

}  // namespace

CallResult project_terminal_open(const CallContext& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  const std::string id = p.text("project");
  auto stored = store::store_project_get(call.store, id);
  // Two separate outcomes: the store could not be read, or it was read and has no such project.
  if (!stored) return std::unexpected(std::move(stored).error());
  if (!*stored) return std::unexpected(no_project_here(id));
  // A project without a chosen folder works in its scratch folder, as its
  // tools, uploads and /folder do: its Terminal opens there too.
  const Project& project = **stored;
  const std::string place = p.text("place");
  const Opening at{project, new_uuid_v4_hex(), Json{{"cols", p.value("cols")}, {"rows", p.value("rows")}},
                   json_text_member(params, "_client_owner")};
  // No place name means this host. Only a place uses the `big` flag, which goes to the project
  // copy.
  if (place.empty()) return open_here(call, at, params, std::move(stop));
  return open_on_place(call, at, place, p.flag("big"), std::move(stop));
}

}  // namespace qiv::ui
