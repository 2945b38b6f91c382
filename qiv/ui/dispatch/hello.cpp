// The start-up snapshot: everything the page needs to draw itself and to
// follow the event stream from the right place.
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/places/held/held_view.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/views.hpp"
#include "qiv/ui/host/computer_use.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/page_settings.hpp"

namespace qiv::ui {

namespace {

// The file views' table: extension -> the kind of view that shows it.
Json file_kinds() {
  Json kinds = Json::object();
  for (const char* ext : {"xlsx", "xlsm", "csv", "tsv"}) kinds[ext] = "sheet";
  kinds["docx"] = "document";
  for (const char* ext : {"md", "markdown"}) kinds[ext] = "markdown";
  kinds["pdf"] = "pdf";
  for (const char* ext : {"png", "jpg", "jpeg", "gif", "webp", "svg"}) kinds[ext] = "image";
  kinds["geojson"] = "map";
  for (const char* ext : {"ifc", "glb", "stl"}) kinds[ext] = "model";
  return kinds;
}

Json kind_nouns() {
  Json nouns = Json::object();
  nouns["text"] = "text file";
  nouns["markdown"] = "Markdown document";
  nouns["sheet"] = "spreadsheet";
  nouns["document"] = "document";
  nouns["pdf"] = "PDF";
  nouns["image"] = "image";
  nouns["map"] = "map";
  nouns["model"] = "3D model";
  return nouns;
}

}  // namespace

CallResult host_hello(const CallContext& call, const Json& params) {
  if (const Json* tz = Params(params).find("tz"); tz && tz->is_string()) {
    call.engine.set_time_zone(tz->get<std::string>());
  }

  const auto chat = call.chats.current();
  std::optional<std::string> running = chat->running_input();
  HostEventHub::SessionEvents live = call.hub->session_events(chat->session_id());
  Json live_events = Json::array();
  for (const auto& event : live.events) live_events.push_back(*event);
  std::optional<Json> held_view;
  // An open held chat shows its own turn: the events kept for it, else what
  // its holding runtime last listed.
  if (auto held = open_held_chat_record(call)) {
    HeldPageState state = held_chat_page_state(call, *held);
    running = std::move(state.running);
    live_events = Json(std::move(state.events));
    held_view = std::move(state.view);
  }

  std::vector<Json> approvals = call.approvals.items();
  for (auto& item : call.callbacks.work_approvals(approvals)) approvals.push_back(std::move(item));
  for (auto& item : call.callbacks.held_approvals()) approvals.push_back(std::move(item));

  Json summary = chat_resource_scope(call);
  if (held_view) {
    summary = std::move(*held_view);
  } else if (auto held = call.held.current()) {
    if (auto shown = call.callbacks.held_chat_summary(*held)) summary = std::move(*shown);
  }

  Json out = Json::object();
  out["summary"] = std::move(summary);
  out["ui"] = call.page_config.write_json();
  out["commands"] = call.engine_record ? *call.engine_record : Json();
  out["running"] = running ? Json(*running) : Json();
  out["live"] = std::move(live_events);
  out["seq"] = live.seq;
  out["approvals"] = Json(std::move(approvals));
  out["working"] = working_list(call);
  out["computer"] = call.computer_use ? call.computer_use->view() : Json();
  out["computer_hazard"] = computer_hazard_view(call);
  out["file_kinds"] = file_kinds();
  out["kind_nouns"] = kind_nouns();
  out["version"] = kVersion;
  out["project_terminal"] = true;
  // Snapshots of files are not offered: opening one is always refused.
  out["file_snapshots"] = false;
  out["images"] = true;
  out["agent_chat_files"] = true;
  out["runtime"] = call.runtime_id;
  return out;
}

}  // namespace qiv::ui
