/*
 * Lists, reads and stops a project's processes for the page, and passes their events on to it.
 * Listing also registers the caller's reference under the id `*`. A background task later takes
 * each event from the process registry, finds the project its folder belongs to, and publishes one
 * page event for each reference watching.
 */
#include "qiv/ui/resources/process_arms.hpp"

#include "qiv/core/record.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/turns/turn_helpers.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;

// Used for unknown ids and for processes of other projects alike, so the answer does not tell
// which it was.
std::string no_process(std::string_view id) { return "there is no process `" + std::string(id) + "` in this project"; }

// Gives up quietly when the projects cannot be read or the folder belongs to none of them, since
// an event has no caller to answer.
void publish_for(Host& host, const std::string& id, const std::string& project_folder, const proc::Event& event) {
  auto projects = store::store_project_list(host.store());
  if (!projects) return;
  const auto project = project_for_folder(*projects, host.store(), project_folder);
  if (!project) return;
  auto& registry = resource_services(host).registry;
  std::vector<ResourceRef> refs = registry.watchers_of({ResourceKind::process, project->id, id});
  // Leaves before the event is turned into JSON, so output that nobody watches costs no more than
  // the lookup.
  if (refs.empty()) return;
  const Json body = proc::event_json(event);
  for (auto ref : refs) {
    // A watcher of the whole project is registered under `*`; the page needs the id of the process
    // that the event is about.
    ref.id = id;
    host.publish_event(
        page_event(ProcEvent{.session = ref.location.session, .ref = rec::write_value(ref), .event = body}));
  }
}

}  // namespace

CallResult run_process_arm(const ArmContext& arm, const ResourceContext& cx) {
  const auto& registry = arm.services.processes;
  switch (cx.kind) {
    case K::processes: {
      if (!registry) return std::unexpected("this app does not start processes");
      // Registered before the list is read: a process that starts in between shows up as an event,
      // in the list or in both, but is not missed.
      arm.services.registry.insert({ResourceKind::process, cx.project_id, "*"}, cx.ref);
      Json out = Json::array();
      for (const auto& info : registry->list_for_project(cx.folder)) out.push_back(proc::info_json(info));
      return out;
    }
    case K::process_output: {
      // A missing registry and an unknown process both end as an empty optional, and so give the
      // same text.
      auto data = registry ? registry->output_of(cx.ref.id, cx.folder) : std::nullopt;
      if (!data) return std::unexpected(no_process(cx.ref.id));
      return Json::object({{"data", std::move(*data)}});
    }
    case K::process_stop: {
      if (!registry) return std::unexpected("this app does not start processes");
      const auto stopped = proc::stop_in_project(*registry, cx.ref.id, cx.folder);
      if (!stopped) return std::unexpected(no_process(cx.ref.id));
      return proc::info_json(*stopped);
    }
    default:
      break;
  }
  return std::unexpected("operation " + operation_display_name(cx.kind) + " is not a process operation");
}

void start_process_event_watcher(const std::shared_ptr<Host>& host, std::shared_ptr<proc::ProcessRegistry> registry) {
  // Subscribed before the task is spawned, so events that come before its first read are not lost.
  auto events = registry->subscribe();
  // Weak, like the host below, so that the waiting task keeps neither of them alive.
  std::weak_ptr<proc::ProcessRegistry> table = registry;
  host->spawn_task("qiv-proc-events", [weak = std::weak_ptr(host), table, events](std::stop_token stop) mutable {
    while (true) {
      auto received = events.recv(stop);
      // Events dropped because this reader fell behind are skipped; the loop goes on with the next
      // one.
      if (std::holds_alternative<recv::Lagged>(received)) continue;
      auto* event = std::get_if<proc::Event>(&received);
      if (event == nullptr) return;  // closed or stopped
      const auto held = weak.lock();
      if (!held) return;
      std::string id;
      std::string project;
      // An output event carries only the process id, so its folder is looked up. The other events
      // carry the whole record.
      if (event->type == proc::Event::Type::output) {
        const auto processes = table.lock();
        const auto info = processes ? processes->info(event->id) : std::nullopt;
        // The process or the registry is gone, so there is no project to publish for.
        if (!info) continue;
        id = event->id;
        project = info->project;
      } else {
        id = event->process.id;
        project = event->process.project;
      }
      publish_for(*held, id, project, *event);
    }
  });
}

}  // namespace qiv::ui
