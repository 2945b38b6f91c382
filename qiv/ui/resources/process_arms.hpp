// The page's view of the project's processes: `processes` lists them (live
// first, newest first) and follows every process of the project from then
// on; `process_output` {"data"} is what one printed; `process_stop` stops
// one and answers its record. Only processes of the reference's project
// folder (or inside it, for a stop) are reached; others are "there is no
// process `{}` in this project". Without a process registry: "this app does
// not start processes" (process_output: the "no process" text).
#pragma once

#include <memory>

#include "qiv/proc/registry.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

[[nodiscard]] CallResult run_process_arm(const ArmContext& arm, const ResourceContext& cx);

// Turns the registry's events into page events of kind "proc", one per
// reference registered for the process or for every process of its project
// ({kind, session, ref (its id the process's), event, here: true}); runs
// until the registry's channel closes or the host is gone.
void start_process_event_watcher(const std::shared_ptr<Host>& host, std::shared_ptr<proc::ProcessRegistry> registry);

}  // namespace qiv::ui
