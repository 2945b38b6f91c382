// /connect and /disconnect: the person's accounts for agents from the chat,
// each followed by the capabilities as the chat lists them.
//
//   /connect              the list alone
//   /connect mail         the sign-in opened in the browser, then the list
//   /disconnect mail      "Disconnected p@example.com. ...", then the list
//
// The list is a table of mark, label and detail per capability: "✓" ready,
// "○" one to connect or switched off, "!" one that cannot be used and why.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/connections/disconnect.hpp"
#include "qiv/interact/interaction/command_table.hpp"

namespace qiv::interact {

// "This app gives its agents no capabilities yet." without records.
Report capabilities_list_view(const std::vector<connect::CapabilityView>& views);

// The commands of the table's rows, run against the chat's runtime: its
// connection store, its tool namespaces and plugins, and the chat's opener.
SharedCommand connect_command(const BuiltinCommandRow& row);
SharedCommand disconnect_command(const BuiltinCommandRow& row);

}  // namespace qiv::interact
