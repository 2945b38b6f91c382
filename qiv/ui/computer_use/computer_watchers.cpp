#include "qiv/ui/computer_use/computer_watchers.hpp"

#include <fmt/format.h>

#include "qiv/core/record.hpp"
#include "qiv/ui/host/page_events.hpp"

namespace qiv::ui {

namespace {

using computer::ActivityPhase;

}  // namespace

std::string computer_activity_line(const computer::ComputerActivity& activity) {
  const std::string& app = activity.app;
  switch (activity.phase) {
    case ActivityPhase::waiting_permission:
      return fmt::format("Allow QIV to use {}", app);
    case ActivityPhase::waiting_person:
      return "Waiting for you to finish";
    case ActivityPhase::acting:
      return fmt::format("Using {}", app);
    case ActivityPhase::verifying:
      return fmt::format("Checking {}", app);
    case ActivityPhase::hazardous:
      return fmt::format("A draft in {} needs attention", app);
    case ActivityPhase::stopped:
      return "Stopped";
    case ActivityPhase::refused:
      return "That action was not allowed";
    case ActivityPhase::failed:
      return fmt::format("Could not use {}", app);
    case ActivityPhase::submitted_unconfirmed:
      return fmt::format("The message may have sent. Check {}", app);
    case ActivityPhase::confirmed:
      return fmt::format("Confirmed in {}", app);
    case ActivityPhase::idle:
      break;
  }
  return "";
}

Json computer_action_event(const std::optional<computer::ComputerActivity>& activity) {
  // Only a frame that is not a number fails to write; the page then sees no activity.
  auto written = activity ? rec::try_write_value(*activity) : std::expected<Json, rec::WriteError>(Json());
  return page_event(ComputerActionEvent{.activity = written ? std::move(*written) : Json(),
                                        .line = activity ? computer_activity_line(*activity) : std::string()});
}

Json computer_hazard_event(const std::optional<computer::HazardStatus>& hazard) {
  return page_event(ComputerHazardEvent{.hazard = hazard ? hazard->write_json() : Json()});
}

}  // namespace qiv::ui
