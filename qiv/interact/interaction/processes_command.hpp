// /processes: what agents started and still runs, one process's output, and
// a stop.
//
//   /processes                 the list, live first (a row's command stops a live one)
//   /processes p3              p3's heading and the end of its output
//   /processes stop p3         "Stopped p3 `npm run dev`."
//
// Anything else is the usage error "usage: /processes [stop <id> | <id>]".
// Without a process registry: "This app does not let agents start
// processes."
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/proc/registry.hpp"

namespace qiv::interact {

[[nodiscard]] std::expected<Reply, std::string> processes_view(proc::ProcessRegistry* registry, std::string_view args);

// The command of the table's row, run against the chat's runtime.
SharedCommand processes_command(const BuiltinCommandRow& row);

}  // namespace qiv::interact
