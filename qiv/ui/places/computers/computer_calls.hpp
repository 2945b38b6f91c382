// The host's rows of other computers and places, answered from the host's
// computers list (none: this app adds no computers):
//
//   computers {}                      {"can_add", "computers": [{name, target, state, linger, busy, address}]}
//   computer_add {target, code?}      {"name"} for an address ("http..."), {"started": true} for an ssh target
//   computer_remove {name, delete_store?, here_only?}   {}
//   computer_hosts {}                 [{name, user, hostname}] of the ssh configuration; [] without computers
//   computer_terminal {target, cols?, rows?}            the Terminal that runs a set-up's command for the person
//   places {}                         {"here": "This computer", "places": [{name, state, project_terminal}], "can_add"}
#pragma once

#include <stop_token>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/places/places_call.hpp"

namespace qiv::ui {

class Host;
struct ArmContext;   // qiv/ui/resources/frame.hpp

[[nodiscard]] CallResult computers_call(const PlacesCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult computer_add_call(const PlacesCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult computer_remove_call(const PlacesCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult computer_hosts_call(const PlacesCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult computer_terminal_call(const ArmContext& arm, const Json& params);
[[nodiscard]] CallResult places_call(const PlacesCall& call, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
