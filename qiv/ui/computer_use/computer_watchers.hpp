// The three watchers that carry the Computer's changes to the page: who
// holds it ("computer"), what it is doing ("computer_action") and the
// message block ("computer_hazard"). Each sees only the latest value, so a
// burst of changes may reach the page as fewer events ending on the newest.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qiv/computer/state.hpp"
#include "qiv/core/json.hpp"

namespace qiv::ui {

class Host;

// Starts the watchers on the host's Computer state; the first event of each
// is the first change after this call.
void start_computer_watchers(const std::shared_ptr<Host>& host);

// The activity's line for the page ("Using Mail"); empty while idle.
std::string computer_activity_line(const computer::ComputerActivity& activity);

// {"kind": "computer_action", "activity": A or null, "line": L}.
Json computer_action_event(const std::optional<computer::ComputerActivity>& activity);
// {"kind": "computer_hazard", "hazard": H or null}.
Json computer_hazard_event(const std::optional<computer::HazardStatus>& hazard);

}  // namespace qiv::ui
