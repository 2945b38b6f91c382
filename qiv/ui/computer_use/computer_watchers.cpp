#include "qiv/ui/computer_use/computer_watchers.hpp"

#include <fmt/format.h>

#include "qiv/core/record.hpp"
#include "qiv/core/state_watch.hpp"
#include "qiv/ui/host/computer_use.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/page_events.hpp"

namespace qiv::ui {

namespace {

using computer::ActivityPhase;

// One watcher: every change after the subscription becomes one event built
// from the latest value; it ends with the host's tasks or once the host is
// gone. The task holds the state, and with it the channel.
template <typename T, typename Build>
void watch(const std::shared_ptr<Host>& host, std::string name, std::shared_ptr<computer::ComputerState> state,
           const StateWatch<T>& channel, Build build) {
  const std::uint64_t seen = channel.version();
  // Refused only while the host closes, when no page is left to tell.
  (void)host->spawn_task(
      std::move(name), [weak = std::weak_ptr<Host>(host), state = std::move(state), channel = &channel, seen = seen,
                        build = std::move(build)](std::stop_token stop) mutable {
        while (auto next = channel->wait_after(stop, seen)) {
          seen = next->second;
          auto held = weak.lock();
          if (!held) return;
          held->publish_event(build(*held, next->first));
        }
      });
}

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

void start_computer_watchers(const std::shared_ptr<Host>& host) {
  const auto& use = host->computer_use();
  if (!use) return;
  const auto& state = use->state();
  watch(host, "qiv-computer-user", state, state->holder_channel(), [](Host& h, const std::optional<std::string>&) {
    // The status is read again from the channel, like the greeting's.
    return page_event(ComputerUserEvent{.user = h.computer_use() ? h.computer_use()->view() : Json()});
  });
  watch(host, "qiv-computer-activity", state, state->activity_channel(),
        [](Host&, const std::optional<computer::ComputerActivity>& activity) { return computer_action_event(activity); });
  watch(host, "qiv-computer-hazard", state, state->hazard_channel(),
        [](Host&, const std::optional<computer::HazardStatus>& hazard) { return computer_hazard_event(hazard); });
}

}  // namespace qiv::ui
